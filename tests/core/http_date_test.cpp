/*
 * Checks the conversion between Unix seconds and the fixed-length HTTP date text in both
 * directions. Two tables pin down the edge cases, and a sweep over two centuries compares the
 * formatter with the C library and hands the library's text to the parser. The current date is
 * checked by parsing it back and holding it against clock readings taken before and after.
 */
#include "core/http_date.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>

namespace core {
namespace {

struct FormatCase {
    const char* name;
    std::int64_t t;
    const char* text;
};

// 2147483648 is 2^31, the first second that a signed 32-bit counter cannot hold. The year has room
// for four digits, so times outside the years 0000 to 9999 are held at the nearer end: 400 days
// too late still prints the last second of 9999.
constexpr FormatCase kFormatCases[] = {
    {"epoch", 0, "Thu, 01 Jan 1970 00:00:00 GMT"},
    {"the RFC example", 784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
    {"leap day", 951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
    {"last second of a year", 1704067199, "Sun, 31 Dec 2023 23:59:59 GMT"},
    {"past 2038", 2147483648, "Tue, 19 Jan 2038 03:14:08 GMT"},
    {"before the epoch", -1, "Wed, 31 Dec 1969 23:59:59 GMT"},
    {"year 1 of the era", -62135596800, "Mon, 01 Jan 0001 00:00:00 GMT"},
    {"last four-digit second", 253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
    {"past year 9999 is clamped", 253402300800 + 86400 * 400LL, "Fri, 31 Dec 9999 23:59:59 GMT"},
    {"before year 0 is clamped", -62167219200 - 1000, "Sat, 01 Jan 0000 00:00:00 GMT"},
};

TEST(FormatHttpDate, Cases) {
    for (const FormatCase& c : kFormatCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(httpDate(static_cast<std::time_t>(c.t)), c.text);
    }
}

// Against the C library over a wide sweep of times (gmtime_r and strftime in the "C" locale
// give the same form).
TEST(FormatHttpDate, MatchesTheCLibrary) {
    // Runs from the start of 1900 to the start of 2100. The step of 7777790 seconds is 90 days, 29
    // minutes and 50 seconds, so the time of day moves along with the date over some 800 samples.
    for (std::int64_t t = -2208988800; t < 4102444800; t += 7777777 + 13) {
        const std::time_t tt = static_cast<std::time_t>(t);
        std::tm tm{};
        ASSERT_NE(gmtime_r(&tt, &tm), nullptr);
        char expected[64];
        std::strftime(expected, sizeof expected, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        // Just the length of the text, with no room for a terminating nul, so the string below is
        // built with an explicit length.
        char out[kHttpDateLength];
        formatHttpDate(tt, out);
        ASSERT_EQ(std::string(out, kHttpDateLength), expected) << "t=" << t;
        // The parser gets the library's text and not the formatter's, so a mistake common to both
        // functions cannot hide.
        ASSERT_EQ(parseHttpDate(expected), tt) << "t=" << t;
    }
}

struct ParseCase {
    const char* name;
    const char* text;
    // nullopt means that the text must be refused.
    std::optional<std::int64_t> t;
};

// Second 60 is accepted and counts on into the next minute, 1704067199 + 1 = 1704067200, while 61
// is refused. 1900 can be divided by 100 but not by 400 and so has no 29 February; 2000 has one.
// The day name must be a known one but need not fit the date.
const ParseCase kParseCases[] = {
    {"the RFC example", "Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
    {"leap day", "Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
    {"leap second reads as the next minute", "Sun, 31 Dec 2023 23:59:60 GMT", 1704067200},
    {"day name is not checked against the date", "Mon, 06 Nov 1994 08:49:37 GMT", 784111777},
    {"unknown day name", "Sux, 06 Nov 1994 08:49:37 GMT", std::nullopt},
    {"lower case day name", "sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
    {"unknown month", "Sun, 06 Nox 1994 08:49:37 GMT", std::nullopt},
    {"day 00", "Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
    {"31 November", "Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
    {"29 February of a common year", "Sun, 29 Feb 1900 08:49:37 GMT", std::nullopt},
    {"hour 24", "Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
    {"minute 60", "Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
    {"second 61", "Sun, 06 Nov 1994 08:49:61 GMT", std::nullopt},
    {"sign in a number", "Sun, +6 Nov 1994 08:49:37 GMT", std::nullopt},
    {"other zone", "Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
    {"lower case zone", "Sun, 06 Nov 1994 08:49:37 gmt", std::nullopt},
    {"rfc 850 form", "Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},
    {"asctime form", "Sun Nov  6 08:49:37 1994", std::nullopt},
    {"one day digit", "Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
    {"trailing space", "Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
    {"empty", "", std::nullopt},
};

TEST(ParseHttpDate, Cases) {
    for (const ParseCase& c : kParseCases) {
        SCOPED_TRACE(c.name);
        const auto t = parseHttpDate(c.text);
        if (!c.t) {
            EXPECT_FALSE(t.has_value());
            continue;
        }
        // Ends the test before *t could read an empty optional.
        ASSERT_TRUE(t.has_value());
        EXPECT_EQ(static_cast<std::int64_t>(*t), *c.t);
    }
}

TEST(CurrentDate, IsTodaysTextAndStaysPut) {
    const std::time_t before = std::time(nullptr);
    const std::string_view date = currentDate();
    const std::time_t after = std::time(nullptr);
    ASSERT_EQ(date.size(), kHttpDateLength);
    const auto t = parseHttpDate(date);
    ASSERT_TRUE(t.has_value());
    // The coarse clock may trail the precise one by a tick.
    EXPECT_GE(*t, before - 1);
    EXPECT_LE(*t, after);
    // A second call hands out the same storage, so the text's address does not change between
    // calls.
    EXPECT_EQ(currentDate().data(), date.data());
}

} // namespace
} // namespace core
