/*
 * Checks the metrics page by counting events, rendering the page as text and reading single sample
 * lines back from it. The counters belong to the process and are shared by the tests, so exact
 * checks compare a page from before with one from after. Connection figures are different: they
 * come from a callback in MetricsSources that is passed in for the rendering. The last tests cover
 * the mapping from a request to its route label and the form of the page's lines.
 */
#include "core/metrics.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The value of the sample line that starts with the name and labels, or -1.
double sample(const std::string& page, const std::string& series) {
    // The newline anchors the match at the start of a line, and the space keeps a name from
    // matching a longer one that begins with it. A sample on the very first line would not be
    // found.
    const std::size_t at = page.find("\n" + series + " ");
    if (at == std::string::npos)
        return -1;
    // Skips the newline, the series and the space; stod then stops at the end of the number.
    return std::stod(page.substr(at + series.size() + 2));
}

TEST(Metrics, CountsOfEveryThreadAreSummed) {
    const std::string series = R"(quorvane_http_requests_total{route="/getnews",status="2xx"})";
    const double before = sample(core::renderMetrics({}), series);
    // The helper gives -1 for a missing line, so this requires the series to be on the page before
    // this test has counted anything.
    ASSERT_GE(before, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 1000; ++i)
                core::countRequest(core::MetricRoute::GetNews, 200, 2ms);
        });
    }
    // The threads have ended before the page is rendered, so their 4 times 1000 counts must
    // outlive them.
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(sample(core::renderMetrics({}), series), before + 4000);
}

// A bucket counts each duration up to its bound. The 3 ms request is therefore in "0.005" and in
// every larger bucket checked, the 700 ms one joins from "1", and the 60 s one appears only in
// "+Inf", which must equal the total count.
TEST(Metrics, HistogramBucketsAreCumulativeAndEndAtTheCount) {
    const std::string name = "quorvane_http_request_duration_seconds";
    const std::string labels = R"(route="/getservice")";
    const auto bucket = [&](const std::string& page, const std::string& le) {
        return sample(page, name + "_bucket{" + labels + ",le=\"" + le + "\"}");
    };
    const std::string before = core::renderMetrics({});
    core::countRequest(core::MetricRoute::GetService, 200, 3ms);   // le 0.005
    core::countRequest(core::MetricRoute::GetService, 404, 700ms); // le 1
    core::countRequest(core::MetricRoute::GetService, 200, 60s);   // only +Inf
    const std::string after = core::renderMetrics({});
    EXPECT_EQ(bucket(after, "0.001") - bucket(before, "0.001"), 0);
    EXPECT_EQ(bucket(after, "0.005") - bucket(before, "0.005"), 1);
    EXPECT_EQ(bucket(after, "0.5") - bucket(before, "0.5"), 1);
    EXPECT_EQ(bucket(after, "1") - bucket(before, "1"), 2);
    EXPECT_EQ(bucket(after, "30") - bucket(before, "30"), 2);
    EXPECT_EQ(bucket(after, "+Inf") - bucket(before, "+Inf"), 3);
    EXPECT_EQ(sample(after, name + "_count{" + labels + "}"),
              sample(before, name + "_count{" + labels + "}") + 3);
    // 0.003 + 0.7 + 60 seconds. The tolerance allows for rounding in the printed sums and in their
    // difference.
    EXPECT_NEAR(sample(after, name + "_sum{" + labels + "}") -
                    sample(before, name + "_sum{" + labels + "}"),
                60.703, 1e-6);
    EXPECT_EQ(
        sample(after, R"(quorvane_http_requests_total{route="/getservice",status="4xx"})") -
            sample(before, R"(quorvane_http_requests_total{route="/getservice",status="4xx"})"),
        1);
}

TEST(Metrics, UpstreamCallsByOutcomeAndStatus) {
    core::countUpstreamCall(core::UpstreamOutcome::Answered, 401, 10ms);
    // Without an HTTP status the call passes 0, which the page shows as "none".
    core::countUpstreamCall(core::UpstreamOutcome::TimedOut, 0, 30s);
    const std::string page = core::renderMetrics({});
    // Lower bounds rather than exact values, because other tests in the process may count upstream
    // calls too.
    EXPECT_GE(sample(page, R"(quorvane_upstream_requests_total{outcome="answered",status="401"})"),
              1);
    EXPECT_GE(sample(page, R"(quorvane_upstream_requests_total{outcome="timeout",status="none"})"),
              1);
    EXPECT_GE(sample(page, "quorvane_upstream_duration_seconds_count"), 2);
}

