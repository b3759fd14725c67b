/*
 * Keeps a list of causes, each with its interval's start and a count, and turns ended intervals
 * into count lines. Every note first settles the list through takeDue; nextDue gives the time by
 * which takeDue has a line to deliver if no further failure comes.
 */
#include "core/failure_summary.h"

#include <algorithm>

namespace core {
namespace {

constexpr std::string_view kOtherCauses = "other causes";

std::string intervalText(std::chrono::milliseconds interval) {
    if (interval.count() % 1000 == 0)
        return std::to_string(interval.count() / 1000) + " s";
    return std::to_string(interval.count()) + " ms";
}

} // namespace

std::string groupedDigits(std::uint64_t n) {
    std::string digits = std::to_string(n);
    // Going from the right keeps the positions still to come valid: 1234567 becomes 1234,567, then
    // 1,234,567.
    for (std::size_t at = digits.size(); at > 3; at -= 3)
        digits.insert(at - 3, 1, ',');
    return digits;
}

FailureSummary::FailureSummary(std::string subject, std::chrono::milliseconds interval)
    : subject_(std::move(subject)), interval_(std::max(interval, std::chrono::milliseconds(1))) {}

bool FailureSummary::note(std::string_view cause, Clock::time_point now,
                          std::vector<std::string>& due) {
    // Must precede the lookup, or a failure after a quiet interval would be counted under the
    // expired entry instead of written in full.
    takeDue(now, due);
    auto it = std::find_if(causes_.begin(), causes_.end(),
                           [&](const Cause& c) { return c.text == cause; });
    // Past the limit, causes that differ only in some detail still cost one line a cause.
    if (it == causes_.end() && causes_.size() >= kCauses) {
        // The shared entry comes on top of the limit, so the list holds at most kCauses + 1.
        cause = kOtherCauses;
        it = std::find_if(causes_.begin(), causes_.end(),
                          [&](const Cause& c) { return c.text == cause; });
    }
    if (it != causes_.end()) {
        ++it->count;
        return false;
    }
    causes_.push_back({std::string(cause), now, 0});
    return true;
}

void FailureSummary::takeDue(Clock::time_point now, std::vector<std::string>& due) {
    std::erase_if(causes_, [&](Cause& c) {
        if (now < c.intervalStart + interval_)
            return false;
        if (c.count == 0)
            return true; // quiet for a whole interval
        due.push_back(subject_ + ": " + groupedDigits(c.count) +
                      (c.count == 1 ? " call failed in the last " : " calls failed in the last ") +
                      intervalText(interval_) + ": " + c.text);
        c.count = 0;
        c.intervalStart += interval_;
        // With a 1 s interval begun at 0, a call at 1.2 s keeps the cause, now counting from 1 s;
        // one at 2.5 s drops it, since the following interval has passed too.
        return now >= c.intervalStart + interval_;
    });
}

std::optional<FailureSummary::Clock::time_point> FailureSummary::nextDue() const {
    std::optional<Clock::time_point> next;
    for (const Cause& c : causes_) {
        if (c.count > 0 && (!next || c.intervalStart + interval_ < *next))
            next = c.intervalStart + interval_;
    }
    return next;
}

} // namespace core
