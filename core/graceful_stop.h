// The graceful stop, run on loop 0 of a pool: at SIGTERM or SIGINT the listening sockets close
// at once (a balancer's next connect fails fast), idle connections close, requests in flight are
// answered with "Connection: close", and serving ends once no connection is left or the bound
// has passed. A second signal ends the process at once with status 1.
#pragma once

#include "core/worker_pool.h"

#include <asio/ip/tcp.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

namespace core {

// How serving ends on a signal.
struct StopOptions {
    bool onSignals = false; // off: signals are left alone (in-process tests)
    std::chrono::milliseconds drainBound{10000};
    // Called once on loop 0 when draining begins, before any connection is closed.
    std::function<void()> onDrainStart;
};

class GracefulStop {
  public:
    // Waits for the signals from now on. onBegin runs first when draining begins, before the
    // listeners shut down. The pool, the options and the listeners must outlive this.
    GracefulStop(WorkerPool& pool, const StopOptions& options,
                 std::vector<asio::ip::tcp::acceptor*> listeners, std::function<void()> onBegin)
        : pool_(pool), options_(options), listeners_(std::move(listeners)),
          onBegin_(std::move(onBegin)), signals_(pool.context(0), SIGTERM, SIGINT),
          timer_(pool.context(0)) {
        waitSignal();
    }
    // Whether a stop ended serving, and how many connections it left open.
    bool stopped() const { return stopped_; }
    std::size_t stillOpen() const { return stillOpen_; }

  private:
    void waitSignal();
    void begin();
    void check();
    void cutAndFinish(std::size_t open);
    void waitCut(std::chrono::steady_clock::time_point until);
    void finish(std::size_t open);

    WorkerPool& pool_;
    const StopOptions& options_;
    std::vector<asio::ip::tcp::acceptor*> listeners_;
    std::function<void()> onBegin_;
    asio::signal_set signals_;
    asio::steady_timer timer_;
    std::chrono::steady_clock::time_point deadline_{};
    bool draining_ = false;
    bool stopped_ = false;
    std::size_t stillOpen_ = 0;
};

} // namespace core
