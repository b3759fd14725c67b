// What a loop lends the connections it owns: its io_context, its settings and routes, the
// request observer, its counters, the pool of buffers for requests in flight, its clock, and
// the one call by which a connection leaves it. The loop thread (core/loop_thread.h) is this
// and the owner of the connections; a connection knows only this much of it, so the two do
// not depend on each other. Loop thread only.
#pragma once

#include "core/loop_stats.h"
#include "core/request_context.h"
#include "core/server_settings.h"

#include <asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <vector>

namespace core {

class Connection;
class RouteTable;

// What a connection holds only while a request is in flight. The buffers are mapped pages of
// their own: a burst of requests then leaves no holes in the heap that would keep idle
// connections' memory resident after the burst.
struct ConnectionBuffers {
    static void* operator new(std::size_t size);
    static void operator delete(void* p, std::size_t size);

    char in[ServerSettings::kHeaderBufferSize];
    char out[ServerSettings::kOutputBufferSize];
    std::size_t inLen = 0;
    std::size_t outLen = 0;
    RequestContext ctx;
    // Where the answer now written begins in the count of bytes its socket has taken, and how
    // long it is: what the log reports as sent is what the socket took of it.
    std::uint64_t answerStart = 0;
    std::uint64_t answerLength = 0;
    // For the request observer only: when the request's first byte was read, when it was read
    // whole (head and body), and whether its head parsed.
    std::chrono::steady_clock::time_point started{};
    std::chrono::steady_clock::time_point readWhole{};
    bool headRead = false;
};

// An io_context that can drop its pending work before its connections go (tests only).
class LoopContext : public asio::io_context {
  public:
    LoopContext() : asio::io_context(1) {}
    using asio::io_context::shutdown;
};

class LoopServices {
  public:
    // observer and admitted belong to the pool and outlive the loop: the hook called after
    // every answer, and the count of connections admitted, which a closed one leaves.
    LoopServices(const ServerSettings& settings, const RouteTable& routes,
                 const RequestObserver& observer, const ObservedAnswers& observed,
                 std::atomic<std::size_t>& admitted, std::size_t index)
        : settings_(settings), routes_(routes), observer_(observer), observed_(observed),
          admitted_(admitted), index_(index) {}
    LoopServices(const LoopServices&) = delete;
    LoopServices& operator=(const LoopServices&) = delete;

    asio::io_context& context() { return ioc_; }
    const ServerSettings& settings() const { return settings_; }
    const RouteTable& routes() const { return routes_; }
    LoopStats& stats() { return stats_; }
    const LoopStats& stats() const { return stats_; }
    std::size_t index() const { return index_; }
    const RequestObserver& observer() const { return observer_; }
    // Whether the observer is told of every answer (else of the 500s only, if set at all).
    bool observesEvery() const { return observer_ && observed_ == ObservedAnswers::Every; }
    bool draining() const { return draining_; }

    std::unique_ptr<ConnectionBuffers> takeBuffers();
    // clean: the buffers hold nothing of a request (a parked connection's), so they need no
    // clearing.
    void giveBack(std::unique_ptr<ConnectionBuffers> buffers, bool clean = false);
    // A connection's socket was closed: it no longer counts as open or against the limit.
    void countClosed();
    // A connection has closed its socket and given its buffers back: its owner lets it go
    // (within a readiness round, when the round ends).
    virtual void release(Connection& connection) = 0;

    // The loop's clock in milliseconds, for deadlines, and as a time point, for the time a
    // request's first byte was read. Within a readiness round both are the reading taken when
    // the round began (the events it hands out all came by then): one clock read serves every
    // request of the round. Outside a round they read the clock.
    static std::int64_t now();
    static std::chrono::steady_clock::time_point clock();
    // The readiness round of this thread begins (the clock is read) or ends.
    static void beginRound() { roundClock_ = readClock(); }
    static void endRound() { roundClock_ = {}; }

  protected:
    ~LoopServices() = default;

    LoopContext ioc_;
    const ServerSettings& settings_;
    const RouteTable& routes_;
    const RequestObserver& observer_;
    const ObservedAnswers& observed_;
    std::atomic<std::size_t>& admitted_;
    std::size_t index_;
    LoopStats stats_;
    bool draining_ = false;

  private:
    static std::chrono::steady_clock::time_point readClock() {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return std::chrono::steady_clock::time_point(std::chrono::seconds(ts.tv_sec) +
                                                     std::chrono::nanoseconds(ts.tv_nsec));
    }

    // The reading of the clock taken when this thread's readiness round began; an empty time
    // point outside a round.
    static inline constinit thread_local std::chrono::steady_clock::time_point roundClock_{};
    std::vector<std::unique_ptr<ConnectionBuffers>> free_;
};

} // namespace core
