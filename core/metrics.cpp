// Each counting thread owns one block; only that thread stores into it, so a count is a load
// and a store of its own cache line. The collector reads every block with relaxed loads: a
// total may trail a request that is being counted at that moment, never lose one.
#include "core/metrics.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace core {
namespace {

using Count = std::atomic<std::uint64_t>;

// The load and the store are two steps, so a second writer to the same counter could lose a count:
// pass only counters that the calling thread alone writes.
void bump(Count& c, std::uint64_t n = 1) {
    c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

std::uint64_t read(const Count& c) {
    return c.load(std::memory_order_relaxed);
}

// The alignment keeps two threads' blocks off a shared cache line, so one thread's counting does
// not slow another's.
struct alignas(64) ThreadBlock {
    std::array<std::array<Count, 5>, kMetricRouteSlots> requests{};
    std::array<OwnedHistogram, kMetricRouteSlots> durations{};
    std::array<OwnedHistogram, kMetricRouteSlots> responses{};
    std::array<Count, kUpstreamStatusClasses> upstreamAnswered{};
    Count upstreamFailed{0};
    Count upstreamTimedOut{0};
    std::array<OwnedHistogram, kUpstreamOutcomes> upstreamDuration{};
    Count cacheHits{0};
    Count cacheMisses{0};
};

// The mutex guards the list of blocks, not the counts in them: those are atomics that their
// threads store without the lock.
struct Registry {
    std::mutex mutex;
    std::vector<std::unique_ptr<ThreadBlock>> blocks; // guarded by mutex
};

Registry& registry() {
    static Registry r;
    return r;
}

// The pointer is kept per thread, so only a thread's first call allocates and locks. The registry
// owns the block, so the counts of a thread that has ended stay in the totals.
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

} // namespace

void OwnedHistogram::observe(std::chrono::microseconds d) {
    const double seconds = static_cast<double>(d.count()) / 1e6;
    std::size_t i = 0;
    // Upper bounds are inclusive: 300 microseconds is 0.0003 s, above 0.0001 and 0.00025 but not
    // 0.0005, so it lands in bucket 2. Above 30 s the index stops at 16, the extra last bucket.
    while (i < kDurationBuckets.size() && seconds > kDurationBuckets[i])
        ++i;
    bump(buckets_[i]);
    bump(count_);
    // A negative duration adds 0 to the sum, as the cast to unsigned would turn it into a huge
    // number; it still counts, in bucket 0.
    bump(sumMicros_, static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count()));
}

void OwnedHistogram::addTo(HistogramTotals& into) const {
    for (std::size_t i = 0; i < kHistogramBuckets; ++i)
        into.buckets[i] += read(buckets_[i]);
    into.count += read(count_);
    into.sumMicros += read(sumMicros_);
}

// For example 200 gives 0, 404 gives 2 and 599 gives 3, while 101 and 600 both give 4, the last
// class.
std::size_t upstreamStatusClass(int status) {
    return status >= 200 && status < 600 ? static_cast<std::size_t>(status / 100 - 2)
                                         : kUpstreamStatusClasses - 1;
}

void countRequest(std::size_t routeSlot, int status, std::chrono::microseconds handling,
                  std::chrono::microseconds response) {
    ThreadBlock& b = localBlock();
    const std::size_t r = routeSlot < kMetricRouteSlots ? routeSlot : 0;
    const int cls = status / 100;
    // Status 404 goes to index 3; a status outside 100 to 599 is counted at index 4, together with
    // the 5xx, so the index stays in range.
    bump(b.requests[r][static_cast<std::size_t>(cls >= 1 && cls <= 5 ? cls - 1 : 4)]);
    b.durations[r].observe(handling);
    b.responses[r].observe(response);
}

void countUpstreamCall(UpstreamOutcome outcome, int status, std::chrono::microseconds duration) {
    ThreadBlock& b = localBlock();
    switch (outcome) {
    case UpstreamOutcome::Answered:
        bump(b.upstreamAnswered[upstreamStatusClass(status)]);
        break;
    case UpstreamOutcome::Failed:
        bump(b.upstreamFailed);
        break;
    case UpstreamOutcome::TimedOut:
        bump(b.upstreamTimedOut);
        break;
    }
    // Runs for every outcome, failures and timeouts included. The enumerator's value is the index,
    // so a new outcome needs kUpstreamOutcomes raised with it.
    b.upstreamDuration[static_cast<std::size_t>(outcome)].observe(duration);
}

void countFileCacheLookup(bool hit) {
    ThreadBlock& b = localBlock();
    bump(hit ? b.cacheHits : b.cacheMisses);
}

// Taken under the registry lock, which only a thread's first count contends for.
MetricTotals collectMetrics() {
    MetricTotals t;
    Registry& r = registry();
    // Keeps the list from growing while it is walked; threads already registered go on counting
    // meanwhile.
    std::lock_guard lock(r.mutex);
    for (const auto& b : r.blocks) {
        for (std::size_t route = 0; route < kMetricRouteSlots; ++route) {
            for (std::size_t c = 0; c < 5; ++c)
                t.requests[route][c] += read(b->requests[route][c]);
            b->durations[route].addTo(t.durations[route]);
            b->responses[route].addTo(t.responses[route]);
        }
        for (std::size_t s = 0; s < kUpstreamStatusClasses; ++s)
            t.upstreamAnswered[s] += read(b->upstreamAnswered[s]);
        t.upstreamFailed += read(b->upstreamFailed);
        t.upstreamTimedOut += read(b->upstreamTimedOut);
        for (std::size_t o = 0; o < kUpstreamOutcomes; ++o)
            b->upstreamDuration[o].addTo(t.upstreamDuration[o]);
        t.cacheHits += read(b->cacheHits);
        t.cacheMisses += read(b->cacheMisses);
    }
    return t;
}

} // namespace core
