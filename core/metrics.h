// The server's counters: one block per thread that counts, written only by that thread (plain
// loads and stores, no read-modify-write shared between cores), summed when a page of them is
// built. Blocks are registered once per thread and live until the process ends. Requests are
// counted by the metric slot of the route that answered them, which the route table gives out
// from the labels the routes were registered with; slot 0 is no route at all.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace core {

// Route slots a page can tell apart; slot 0 stands for "no route answered".
inline constexpr std::size_t kMetricRouteSlots = 16;

// How an upstream call ended.
enum class UpstreamOutcome : std::uint8_t {
    Answered, // an HTTP answer arrived, whatever its status
    Failed,   // resolution, connection, TLS, protocol or body failure
    TimedOut, // a time limit of the call was reached
};

// Seconds; the last bucket is +Inf. A file or a placeholder answer takes well under a
// millisecond, so the first buckets split that millisecond.
inline constexpr std::array<double, 16> kDurationBuckets = {
    0.0001, 0.00025, 0.0005, 0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};
inline constexpr std::size_t kHistogramBuckets = kDurationBuckets.size() + 1;

// The upstream status classes: 2xx, 3xx, 4xx, 5xx, and other (1xx and anything out of range),
// so the series stay few whatever the departure service sends.
inline constexpr std::size_t kUpstreamStatusClasses = 5;
// The class index of an upstream status, in the order above.
std::size_t upstreamStatusClass(int status);

// Counts one answered request: the slot of the route that answered it (a slot past the last
// counts as 0), its status, its time from the request read whole to the answer written
// (handling) and from its first byte read to the answer written (response).
void countRequest(std::size_t routeSlot, int status, std::chrono::microseconds handling,
                  std::chrono::microseconds response);
// Counts one upstream call; status is the HTTP status for Answered (else ignored).
void countUpstreamCall(UpstreamOutcome outcome, int status, std::chrono::microseconds duration);
// Counts a file lookup in the static file cache.
void countFileCacheLookup(bool hit);

struct HistogramTotals {
    std::array<std::uint64_t, kHistogramBuckets> buckets{}; // per bucket, not cumulative
    std::uint64_t count = 0;
    std::uint64_t sumMicros = 0;
};

// A histogram over kDurationBuckets that one thread writes (relaxed loads and stores, no
// read-modify-write) and any thread reads.
class OwnedHistogram {
  public:
    void observe(std::chrono::microseconds d);
    // Adds what it holds now to the totals.
    void addTo(HistogramTotals& into) const;

  private:
    using Count = std::atomic<std::uint64_t>;
    std::array<Count, kHistogramBuckets> buckets_{}; // not cumulative; the page sums them up
    Count count_{0};
    Count sumMicros_{0};
};

inline constexpr std::size_t kUpstreamOutcomes = 3; // in UpstreamOutcome's order

// Every thread's counts added up.
struct MetricTotals {
    std::array<std::array<std::uint64_t, 5>, kMetricRouteSlots> requests{}; // by status class
    std::array<HistogramTotals, kMetricRouteSlots> durations{};
    std::array<HistogramTotals, kMetricRouteSlots> responses{};
    std::array<std::uint64_t, kUpstreamStatusClasses> upstreamAnswered{};
    std::uint64_t upstreamFailed = 0;
    std::uint64_t upstreamTimedOut = 0;
    std::array<HistogramTotals, kUpstreamOutcomes> upstreamDuration{}; // by UpstreamOutcome
    std::uint64_t cacheHits = 0;
    std::uint64_t cacheMisses = 0;
};

// The totals now; a count being made at this moment may be missed, never half read.
MetricTotals collectMetrics();

} // namespace core
