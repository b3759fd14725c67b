#include "core/dispatch.h"

#include "core/route_table.h"
#include "core/text.h"

#include <cctype>
#include <string>

namespace core {

void answerError(RequestContext& ctx, const Error& error) {
    // Only a gateway error that relays an empty upstream body has no text.
    if (!error.text().empty())
        ctx.setContentType("text/plain; charset=utf-8");
    ctx.setStatus(error.httpCode().value_or(500));
    ctx.setBody(error.text());
}

namespace {

// The error at the end of the walk: 405 with Allow when an exact route of another method
// matches and no exact route of this method did, else 404 with the escaped path.
Error endOfList(RequestContext& ctx) {
    RequestContext::DispatchState& d = ctx.dispatchState();
    if (!d.exactMatched) {
        thread_local std::string allow;
        allow.clear();
        for (std::size_t i = 0; i < kMethodCount; ++i) {
            const auto m = static_cast<Method>(i);
            if (m == d.method)
                continue;
            // The group holds every entry of that method that can match the path.
            for (const RouteEntry* entry : d.routes->group(m, d.matchingPath)) {
                if (entry->prefix || !entry->matches(d.matchingPath))
                    continue;
                if (!allow.empty())
                    allow.append(", ");
                allow.append(methodName(m));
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

} // namespace

asio::awaitable<void> dispatchRequest(RequestContext& ctx) {
    RequestContext::DispatchState& d = ctx.dispatchState();
    d.method = parseMethod(ctx.head().method);
    if (!d.method) {
        ctx.setStatus(400);
        ctx.setBody("Invalid http method");
        co_return;
    }
    d.group = &d.routes->group(*d.method, d.matchingPath);
    d.next = 0;
    d.exactMatched = false;
    // One route at a time in this frame: a route that passes on has returned, its frame
    // freed, before the next one starts (the static route does not outlive a train fetch).
    while (const RouteEntry* entry = passOn(d)) {
        const Handled handled = co_await entry->handler(ctx);
        switch (handled.kind()) {
        case Handled::Answered:
            co_return;
        case Handled::Failed:
            answerError(ctx, handled.error());
            co_return;
        case Handled::PassedOn:
            break;
        }
    }
    answerError(ctx, endOfList(ctx));
}

} // namespace core