TEST(Metrics, ConnectionFamiliesComeFromTheirSource) {
    // Without a connections callback the family is left out entirely instead of being shown as
    // zero.
    EXPECT_EQ(core::renderMetrics({}).find("quorvane_connections_open"), std::string::npos);
    core::MetricsSources sources;
    sources.connections = [] {
        core::LoopStatsTotals t;
        t.connectionsOpen = 3;
        t.connectionsAccepted = 40;
        t.requestTimeouts408 = 2;
        t.stalledSends = 1;
        t.abortedAnswers = 5;
        return t;
    };
    // A half is exact in binary, so the value can be compared for equality after its trip through
    // text.
    sources.startTime = 1766650000.5;
    const std::string page = core::renderMetrics(sources);
    EXPECT_EQ(sample(page, "quorvane_connections_open"), 3);
    EXPECT_EQ(sample(page, "quorvane_connections_accepted_total"), 40);
    EXPECT_EQ(sample(page, R"(quorvane_time_limits_total{limit="request"})"), 2);
    EXPECT_EQ(sample(page, R"(quorvane_time_limits_total{limit="send"})"), 1);
    EXPECT_EQ(sample(page, "quorvane_http_answers_aborted_total"), 5);
    EXPECT_EQ(sample(page, "process_start_time_seconds"), 1766650000.5);
    EXPECT_GT(sample(page, "process_resident_memory_bytes"), 0);
    EXPECT_GT(sample(page, "process_open_fds"), 2);
}

TEST(ClassifyTarget, Cases) {
    using core::MetricRoute;
    // The path is treated as in dispatch: lower-cased, trailing slashes dropped, percent escapes
    // kept. A GET or HEAD that names no exact route falls to Static, while another method gives
    // None even for a known path.
    const struct {
        std::string_view method;
        std::string_view target;
        MetricRoute route;
    } cases[] = {
        {"GET", "/", MetricRoute::Index},
        {"HEAD", "/?from=KGX", MetricRoute::Index},
        {"GET", "/GetTrains?from=X&to=Y", MetricRoute::GetTrains},
        {"GET", "/gettrains//", MetricRoute::GetTrains},
        {"GET", "/getnexttraintimes#x", MetricRoute::GetNextTrainTimes},
        {"GET", "http://example/getroute?a=1", MetricRoute::GetRoute},
        {"GET", "https://example", MetricRoute::Index},
        {"GET", "/getnews", MetricRoute::GetNews},
        {"GET", "/getservice/", MetricRoute::GetService},
        {"GET", "/gettr%61ins", MetricRoute::Static},
        {"GET", "/app.js", MetricRoute::Static},
        {"GET", "//", MetricRoute::Static},
        {"GET", "/index", MetricRoute::Static},
        {"POST", "/gettrains", MetricRoute::None},
        {"get", "/", MetricRoute::None},
        {"", "", MetricRoute::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
        EXPECT_EQ(core::classifyTarget(c.method, c.target), c.route);
    }
}

// Every line is a comment (HELP or TYPE) or a sample; each family has its TYPE before its
// samples. promtool checks the page of a running server (tests/integration).
TEST(Metrics, PageLinesAreWellFormed) {
    const std::string page = core::renderMetrics({});
    ASSERT_FALSE(page.empty());
    // The loop relies on this final newline: with it each find succeeds, whereas npos + 1 would
    // wrap to 0.
    EXPECT_EQ(page.back(), '\n');
    // Names may hold only lower-case letters and underscores, and the value pattern has no room
    // for "+Inf" or "NaN"; a label value may be anything without a double quote.
    const std::regex sampleLine(R"([a-z_]+(\{[a-z_]+="[^"]*"(,[a-z_]+="[^"]*")*\})? [0-9.e+-]+)");
    const std::regex commentLine(R"(# (HELP|TYPE) [a-z_]+ .+)");
    std::size_t at = 0;
    while (at < page.size()) {
        const std::size_t nl = page.find('\n', at);
        const std::string line = page.substr(at, nl - at);
        EXPECT_TRUE(std::regex_match(line, sampleLine) || std::regex_match(line, commentLine))
            << line;
        at = nl + 1;
    }
}

} // namespace
