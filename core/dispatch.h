// Dispatch: the method check, the walk down the route table, and answerError, the one place
// that turns an error value into an answer. Dispatch writes nothing to the log.
#pragma once

#include "core/error.h"
#include "core/handled.h"
#include "core/request_context.h"
#include "core/request_target.h"

#include <asio/awaitable.hpp>

namespace core {

// Runs the matching routes of the request in order until one answers or fails (a route that
// returns Handled::PassedOn hands the request on to the next), and leaves the answer in the
// context: the route's own, answerError's for a failure, or the 404 / 405 at the end of the list.
// For tests, which dispatch without a connection: the connection calls the two steps below.
asio::awaitable<void> dispatchRequest(RequestContext& ctx);

// The same walk in two steps, so that a request whose routes never wait costs no coroutine
// frame: dispatchAtOnce runs the walk until the answer is settled (true) or the next route is a
// coroutine (false), and only then dispatchWaiting is awaited to take the walk on from there.
[[nodiscard]] bool dispatchAtOnce(RequestContext& ctx);
asio::awaitable<void> dispatchWaiting(RequestContext& ctx);

// The one writer of error answers: the error's HTTP status (500 for a plain error), the error's
// text as the body with Content-Type "text/plain; charset=utf-8" (an empty text leaves the answer
// without a body, and so without a type); other headers stay.
void answerError(RequestContext& ctx, const Error& error);
// The same answer from a status and a text, for a caller that keeps the text in its own buffer.
void answerError(RequestContext& ctx, int status, std::string_view text);

} // namespace core
