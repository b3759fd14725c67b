// The time text of the timestamp record of /gettrains in a server started under a zone of its
// own: the process takes its local zone from its environment (the forms are unit-tested).
#include "tests/support/server_process.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

using namespace testsupport;

TEST(TimeText, TheServerAnswersInTheZoneOfItsEnvironment) {
    ServerOptions options;
    options.env = {{"TZ", "Asia/Dubai"}};
    const auto server = ServerProcess::start(options);
    ASSERT_NE(server, nullptr);
    const auto answer = get(server->port(), "/gettrains");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    const std::regex record(
        R"(\{"ts":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)? \+0400 \+04 m=\+\d+\.\d{9}"\})");
    EXPECT_TRUE(std::regex_match(answer->body, record)) << answer->body;
}

} // namespace
