/*
 * Checks how a request target becomes a matching path, how that path is walked through the
 * registered routes, and what answer comes out. The table tests build a RouteTable, fill in a
 * RequestContext head, call beginRequest with the table, and then run the dispatch coroutine to
 * its end on a private io_context. Handlers report Answered, PassedOn or an error, and append
 * their name to a shared list, so a test can compare both the answer and the order of the walk.
 * The remaining tests call the parsing helpers, answerError and the context's header and scratch
 * storage directly, with no dispatch.
 */
#include "core/dispatch.h"

#include "core/route_table.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace core {
namespace {

// The program's table shape: "/", the prefix "/" (passing on unless it owns the path), and
// five exact routes under "/ge".
struct Table {
    // The handlers below capture this and write to ran, so a Table has to stay at one address
    // while its routes are in use; a copy's handlers would still write to the original.
    RouteTable routes;
    std::vector<std::string> ran;
    // The default "-" equals no matching path these tests produce, so the prefix route passes on
    // until a test assigns a path here.
    std::string staticOwns = "-"; // a matching path the prefix route answers itself

    // Registration order is what the walk follows: for /gettrains the prefix route, added second,
    // runs before the exact route added after it.
    Table() {
        routes.addGet("/", [this](RequestContext& ctx) -> asio::awaitable<Handled> {
            ran.push_back("index");
            ctx.setBody("index");
            co_return Handled::Answered;
        });
        routes.addPrefix("/", [this](RequestContext& ctx) -> asio::awaitable<Handled> {
            ran.push_back("static");
            // The comparison uses the prepared path, so staticOwns has to be given in lower case
            // and without a trailing slash.
            if (ctx.dispatchState().matchingPath == staticOwns) {
                ctx.setBody("file");
                co_return Handled::Answered;
            }
            co_return Handled::PassedOn;
        });
        for (const char* path :
             {"/gettrains", "/getnexttraintimes", "/getroute", "/getnews", "/getservice"}) {
            // The path pointer is captured by value and refers to a string literal, so it stays
            // valid after the loop. The coroutine reads it through the closure kept in the table,
            // which therefore has to outlive the running handler.
            routes.addGet(path, [this, path](RequestContext& ctx) -> asio::awaitable<Handled> {
                ran.push_back(path);
                ctx.setBody(path);
                co_return Handled::Answered;
            });
        }
        // Comes after the last registration; the lists, labels and dispatches in these tests are
        // used only once the index is built.
        routes.buildIndex();
    }

