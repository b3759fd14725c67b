#include "app/routes.h"

#include "app/not_implemented.h"
#include "app/operations.h"
#include "app/train_handlers.h"

namespace app {

namespace {

// The index view; a failure is kept for the line the server logs for every 500.
asio::awaitable<core::Handled> servePage(const web::ViewEngine& views, core::RequestContext& ctx) {
    core::Handled handled = co_await web::indexHandler(views, ctx);
    if (handled.kind() == core::Handled::Failed)
        keepForReport(ctx);
    co_return handled;
}

} // namespace

std::unique_ptr<web::StaticRoute> registerRoutes(core::RouteTable& routes,
                                                 const web::ViewEngine& views,
                                                 std::string_view staticRoot) {
    routes.addGet("/", [&views](core::RequestContext& ctx) { return servePage(views, ctx); });
    std::unique_ptr<web::StaticRoute> staticRoute =
        web::registerStaticRoute(routes, "/", staticRoot);
    routes.addGet("/gettrains", getTrains);
    routes.addGet("/getnexttraintimes", GetNextTrainTimes);
    routes.addGet("/getroute",
                  [](core::RequestContext& ctx) { return NotImplemented(ctx, "getroute"); });
    routes.addGet("/getnews",
                  [](core::RequestContext& ctx) { return NotImplemented(ctx, "getnews"); });
    routes.addGet("/getservice",
                  [](core::RequestContext& ctx) { return NotImplemented(ctx, "getservice"); });
    return staticRoute;
}

} // namespace app
