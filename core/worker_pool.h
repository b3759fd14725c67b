// WorkerPool: the loop threads (one io_context each) and the admission of connections up to
// the concurrency limit. A connection is pinned for good to the loop thread that adopts it:
// the one that accepted it, or a less loaded one it was handed to at once.
#pragma once

#include "core/error.h"
#include "core/loop_stats.h"
#include "core/result.h"
#include "core/server_settings.h"

#include <asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace core {

class RouteTable;
class LoopLag;
class LoopThread;
class ReadinessSet;

class WorkerPool {
  public:
    WorkerPool(const ServerSettings& settings, const RouteTable& routes);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // The context of loop 0, where the first listener is opened.
    asio::io_context& acceptContext();
    // The context of loop `loop`.
    asio::io_context& context(std::size_t loop);

    // Counts a connection in; false (nothing counted) when the limit is reached: the concurrency
    // limit, or the connections the open-file limit leaves room for when that is lower.
    bool admit();
    std::size_t admissionLimit() const { return admissionLimit_; }
    std::size_t active() const { return active_.load(std::memory_order_relaxed); }

    std::size_t loopCount() const { return loops_.size(); }
    // Success, or why a loop cannot serve (it has no readiness set); serveConnections then
    // returns that failure without serving.
    Result<void, Error> started() const;

    // Serves an admitted, non-blocking socket that loop `loop` accepted; call on that loop's own
    // thread, with the peer's address when known. It is served there unless that loop holds
    // clearly more connections than another, which then takes it.
    void adopt(std::size_t loop, int fd, const sockaddr* peer = nullptr, socklen_t peerLength = 0);

    // The readiness set of one loop (use on that loop's thread).
    ReadinessSet& readiness(std::size_t loop);
    // The counters of one loop, written by that loop's thread only.
    LoopStats& stats(std::size_t loop);
    // How late loop `loop` runs its timers; read from any thread.
    const LoopLag& lag(std::size_t loop) const;
    // Every loop's counters summed; from any thread.
    LoopStatsTotals sumLoopStats() const;
    // Sets the hook called after every answer, or after the 500s only; call before run().
    void observeRequests(RequestObserver observer, ObservedAnswers which = ObservedAnswers::Every) {
        observer_ = std::move(observer);
        observed_ = which;
    }
    const RequestObserver& observer() const { return observer_; }
    // Whether the observer is told of every answer (else of the 500s only, if set at all).
    bool observesEvery() const { return observer_ && observed_ == ObservedAnswers::Every; }

    // Starts draining loop `loop` (call on its thread): its idle connections close now, the
    // others after their answer, which says "Connection: close".
    void beginDrain(std::size_t loop);
    // Ends what loop `loop` still serves when the drain's bound has passed (call on its
    // thread): a request whose handler still waits is answered 503 with "Connection: close",
    // an answer being written is cut where it stands; each gets its observer call.
    void cutAtDrainBound(std::size_t loop);

    // Starts the other loop threads and runs loop 0 on the caller until it stops.
    void run();
    // Stops every loop: serving ends (at the end of a graceful stop, when accepting fails for
    // good, in tests).
    void stop();

    const ServerSettings& settings() const { return settings_; }

  private:
    const ServerSettings& settings_;
    std::vector<std::unique_ptr<LoopThread>> loops_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> active_{0};
    std::size_t admissionLimit_;
    RequestObserver observer_;
    ObservedAnswers observed_ = ObservedAnswers::Every;
};

} // namespace core