    // Dispatches a request whose head holds the method, the target and a Host header.
    void run(RequestContext& ctx, std::string_view method, std::string_view target,
             bool hasHost = true) {
        // Both the record and the context are emptied first, so one context can serve many cases
        // and ran shows the latest request alone.
        ran.clear();
        ctx.clear();
        ctx.head().method = method;
        ctx.head().target = target;
        ctx.head().hasHost = hasHost;
        ctx.head().host = hasHost ? "localhost" : "";
        // The head must be complete by now, because dispatch works from the path and method
        // prepared for this request.
        ctx.beginRequest(routes);
        asio::io_context ioc;
        auto done = asio::co_spawn(ioc, dispatchRequest(ctx), asio::use_future);
        // Returns once the coroutine has finished, as the context then has no work left. The get()
        // that follows rethrows an exception that escaped the dispatch, which would otherwise go
        // unnoticed in the future.
        ioc.run();
        done.get();
    }
};

TEST(RouteTable, HandlerCountAndListOrder) {
    Table t;
    // The count is not the number of list entries: the two lists below hold 7 each, 14 together,
    // while 13 is expected here. Each GET registration also puts an entry in the HEAD list.
    EXPECT_EQ(t.routes.handlerCount(), 13u);
    ASSERT_EQ(t.routes.list(Method::Get).size(), 7u);
    ASSERT_EQ(t.routes.list(Method::Head).size(), 7u);
    // The index route and the prefix route share the path "/", so only the prefix flag proves that
    // the second registration is in second place.
    EXPECT_EQ(t.routes.list(Method::Get)[1]->path, "/");
    EXPECT_TRUE(t.routes.list(Method::Get)[1]->prefix);
    // HEAD entries are added before GET ones, so positions interleave.
    EXPECT_LT(t.routes.list(Method::Head)[0]->position, t.routes.list(Method::Get)[0]->position);
}

// The round trip alone would still pass if two names were swapped consistently, hence the two
// literal names checked after it.
TEST(ParseMethod, EveryNameAndNothingElse) {
    for (std::size_t i = 0; i < kMethodCount; ++i) {
        const auto m = static_cast<Method>(i);
        SCOPED_TRACE(methodName(m));
        EXPECT_EQ(parseMethod(methodName(m)), m);
    }
    EXPECT_EQ(methodName(Method::Get), "GET");
    EXPECT_EQ(methodName(Method::Patch), "PATCH");
    // Matching is case-sensitive and covers the whole text: a trailing space or one extra letter
    // is enough to be refused.
    for (std::string_view text : {"get", "Get", "GET ", "", "FOO", "HEADX"})
        EXPECT_EQ(parseMethod(text), std::nullopt) << text;
}

// Only a path that is exactly "/" keeps its slash. "//" loses both and becomes empty, so it no
// longer equals the index route's path. Bytes above 0x7F and percent escapes go through untouched.
TEST(PrepareMatchingPath, Cases) {
    struct Case {
        const char* name;
        std::string_view path;
        std::string_view expected;
    };
    const Case cases[] = {
        {"letters lower-cased", "/GetTrains", "/gettrains"},
        {"trailing slashes dropped", "/gettrains///", "/gettrains"},
        {"lone slash kept", "/", "/"},
        {"double slash becomes empty", "//", ""},
        {"no percent-decoding", "/gettr%61ins", "/gettr%61ins"},
        {"only ASCII letters change", "/\xC3\x84", "/\xC3\x84"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        prepareMatchingPath(c.path, out);
        EXPECT_EQ(out, c.expected);
    }
}

// A target or Host that is refused gives an empty path and an empty query, not an error, so a
// caller sees it as a path that no exact route matches.
TEST(PathFromTarget, Cases) {
    struct Case {
        const char* name;
        std::string_view target;
        bool hasHost;
        std::string_view host;
        std::string_view path;
        std::string_view query;
    };
    // The fragment is cut before the query is looked for: "/a#b?c" has no query, while
    // "/x?a?b#c?d" splits at its first question mark and gives "a?b". The Host rows depend on
    // their order: a bad Host, the same again, a good one, then one starting with the same
    // characters, so a verdict carried over wrongly from the previous call would show.
    const Case cases[] = {
        {"plain path and query", "/gettrains?from=KGX", true, "localhost", "/gettrains",
         "from=KGX"},
        {"fragment ends the path", "/a#b?c", true, "h", "/a", ""},
        {"fragment ends the query", "/a?x=1#y", true, "h", "/a", "x=1"},
        {"absolute form without Host", "//example/gettrains", false, "", "/gettrains", ""},
        {"absolute URL", "http://example.com/x?q=1", true, "h", "/x", "q=1"},
        {"host to the end", "http://example.com", true, "h", "/", ""},
        {"control byte empties the path",
         "/a\x01"
         "b",
         true, "h", "", ""},
        {"DEL empties the path", "/a\x7f", true, "h", "", ""},
        {"bad port in Host", "/x", true, "h:8x", "", ""},
        {"the same bad Host again", "/x", true, "h:8x", "", ""},
        {"a good Host, then", "/x", true, "h:80", "/x", ""},
        {"one that differs from it", "/x", true, "h:8\x01", "", ""},
        {"unclosed IPv6 host", "/x", true, "[::1", "", ""},
        {"IPv6 host with port", "/x", true, "[::1]:80", "/x", ""},
        {"double slash path with Host", "//", true, "h", "//", ""},
        {"scheme-like text inside an origin path", "/a://b?c#d", true, "h", "/a://b", "c"},
        {"authority after a leading double slash", "//a/b://c?q", true, "h", "/b://c", "q"},
        {"origin form without Host", "/x?y", false, "", "/x", "y"},
        {"query holding a second question mark", "/x?a?b#c?d", true, "h", "/x", "a?b"},
        {"space in Host", "/x", true, "a b", "", ""},
        {"control byte after the query mark", "/x?a\x1f", true, "h", "", ""},
    };
    // Both functions get the same three inputs, since path and query have to agree on where the
    // target is split and on whether it is refused.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pathFromTarget(c.target, c.hasHost, c.host), c.path);
        EXPECT_EQ(queryFromTarget(c.target, c.hasHost, c.host), c.query);
    }
}

// The 405 rows name an exact route that exists for GET and HEAD. PATCH /nothing gets 404 although
// the GET prefix "/" covers that path, so a prefix match does not lead to 405 or to an Allow
// header.
TEST(DispatchRequest, Answers) {
    struct Case {
        const char* name;
        std::string_view method;
        std::string_view target;
        int status;
        std::string_view body;
        std::string_view allow;
        std::string_view contentType;
        std::string_view metricLabel; // of the route that answered; "none" when none did
    };
    // Row order matters a little, as the context is shared: a 404 with no Allow header follows a
    // 405 that set one, which shows that nothing leaks between requests. In the escaped row the
    // five characters < > & ' " all become entities, because the path is repeated in the body. The
    // control byte empties the path, so that body ends right after "Cannot GET ".
    const Case cases[] = {
        {"index", "GET", "/?x=1", 200, "index", "", "", "/"},
        {"train route after static passes on", "GET", "/GetTrains/", 200, "/gettrains", "", "",
         "/gettrains"},
        {"double trailing slash", "GET", "/gettrains//", 200, "/gettrains", "", "", "/gettrains"},
        {"no percent-decoding for matching", "GET", "/gettr%61ins", 404, "Cannot GET /gettr%61ins",
         "", "text/plain; charset=utf-8", "none"},
        {"index is exact", "GET", "/index", 404, "Cannot GET /index", "",
         "text/plain; charset=utf-8", "none"},
        {"POST to an exact route", "POST", "/gettrains?from=X", 405, "Method Not Allowed",
         "GET, HEAD", "text/plain; charset=utf-8", "none"},
        {"OPTIONS for the root", "OPTIONS", "/", 405, "Method Not Allowed", "GET, HEAD",
         "text/plain; charset=utf-8", "none"},
        {"PATCH for nothing", "PATCH", "/nothing", 404, "Cannot PATCH /nothing", "",
         "text/plain; charset=utf-8", "none"},
        {"escaped path in 404", "DELETE", "/a<b>&'\"", 404,
         "Cannot DELETE /a&lt;b&gt;&amp;&#39;&#34;", "", "text/plain; charset=utf-8", "none"},
        {"lower-case method", "get", "/", 400, "Invalid http method", "", "", "none"},
        {"unknown method", "FOO", "/gettrains", 400, "Invalid http method", "", "", "none"},
        {"control byte target", "GET", "/x\x01", 404, "Cannot GET ", "",
         "text/plain; charset=utf-8", "none"},
        {"HEAD walks its own list", "HEAD", "/getroute", 200, "/getroute", "", "", "/getroute"},
    };
    Table t;
    RequestContext ctx;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        t.run(ctx, c.method, c.target);
        EXPECT_EQ(ctx.status(), c.status);
        EXPECT_EQ(ctx.answer().body, c.body);
        EXPECT_EQ(ctx.answerHeader("Allow"), c.allow);
        EXPECT_EQ(ctx.answer().contentType, c.contentType);
        // Null when the walk ended without an answering route, as for 400, 404 and 405; slot 0
        // holds the label "none" for that case.
        const RouteEntry* by = ctx.dispatchState().answeredBy;
        EXPECT_EQ(t.routes.metricLabels().at(by != nullptr ? by->metricSlot : 0), c.metricLabel);
    }
}

