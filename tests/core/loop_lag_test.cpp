#include "core/loop_lag.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;
using Clock = core::LoopLag::Clock;

// The recent lag is the worst of the last second's runs, and a timer that has not run at all
// for longer counts as that late.
TEST(LoopLag, RecentIsTheWorstOfTheWindowOrTheOverdueTimer) {
    asio::io_context loop;
    core::LoopLag lag(loop);
    const Clock::time_point t0 = Clock::now();
    EXPECT_EQ(lag.recent(t0), 0us) << "nothing noted, nothing armed";
    lag.note(t0, t0 + 30ms);
    lag.note(t0 + 100ms, t0 + 101ms);
    EXPECT_EQ(lag.recent(t0 + 101ms), 30ms);
    for (std::size_t i = 0; i < core::LoopLag::kWindow; ++i)
        lag.note(t0 + 200ms + i * 100ms, t0 + 200ms + i * 100ms + 2ms);
    EXPECT_EQ(lag.recent(t0 + 1200ms), 2ms) << "the stall has left the window";
    core::HistogramTotals totals;
    lag.histogram().addTo(totals);
    EXPECT_EQ(totals.count, 2 + core::LoopLag::kWindow);
    EXPECT_EQ(totals.buckets[7], 1u) << "the 30 ms run, in the bucket up to 50 ms";

    // Armed and left to run: a loop held up longer than its timer's due time shows it.
    lag.start();
    EXPECT_GE(lag.recent(Clock::now() + 900ms), 790ms);
}

} // namespace
