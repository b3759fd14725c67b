#include "app/time_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

namespace app {
namespace {

// Sets the process's zone for one test and puts the old one back.
class LocalZone {
  public:
    explicit LocalZone(const char* tz) {
        if (const char* old = std::getenv("TZ"))
            old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~LocalZone() {
        if (old_.empty())
            ::unsetenv("TZ");
        else
            ::setenv("TZ", old_.c_str(), 1);
        ::tzset();
    }
    LocalZone(const LocalZone&) = delete;
    LocalZone& operator=(const LocalZone&) = delete;

  private:
    std::string old_;
};

constexpr std::time_t kChristmas = 1798192732; // 2026-12-25 09:58:52 UTC
constexpr std::time_t kMidsummer = 1782907200; // 2026-07-01 12:00:00 UTC

struct ZoneCase {
    const char* name;
    const char* tz;
    std::time_t seconds;
    const char* text; // without the m=+ reading
};

constexpr ZoneCase kZoneCases[] = {
    {"UTC", "UTC", kChristmas, "2026-12-25 09:58:52 +0000 UTC"},
    {"numeric abbreviation east", "Asia/Dubai", kChristmas, "2026-12-25 13:58:52 +0400 +04"},
    {"numeric abbreviation west", "America/Sao_Paulo", kChristmas, "2026-12-25 06:58:52 -0300 -03"},
    {"half-hour offset", "Asia/Kolkata", kChristmas, "2026-12-25 15:28:52 +0530 IST"},
    {"winter time", "Europe/London", kChristmas, "2026-12-25 09:58:52 +0000 GMT"},
    {"summer time", "Europe/London", kMidsummer, "2026-07-01 13:00:00 +0100 BST"},
    {"summer time west", "America/New_York", kMidsummer, "2026-07-01 08:00:00 -0400 EDT"},
    {"zone without an abbreviation shows the offset twice", "<>0", kMidsummer,
     "2026-07-01 12:00:00 +0000 +0000"},
};

TEST(FormatTimeText, ZoneOffsetThenAbbreviation) {
    for (const ZoneCase& c : kZoneCases) {
        SCOPED_TRACE(c.name);
        const LocalZone zone(c.tz);
        EXPECT_EQ(formatTimeText({c.seconds, 0}, std::chrono::nanoseconds(0)),
                  std::string(c.text) + " m=+0.000000000");
    }
}

TEST(FormatTimeText, FractionAndMonotonicReading) {
    const LocalZone zone("UTC");
    struct Case {
        const char* name;
        long nanoseconds;
        long long sinceStart;
        const char* text;
    };
    const Case cases[] = {
        {"whole second: no fraction", 0, 1000000001,
         "2026-12-25 09:58:52 +0000 UTC m=+1.000000001"},
        {"trailing zeros dropped", 123000000, 5,
         "2026-12-25 09:58:52.123 +0000 UTC m=+0.000000005"},
        {"leading zeros kept", 1, 0, "2026-12-25 09:58:52.000000001 +0000 UTC m=+0.000000000"},
        {"all nine digits", 999999999, 86400000000000,
         "2026-12-25 09:58:52.999999999 +0000 UTC m=+86400.000000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            formatTimeText({kChristmas, c.nanoseconds}, std::chrono::nanoseconds(c.sinceStart)),
            c.text);
    }
}

TEST(TimeText, ReadsTheClocksInTheSameForm) {
    const LocalZone zone("Asia/Dubai");
    markProcessStart();
    const std::regex form(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d*[1-9])? \+0400 \+04 m=\+\d+\.\d{9})");
    const std::string text = timeText();
    EXPECT_TRUE(std::regex_match(text, form)) << text;
}

} // namespace
} // namespace app
