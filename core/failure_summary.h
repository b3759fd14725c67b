// Repeated failures said once, then counted: the first failure of a cause is written in full
// at once; later ones of that cause are counted, and each interval that counted any ends in one
// line ("upstream: 7,104 calls failed in the last 1 s: Connection refused"). A cause quiet for
// a whole interval is forgotten, so its next failure is written in full again. One per thread
// (no lock); the caller reads the clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core {

class FailureSummary {
  public:
    using Clock = std::chrono::steady_clock;
    // Causes told apart; failures of any further cause are counted together as "other causes".
    static constexpr std::size_t kCauses = 16;

    // subject starts each count line ("upstream"); interval is at least a millisecond.
    FailureSummary(std::string subject, std::chrono::milliseconds interval);

    // Notes one failure of the cause at `now`, after appending to `due` the count lines of the
    // intervals that ended by then. True: the caller writes its own full line for this one
    // now; false: it is counted.
    [[nodiscard]] bool note(std::string_view cause, Clock::time_point now,
                            std::vector<std::string>& due);
    // Appends the count lines of the intervals that ended by `now`.
    void takeDue(Clock::time_point now, std::vector<std::string>& due);
    // When the next count line falls due; none when nothing is counted.
    std::optional<Clock::time_point> nextDue() const;

  private:
    struct Cause {
        std::string text;
        Clock::time_point intervalStart;
        std::uint64_t count = 0; // in the interval from intervalStart, the first one not included
    };

    std::string subject_;
    std::chrono::milliseconds interval_;
    std::vector<Cause> causes_;
};

// 7104 as "7,104".
std::string groupedDigits(std::uint64_t n);

} // namespace core
