/*
 * Builds the timestamp text from two clocks: the wall clock gives the date and zone, the steady
 * clock the elapsed time. The start point is a function-local static fixed by its first use, so
 * markProcessStart() has to run before timeText() for the elapsed part to count from the start of
 * the process.
 */
#include "app/time_text.h"

#include <cstdio>

namespace app {

namespace {

std::chrono::steady_clock::time_point& processStart() {
    static std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    return start;
}

} // namespace

void markProcessStart() {
    (void)processStart();
}

std::string formatTimeText(std::timespec wall, std::chrono::nanoseconds sinceStart) {
    tm local{};
    localtime_r(&wall.tv_sec, &local);
    char buf[128];
    int n =
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::string out(buf, static_cast<std::size_t>(n));
    // A whole second gets no fraction at all. Otherwise 120000000 ns is printed as ".120000000"
    // and trimmed to ".12"; the loop stops because some digit is not zero.
    if (wall.tv_nsec != 0) {
        n = std::snprintf(buf, sizeof buf, ".%09ld", wall.tv_nsec);
        std::string fraction(buf, static_cast<std::size_t>(n));
        while (fraction.back() == '0')
            fraction.pop_back();
        out.append(fraction);
    }
    const long offset = local.tm_gmtoff;
    // The sign is split off so that the divisions work on a positive number: -12600 seconds gives
    // 12600, then 3 hours and 30 minutes, printed as "-0330".
    const long abs = offset < 0 ? -offset : offset;
    n = std::snprintf(buf, sizeof buf, " %c%02ld%02ld", offset < 0 ? '-' : '+', abs / 3600,
                      abs / 60 % 60);
    // Skips the leading space, since the text may be appended again as the zone name.
    const std::string offsetText(buf + 1, static_cast<std::size_t>(n - 1));
    out.append(buf, static_cast<std::size_t>(n));
    out.push_back(' ');
    // A numeric abbreviation ("+04") is the zone's abbreviation too; only a zone with none at
    // all shows the offset again.
    const char* zone = local.tm_zone;
    if (zone == nullptr || *zone == '\0')
        out.append(offsetText);
    else
        out.append(zone);
    // Here all nine digits stay: 1000000001 ns gives "1.000000001". The plus sign is fixed text,
    // so sinceStart must not be negative.
    const long long ns = sinceStart.count();
    n = std::snprintf(buf, sizeof buf, " m=+%lld.%09lld", ns / 1000000000LL, ns % 1000000000LL);
    out.append(buf, static_cast<std::size_t>(n));
    return out;
}

std::string timeText() {
    std::timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    const auto since = std::chrono::steady_clock::now() - processStart();
    return formatTimeText(wall, std::chrono::duration_cast<std::chrono::nanoseconds>(since));
}

} // namespace app