// Labels come from registration (the path, a prefix with "*", or a name given), one slot per
// label in registration order; past the last slot the rest share "other".
TEST(RouteTable, MetricLabelsFromRegistration) {
    Table t;
    EXPECT_EQ(t.routes.metricLabels(),
              (std::vector<std::string>{"none", "/", "/*", "/gettrains", "/getnexttraintimes",
                                        "/getroute", "/getnews", "/getservice"}));
    RequestContext ctx;
    // The prefix route now answers this path itself, so the label checked is the generated one,
    // the path followed by "*".
    t.staticOwns = "/app.js";
    t.run(ctx, "GET", "/app.js");
    ASSERT_NE(ctx.dispatchState().answeredBy, nullptr);
    EXPECT_EQ(ctx.dispatchState().answeredBy->metricLabel, "/*");

    RouteTable many;
    // The explicit conversion fixes the lambda's deduced return type as Handled, making this a
    // plain handler rather than a coroutine.
    const auto answer = [](RequestContext&) { return Handled(Handled::Answered); };
    many.addGet("/a", answer, "alpha");
    many.addPrefix("/files/", answer);
    // The second argument selects the prefix route of that path. The label is replaced before
    // buildIndex, and the route keeps its place, slot 2.
    many.setMetricLabel("/files/", true, "files");
    // Together with "none", "alpha" and "files" these make 23 candidate labels, which has to be
    // more than kMetricRouteSlots for the overflow to occur.
    for (int i = 0; i < 20; ++i)
        many.addGet("/r" + std::to_string(i), answer);
    many.buildIndex();
    const std::vector<std::string>& labels = many.metricLabels();
    ASSERT_EQ(labels.size(), kMetricRouteSlots);
    EXPECT_EQ(labels[1], "alpha");
    EXPECT_EQ(labels[2], "files");
    EXPECT_EQ(labels.back(), "other");
    // The last route added, /r19, shares the final slot and is counted under "other".
    EXPECT_EQ(many.list(Method::Get).back()->metricSlot, kMetricRouteSlots - 1);
}

