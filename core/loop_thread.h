// The loop thread: one io_context and everything its thread owns (its connections, the pool
// of buffers lent to requests in flight, the once-a-second sweep of time limits), and the
// hand-over of a socket accepted on another loop. Loop thread only, but for handOver and load.
#pragma once

#include "core/error.h"
#include "core/loop_lag.h"
#include "core/loop_stats.h"
#include "core/readiness.h"
#include "core/request_context.h"
#include "core/result.h"
#include "core/server_settings.h"

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <cassert>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <vector>

#include <sys/socket.h>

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

// One io_context and everything its thread owns: its connections, the pool of buffers for
// requests in flight, and the sweep that enforces the time limits once a second.
class LoopThread {
  public:
    // observer and admitted belong to the pool and outlive the loop: the hook called after
    // every answer, and the count of connections admitted, which a closed one leaves.
    LoopThread(const ServerSettings& settings, const RouteTable& routes,
               const RequestObserver& observer, const ObservedAnswers& observed,
               std::atomic<std::size_t>& admitted, std::size_t index);
    // Ends every connection; call with the loop stopped (production never does).
    ~LoopThread();
    asio::io_context& context() { return ioc_; }
    // Takes an accepted, non-blocking socket of this loop (call on this loop's thread).
    void adopt(int fd, const sockaddr* peer, socklen_t peerLength);
    // Takes a socket that another loop accepted (call from that loop's thread): it is adopted
    // here when this loop next runs its queue, and closed unserved if the loop is torn down
    // first.
    void handOver(int fd, const sockaddr* peer, socklen_t peerLength);
    // The connections open here and those handed over but not adopted yet; from any thread.
    std::size_t load() const;
    // A handed-over socket was adopted or dropped (this loop's thread).
    void arrived();
    LoopStats& stats() { return stats_; }
    const LoopStats& stats() const { return stats_; }
    const LoopLag& lag() const { return lag_; }
    std::size_t index() const { return index_; }
    const RequestObserver& observer() const { return observer_; }
    // Whether the observer is told of every answer (else of the 500s only, if set at all).
    bool observesEvery() const { return observer_ && observed_ == ObservedAnswers::Every; }
    void startSweeps();

    // Makes every connection close after its answer; an idle one reads what may already be
    // pending (a request that crossed the signal) and answers it, or closes.
    void beginDrain();
    // Ends what is still open when the drain's bound has passed (see Connection).
    void cutAtDrainBound();
    bool draining() const { return draining_; }

    std::unique_ptr<ConnectionBuffers> takeBuffers();
    // clean: the buffers hold nothing of a request (a parked connection's), so they need no
    // clearing.
    void giveBack(std::unique_ptr<ConnectionBuffers> buffers, bool clean = false);
    void remove(Connection& connection);
    // A connection's socket was closed: it no longer counts as open or against the limit.
    void countClosed();
    // The loop's clock in milliseconds, for deadlines, and as a time point, for the time a
    // request's first byte was read. Within a readiness round both are the reading taken when
    // the round began (the events it hands out all came by then): one clock read serves every
    // request of the round. Outside a round they read the clock.
    static std::int64_t now();
    static std::chrono::steady_clock::time_point clock();

    const ServerSettings& settings() const { return settings_; }
    const RouteTable& routes() const { return routes_; }

    // Success, or why this loop has no readiness set: it then cannot serve, and nothing but
    // its context may be used.
    const Result<void, Error>& started() const { return started_; }
    ReadinessSet& readiness() {
        assert(readiness_.has_value() && "a loop without a readiness set");
        return *readiness_;
    }

  private:
    void sweep();
    void freeClosed();

    LoopContext ioc_;
    std::optional<ReadinessSet> readiness_;
    Result<void, Error> started_;
    const ServerSettings& settings_;
    const RouteTable& routes_;
    const RequestObserver& observer_;
    const ObservedAnswers& observed_;
    std::atomic<std::size_t>& admitted_;
    std::size_t index_;
    LoopStats stats_;
    std::list<Connection> connections_;
    // Connections closed during a readiness round, freed when it ends.
    std::list<Connection> closed_;
    std::vector<std::unique_ptr<ConnectionBuffers>> free_;
    std::size_t lowWater_ = 0;
    int sweepsSinceTrim_ = 0;
    asio::steady_timer sweepTimer_{ioc_};
    LoopLag lag_{ioc_};
    bool sweepsStarted_ = false;
    bool draining_ = false;
    // Written by the loops that hand sockets over, so it keeps a cache line of its own.
    alignas(64) std::atomic<std::size_t> incoming_{0};
};

} // namespace core
