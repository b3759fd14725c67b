// The server's counters: one block per thread that counts, written only by that thread (plain
// loads and stores, no read-modify-write shared between cores), summed into the Prometheus text
// page when it is scraped. Blocks are registered once per thread and live until the process ends.
#pragma once

#include "core/loop_stats.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace core {

// The route a request was answered by, as the metrics page labels it.
enum class MetricRoute : std::uint8_t {
    Index,             // "/"
    Static,            // a file of the front end, or a path no route owns (404)
    GetTrains,         // "/gettrains"
    GetNextTrainTimes, // "/getnexttraintimes"
    GetRoute,          // "/getroute"
    GetNews,           // "/getnews"
    GetService,        // "/getservice"
    None,              // no route ran: a bad method, 405, or a request that failed before dispatch
};
inline constexpr std::size_t kMetricRoutes = 8;
std::string_view metricRouteLabel(MetricRoute route);

// The route that answers a request, from its method and target as received: the path (before
// "?" or "#", from the first "/" after "://" in an absolute target), compared as dispatch
// compares it (ASCII case folded, trailing "/" dropped). Only GET and HEAD have routes; a file
// of the front end named like a route is counted under that route.
MetricRoute classifyTarget(std::string_view method, std::string_view target);

// How an upstream call ended.
enum class UpstreamOutcome : std::uint8_t {
    Answered, // an HTTP answer arrived, whatever its status
    Failed,   // resolution, connection, TLS, protocol or body failure
    TimedOut, // a time limit of the call was reached
};

// Seconds; the last bucket is +Inf.
inline constexpr std::array<double, 13> kDurationBuckets = {
    0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};

// Counts one answered request: its route, status and time from head read to answer written.
void countRequest(MetricRoute route, int status, std::chrono::microseconds duration);
// Counts one upstream call; status is the HTTP status for Answered (else ignored).
void countUpstreamCall(UpstreamOutcome outcome, int status, std::chrono::microseconds duration);
// Counts a file lookup in the static file cache.
void countFileCacheLookup(bool hit);

struct MetricsSources {
    // The connection layer's totals over every loop; absent: the connection families are
    // left out.
    std::function<LoopStatsTotals()> connections;
    // Whether file-cache lookups are counted (the family is left out otherwise).
    bool fileCache = false;
    // Unix time the process started, in seconds.
    double startTime = 0;
};

// The whole page in the Prometheus text exposition format (version 0.0.4).
std::string renderMetrics(const MetricsSources& sources);

} // namespace core