TEST(DispatchRequest, StaticRouteRunsBeforeTrainRoutes) {
    Table t;
    RequestContext ctx;
    t.run(ctx, "GET", "/gettrains");
    EXPECT_EQ(t.ran, (std::vector<std::string>{"static", "/gettrains"}));
    // With the same target as before, the prefix route now answers and the walk ends there; the
    // exact route must not appear in ran.
    t.staticOwns = "/gettrains";
    t.run(ctx, "GET", "/gettrains");
    EXPECT_EQ(t.ran, (std::vector<std::string>{"static"}));
    EXPECT_EQ(ctx.answer().body, "file");
    // The empty matching path ("//") reaches only the prefix route.
    t.run(ctx, "GET", "//");
    EXPECT_EQ(t.ran, (std::vector<std::string>{"static"}));
    EXPECT_EQ(ctx.status(), 404);
}

// A route that passed on has finished, its frame and locals gone, before the next route runs:
// the first route's locals do not live on through a long second route (an upstream fetch).
TEST(DispatchRequest, RouteThatPassedOnIsGoneBeforeTheNextRuns) {
    // Mirrors its own lifetime in a flag outside the coroutine, so another handler can see whether
    // the first one's locals still exist.
    struct Alive {
        bool& flag;
        explicit Alive(bool& f) : flag(f) { flag = true; }
        ~Alive() { flag = false; }
    };
    bool firstAlive = false;
    // Starts as true so that the final check also fails if the second route never runs.
    bool aliveWhenSecondRan = true;
    RouteTable routes;
    routes.addPrefix("/", [&](RequestContext&) -> asio::awaitable<Handled> {
        // Destroyed when the coroutine finishes at co_return, before the walk resumes and picks
        // the next route.
        const Alive alive(firstAlive);
        co_return Handled::PassedOn;
    });
    routes.addGet("/gettrains", [&](RequestContext& ctx) -> asio::awaitable<Handled> {
        aliveWhenSecondRan = firstAlive;
        ctx.setBody("trains");
        co_return Handled::Answered;
    });
    // Returns an error without touching the answer; status and body are then made from the error's
    // code and text.
    routes.addGet("/getnews", [](RequestContext&) -> asio::awaitable<Handled> {
        co_return httpError(504, "Gateway Timeout");
    });
    routes.buildIndex();
    struct Case {
        const char* name;
        const char* target;
        int status;
        const char* body;
    };
    const Case cases[] = {
        {"answered after a pass-on", "/gettrains", 200, "trains"},
        {"a failure goes to answerError", "/getnews", 504, "Gateway Timeout"},
        {"passed on to the end of the list", "/nothing", 404, "Cannot GET /nothing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RequestContext ctx;
        ctx.head().method = "GET";
        ctx.head().target = c.target;
        ctx.head().hasHost = true;
        ctx.head().host = "localhost";
        ctx.beginRequest(routes);
        asio::io_context ioc;
        auto done = asio::co_spawn(ioc, dispatchRequest(ctx), asio::use_future);
        ioc.run();
        done.get();
        EXPECT_EQ(ctx.status(), c.status);
        EXPECT_EQ(ctx.answer().body, c.body);
    }
    // Only the /gettrains case writes this flag, so the later cases leave its result intact for a
    // single check here.
    EXPECT_FALSE(aliveWhenSecondRan);
}

// Handlers that never wait are plain functions; they take part in the walk as coroutines do,
// and the walk in two steps stops at the first coroutine only.
TEST(DispatchRequest, ImmediateAndWaitingHandlersShareTheWalk) {
    std::vector<std::string> ran;
    RouteTable routes;
    // The return type alone decides the kind of handler: Handled is settled during the call, while
    // awaitable<Handled> has to be awaited.
    routes.addPrefix("/", [&](RequestContext& ctx) -> Handled {
        ran.push_back("static");
        if (ctx.dispatchState().matchingPath != "/file")
            return Handled::PassedOn;
        ctx.setBody("file");
        return Handled::Answered;
    });
    routes.addGet("/gettrains", [&](RequestContext& ctx) -> asio::awaitable<Handled> {
        ran.push_back("trains");
        ctx.setBody("trains");
        co_return Handled::Answered;
    });
    routes.addGet("/getnews", [&](RequestContext&) -> Handled {
        ran.push_back("news");
        return httpError(504, "Gateway Timeout");
    });
    routes.buildIndex();
    struct Case {
        const char* name;
        const char* method;
        const char* target;
        int status;
        const char* body;
        std::vector<std::string> ran;
        bool atOnce; // settled without a coroutine
    };
    // Only /gettrains meets a coroutine, so it is the one row that is not settled at once. The
    // lower-case method is refused before the walk begins, hence its empty list of routes.
    const Case cases[] = {
        {"answered at once", "GET", "/file", 200, "file", {"static"}, true},
        {"passed on to a coroutine",
         "GET",
         "/gettrains",
         200,
         "trains",
         {"static", "trains"},
         false},
        {"an immediate failure",
         "GET",
         "/getnews",
         504,
         "Gateway Timeout",
         {"static", "news"},
         true},
        {"to the end of the list", "GET", "/nothing", 404, "Cannot GET /nothing", {"static"}, true},
        {"not a method", "get", "/file", 400, "Invalid http method", {}, true},
    };
    // Each case runs once through dispatchRequest and once through dispatchAtOnce followed, if
    // needed, by dispatchWaiting; both ways must give the same status, body and order.
    for (const bool twoSteps : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (twoSteps ? ", in two steps" : ""));
            ran.clear();
            RequestContext ctx;
            ctx.head().method = c.method;
            ctx.head().target = c.target;
            ctx.head().hasHost = true;
            ctx.head().host = "localhost";
            ctx.beginRequest(routes);
            asio::io_context ioc;
            // Stays true for the one-step form, which always goes through the coroutine below,
            // even when no handler waits.
            bool awaited = true;
            if (twoSteps) {
                // True means the answer is complete and dispatchWaiting must not be run; false
                // means the walk has halted with its position kept in the context.
                awaited = !dispatchAtOnce(ctx);
                EXPECT_EQ(!awaited, c.atOnce);
                // The walk stopped in front of the coroutine, which has not run yet.
                if (awaited) {
                    EXPECT_EQ(ran, std::vector<std::string>{"static"});
                }
            }
            if (awaited) {
                // Only the chosen operand is evaluated, so a single dispatch coroutine is created
                // for the request.
                auto done = asio::co_spawn(
                    ioc, twoSteps ? dispatchWaiting(ctx) : dispatchRequest(ctx), asio::use_future);
                ioc.run();
                done.get();
            }
            EXPECT_EQ(ctx.status(), c.status);
            EXPECT_EQ(ctx.answer().body, c.body);
            // For /gettrains in two steps this also proves that dispatchWaiting goes on from the
            // halted position: starting over would record "static" twice.
            EXPECT_EQ(ran, c.ran);
        }
    }
}

