/*
 * Checks the metrics page by counting events through the core counters, rendering the page to text
 * and reading single sample lines back out of it. The counters outlive a test and are shared by
 * the tests of this process, so the checks compare a page from before with one from after, or ask
 * only for a lower bound. Values that come from callbacks in the sources are set by the test
 * itself and can be compared exactly.
 */
#include "ops/metrics_page.h"

#include "core/metrics.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Slots as a route table gives them out; the tests count into slots 3 and 4.
ops::MetricsSources labelled() {
    ops::MetricsSources sources;
    // The position in the list is the slot: 3 is "/getnews" and 4 is "/getservice".
    sources.routeLabels = {"none", "/", "static", "/getnews", "/getservice"};
    return sources;
}

std::string renderPage() {
    return ops::renderMetrics(labelled());
}

// The value of the sample line that starts with the name and labels, or -1.
double sample(const std::string& page, const std::string& series) {
    // The newline before and the space after pin the match to a whole series, so a HELP line or a
    // longer name that contains it is passed over. The labels must be spelled in the order the
    // page writes them. The found position is that of the newline, hence the 2 added below for the
    // newline and the space.
    const std::size_t at = page.find("\n" + series + " ");
    if (at == std::string::npos)
        return -1;
    return std::stod(page.substr(at + series.size() + 2));
}

TEST(Metrics, CountsOfEveryThreadAreSummed) {
    const std::string series = R"(quorvane_http_requests_total{route="/getnews",status="2xx"})";
    const double before = sample(renderPage(), series);
    // A result of -1 would mean that the series is absent; a route without requests has to be
    // listed with 0.
    ASSERT_GE(before, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 1000; ++i)
                core::countRequest(3, 200, 2ms, 2ms);
        });
    }
    // The threads have ended before the page is rendered again, so the counts of a finished thread
    // must stay in the total.
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(sample(renderPage(), series), before + 4000);
}

TEST(Metrics, HistogramBucketsAreCumulativeAndEndAtTheCount) {
    const std::string name = "quorvane_http_request_duration_seconds";
    const std::string labels = R"(route="/getservice")";
    const auto bucket = [&](const std::string& page, const std::string& le) {
        return sample(page, name + "_bucket{" + labels + ",le=\"" + le + "\"}");
    };
    const std::string before = renderPage();
    core::countRequest(4, 200, 80us, 80us);   // le 0.0001
    core::countRequest(4, 200, 400us, 400us); // le 0.0005
    core::countRequest(4, 200, 3ms, 3ms);     // le 0.005
    core::countRequest(4, 404, 700ms, 700ms); // le 1
    core::countRequest(4, 200, 60s, 60s);     // only +Inf
    const std::string after = renderPage();
    // A bucket holds everything up to its bound, so the differences never fall from one bound to
    // the next: 80us gives 1 from 0.0001 on, 400us makes it 2 at 0.0005, 3ms makes it 3 at 0.005,
    // 700ms makes it 4 at 1, and 60s shows in +Inf alone.
    EXPECT_EQ(bucket(after, "0.0001") - bucket(before, "0.0001"), 1);
    EXPECT_EQ(bucket(after, "0.00025") - bucket(before, "0.00025"), 1);
    EXPECT_EQ(bucket(after, "0.0005") - bucket(before, "0.0005"), 2);
    EXPECT_EQ(bucket(after, "0.001") - bucket(before, "0.001"), 2);
    EXPECT_EQ(bucket(after, "0.005") - bucket(before, "0.005"), 3);
    EXPECT_EQ(bucket(after, "0.5") - bucket(before, "0.5"), 3);
    EXPECT_EQ(bucket(after, "1") - bucket(before, "1"), 4);
    EXPECT_EQ(bucket(after, "30") - bucket(before, "30"), 4);
    EXPECT_EQ(bucket(after, "+Inf") - bucket(before, "+Inf"), 5);
    EXPECT_EQ(sample(after, name + "_count{" + labels + "}"),
              sample(before, name + "_count{" + labels + "}") + 5);
    // In seconds: 0.00008 + 0.0004 + 0.003 + 0.7 + 60 = 60.70348. The tolerance covers rounding in
    // the subtraction of two parsed values.
    EXPECT_NEAR(sample(after, name + "_sum{" + labels + "}") -
                    sample(before, name + "_sum{" + labels + "}"),
                60.70348, 1e-6);
    EXPECT_EQ(
        sample(after, R"(quorvane_http_requests_total{route="/getservice",status="4xx"})") -
            sample(before, R"(quorvane_http_requests_total{route="/getservice",status="4xx"})"),
        1);
}

