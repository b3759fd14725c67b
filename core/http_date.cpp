// IMF-fixdate formatting and parsing by civil-date arithmetic, so that neither the C locale
// nor the time zone of the process can change the text.
#include "core/http_date.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include <time.h>

namespace core {
namespace {

// The list starts at Thursday because day 0, 1970-01-01, was a Thursday, so a day count modulo 7
// indexes it directly.
constexpr std::array<const char*, 7> kDays = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z: the years a four-digit field can show.
constexpr std::int64_t kMinTime = -62167219200;
constexpr std::int64_t kMaxTime = 253402300799;

struct Civil {
    std::int64_t year;
    unsigned month; // 1..12
    unsigned day;   // 1..31
};

// Days since 1970-01-01 to the proleptic Gregorian date, and back (era-based arithmetic).
Civil civilFromDays(std::int64_t z) {
    // Moves day 0 to 0000-03-01. Years counted from March have the leap day as their last day, so
    // it never shifts the months before it.
    z += 719468;
    // An era is 400 years, or 146097 days. Division truncates toward zero, so negative counts are
    // biased first to round down, which keeps doe within 0..146096.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365. On the era's last day, 146096 - 100 + 4 - 1
    // = 145999 gives year 399; without the last term it would give 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0, and each five-month run from there has 153 days. For doy 31,
    // mp is 157 / 153 = 1 and d is 31 - 31 + 1 = 1: April 1.
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // January and February belong to the March-based year that began the calendar year before.
    // 1970-01-01 thus becomes year 1969 with doy 306, era 4 and doe 135080, and 584388 + 135080 -
    // 719468 = 0.
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool isLeap(std::int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned daysInMonth(std::int64_t y, unsigned m) {
    static constexpr unsigned kLengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : kLengths[m - 1];
}

// Needs v below 100, since a larger value would give a first character that is no digit.
void put2(char* out, unsigned v) {
    out[0] = static_cast<char>('0' + v / 10);
    out[1] = static_cast<char>('0' + v % 10);
}

// Reads `width` digits at text[pos]; false when any is not a digit.
bool readDigits(std::string_view text, std::size_t pos, std::size_t width, unsigned& value) {
    // No bounds check here: the caller must have made sure that pos + width lies within the text.
    value = 0;
    for (std::size_t i = pos; i < pos + width; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return true;
}

} // namespace

// Fills exactly 29 characters at fixed offsets and adds no terminating null.
void formatHttpDate(std::time_t t, char* out) {
    // Times outside the four-digit years are clamped rather than written with a wider field.
    std::int64_t s = static_cast<std::int64_t>(t);
    s = s < kMinTime ? kMinTime : s > kMaxTime ? kMaxTime : s;
    std::int64_t days = s / 86400;
    std::int64_t secs = s % 86400;
    // Before 1970 the remainder is negative, so a day is borrowed: t = -1 becomes day -1 with
    // 86399 seconds, 23:59:59 on 31 Dec 1969. The weekday below is wrapped likewise, to index 6,
    // "Wed".
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    const Civil c = civilFromDays(days);
    const std::int64_t weekday = ((days % 7) + 7) % 7;
    std::memcpy(out, kDays[static_cast<std::size_t>(weekday)], 3);
    out[3] = ',';
    out[4] = ' ';
    put2(out + 5, c.day);
    out[7] = ' ';
    std::memcpy(out + 8, kMonths[c.month - 1], 3);
    out[11] = ' ';
    const auto year = static_cast<unsigned>(c.year);
    put2(out + 12, year / 100);
    put2(out + 14, year % 100);
    out[16] = ' ';
    const auto daySecs = static_cast<unsigned>(secs);
    put2(out + 17, daySecs / 3600);
    out[19] = ':';
    put2(out + 20, daySecs / 60 % 60);
    out[22] = ':';
    put2(out + 23, daySecs % 60);
    std::copy_n(" GMT", 4, out + 25);
}

std::string httpDate(std::time_t t) {
    std::string out(kHttpDateLength, '\0');
    formatHttpDate(t, out.data());
    return out;
}

// The length is tested first, which makes the fixed offsets used here and in readDigits valid.
// Names match case-sensitively.
std::optional<std::time_t> parseHttpDate(std::string_view text) {
    // "Sun, 06 Nov 1994 08:49:37 GMT"
    if (text.size() != kHttpDateLength || text.substr(3, 2) != ", " || text[7] != ' ' ||
        text[11] != ' ' || text[16] != ' ' || text[19] != ':' || text[22] != ':' ||
        text.substr(25) != " GMT")
        return std::nullopt;
    // The day name only has to be one of the seven; it is not compared with the date.
    bool knownDay = false;
    for (const char* d : kDays)
        knownDay = knownDay || text.substr(0, 3) == d;
    if (!knownDay)
        return std::nullopt;
    unsigned month = 0;
    for (unsigned m = 0; m < kMonths.size(); ++m) {
        if (text.substr(8, 3) == kMonths[m])
            month = m + 1;
    }
    unsigned day = 0;
    unsigned year = 0;
    unsigned hour = 0;
    unsigned minute = 0;
    unsigned second = 0;
    if (month == 0 || !readDigits(text, 5, 2, day) || !readDigits(text, 12, 4, year) ||
        !readDigits(text, 17, 2, hour) || !readDigits(text, 20, 2, minute) ||
        !readDigits(text, 23, 2, second))
        return std::nullopt;
    // 60 is a leap second; it reads as the first second of the next minute.
    if (day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    const std::int64_t days = daysFromCivil(year, month, day);
    const std::int64_t t =
        days * 86400 + std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 + second;
    return static_cast<std::time_t>(t);
}

// The view points into this thread's buffer, which a later call on the same thread rewrites once
// the second has changed. Copy the text to keep it longer.
std::string_view currentDate() {
    // Per thread, so that no reader ever sees a text half rewritten.
    thread_local char text[kHttpDateLength];
    thread_local std::time_t shown = -1;
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0)
        now.tv_sec = std::time(nullptr);
    // Formats at most once for each change of second; other calls return the text already there.
    if (now.tv_sec != shown) {
        formatHttpDate(now.tv_sec, text);
        shown = now.tv_sec;
    }
    return {text, kHttpDateLength};
}

} // namespace core
