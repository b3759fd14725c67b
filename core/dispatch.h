// Dispatch: the method check, the route walk with passOn, and answerError, the one place that
// turns an error value into an answer. Dispatch writes nothing to the log.
#pragma once

#include "core/http_error.h"
#include "core/request_context.h"
#include "core/request_target.h"

#include <asio/awaitable.hpp>

namespace core {

// Runs the first matching route for the request and leaves its answer in the context.
asio::awaitable<void> dispatchRequest(RequestContext& ctx);

// Hands the request to the next matching route and returns what its handler returns, or the
// not-found / not-allowed HttpError when none is left. The walk happens at the call (the
// handler is started, or the Allow header set), so await the result at once.
asio::awaitable<Status> passOn(RequestContext& ctx);

// Status from the HttpError the error is or wraps (500 otherwise), Content-Type
// "text/plain; charset=utf-8", the error's text as body; other headers stay.
Status answerError(RequestContext& ctx, const Error& error);

} // namespace core
