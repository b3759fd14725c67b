// Each counting thread owns one block; only that thread stores into it, so a count is a load
// and a store of its own cache line. The scraper reads every block with relaxed loads: a total
// may trail a request that is being counted at that moment, never lose one.
#include "core/metrics.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

namespace core {
namespace {

using Count = std::atomic<std::uint64_t>;

void bump(Count& c, std::uint64_t n = 1) {
    c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

std::uint64_t read(const Count& c) {
    return c.load(std::memory_order_relaxed);
}

constexpr std::size_t kBuckets = kDurationBuckets.size() + 1;
constexpr int kMaxStatus = 600;

struct Histogram {
    std::array<Count, kBuckets> buckets{}; // not cumulative here; the page sums them up
    Count count{0};
    Count sumMicros{0};

    void observe(std::chrono::microseconds d) {
        const double seconds = static_cast<double>(d.count()) / 1e6;
        std::size_t i = 0;
        while (i < kDurationBuckets.size() && seconds > kDurationBuckets[i])
            ++i;
        bump(buckets[i]);
        bump(count);
        bump(sumMicros, static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count()));
    }
};

struct alignas(64) ThreadBlock {
    std::array<std::array<Count, 5>, kMetricRoutes> requests{};
    std::array<Histogram, kMetricRoutes> durations{};
    std::array<Count, kMaxStatus> upstreamAnswered{};
    Count upstreamFailed{0};
    Count upstreamTimedOut{0};
    Histogram upstreamDuration;
    Count cacheHits{0};
    Count cacheMisses{0};
};

struct Registry {
    std::mutex mutex;
    std::vector<std::unique_ptr<ThreadBlock>> blocks; // guarded by mutex
};

Registry& registry() {
    static Registry r;
    return r;
}

ThreadBlock& localBlock() {
    thread_local ThreadBlock* block = nullptr;
    if (block != nullptr)
        return *block;
    auto owned = std::make_unique<ThreadBlock>();
    block = owned.get();
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.blocks.push_back(std::move(owned));
    return *block;
}

// The totals of every block, taken under the registry lock (registration only contends).
struct Totals {
    std::array<std::array<std::uint64_t, 5>, kMetricRoutes> requests{};
    struct Hist {
        std::array<std::uint64_t, kBuckets> buckets{};
        std::uint64_t count = 0;
        std::uint64_t sumMicros = 0;
    };
    std::array<Hist, kMetricRoutes> durations{};
    std::array<std::uint64_t, kMaxStatus> upstreamAnswered{};
    std::uint64_t upstreamFailed = 0;
    std::uint64_t upstreamTimedOut = 0;
    Hist upstreamDuration;
    std::uint64_t cacheHits = 0;
    std::uint64_t cacheMisses = 0;
};

void add(Totals::Hist& into, const Histogram& h) {
    for (std::size_t i = 0; i < kBuckets; ++i)
        into.buckets[i] += read(h.buckets[i]);
    into.count += read(h.count);
    into.sumMicros += read(h.sumMicros);
}

Totals collect() {
    Totals t;
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    for (const auto& b : r.blocks) {
        for (std::size_t route = 0; route < kMetricRoutes; ++route) {
            for (std::size_t c = 0; c < 5; ++c)
                t.requests[route][c] += read(b->requests[route][c]);
            add(t.durations[route], b->durations[route]);
        }
        for (int s = 0; s < kMaxStatus; ++s)
            t.upstreamAnswered[static_cast<std::size_t>(s)] +=
                read(b->upstreamAnswered[static_cast<std::size_t>(s)]);
        t.upstreamFailed += read(b->upstreamFailed);
        t.upstreamTimedOut += read(b->upstreamTimedOut);
        add(t.upstreamDuration, b->upstreamDuration);
        t.cacheHits += read(b->cacheHits);
        t.cacheMisses += read(b->cacheMisses);
    }
    return t;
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
    if (i >= kDurationBuckets.size())
        return "+Inf";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", kDurationBuckets[i]);
    return buf;
}

void histogram(std::string& out, const char* name, const std::string& labels,
               const Totals::Hist& h) {
    const std::string sep = labels.empty() ? "" : ",";
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < kBuckets; ++i) {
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

std::string_view metricRouteLabel(MetricRoute route) {
    switch (route) {
    case MetricRoute::Index:
        return "/";
    case MetricRoute::Static:
        return "static";
    case MetricRoute::GetTrains:
        return "/gettrains";
    case MetricRoute::GetNextTrainTimes:
        return "/getnexttraintimes";
    case MetricRoute::GetRoute:
        return "/getroute";
    case MetricRoute::GetNews:
        return "/getnews";
    case MetricRoute::GetService:
        return "/getservice";
    case MetricRoute::None:
        break;
    }
    return "none";
}

MetricRoute classifyTarget(std::string_view method, std::string_view target) {
    if (method != "GET" && method != "HEAD")
        return MetricRoute::None;
    std::string_view path = target.substr(0, target.find_first_of("?#"));
    if (const std::size_t scheme = path.find("://"); scheme != std::string_view::npos) {
        const std::size_t slash = path.find('/', scheme + 3);
        path = slash == std::string_view::npos ? "/" : path.substr(slash);
    }
    if (path.size() > 1) {
        while (!path.empty() && path.back() == '/')
            path.remove_suffix(1);
    }
    static constexpr std::pair<std::string_view, MetricRoute> kExact[] = {
        {"/", MetricRoute::Index},
        {"/gettrains", MetricRoute::GetTrains},
        {"/getnexttraintimes", MetricRoute::GetNextTrainTimes},
        {"/getroute", MetricRoute::GetRoute},
        {"/getnews", MetricRoute::GetNews},
        {"/getservice", MetricRoute::GetService},
    };
    for (const auto& [route, label] : kExact) {
        if (path.size() == route.size() &&
            std::equal(path.begin(), path.end(), route.begin(), [](char a, char b) {
                return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
            }))
            return label;
    }
    return MetricRoute::Static;
}

void countRequest(MetricRoute route, int status, std::chrono::microseconds duration) {
    ThreadBlock& b = localBlock();
    const auto r = static_cast<std::size_t>(route);
    const int cls = status / 100;
    bump(b.requests[r][static_cast<std::size_t>(cls >= 1 && cls <= 5 ? cls - 1 : 4)]);
    b.durations[r].observe(duration);
}

void countUpstreamCall(UpstreamOutcome outcome, int status, std::chrono::microseconds duration) {
    ThreadBlock& b = localBlock();
    switch (outcome) {
    case UpstreamOutcome::Answered:
        bump(b.upstreamAnswered[static_cast<std::size_t>(status > 0 && status < kMaxStatus ? status
                                                                                           : 0)]);
        break;
    case UpstreamOutcome::Failed:
        bump(b.upstreamFailed);
        break;
    case UpstreamOutcome::TimedOut:
        bump(b.upstreamTimedOut);
        break;
    }
    b.upstreamDuration.observe(duration);
}

void countFileCacheLookup(bool hit) {
    ThreadBlock& b = localBlock();
    bump(hit ? b.cacheHits : b.cacheMisses);
}

std::string renderMetrics(const MetricsSources& sources) {
    const Totals t = collect();
    std::string out;
    out.reserve(std::size_t{16} * 1024);

    static constexpr const char* kClasses[] = {"1xx", "2xx", "3xx", "4xx", "5xx"};
    family(out, "quorvane_http_requests_total", "counter",
           "Answered requests by route and status class.");
    for (std::size_t r = 0; r < kMetricRoutes; ++r) {
        const std::string_view label = metricRouteLabel(static_cast<MetricRoute>(r));
        for (std::size_t c = 0; c < 5; ++c)
            appendf(out, "quorvane_http_requests_total{route=\"%.*s\",status=\"%s\"} %llu\n",
                    static_cast<int>(label.size()), label.data(), kClasses[c],
                    static_cast<unsigned long long>(t.requests[r][c]));
    }
    family(out, "quorvane_http_request_duration_seconds", "histogram",
           "Time from a request's head to its answer written, by route.");
    for (std::size_t r = 0; r < kMetricRoutes; ++r) {
        const std::string label =
            "route=\"" + std::string(metricRouteLabel(static_cast<MetricRoute>(r))) + "\"";
        histogram(out, "quorvane_http_request_duration_seconds", label, t.durations[r]);
    }

    family(out, "quorvane_upstream_requests_total", "counter",
           "Calls to the departure-board service by outcome and HTTP status.");
    for (int s = 0; s < kMaxStatus; ++s) {
        const std::uint64_t n = t.upstreamAnswered[static_cast<std::size_t>(s)];
        if (n != 0)
            appendf(out,
                    "quorvane_upstream_requests_total{outcome=\"answered\",status=\"%d\"} %llu\n",
                    s, static_cast<unsigned long long>(n));
    }
    appendf(out, "quorvane_upstream_requests_total{outcome=\"failed\",status=\"none\"} %llu\n",
            static_cast<unsigned long long>(t.upstreamFailed));
    appendf(out, "quorvane_upstream_requests_total{outcome=\"timeout\",status=\"none\"} %llu\n",
            static_cast<unsigned long long>(t.upstreamTimedOut));
    family(out, "quorvane_upstream_duration_seconds", "histogram",
           "Time of each call to the departure-board service, whatever its outcome.");
    histogram(out, "quorvane_upstream_duration_seconds", "", t.upstreamDuration);

    if (sources.connections) {
        const LoopStatsTotals c = sources.connections();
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

} // namespace core
