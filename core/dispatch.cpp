#include "core/dispatch.h"

#include "core/route_table.h"

#include <cctype>
#include <string>

namespace core {

namespace {

bool isControl(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
}

bool hostCharAllowed(char c) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80)
        return true; // internationalised names arrive as UTF-8
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    switch (c) {
    case '-': case '.': case '_': case '~': case '%': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=':
        return true;
    default:
        return false;
    }
}

// host, host:port, [v6], [v6]:port; an empty host is allowed.
bool hostParses(std::string_view host) {
    if (!host.empty() && host.front() == '[') {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos)
            return false;
        for (const char c : host.substr(1, close - 1)) {
            if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.' || c == '%'))
                return false;
        }
        host.remove_prefix(close + 1);
        if (host.empty())
            return true;
        if (host.front() != ':')
            return false;
        host.remove_prefix(1);
        for (const char c : host) {
            if (c < '0' || c > '9')
                return false;
        }
        return true;
    }
    const std::size_t colon = host.rfind(':');
    std::string_view name = host;
    if (colon != std::string_view::npos) {
        name = host.substr(0, colon);
        for (const char c : host.substr(colon + 1)) {
            if (c < '0' || c > '9')
                return false;
        }
    }
    for (const char c : name) {
        if (!hostCharAllowed(c))
            return false;
    }
    return true;
}

struct TargetParts {
    bool ok = true;
    std::string_view pathAndQuery; // the rest of the target after any absolute-form host
};

TargetParts splitTarget(std::string_view target, bool hasHost, std::string_view host) {
    TargetParts parts;
    for (const char c : target) {
        if (isControl(c)) {
            parts.ok = false;
            return parts;
        }
    }
    parts.pathAndQuery = target;
    const bool absolute = !hasHost || target.find("://") != std::string_view::npos;
    if (absolute) {
        const std::size_t dslash = target.find("//");
        if (dslash != std::string_view::npos &&
            target.substr(0, dslash).find('/') == std::string_view::npos) {
            const std::string_view afterSlashes = target.substr(dslash + 2);
            const std::size_t end = afterSlashes.find_first_of("/?");
            const std::string_view targetHost = afterSlashes.substr(0, end);
            if (!hostParses(targetHost)) {
                parts.ok = false;
                return parts;
            }
            parts.pathAndQuery = end == std::string_view::npos ? std::string_view("/")
                                                               : afterSlashes.substr(end);
            return parts;
        }
    }
    if (hasHost && !hostParses(host))
        parts.ok = false;
    return parts;
}

void appendEscapedPath(std::string& out, std::string_view path) {
    for (const char c : path) {
        switch (c) {
        case '&': out.append("&amp;"); break;
        case '\'': out.append("&#39;"); break;
        case '<': out.append("&lt;"); break;
        case '>': out.append("&gt;"); break;
        case '"': out.append("&#34;"); break;
        default: out.push_back(c);
        }
    }
}

} // namespace

std::string_view pathFromTarget(std::string_view target, bool hasHost, std::string_view host) {
    const TargetParts parts = splitTarget(target, hasHost, host);
    if (!parts.ok)
        return {};
    const std::size_t end = parts.pathAndQuery.find_first_of("?#");
    return parts.pathAndQuery.substr(0, end);
}

std::string_view queryFromTarget(std::string_view target, bool hasHost, std::string_view host) {
    const TargetParts parts = splitTarget(target, hasHost, host);
    if (!parts.ok)
        return {};
    const std::string_view rest = parts.pathAndQuery;
    const std::size_t q = rest.find('?');
    const std::size_t hash = rest.find('#');
    if (q == std::string_view::npos || (hash != std::string_view::npos && hash < q))
        return {};
    const std::string_view query = rest.substr(q + 1);
    return query.substr(0, query.find('#'));
}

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
            for (const auto& entry : d.routes->list(m)) {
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
    appendEscapedPath(message, ctx.pathAsReceived());
    return HttpError{404, std::move(message)};
}

} // namespace

asio::awaitable<Status> passOn(RequestContext& ctx) {
    RequestContext::DispatchState& d = ctx.dispatchState();
    const std::vector<const RouteEntry*>& group = *d.group;
    while (d.next < group.size()) {
        const RouteEntry* entry = group[d.next++];
        if (!entry->matches(d.matchPath))
            continue;
        if (!entry->prefix)
            d.exactMatched = true;
        co_return co_await entry->handler(ctx);
    }
    co_return endOfList(ctx);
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
