// The static route inside a real route table: serving, passing on, shadowing an endpoint.
#include "web/static/static_route.h"

#include "core/dispatch.h"
#include "tests/support/server_process.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include <unistd.h>

namespace web {
namespace {

using namespace std::string_view_literals;
using testsupport::TempDir;

// Follows requests through the static route as part of a route table. The first tests check how a
// normalised path is cut and given its closing slash. The fixture then puts the static prefix
// ahead of one GET endpoint, builds the index, and runs each request to its end on an io_context
// of its own, so the returned context holds the finished answer. trainRuns_ counts the endpoint's
// runs, which tells a served file from a request that was passed on. The last test looks only at
// what registering the route adds to the table.
struct RewriteCase {
    const char* name;
    std::string_view normalised;
    std::string_view mapped;
};

// A closing slash is added unless one is there already. "/a/." ends in a dot and not in a slash,
// so it becomes "/a/./".
constexpr RewriteCase kRewriteCases[] = {
    {"top", "/", "/"},
    {"file", "/assets/app.js", "/assets/app.js/"},
    {"directory with slash", "/assets/", "/assets/"},
    {"final dot", "/a/.", "/a/./"},
};

TEST(RewriteStaticPath, SlashPrefix) {
    std::string out;
    for (const RewriteCase& c : kRewriteCases) {
        SCOPED_TRACE(c.name);
        // The second argument is the length of the route's prefix. For "/" it is 1, and the path
        // keeps its leading slash.
        rewriteStaticPath(c.normalised, 1, out);
        EXPECT_EQ(out, c.mapped);
    }
}

TEST(RewriteStaticPath, LongerPrefixIsCut) {
    std::string out;
    // "/static" has seven characters. Cutting them leaves "/app.js", and the closing slash makes
    // it "/app.js/".
    rewriteStaticPath("/static/app.js", 7, out);
    EXPECT_EQ(out, "/app.js/");
    // Here the cut leaves nothing, and the result is a single slash, the top of the root, not an
    // empty path or "//".
    rewriteStaticPath("/static", 7, out);
    EXPECT_EQ(out, "/");
}

// The static route in a table with one endpoint after it, dispatched as the server does.
class StaticRouteTest : public ::testing::Test {
  protected:
    StaticRouteTest() {
        // The braces must come out as they are: the rows in Answers expect the file's bytes
        // unchanged.
        dir_.write("index.html", "<p>top {{.}}</p>");
        dir_.write("assets/app.js", "app();");
        dir_.write("assets/index.html", "<p>assets</p>");
        dir_.write("noindex/file.txt", "x");
        // Added before the endpoint, so the static route is asked first. This order is what lets a
        // file shadow /gettrains, and what makes the endpoint depend on the lookup passing on.
        routes_.addPrefix("/", [this](core::RequestContext& ctx) { return route_(ctx); });
        routes_.addGet("/gettrains",
                       [this](core::RequestContext& ctx) -> asio::awaitable<core::Handled> {
                           ++trainRuns_;
                           // No content type is set, which is why the endpoint's rows expect an
                           // empty one.
                           ctx.setBody("trains");
                           co_return core::Handled::Answered;
                       });
        // Built once both routes are in the table and before the first request is dispatched.
        routes_.buildIndex();
    }

    std::unique_ptr<core::RequestContext> dispatch(std::string_view method,
                                                   std::string_view target) {
        auto ctx = std::make_unique<core::RequestContext>();
        // Kept in the fixture because the returned context outlives this call. The next dispatch
        // overwrites it, so finish with the target of one context before starting another request.
        target_.assign(target);
        ctx->head().method = method;
        ctx->head().target = target_;
        ctx->head().hasHost = true;
        ctx->head().host = "localhost";
        ctx->beginRequest(routes_);
        asio::io_context io;
        asio::co_spawn(io, core::dispatchRequest(*ctx), asio::detached);
        // run returns when the coroutine has finished and no work is left, so the answer is
        // complete and the reference to the context is no longer in use.
        io.run();
        return ctx;
    }

    static std::string bodyOf(const core::RequestContext& ctx) {
        const core::AnswerHead& a = ctx.answer();
        // A body can be in three places: text in the answer itself, file bytes held in memory, or
        // a file still to be read through its descriptor.
        if (!a.hasFile)
            return a.body;
        if (a.file.data != nullptr)
            return std::string(a.file.data, static_cast<std::size_t>(a.file.length));
        std::string bytes(static_cast<std::size_t>(a.file.length), '\0');
        EXPECT_EQ(::pread(a.file.fd, bytes.data(), bytes.size(), 0),
                  static_cast<ssize_t>(bytes.size()));
        return bytes;
    }

