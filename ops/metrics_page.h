// The metrics page: core's counters, the connection layer's totals and the process's own
// figures in the Prometheus text exposition format (version 0.0.4), built when it is scraped.
#pragma once

#include "core/loop_stats.h"
#include "core/metrics.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ops {

struct MetricsSources {
    // The route label of each metric slot (the route table's metricLabels()); slot 0 is always
    // written as "none". Slots without a label are left out.
    std::vector<std::string> routeLabels;
    // The connection layer's totals over every loop, read when the page is built; absent: the
    // connection families are left out.
    std::function<core::LoopStatsTotals()> connections;
    // Whether file-cache lookups are counted (the family is left out otherwise).
    bool fileCache = false;
    // Unix time the process started, in seconds.
    double startTime = 0;
    // The build's version, for quorvane_build_info.
    std::string version;
    // Each loop's timer lag (core::LoopLag), loop 0 first; absent: the family is left out.
    std::function<std::vector<core::HistogramTotals>()> loopLags;
    // Access-log lines lost so far; absent: no access log, the family is left out.
    std::function<std::uint64_t()> accessLogDropped;
};

// The whole page.
std::string renderMetrics(const MetricsSources& sources);

} // namespace ops