// The response time runs from the first byte, the request duration from the request read
// whole: a request that was slow to arrive shows in the first only.
TEST(Metrics, ResponseTimeAndRequestDurationAreApart) {
    const auto count = [](const std::string& page, const char* name, const char* le) {
        return sample(page, std::string(name) + R"(_bucket{route="/getnews",le=")" + le + "\"}");
    };
    const std::string before = renderPage();
    // The third argument is the request duration and the fourth the response time. So 1ms lands in
    // the duration bucket 0.001, while 300ms misses the response bucket 0.25 and lands in 0.5.
    core::countRequest(3, 200, 1ms, 300ms);
    const std::string after = renderPage();
    const char* duration = "quorvane_http_request_duration_seconds";
    const char* response = "quorvane_http_response_seconds";
    EXPECT_EQ(count(after, duration, "0.001") - count(before, duration, "0.001"), 1);
    EXPECT_EQ(count(after, response, "0.25") - count(before, response, "0.25"), 0);
    EXPECT_EQ(count(after, response, "0.5") - count(before, response, "0.5"), 1);
}

TEST(Metrics, LoopLagByLoop) {
    ops::MetricsSources sources = labelled();
    EXPECT_EQ(ops::renderMetrics(sources).find("quorvane_loop_lag_seconds"), std::string::npos);
    // The index in the returned list becomes the loop label, and a loop without samples is still
    // listed with a count of 0. The entry buckets[3] belongs to the bound 0.001, and the 4000
    // microseconds are shown as 0.004 seconds.
    sources.loopLags = [] {
        std::vector<core::HistogramTotals> lags(2);
        lags[1].buckets[3] = 5;
        lags[1].count = 5;
        lags[1].sumMicros = 4000;
        return lags;
    };
    const std::string page = ops::renderMetrics(sources);
    EXPECT_EQ(sample(page, R"(quorvane_loop_lag_seconds_count{loop="0"})"), 0);
    EXPECT_EQ(sample(page, R"(quorvane_loop_lag_seconds_bucket{loop="1",le="0.001"})"), 5);
    EXPECT_EQ(sample(page, R"(quorvane_loop_lag_seconds_sum{loop="1"})"), 0.004);
}

