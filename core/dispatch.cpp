#include "core/dispatch.h"

#include "core/route_table.h"
#include "core/text.h"

#include <cctype>
#include <string>

namespace core {

Status answerError(RequestContext& ctx, const Error& error) {
    ctx.setContentType("text/plain; charset=utf-8");
    ctx.setStatus(error.httpCode().value_or(500));
    ctx.setBody(error.text());
    return std::nullopt;
}

namespace {

// The error at the end of the walk: 405 with Allow when an exact route of another method
// matches and no exact route of this method did, else 404 with the escaped path.
Error endOfList(RequestContext& ctx) {
    RequestContext::DispatchState& d = ctx.dispatchState();
    if (!d.exactMatched) {
        thread_local std::string allow;
        allow.clear();
        for (int m = 0; m < static_cast<int>(kMethods.size()); ++m) {
            if (m == d.methodIndex)
                continue;
            // The group holds every entry of that method that can match the path.
            for (const RouteEntry* entry : d.routes->group(m, d.matchPath)) {
                if (entry->prefix || !entry->matches(d.matchPath))
                    continue;
                if (!allow.empty())
                    allow.append(", ");
                allow.append(kMethods[static_cast<std::size_t>(m)]);
                break;
            }
        }
        if (!allow.empty()) {
            ctx.setHeader("Allow", allow);
            return HttpError{405, "Method Not Allowed"};
        }
    }
    std::string message = "Cannot ";
    message.append(ctx.head().method);
    message.push_back(' ');
    appendHtmlEscaped(message, ctx.pathAsReceived());
    return HttpError{404, std::move(message)};
}

asio::awaitable<Status> failed(Error error) {
    co_return error;
}

} // namespace

// Not a coroutine itself: it hands back the next handler's own awaitable, so passing a request
// on costs no frame of its own. The end of the walk is computed at once (the Allow header
// included), before the caller awaits the result.
asio::awaitable<Status> passOn(RequestContext& ctx) {
    RequestContext::DispatchState& d = ctx.dispatchState();
    const std::vector<const RouteEntry*>& group = *d.group;
    while (d.next < group.size()) {
        const RouteEntry* entry = group[d.next++];
        if (!entry->matches(d.matchPath))
            continue;
        if (!entry->prefix)
            d.exactMatched = true;
        return entry->handler(ctx);
    }
    return failed(endOfList(ctx));
}

asio::awaitable<void> dispatchRequest(RequestContext& ctx) {
    RequestContext::DispatchState& d = ctx.dispatchState();
    d.methodIndex = methodIndex(ctx.head().method);
    if (d.methodIndex < 0) {
        ctx.setStatus(400);
        ctx.setBody("Invalid http method");
        co_return;
    }
    d.group = &d.routes->group(d.methodIndex, d.matchPath);
    d.next = 0;
    d.exactMatched = false;
    // The first route runs through passOn too: one walk, one order.
    const Status result = co_await passOn(ctx);
    if (result)
        answerError(ctx, *result);
}

} // namespace core
