// How late a loop runs what is due: a timer on each loop, every 100 ms, notes the delay between
// its due time and its run. A busy or starved loop runs it late, and so every timer, deadline
// and ready socket of that loop waits as long. Written by the loop's thread, read from any.
#pragma once

#include "core/metrics.h"

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace core {

class LoopLag {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kPeriod{100};
    // The worst of this many samples (one second) is the loop's recent lag.
    static constexpr std::size_t kWindow = 10;

    explicit LoopLag(asio::io_context& loop) : timer_(loop) {}
    // Starts the timer; call on the loop's thread, once.
    void start();
    // Notes one run of the timer that was due at `due` (the timer's own; public for the tests).
    void note(Clock::time_point due, Clock::time_point ran);
    // The worst lag of the last second, or how overdue the timer is at `now` if that is more:
    // a loop held in one long task never runs its timer, and that too is lag. Zero before the
    // first run.
    std::chrono::microseconds recent(Clock::time_point now) const;
    const OwnedHistogram& histogram() const { return histogram_; }

  private:
    void arm(Clock::time_point due);

    asio::steady_timer timer_;
    OwnedHistogram histogram_;
    std::array<std::int64_t, kWindow> window_{}; // microseconds, the loop's own
    std::size_t next_ = 0;
    std::atomic<std::int64_t> windowWorst_{0}; // microseconds
    std::atomic<std::int64_t> nextDue_{0};     // nanoseconds of Clock; 0 before start
};

} // namespace core