TEST(AnswerError, KeepsOtherHeadersAndUsesTheWrappedCode) {
    RequestContext ctx;
    ctx.setHeader("allow", "GET");
    // Wrapping puts text in front of the message but keeps the code, so the answer is 418 with
    // "outer: short". The Allow header set earlier survives, as a 405 needs.
    answerError(ctx, httpError(418, "short").wrap("outer: "));
    EXPECT_EQ(ctx.status(), 418);
    EXPECT_EQ(ctx.answer().body, "outer: short");
    EXPECT_EQ(ctx.answerHeader("Allow"), "GET");
    // An error that carries no HTTP code becomes 500, and it replaces the status left by the
    // previous call.
    answerError(ctx, Error("plain"));
    EXPECT_EQ(ctx.status(), 500);
    EXPECT_EQ(ctx.answer().contentType, "text/plain; charset=utf-8");
    // A relayed empty body has nothing to type.
    RequestContext empty;
    // Uses a context of its own, since the other one already has a content type from the earlier
    // errors.
    answerError(empty, httpError(502, ""));
    EXPECT_EQ(empty.status(), 502);
    EXPECT_EQ(empty.answer().body, "");
    EXPECT_EQ(empty.answer().contentType, "");
}

// Names are compared without regard to case: "X-ONE" overwrites the value of "x-one" at index 0
// and adds no third field, so the order of fields stays that of first use.
TEST(RequestContext, SetHeaderCanonicalisesAndReplacesInPlace) {
    RequestContext ctx;
    ctx.setHeader("x-one", "1");
    // CR and LF each turn into one space, giving "a  b" with two. Left as they are, they would end
    // the field early and start a new line in the answer's head.
    ctx.setHeader("last-modified", "a\r\nb");
    ctx.setHeader("X-ONE", "2");
    ASSERT_EQ(ctx.answer().fieldCount, 2u);
    EXPECT_EQ(ctx.answer().fields[0].first, "X-One");
    EXPECT_EQ(ctx.answer().fields[0].second, "2");
    EXPECT_EQ(ctx.answerHeader("Last-Modified"), "a  b");
}

// The next request of a connection reuses the scratch buffers' storage, so a handler that
// works in them allocates nothing once they have grown; a large one is let go, so that an idle
// pooled context pins no memory.
TEST(RequestContext, ScratchKeepsItsStorageAcrossRequestsButNotALargeOne) {
    RequestContext ctx;
    // 300 characters are more than common string implementations hold inside the object, so data()
    // points to heap storage whose reuse can be observed.
    ctx.scratch(RequestContext::Scratch::Page).assign(300, 'a');
    const char* storage = ctx.scratch(RequestContext::Scratch::Page).data();
    ctx.scratch(RequestContext::Scratch::MappedPath).assign(std::size_t{1} << 20, 'b');
    ctx.clear();
    // 200 characters fit the capacity left from the first 300, so the address stays the same
    // provided clear() kept the buffer.
    ctx.scratch(RequestContext::Scratch::Page).assign(200, 'c');
    EXPECT_EQ(ctx.scratch(RequestContext::Scratch::Page).data(), storage);
    EXPECT_LT(ctx.scratch(RequestContext::Scratch::MappedPath).capacity(), std::size_t{1} << 20);
}

} // namespace
} // namespace core
