// The time text's zone part, read from the timestamp record of /gettrains in servers started
// under different zones: the offset, then the zone database's abbreviation as it stands.
#include "tests/support/server_process.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

using namespace testsupport;

struct ZoneCase {
    const char* name;
    const char* tz;
    const char* zonePart; // offset and abbreviation
};

constexpr ZoneCase kZones[] = {
    {"numeric abbreviation east", "Asia/Dubai", "+0400 +04"},
    {"numeric abbreviation west", "America/Sao_Paulo", "-0300 -03"},
    {"half-hour offset with letters", "Asia/Kolkata", "+0530 IST"},
    {"UTC", "UTC", "+0000 UTC"},
};

TEST(TimeText, ZoneOffsetThenAbbreviation) {
    for (const ZoneCase& c : kZones) {
        SCOPED_TRACE(c.name);
        ServerOptions options;
        options.env = {{"TZ", c.tz}};
        const auto server = ServerProcess::start(options);
        ASSERT_NE(server, nullptr);
        const auto answer = get(server->port(), "/gettrains");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200);
        const std::regex record(std::string(R"(\{"ts":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)? )") +
                                std::regex_replace(c.zonePart, std::regex(R"(\+)"), R"(\+)") +
                                R"( m=\+\d+\.\d{9}"\})");
        EXPECT_TRUE(std::regex_match(answer->body, record)) << answer->body;
    }
}

} // namespace