// Whatever the departure service answers, the status label is one of a fixed few.
TEST(Metrics, UpstreamCallsByOutcomeAndStatusClass) {
    const struct {
        int status;
        const char* label;
    } cases[] = {{200, "2xx"},   {304, "3xx"},   {401, "4xx"}, {599, "5xx"},
                 {103, "other"}, {600, "other"}, {0, "other"}, {-7, "other"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const std::string series =
            std::string(R"(quorvane_upstream_requests_total{outcome="answered",status=")") +
            c.label + "\"}";
        // Read anew in each round, because four of the statuses share the "other" series and each
        // raises it by one.
        const double before = sample(renderPage(), series);
        ASSERT_GE(before, 0) << "every label is on the page from the start";
        core::countUpstreamCall(core::UpstreamOutcome::Answered, c.status, 10ms);
        EXPECT_EQ(sample(renderPage(), series), before + 1);
    }
    // A call that got no answer has no status class, so its label is "none" and not "other".
    core::countUpstreamCall(core::UpstreamOutcome::TimedOut, 0, 30s);
    const std::string page = renderPage();
    EXPECT_GE(sample(page, R"(quorvane_upstream_requests_total{outcome="timeout",status="none"})"),
              1);
    EXPECT_EQ(page.find("status=\"401\""), std::string::npos);
    // The duration family calls an answered call "ok" whatever its status, so the eight cases
    // above count here, the 401 and the 599 included.
    EXPECT_GE(sample(page, R"(quorvane_upstream_duration_seconds_count{outcome="ok"})"), 8);
    EXPECT_GE(sample(page, R"(quorvane_upstream_duration_seconds_count{outcome="timeout"})"), 1);
    // A bound includes its own value: exactly 30s still falls in the bucket 30.
    EXPECT_GE(
        sample(page, R"(quorvane_upstream_duration_seconds_bucket{outcome="timeout",le="30"})"), 1);
}

TEST(Metrics, ConnectionFamiliesComeFromTheirSource) {
    // Without a callback the family is left out altogether, rather than shown as zero.
    EXPECT_EQ(renderPage().find("quorvane_connections_open"), std::string::npos);
    EXPECT_EQ(renderPage().find("quorvane_access_log_dropped"), std::string::npos);
    ops::MetricsSources sources = labelled();
    sources.connections = [] {
        core::LoopStatsTotals t;
        t.connectionsOpen = 3;
        t.connectionsAccepted = 40;
        t.requestTimeouts408 = 2;
        t.stalledSends = 1;
        t.abortedAnswers = 5;
        return t;
    };
    // The half second shows that the value is written with enough digits; six significant digits,
    // the default of a stream, would lose it.
    sources.startTime = 1766650000.5;
    sources.version = "1.2.3";
    sources.accessLogDropped = [] { return std::uint64_t{17}; };
    const std::string page = ops::renderMetrics(sources);
    EXPECT_EQ(sample(page, R"(quorvane_build_info{version="1.2.3"})"), 1);
    EXPECT_EQ(sample(page, "quorvane_access_log_dropped_lines_total"), 17);
    EXPECT_GT(sample(page, "process_cpu_seconds_total"), 0);
    EXPECT_EQ(sample(page, "quorvane_connections_open"), 3);
    EXPECT_EQ(sample(page, "quorvane_connections_accepted_total"), 40);
    EXPECT_EQ(sample(page, R"(quorvane_time_limits_total{limit="request"})"), 2);
    EXPECT_EQ(sample(page, R"(quorvane_time_limits_total{limit="send"})"), 1);
    EXPECT_EQ(sample(page, "quorvane_http_answers_aborted_total"), 5);
    EXPECT_EQ(sample(page, "process_start_time_seconds"), 1766650000.5);
    EXPECT_GT(sample(page, "process_resident_memory_bytes"), 0);
    EXPECT_GT(sample(page, "process_open_fds"), 2);
}

// Every slot with a label is on the page, slot 0 as "none" whatever the table calls it, and a
// label is escaped as the text format asks.
TEST(MetricsPage, RoutesAreTheTablesLabels) {
    ops::MetricsSources sources;
    sources.routeLabels = {"-", "/", "a\"b\\c"};
    core::countRequest(2, 200, 1ms, 1ms);
    // The table has slots 0 to 2, so slot 99 is counted under "none" instead of being lost.
    core::countRequest(99, 200, 1ms, 1ms); // past the last slot: none
    const std::string text = ops::renderMetrics(sources);
    EXPECT_GE(sample(text, R"(quorvane_http_requests_total{route="none",status="2xx"})"), 1);
    EXPECT_GE(sample(text, R"(quorvane_http_requests_total{route="a\"b\\c",status="2xx"})"), 1);
    EXPECT_EQ(text.find("route=\"-\""), std::string::npos);
    // No label is built in: "static" is on the page only when the table lists it.
    EXPECT_EQ(text.find("route=\"static\""), std::string::npos);
}

// Every line is a comment (HELP or TYPE) or a sample; each family has its TYPE before its
// samples. promtool checks the page of a running server (tests/integration).
TEST(Metrics, PageLinesAreWellFormed) {
    const std::string page = renderPage();
    ASSERT_FALSE(page.empty());
    EXPECT_EQ(page.back(), '\n');
    // The value pattern has no room for NaN or Inf as a sample; "+Inf" passes only inside the
    // quotes of a label. An empty line fits neither pattern and fails the test as well.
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
