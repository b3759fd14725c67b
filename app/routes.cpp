/*
 * Fills the route table at start-up, mixing plain synchronous handlers with the two train
 * coroutines. The table gets the handlers, while ownership of the static route goes to the caller.
 */
#include "app/routes.h"

#include "app/not_implemented.h"
#include "app/train_handlers.h"

namespace app {

std::unique_ptr<web::StaticRoute> registerRoutes(core::RouteTable& routes,
                                                 const web::ViewEngine& views,
                                                 std::string_view staticRoot) {
    routes.addGet("/",
                  [&views](core::RequestContext& ctx) { return web::indexHandler(views, ctx); });
    std::unique_ptr<web::StaticRoute> staticRoute =
        web::registerStaticRoute(routes, "/", staticRoot);
    routes.addGet("/gettrains", getTrains);
    routes.addGet("/getnexttraintimes", GetNextTrainTimes);
    // Each closure owns its PlaceholderRoute and passes it on by reference, so the text lives as
    // long as the handler and is not rebuilt per request.
    routes.addGet("/getroute", [route = PlaceholderRoute("getroute")](core::RequestContext& ctx) {
        return NotImplemented(ctx, route);
    });
    routes.addGet("/getnews", [route = PlaceholderRoute("getnews")](core::RequestContext& ctx) {
        return NotImplemented(ctx, route);
    });
    routes.addGet("/getservice",
                  [route = PlaceholderRoute("getservice")](core::RequestContext& ctx) {
                      return NotImplemented(ctx, route);
                  });
    return staticRoute;
}

} // namespace app
