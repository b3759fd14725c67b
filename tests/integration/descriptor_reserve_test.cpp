// The real binary under a low open-file limit: it admits the connections the limit leaves room
// for, answers the fixed 503 beyond them, and keeps descriptors for the admin port, upstream
// calls and file opens.
#include "tests/support/fake_upstream.h"
#include "tests/support/server_process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <sched.h>

namespace {

using namespace testsupport;

constexpr const char* kGuid = "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d";
constexpr int kHardLimit = 256;
const std::string kFixed503Body =
    "The connection cannot be served because Server.Concurrency limit exceeded";
// The fixed 503's head, its Date aside.
const std::string kFixed503Head = "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\n"
                                  "Date: Mon, 04 Jan 2027 16:00:00 GMT\r\n"
                                  "Content-Type: text/plain\r\nContent-Length: 73\r\n\r\n";

// The figure of the start-up warning: "about N connections can be open at once".
int announcedConnections(const std::string& log) {
    std::smatch m;
    if (!std::regex_search(log, m, std::regex("about (\\d+) connections can be open at once")))
        return 0;
    return std::atoi(m[1].str().c_str());
}

TEST(DescriptorReserve, BeyondTheAnnouncedFigureIsTheFixed503AndTheReserveServes) {
    auto fake = FakeUpstream::start();
    ASSERT_TRUE(fake);
    fake->on("/all/KGX/to/CBG/10", UpstreamReply::answer(200, R"({"trainServices":[]})"));
    TempDir dir;
    dir.write("dist/index.html", "<!doctype html><title>Quorvane</title>");
    const std::string file = patternedBytes(std::size_t{64} * 1024);
    dir.write("dist/assets/data.bin", file);
    ServerOptions o;
    o.workdir = dir.path();
    o.shellPrefix = "ulimit -n " + std::to_string(kHardLimit) + ";";
    o.env = {{"ADMIN_ADDRESS", "127.0.0.1:0"},
             {"ACCESS_LOG", dir.file("access.log")},
             {"SSL_CERT_FILE", fake->caFile()},
             {"UPSTREAM_BASE_URL", fake->baseUrl()},
             {"ACCESS_TOKEN", kGuid}};
    // Two loop threads whatever the machine: each holds a few descriptors of its own, which a
    // low limit on a many-core machine could not hold. The server inherits the affinity.
    cpu_set_t own;
    CPU_ZERO(&own);
    ASSERT_EQ(::sched_getaffinity(0, sizeof own, &own), 0);
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
        if (CPU_ISSET(cpu, &own)) {
            CPU_SET(cpu, &two);
            ++taken;
        }
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof two, &two), 0);
    auto server = ServerProcess::start(o);
    ASSERT_EQ(::sched_setaffinity(0, sizeof own, &own), 0);
    ASSERT_NE(server->port(), 0) << server->stderrText();
    const int admit = announcedConnections(server->stderrText());
    ASSERT_EQ(admit, kHardLimit / 2) << server->stderrText();
    const int admin = adminPort(*server);
    ASSERT_NE(admin, 0);

    // Every admitted connection is served and held open.
    const std::string request = "GET /getroute HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < admit; ++i) {
        held.push_back(std::make_unique<Client>(server->port()));
        ASSERT_TRUE(held.back()->send(request));
        const auto a = held.back()->readAnswer();
        ASSERT_TRUE(a) << "connection " << i << " of " << admit;
        ASSERT_EQ(a->status, 200);
    }
    // More connections are offered than the hard limit could hold: each gets the fixed 503
    // unasked, and the server never runs out.
    const int beyond = kHardLimit - admit + 20;
    for (int i = 0; i < beyond; ++i) {
        Client c(server->port());
        ASSERT_TRUE(c.connected());
        const std::string bytes = c.readToClose(5s);
        Answer a;
        ASSERT_TRUE(parseAnswer(bytes, a, false)) << bytes;
        EXPECT_EQ(a.status, 503);
        EXPECT_EQ(a.header("Connection"), "close");
        EXPECT_EQ(a.header("Content-Type"), "text/plain");
        EXPECT_EQ(a.body, kFixed503Body);
    }

    // Each 503 has its access-log line, with no request line since none was read.
    const std::regex refusedLine(R"(127\.0\.0\.1 - - \[[^\]]+\] "-" 503 )" +
                                 std::to_string(kFixed503Head.size() + kFixed503Body.size()) +
                                 R"( "-" "-" )");
    std::size_t refusedLines = 0;
    EXPECT_TRUE(eventually(
        [&] {
            refusedLines = 0;
            for (const std::string& line : splitLines(readFile(dir.file("access.log"))))
                refusedLines += std::regex_search(line, refusedLine) ? 1 : 0;
            return refusedLines == static_cast<std::size_t>(beyond);
        },
        5s))
        << refusedLines << " of " << beyond << ":\n"
        << readFile(dir.file("access.log"));

    // The reserve: health and metrics on the admin port, a train query (an upstream socket)
    // and a file (an open) on the held connections.
    const auto health = get(admin, "/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    const auto metrics = get(admin, "/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->status, 200);
    EXPECT_NE(metrics->body.find("quorvane_connections_rejected_total " + std::to_string(beyond)),
              std::string::npos)
        << metrics->body;
    EXPECT_NE(metrics->body.find("quorvane_accept_pauses_total 0"), std::string::npos);

    ASSERT_TRUE(held[0]->send("GET /gettrains?from=KGX&to=CBG HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto trains = held[0]->readAnswer(false, 10s);
    ASSERT_TRUE(trains);
    EXPECT_EQ(trains->status, 200) << trains->body;
    ASSERT_TRUE(held[1]->send("GET /assets/data.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto data = held[1]->readAnswer();
    ASSERT_TRUE(data);
    EXPECT_EQ(data->status, 200);
    EXPECT_TRUE(data->body == file);

    // A place given back is taken by the next client.
    held.back()->close();
    held.pop_back();
    bool admitted = false;
    for (int attempt = 0; attempt < 50 && !admitted; ++attempt) {
        const auto a = get(server->port(), "/getroute");
        admitted = a && a->status == 200;
        if (!admitted)
            std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(admitted);
    EXPECT_TRUE(server->alive());
}

} // namespace
