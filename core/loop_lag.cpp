/*
 * A timer that rearms itself measures how late its loop runs it. Each run feeds the delay to a
 * histogram and a ring of recent samples, then publishes the ring's worst value and the next due
 * time as atomics, which recent() combines from any thread without a lock.
 */
#include "core/loop_lag.h"

#include <algorithm>

namespace core {
namespace {

std::int64_t nanos(LoopLag::Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

} // namespace

void LoopLag::start() {
    arm(Clock::now() + kPeriod);
}

void LoopLag::arm(Clock::time_point due) {
    nextDue_.store(nanos(due), std::memory_order_relaxed);
    timer_.expires_at(due);
    timer_.async_wait([this, due](const asio::error_code& ec) {
        // A cancelled wait ends the chain here, before any member is touched, because destroying
        // the timer also cancels it.
        if (ec)
            return;
        const Clock::time_point ran = Clock::now();
        note(due, ran);
        // After a long stall the next run is a period from now, not a burst of runs that
        // would each report the same stall again.
        arm(std::max(due + kPeriod, ran + kPeriod / 2));
    });
}

void LoopLag::note(Clock::time_point due, Clock::time_point ran) {
    const auto lag = std::max(std::chrono::duration_cast<std::chrono::microseconds>(ran - due),
                              std::chrono::microseconds(0));
    histogram_.observe(lag);
    window_[next_] = lag.count();
    next_ = (next_ + 1) % kWindow;
    windowWorst_.store(*std::max_element(window_.begin(), window_.end()),
                       std::memory_order_relaxed);
}

std::chrono::microseconds LoopLag::recent(Clock::time_point now) const {
    const std::int64_t due = nextDue_.load(std::memory_order_relaxed);
    // Nanoseconds become microseconds: a timer due 50 ms ago gives 50000. One not yet due gives a
    // negative value, which the zero below outweighs.
    const std::int64_t overdue = due == 0 ? 0 : (nanos(now) - due) / 1000;
    return std::chrono::microseconds(
        std::max({windowWorst_.load(std::memory_order_relaxed), overdue, std::int64_t{0}}));
}

} // namespace core
