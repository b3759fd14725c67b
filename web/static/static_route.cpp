// The static route's handler and its registration: serve a file, or pass the request on.
#include "web/static/static_route.h"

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

core::Handled StaticRoute::operator()(core::RequestContext& ctx) {
    // The context's own buffers keep the hot path free of allocations.
    std::string& normalised = ctx.scratch(core::RequestContext::Scratch::NormalisedPath);
    normalizeRequestPath(ctx.pathAsReceived(), normalised);
    // For the prefix "/" the mapped path is the normalised one with a "/" ensured at its end,
    // which serveFile strips again: the normalised path serves as it is.
    std::string_view path = normalised;
    if (prefix_ != "/") {
        std::string& mapped = ctx.scratch(core::RequestContext::Scratch::MappedPath);
        rewriteStaticPath(normalised, prefix_.size(), mapped);
        path = mapped;
    }
    const auto lookup = files_.serveFile(ctx, path);
    if (!lookup.has_value())
        return lookup.error();
    // A missing file or an unindexed directory does not end the request: a route registered
    // after this one may own the path.
    if (lookup.value() != FileLookup::Served)
        return core::Handled::PassedOn;
    return core::Handled::Answered;
}

std::unique_ptr<StaticRoute> registerStaticRoute(core::RouteTable& routes, std::string_view prefix,
                                                 std::string_view root) {
    auto route = std::make_unique<StaticRoute>(std::string(prefix), resolveRoot(root));
    route->files().cache().startSweeping();
    StaticRoute* handler = route.get();
    routes.addPrefix(
        prefix, [handler](core::RequestContext& ctx) { return (*handler)(ctx); }, "static");
    return route;
}

} // namespace web
