// The loop thread: the services its connections use (core/loop_services.h), the connections
// it owns, the once-a-second sweep of their time limits, the drain, and the hand-over of a
// socket accepted on another loop. Loop thread only, but for handOver and load.
#pragma once

#include "core/error.h"
#include "core/loop_lag.h"
#include "core/loop_services.h"
#include "core/readiness.h"
#include "core/result.h"

#include <asio/steady_timer.hpp>

#include <atomic>
#include <cassert>
#include <cstddef>
#include <list>
#include <optional>

#include <sys/socket.h>

namespace core {

class Connection;

// One io_context and everything its thread owns: its connections, the pool of buffers for
// requests in flight, and the sweep that enforces the time limits once a second.
class LoopThread final : public LoopServices {
  public:
    // observer and admitted belong to the pool and outlive the loop: the hook called after
    // every answer, and the count of connections admitted, which a closed one leaves.
    LoopThread(const ServerSettings& settings, const RouteTable& routes,
               const RequestObserver& observer, const ObservedAnswers& observed,
               std::atomic<std::size_t>& admitted, std::size_t index);
    // Ends every connection; call with the loop stopped (production never does).
    ~LoopThread();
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
    const LoopLag& lag() const { return lag_; }
    void startSweeps();

    // Makes every connection close after its answer; an idle one reads what may already be
    // pending (a request that crossed the signal) and answers it, or closes.
    void beginDrain();
    // Ends what is still open when the drain's bound has passed (see Connection).
    void cutAtDrainBound();

    void release(Connection& connection) override;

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

    std::optional<ReadinessSet> readiness_;
    Result<void, Error> started_;
    std::list<Connection> connections_;
    // Connections closed during a readiness round, freed when it ends.
    std::list<Connection> closed_;
    asio::steady_timer sweepTimer_{ioc_};
    LoopLag lag_{ioc_};
    bool sweepsStarted_ = false;
    // Written by the loops that hand sockets over, so it keeps a cache line of its own.
    alignas(64) std::atomic<std::size_t> incoming_{0};
};

} // namespace core
