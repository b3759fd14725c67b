// The static route's handler and its registration: serve a file, or pass the request on.
#include "web/static/static_route.h"

#include "core/dispatch.h"

namespace web {

void rewriteStaticPath(std::string_view normalised, std::size_t prefixLength, std::string& out) {
    const std::string_view rest =
        normalised.size() > prefixLength ? normalised.substr(prefixLength) : std::string_view();
    out.clear();
    if (!rest.starts_with('/'))
        out.push_back('/');
    out.append(rest);
    if (out.back() != '/')
        out.push_back('/');
}

StaticRoute::StaticRoute(std::string prefix, std::string root, const TypeTable* types,
                         FileCache::Clock clock)
    : prefix_(std::move(prefix)), files_(std::move(root), types, std::move(clock)) {}

namespace {

asio::awaitable<core::Status> answered() {
    co_return std::nullopt;
}

} // namespace

// Not a coroutine: a file is served without waiting, and a request passed on runs as the next
// route's own awaitable, so the static route adds no frame to that route's walk.
asio::awaitable<core::Status> StaticRoute::operator()(core::RequestContext& ctx) {
    // Per-thread buffers keep the hot path free of allocations; they are done with before
    // this returns, so requests of one thread cannot interleave on them.
    thread_local std::string normalised;
    normalizeRequestPath(ctx.pathAsReceived(), normalised);
    if (prefix_ == "/") {
        // For the prefix "/" the mapped path is the normalised one with a "/" ensured at its
        // end, which serveFile strips again: the normalised path serves as it is.
        files_.serveFile(ctx, normalised);
    } else {
        thread_local std::string mapped;
        rewriteStaticPath(normalised, prefix_.size(), mapped);
        files_.serveFile(ctx, mapped);
    }
    // A missing file or an unindexed directory does not end the request: a route registered
    // after this one may own the path.
    const int status = ctx.status();
    if (status != 404 && status != 403)
        return answered();
    ctx.setContentType("");
    ctx.setStatus(200);
    ctx.setBody("");
    return core::passOn(ctx);
}

std::unique_ptr<StaticRoute> registerStaticRoute(core::RouteTable& routes, std::string_view prefix,
                                                 std::string_view root) {
    auto route = std::make_unique<StaticRoute>(std::string(prefix), resolveRoot(root));
    route->files().cache().startSweeping();
    StaticRoute* handler = route.get();
    routes.addPrefix(prefix, [handler](core::RequestContext& ctx) { return (*handler)(ctx); });
    return route;
}

} // namespace web
