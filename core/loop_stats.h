// Counters of one loop thread and the hook that sees every answer written. Each loop writes
// only its own counters, with relaxed loads and stores of its own values (no read-modify-write
// shared with another core); a scrape from any thread reads them with relaxed loads and sums.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include <sys/socket.h>

namespace core {

class RequestContext;

// alignas keeps each loop's counters on cache lines of their own.
struct alignas(64) LoopStats {
    using Counter = std::atomic<std::uint64_t>;
    Counter connectionsOpen{0};     // now open on this loop (a gauge)
    Counter connectionsAccepted{0}; // accepted, those refused over the limit included
    Counter acceptPauses{0};        // accepting paused after a failure (descriptors ran out...)
    Counter overLimit503{0};        // refused with the fixed 503 over the concurrency limit
    Counter requestTimeouts408{0};  // a request not whole within the request time limit
    Counter idleCloses{0};          // idle connections closed at the idle time limit
    Counter stalledSends{0};        // connections ended because the client took no answer
    // Answers cut short: the client closed or reset, stalled past the send limit, went away
    // mid-request, or the drain bound ended it. Not counted among the answered requests.
    Counter abortedAnswers{0};

    // Single writer: the owning loop thread.
    static void bump(Counter& c) {
        c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    static void drop(Counter& c) {
        c.store(c.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    }
};

// The counters of every loop summed at one moment (each value read once, so the sum may mix
// moments a few nanoseconds apart; no counter ever goes back).
struct LoopStatsTotals {
    std::uint64_t connectionsOpen = 0;
    std::uint64_t connectionsAccepted = 0;
    std::uint64_t acceptPauses = 0;
    std::uint64_t overLimit503 = 0;
    std::uint64_t requestTimeouts408 = 0;
    std::uint64_t idleCloses = 0;
    std::uint64_t stalledSends = 0;
    std::uint64_t abortedAnswers = 0;
};

// Adds one loop's counters to the totals; safe from any thread.
void addLoopStats(const LoopStats& stats, LoopStatsTotals& totals);

// One answer as the connection wrote it, for an access log or a request counter. Every view
// points into the connection's buffers and dies when the observer returns: copy what you keep.
struct AnsweredRequest {
    std::size_t loop = 0;       // the loop thread that served it (gather per loop, lock-free)
    std::string_view method;    // empty when the head could not be read (a 400, 408, 431...)
    std::string_view target;    // as received, query included; empty as above
    std::string_view protocol;  // "HTTP/1.1", "HTTP/1.0", or empty as above
    std::string_view referer;   // the Referer field's value, empty when absent
    std::string_view userAgent; // the User-Agent field's value, empty when absent
    int status = 200;
    // Bytes of the answer (head and body) the socket took: all of it unless cut short. An
    // answer left buffered behind a pipelined request counts as taken.
    std::uint64_t bytesSent = 0;
    // false: cut short (see LoopStats::abortedAnswers); such an answer is logged with what
    // was sent but is not an answered request to count.
    bool complete = false;
    // When the request's first byte was read from the socket (for a pipelined request, when the
    // request before it was read whole, with these bytes behind it); the response time runs
    // from here to the observer's call. An observer that reports it reads the clock itself, so
    // one that does not costs no reading.
    std::chrono::steady_clock::time_point started{};
    // When the request was read whole, head and body (started for one that never was).
    std::chrono::steady_clock::time_point readWhole{};
    const sockaddr* peer = nullptr; // the client's address (AF_INET or AF_INET6)
    socklen_t peerLength = 0;
    // The request's context when its head was read (its answer body, its upstream call), else
    // null; it too lives only until the observer returns.
    const RequestContext* context = nullptr;
};

// Called on the serving loop thread after every answer, so it must not block; unset, it costs
// one test per answer.
using RequestObserver = std::function<void(const AnsweredRequest&)>;

// Which answers the observer is told of: all of them (an access log, the metrics), or only the
// 500s, which are logged with their reason; the others then cost no call.
enum class ObservedAnswers : std::uint8_t { Every, Only500 };

} // namespace core
