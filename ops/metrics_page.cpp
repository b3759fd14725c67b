// Each label's value is escaped as the exposition format asks; route labels come from the
// route table, slot by slot, so a route is counted under the name it was registered with.
#include "ops/metrics_page.h"

#include "core/metrics.h"

#include <algorithm>
#include <cstdio>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

namespace ops {
namespace {

constexpr const char* kStatusLabel[core::kUpstreamStatusClasses] = {"2xx", "3xx", "4xx", "5xx",
                                                                    "other"};

// A label value as the text format writes it: backslash, quote and line feed escaped.
std::string labelValue(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\\' || c == '"')
            out.push_back('\\');
        if (c == '\n') {
            out.append("\\n");
            continue;
        }
        out.push_back(c);
    }
    return out;
}

// One label per slot that can be counted into: "none" for slot 0, then the table's.
std::vector<std::string> routeLabels(const MetricsSources& sources) {
    std::vector<std::string> labels{"none"};
    for (std::size_t i = 1; i < sources.routeLabels.size() && i < core::kMetricRouteSlots; ++i)
        labels.push_back(labelValue(sources.routeLabels[i]));
    return labels;
}

void appendf(std::string& out, const char* format, auto... values) {
    char buf[256];
    const int n = std::snprintf(buf, sizeof buf, format, values...);
    if (n > 0)
        out.append(buf, static_cast<std::size_t>(std::min<int>(n, sizeof buf - 1)));
}

void family(std::string& out, const char* name, const char* type, const char* help) {
    appendf(out, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

// A bucket bound as Prometheus writes it: the shortest form, "+Inf" last.
std::string bound(std::size_t i) {
    if (i >= core::kDurationBuckets.size())
        return "+Inf";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", core::kDurationBuckets[i]);
    return buf;
}

void histogram(std::string& out, const char* name, const std::string& labels,
               const core::HistogramTotals& h) {
    const std::string sep = labels.empty() ? "" : ",";
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < core::kHistogramBuckets; ++i) {
        cumulative += h.buckets[i];
        appendf(out, "%s_bucket{%s%sle=\"%s\"} %llu\n", name, labels.c_str(), sep.c_str(),
                bound(i).c_str(), static_cast<unsigned long long>(cumulative));
    }
    const std::string braces = labels.empty() ? "" : "{" + labels + "}";
    appendf(out, "%s_sum%s %.6f\n", name, braces.c_str(), static_cast<double>(h.sumMicros) / 1e6);
    appendf(out, "%s_count%s %llu\n", name, braces.c_str(),
            static_cast<unsigned long long>(h.count));
}

void counter(std::string& out, const char* name, const char* help, std::uint64_t value,
             const char* type = "counter") {
    family(out, name, type, help);
    appendf(out, "%s %llu\n", name, static_cast<unsigned long long>(value));
}

std::uint64_t residentBytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "re");
    if (f == nullptr)
        return 0;
    unsigned long long size = 0;
    unsigned long long resident = 0;
    const int got = std::fscanf(f, "%llu %llu", &size, &resident);
    std::fclose(f);
    return got == 2 ? resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

std::uint64_t openDescriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr)
        return 0;
    std::uint64_t n = 0;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] != '.')
            ++n;
    }
    ::closedir(dir);
    return n > 0 ? n - 1 : 0; // the directory's own descriptor
}

} // namespace

