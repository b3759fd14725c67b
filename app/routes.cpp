/*
 * Binds GET paths to their handlers in one pass at start-up. Handlers that take only the request
 * context are registered directly, and lambdas supply the extra arguments of the others.
 */
#include "app/routes.h"

#include "app/not_implemented.h"
#include "app/train_handlers.h"

namespace app {

std::unique_ptr<web::StaticRoute> registerRoutes(core::RouteTable& routes,
                                                 const web::ViewEngine& views,
                                                 std::string_view staticRoot) {
    // The lambda holds a reference to the view engine, not a copy, and uses it on each index
    // request.
    routes.addGet("/",
                  [&views](core::RequestContext& ctx) { return web::indexHandler(views, ctx); });
    std::unique_ptr<web::StaticRoute> staticRoute =
        web::registerStaticRoute(routes, "/", staticRoot);
    routes.addGet("/gettrains", getTrains);
    routes.addGet("/getnexttraintimes", GetNextTrainTimes);
    // The route name is passed without its slash because it is printed as given. It is a string
    // literal, so the view stays valid for the life of the program.
    routes.addGet("/getroute",
                  [](core::RequestContext& ctx) { return NotImplemented(ctx, "getroute"); });
    routes.addGet("/getnews",
                  [](core::RequestContext& ctx) { return NotImplemented(ctx, "getnews"); });
    routes.addGet("/getservice",
                  [](core::RequestContext& ctx) { return NotImplemented(ctx, "getservice"); });
    return staticRoute;
}

} // namespace app
