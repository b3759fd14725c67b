// The program's route table: which handler answers which path, in the order dispatch tries
// them. The order is the behaviour: the index route comes before the static files, and the
// static files before every endpoint, so a file in the root shadows an endpoint of its name.
#pragma once

#include "core/route_table.h"
#include "web/static/static_route.h"
#include "web/views/view_engine.h"

#include <memory>
#include <string_view>

namespace app {

// Registers "/" (the index view), the static route over staticRoot (its cache sweeping
// started), /gettrains, /getnexttraintimes, /getroute, /getnews and /getservice, in that order.
// The views and the returned static route must outlive the table.
[[nodiscard]] std::unique_ptr<web::StaticRoute>
registerRoutes(core::RouteTable& routes, const web::ViewEngine& views, std::string_view staticRoot);

} // namespace app
