/*
 * Checks how repeated failures are condensed into log lines. note() returns true when a failure
 * should be logged in full and otherwise counts it, while count lines that have fallen due are
 * appended to the caller's vector by note() or takeDue(). Time is passed in as an argument, so the
 * tests step through intervals without sleeping.
 */
#include "core/failure_summary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = core::FailureSummary::Clock;

// A failure storm of one cause: one line in full, then one count line per interval, and the
// cause forgotten after a quiet interval, so its next failure is in full again.
TEST(FailureSummary, FirstInFullThenOneCountLinePerInterval) {
    core::FailureSummary summary("upstream", 1s);
    const Clock::time_point t0{};
    std::vector<std::string> due;
    EXPECT_TRUE(summary.note("Connection refused", t0, due));
    EXPECT_FALSE(summary.nextDue()) << "nothing counted yet";
    // The last of these falls at 710.4 ms, still inside the first 1 s interval, so all 7,104 end
    // up in one count line.
    for (int i = 1; i <= 7104; ++i)
        EXPECT_FALSE(summary.note("Connection refused", t0 + i * 100us, due));
    EXPECT_TRUE(due.empty());
    EXPECT_EQ(summary.nextDue(), t0 + 1s);

    summary.takeDue(t0 + 999ms, due);
    EXPECT_TRUE(due.empty()) << "the interval has not ended";
    summary.takeDue(t0 + 1s, due);
    ASSERT_EQ(due, std::vector<std::string>{
                       "upstream: 7,104 calls failed in the last 1 s: Connection refused"});
    due.clear();

    EXPECT_FALSE(summary.note("Connection refused", t0 + 1500ms, due));
    // Found by the next failure rather than by a timer: the count line of [1 s, 2 s) first.
    EXPECT_FALSE(summary.note("Connection refused", t0 + 2200ms, due));
    ASSERT_EQ(due, std::vector<std::string>{
                       "upstream: 1 call failed in the last 1 s: Connection refused"});
    due.clear();
    summary.takeDue(t0 + 3s, due);
    EXPECT_EQ(due.size(), 1u);
    due.clear();
    // Nothing was counted between 3 s and 4 s, so the cause is dropped here.
    summary.takeDue(t0 + 4s, due);
    EXPECT_TRUE(due.empty()) << "a quiet interval says nothing";
    EXPECT_TRUE(summary.note("Connection refused", t0 + 4s, due)) << "forgotten: in full again";
}

TEST(FailureSummary, CausesAreCountedApartUpToALimit) {
    core::FailureSummary summary("upstream", 500ms);
    const Clock::time_point t0{};
    std::vector<std::string> due;
    EXPECT_TRUE(summary.note("Connection refused", t0, due));
    EXPECT_TRUE(summary.note("timeout", t0, due)) << "the first of each cause is in full";
    EXPECT_FALSE(summary.note("timeout", t0 + 1ms, due));
    // Starts at 2 because two causes are already held; afterwards the table is full and further
    // causes share one entry.
    for (std::size_t i = 2; i < core::FailureSummary::kCauses; ++i)
        EXPECT_TRUE(summary.note("cause " + std::to_string(i), t0, due));
    EXPECT_TRUE(summary.note("one too many", t0, due)) << "the first of the others in full";
    // A new text, yet not reported in full, since the shared entry has already had its first.
    EXPECT_FALSE(summary.note("and another", t0, due));
    EXPECT_FALSE(summary.note("one too many", t0, due));
    summary.takeDue(t0 + 500ms, due);
    // Causes seen only once have nothing counted and give no line.
    EXPECT_EQ(due, (std::vector<std::string>{
                       "upstream: 1 call failed in the last 500 ms: timeout",
                       "upstream: 2 calls failed in the last 500 ms: other causes"}));
}

TEST(FailureSummary, GroupedDigits) {
    const struct {
        std::uint64_t n;
        const char* text;
    } cases[] = {{0, "0"},        {999, "999"},           {1000, "1,000"},
                 {7104, "7,104"}, {1234567, "1,234,567"}, {100000, "100,000"}};
    for (const auto& c : cases)
        EXPECT_EQ(core::groupedDigits(c.n), c.text);
}

} // namespace
