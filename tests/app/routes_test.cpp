#include "app/routes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace app {
namespace {

// The GET list in the order dispatch tries it, and which handlers may wait: only the train
// endpoints fetch, so every other request is served without a coroutine frame.
TEST(RegisterRoutes, OrderAndOnlyTheTrainEndpointsWait) {
    struct Expected {
        const char* path;
        bool prefix;
        bool waits;
    };
    constexpr Expected kGet[] = {
        {"/", false, false},           {"/", true, false},
        {"/gettrains", false, true},   {"/getnexttraintimes", false, true},
        {"/getroute", false, false},   {"/getnews", false, false},
        {"/getservice", false, false},
    };
    const std::unique_ptr<web::ViewEngine> views = web::newViewEngine("./no-views", ".html");
    core::RouteTable routes;
    const std::unique_ptr<web::StaticRoute> files = registerRoutes(routes, *views, "./no-files");
    const auto& list = routes.list(core::Method::Get);
    ASSERT_EQ(list.size(), std::size(kGet));
    for (std::size_t i = 0; i < list.size(); ++i) {
        SCOPED_TRACE(kGet[i].path);
        EXPECT_EQ(list[i]->path, kGet[i].path);
        EXPECT_EQ(list[i]->prefix, kGet[i].prefix);
        EXPECT_EQ(list[i]->handler.waits(), kGet[i].waits);
    }
    // The metrics page counts each route under these labels, in this order.
    routes.buildIndex();
    EXPECT_EQ(routes.metricLabels(),
              (std::vector<std::string>{"none", "/", "static", "/gettrains", "/getnexttraintimes",
                                        "/getroute", "/getnews", "/getservice"}));
}

} // namespace
} // namespace app
