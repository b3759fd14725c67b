// The time text of the timestamp answer: the wall time in the local zone, its offset and
// abbreviation, and the monotonic reading since the process started ("m=+").
#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace app {

// "2006-01-02 15:04:05.123 +0000 UTC m=+1.000000001" for a wall time in the local zone (TZ)
// and the time since the process started; trailing zeros of the fraction are dropped.
[[nodiscard]] std::string formatTimeText(std::timespec wall, std::chrono::nanoseconds sinceStart);

// The time text of this moment.
[[nodiscard]] std::string timeText();

// Marks the process start for the m=+ reading; called first thing in main.
void markProcessStart();

} // namespace app