std::string renderMetrics(const MetricsSources& sources) {
    const core::MetricTotals t = core::collectMetrics();
    std::string out;
    out.reserve(std::size_t{16} * 1024);

    static constexpr const char* kClasses[] = {"1xx", "2xx", "3xx", "4xx", "5xx"};
    family(out, "quorvane_http_requests_total", "counter",
           "Answered requests by route and status class.");
    const std::vector<std::string> labels = routeLabels(sources);
    for (std::size_t r = 0; r < labels.size(); ++r) {
        for (std::size_t c = 0; c < 5; ++c)
            appendf(out, "quorvane_http_requests_total{route=\"%s\",status=\"%s\"} %llu\n",
                    labels[r].c_str(), kClasses[c],
                    static_cast<unsigned long long>(t.requests[r][c]));
    }
    family(out, "quorvane_http_request_duration_seconds", "histogram",
           "Time from a request read whole to its answer written, by route.");
    for (std::size_t r = 0; r < labels.size(); ++r)
        histogram(out, "quorvane_http_request_duration_seconds", "route=\"" + labels[r] + "\"",
                  t.durations[r]);
    family(out, "quorvane_http_response_seconds", "histogram",
           "Time from a request's first byte read to its answer written, by route.");
    for (std::size_t r = 0; r < labels.size(); ++r)
        histogram(out, "quorvane_http_response_seconds", "route=\"" + labels[r] + "\"",
                  t.responses[r]);

    family(out, "quorvane_upstream_requests_total", "counter",
           "Calls to the departure-board service by outcome and HTTP status class.");
    for (std::size_t s = 0; s < core::kUpstreamStatusClasses; ++s)
        appendf(out, "quorvane_upstream_requests_total{outcome=\"answered\",status=\"%s\"} %llu\n",
                kStatusLabel[s], static_cast<unsigned long long>(t.upstreamAnswered[s]));
    appendf(out, "quorvane_upstream_requests_total{outcome=\"failed\",status=\"none\"} %llu\n",
            static_cast<unsigned long long>(t.upstreamFailed));
    appendf(out, "quorvane_upstream_requests_total{outcome=\"timeout\",status=\"none\"} %llu\n",
            static_cast<unsigned long long>(t.upstreamTimedOut));
    family(out, "quorvane_upstream_duration_seconds", "histogram",
           "Time of each call to the departure-board service, by outcome.");
    static constexpr const char* kOutcomes[core::kUpstreamOutcomes] = {"ok", "failed", "timeout"};
    for (std::size_t o = 0; o < core::kUpstreamOutcomes; ++o)
        histogram(out, "quorvane_upstream_duration_seconds",
                  std::string("outcome=\"") + kOutcomes[o] + "\"", t.upstreamDuration[o]);

    if (sources.loopLags) {
        family(out, "quorvane_loop_lag_seconds", "histogram",
               "Delay between a loop's periodic timer falling due and running, by loop.");
        const std::vector<core::HistogramTotals> lags = sources.loopLags();
        for (std::size_t i = 0; i < lags.size(); ++i)
            histogram(out, "quorvane_loop_lag_seconds", "loop=\"" + std::to_string(i) + "\"",
                      lags[i]);
    }

    if (sources.connections) {
        const core::LoopStatsTotals c = sources.connections();
        counter(out, "quorvane_connections_open", "Client connections open now.", c.connectionsOpen,
                "gauge");
        counter(out, "quorvane_connections_accepted_total", "Client connections accepted.",
                c.connectionsAccepted);
        counter(out, "quorvane_accept_pauses_total",
                "Times accepting paused because descriptors or memory ran out.", c.acceptPauses);
        counter(out, "quorvane_connections_rejected_total",
                "Connections answered the fixed 503 over the limit (concurrency or open files).",
                c.overLimit503);
        family(out, "quorvane_time_limits_total", "counter",
               "Connections ended by a time limit: request (408), idle, send (stalled client).");
        appendf(out, "quorvane_time_limits_total{limit=\"request\"} %llu\n",
                static_cast<unsigned long long>(c.requestTimeouts408));
        appendf(out, "quorvane_time_limits_total{limit=\"idle\"} %llu\n",
                static_cast<unsigned long long>(c.idleCloses));
        appendf(out, "quorvane_time_limits_total{limit=\"send\"} %llu\n",
                static_cast<unsigned long long>(c.stalledSends));
        counter(out, "quorvane_http_answers_aborted_total",
                "Answers cut short (client closed or reset, stalled past the send limit, left "
                "mid-request, or the drain bound); not counted in quorvane_http_requests_total.",
                c.abortedAnswers);
    }

    if (sources.fileCache) {
        family(out, "quorvane_file_cache_lookups_total", "counter",
               "Static file lookups answered from the open-file cache (hit) or from disk (miss).");
        appendf(out, "quorvane_file_cache_lookups_total{result=\"hit\"} %llu\n",
                static_cast<unsigned long long>(t.cacheHits));
        appendf(out, "quorvane_file_cache_lookups_total{result=\"miss\"} %llu\n",
                static_cast<unsigned long long>(t.cacheMisses));
    }

    if (sources.accessLogDropped)
        counter(out, "quorvane_access_log_dropped_lines_total",
                "Access-log lines lost: queues full, a failed write, or a stalled destination.",
                sources.accessLogDropped());

    family(out, "quorvane_build_info", "gauge", "The running build; the value is always 1.");
    appendf(out, "quorvane_build_info{version=\"%s\"} 1\n", sources.version.c_str());

    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) == 0) {
        const auto seconds = [](const timeval& tv) {
            return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
        };
        family(out, "process_cpu_seconds_total", "counter",
               "Total user and system CPU time spent in seconds.");
        appendf(out, "process_cpu_seconds_total %.6f\n",
                seconds(usage.ru_utime) + seconds(usage.ru_stime));
    }
    counter(out, "process_resident_memory_bytes", "Resident memory size in bytes.", residentBytes(),
            "gauge");
    counter(out, "process_open_fds", "Number of open file descriptors.", openDescriptors(),
            "gauge");
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0)
        counter(out, "process_max_fds", "Maximum number of open file descriptors.",
                static_cast<std::uint64_t>(limit.rlim_cur), "gauge");
    family(out, "process_start_time_seconds", "gauge",
           "Start time of the process since the Unix epoch in seconds.");
    appendf(out, "process_start_time_seconds %.3f\n", sources.startTime);
    return out;
}

} // namespace ops