    TempDir dir_;
    const TypeTable types_ = buildTypeTable({});
    // Declared after types_, whose address it gets, and so destroyed before it.
    StaticRoute route_{"/", dir_.path(), &types_};
    core::RouteTable routes_;
    std::string target_;
    int trainRuns_ = 0;
};

TEST_F(StaticRouteTest, Answers) {
    struct Case {
        const char* name;
        std::string_view target;
        int status;
        std::string_view contentType;
        std::string_view body;
        int trainRuns;
    };
    // The lookup uses the decoded and normalised path, while the 404 text quotes the target as
    // received: "/../../etc/passwd" is looked up as "/etc/passwd" below the root but quoted whole.
    // "/x\x01y" gives an empty path, which normalises to "/" and so answers the top index. The
    // endpoint matches without regard to case and closing slashes; files do not.
    const Case cases[] = {
        {"a file", "/assets/app.js", 200, "text/javascript; charset=utf-8", "app();", 0},
        {"a file with a trailing slash", "/assets/app.js/", 200, "text/javascript; charset=utf-8",
         "app();", 0},
        {"a directory without slash", "/assets", 200, "text/html; charset=utf-8", "<p>assets</p>",
         0},
        {"a directory with slash", "/assets/", 200, "text/html; charset=utf-8", "<p>assets</p>", 0},
        {"query is not part of the path", "/assets/app.js?v=2", 200,
         "text/javascript; charset=utf-8", "app();", 0},
        {"double slash is the top, as a file", "//", 200, "text/html; charset=utf-8",
         "<p>top {{.}}</p>", 0},
        {"climbing back to the top", "/a/..", 200, "text/html; charset=utf-8", "<p>top {{.}}</p>",
         0},
        {"control byte empties the path", "/x\x01y", 200, "text/html; charset=utf-8",
         "<p>top {{.}}</p>", 0},
        {"endpoint reached after the failed lookup", "/gettrains?from=KGX&to=CBG", 200, "",
         "trains", 1},
        {"endpoint in other letters", "/GetTrains?from=KGX&to=CBG", 200, "", "trains", 1},
        {"endpoint with trailing slashes", "/gettrains//", 200, "", "trains", 1},
        {"nothing there", "/nothing", 404, "text/plain; charset=utf-8", "Cannot GET /nothing", 0},
        {"directory without index passes on", "/noindex", 404, "text/plain; charset=utf-8",
         "Cannot GET /noindex", 0},
        {"climbing out is looked up below the root", "/../../etc/passwd", 404,
         "text/plain; charset=utf-8", "Cannot GET /../../etc/passwd", 0},
        {"encoded climbing too", "/%2e%2e/%2e%2e/etc/passwd", 404, "text/plain; charset=utf-8",
         "Cannot GET /%2e%2e/%2e%2e/etc/passwd", 0},
        {"decoded NUL", "/a%00b", 400, "text/plain; charset=utf-8", "Are you a hacker?", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter belongs to the fixture and would otherwise carry over from row to row.
        trainRuns_ = 0;
        const auto ctx = dispatch("GET", c.target);
        EXPECT_EQ(ctx->status(), c.status);
        EXPECT_EQ(ctx->answer().contentType, c.contentType);
        EXPECT_EQ(bodyOf(*ctx), c.body);
        EXPECT_EQ(trainRuns_, c.trainRuns);
        // When an endpoint or an error answers, the failed lookup must have left no trace, neither
        // a file nor its date.
        if (c.status != 200 || c.trainRuns != 0) {
            EXPECT_FALSE(ctx->answer().hasFile);
            EXPECT_TRUE(ctx->answerHeader("Last-Modified").empty());
        }
    }
}

TEST_F(StaticRouteTest, FileShadowsTheEndpoint) {
    // Written after the routes were set up, so the file is found by looking at the disk for each
    // request, not when the route is registered.
    dir_.write("gettrains", "a file named like the endpoint");
    const auto ctx = dispatch("GET", "/gettrains?from=KGX&to=CBG");
    EXPECT_EQ(bodyOf(*ctx), "a file named like the endpoint");
    EXPECT_EQ(trainRuns_, 0);
    // Looked up under its own letters: no file /GetTrains, so the endpoint answers.
    EXPECT_EQ(bodyOf(*dispatch("GET", "/GetTrains?from=KGX&to=CBG")), "trains");
    EXPECT_EQ(trainRuns_, 1);
}

TEST_F(StaticRouteTest, HeadCarriesTheFileForItsLength) {
    const auto ctx = dispatch("HEAD", "/assets/app.js");
    EXPECT_EQ(ctx->status(), 200);
    ASSERT_TRUE(ctx->answer().hasFile);
    // The six bytes of "app();". The answer to HEAD keeps its file, so the length a GET would have
    // is known although no body goes out.
    EXPECT_EQ(ctx->answer().file.length, 6);
}

TEST(RegisterStaticRoute, AddsThePrefixRouteToGetThenHead) {
    core::RouteTable routes;
    const auto route = registerStaticRoute(routes, "/", "./dist");
    ASSERT_NE(route, nullptr);
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    // The relative root is fixed to the working directory when the route is registered; a later
    // change of directory does not move it.
    EXPECT_EQ(route->files().root(), std::string(cwd) + "/./dist");
    ASSERT_EQ(routes.list(core::Method::Get).size(), 1u);
    ASSERT_EQ(routes.list(core::Method::Head).size(), 1u);
    EXPECT_TRUE(routes.list(core::Method::Get)[0]->prefix);
    EXPECT_TRUE(routes.list(core::Method::Head)[0]->prefix);
    // Compared across two lists: each route is the first of its own, so a position counted per
    // list would make them equal.
    EXPECT_LT(routes.list(core::Method::Get)[0]->position,
              routes.list(core::Method::Head)[0]->position);
    EXPECT_EQ(routes.list(core::Method::Get)[0]->metricLabel, "static");
    EXPECT_EQ(routes.list(core::Method::Head)[0]->metricLabel, "static");
}

} // namespace
} // namespace web
