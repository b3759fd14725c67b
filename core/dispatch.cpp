#include "core/dispatch.h"

#include "core/route_table.h"
#include "core/text.h"

#include <cassert>
#include <cctype>
#include <string>
#include <utility>

namespace core {

void answerError(RequestContext& ctx, const Error& error) {
    answerError(ctx, error.httpCode().value_or(500), error.text());
}

void answerError(RequestContext& ctx, int status, std::string_view text) {
    // Only a gateway error that relays an empty upstream body has no text.
    if (!text.empty())
        ctx.setContentType(kPlainTextType);
    ctx.setStatus(status);
    ctx.setBody(text);
}

namespace {

// The answer at the end of the walk: 405 with Allow when an exact route of another method
// matches and no exact route of this method did, else 404 with the escaped path.
void answerEndOfList(RequestContext& ctx) {
    RequestContext::DispatchState& d = ctx.dispatchState();
    if (!d.exactMatched) {
        const std::string_view allow = d.routes->allowedOtherwise(*d.method, d.matchingPath);
        if (!allow.empty()) {
            ctx.setHeader("Allow", allow);
            answerError(ctx, 405, "Method Not Allowed");
            return;
        }
    }
    // Misses are frequent and cannot be remembered: the text is built in the thread's own
    // buffer, so a 404 allocates nothing once that buffer has grown.
    thread_local std::string message;
    message.assign("Cannot ");
    message.append(ctx.head().method);
    message.push_back(' ');
    appendHtmlEscaped(message, ctx.pathAsReceived());
    answerError(ctx, 404, message);
}

// Moves the walk on to the next entry of the group that matches the path, or null at the end
// of the list.
const RouteEntry* passOn(RequestContext::DispatchState& d) {
    const std::vector<const RouteEntry*>& group = *d.group;
    while (d.next < group.size()) {
        const RouteEntry* entry = group[d.next++];
        if (!entry->matches(d.matchingPath))
            continue;
        if (!entry->prefix)
            d.exactMatched = true;
        return entry;
    }
    return nullptr;
}

// Acts on what a route did: true when its answer or its failure ends the walk, which the
// route is then recorded for.
bool walkEnds(RequestContext& ctx, const RouteEntry* entry, const Handled& handled) {
    switch (handled.kind()) {
    case Handled::Answered:
        ctx.dispatchState().answeredBy = entry;
        return true;
    case Handled::Failed:
        ctx.dispatchState().answeredBy = entry;
        answerError(ctx, handled.error());
        return true;
    case Handled::PassedOn:
        break;
    }
    return false;
}

// Runs the handlers that never wait from where the walk stands: true once the answer is
// settled, false when the next route is a coroutine (left in d.waiting).
bool walkAtOnce(RequestContext& ctx) {
    RequestContext::DispatchState& d = ctx.dispatchState();
    while (const RouteEntry* entry = passOn(d)) {
        if (entry->handler.waits()) {
            d.waiting = entry;
            return false;
        }
        if (walkEnds(ctx, entry, entry->handler.runNow(ctx)))
            return true;
    }
    answerEndOfList(ctx);
    return true;
}

} // namespace

bool dispatchAtOnce(RequestContext& ctx) {
    RequestContext::DispatchState& d = ctx.dispatchState();
    d.method = parseMethod(ctx.head().method);
    if (!d.method) {
        // Not through answerError on purpose: this one answer carries no Content-Type of its
        // own (the writer's default applies), as clients of this server have always seen it.
        ctx.setStatus(400);
        ctx.setBody("Invalid http method");
        return true;
    }
    d.group = &d.routes->group(*d.method, d.matchingPath);
    d.next = 0;
    d.exactMatched = false;
    d.waiting = nullptr;
    d.answeredBy = nullptr;
    return walkAtOnce(ctx);
}

asio::awaitable<void> dispatchWaiting(RequestContext& ctx) {
    RequestContext::DispatchState& d = ctx.dispatchState();
    // One route at a time: a route that passes on has returned, its frame freed, before the
    // next one starts (the static route does not outlive a train fetch).
    for (;;) {
        const RouteEntry* entry = std::exchange(d.waiting, nullptr);
        assert(entry != nullptr && "dispatchWaiting without a waiting route");
        const Handled handled = co_await entry->handler.wait(ctx);
        if (walkEnds(ctx, entry, handled) || walkAtOnce(ctx))
            co_return;
    }
}

asio::awaitable<void> dispatchRequest(RequestContext& ctx) {
    if (!dispatchAtOnce(ctx))
        co_await dispatchWaiting(ctx);
}

} // namespace core
