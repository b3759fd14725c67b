// Answers cut short, through the real binary: the access log gives each its line with the bytes
// really sent, the metrics count them apart from answered requests, and the drain's bound
// answers what still waits on the upstream with 503 instead of a bare close.
#include "tests/support/fake_upstream.h"
#include "tests/support/server_process.h"
#include "tests/support/staged_server.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>

#include <sys/socket.h>

namespace {

using namespace testsupport;

constexpr const char* kGuid = "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d";
constexpr std::size_t kMiB = std::size_t{1024} * 1024;
constexpr std::size_t kBigFile = 40 * kMiB;

// Status and size of each access-log line, by the target of its request line.
struct Logged {
    int status = 0;
    std::uint64_t bytes = 0;
};
std::map<std::string, Logged> loggedByTarget(const std::string& log) {
    std::map<std::string, Logged> out;
    const std::regex line(R"rx("[A-Z]+ (\S+) HTTP/1\.1" (\d{3}) (\d+) )rx");
    for (const std::string& l : splitLines(log)) {
        std::smatch m;
        if (std::regex_search(l, m, line))
            out[m[1].str()] = {std::atoi(m[2].str().c_str()), std::stoull(m[3].str())};
    }
    return out;
}

// The answered requests of one status class, summed over the routes.
std::uint64_t requestsOfClass(const std::string& page, const std::string& statusClass) {
    const std::regex series("quorvane_http_requests_total\\{[^}]*status=\"" + statusClass +
                            "\"[^}]*\\} (\\d+)");
    std::uint64_t sum = 0;
    for (std::sregex_iterator it(page.begin(), page.end(), series), end; it != end; ++it)
        sum += std::stoull((*it)[1].str());
    return sum;
}

// A client whose receive buffer is small, so that the server's sends meet a full socket soon.
std::unique_ptr<Client> slowReader(int port) {
    auto c = std::make_unique<Client>(port);
    const int small = 64 * 1024;
    ::setsockopt(c->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    return c;
}

void readAtLeast(Client& c, std::size_t bytes) {
    while (c.pending().size() < bytes && c.readSome(2s)) {
    }
    ASSERT_GE(c.pending().size(), bytes);
}

using Stage = StagedServer;

Stage startServer(UpstreamReply trains, std::string drainSeconds = "10") {
    return startStagedServer(
        {{"dist/index.html", "<!doctype html><title>Quorvane</title>"},
         {"dist/big.bin", patternedBytes(kBigFile)}},
        [&trains](FakeUpstream& u) { u.on("/all/KGX/to/CBG/10", std::move(trains)); },
        {{"ADMIN_ADDRESS", "127.0.0.1:0"},
         {"DRAIN_SECONDS", std::move(drainSeconds)},
         {"ACCESS_TOKEN", kGuid}},
        true);
}

const std::string kBigRequest = "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n";

TEST(CutAnswers, LoggedWithTheBytesSentAndCountedApart) {
    Stage s = startServer(UpstreamReply::answer(200, R"({"trainServices":[]})"));
    ASSERT_NE(s.server->port(), 0) << s.server->stderrText();
    const int port = s.server->port();
    const int admin = adminPort(*s.server);
    ASSERT_NE(admin, 0);

    auto early = slowReader(port);
    ASSERT_TRUE(early->send("GET /big.bin?early HTTP/1.1\r\nHost: x\r\n\r\n"));
    readAtLeast(*early, kMiB);
    early->close(); // with the rest unread
    auto reset = slowReader(port);
    ASSERT_TRUE(reset->send("GET /big.bin?reset HTTP/1.1\r\nHost: x\r\n\r\n"));
    readAtLeast(*reset, 5 * kMiB);
    reset->abort();
    // Half a head, then the client's end of the stream: owed a 502, but no server error.
    Client half(port);
    ASSERT_TRUE(half.send("GET /getroute?half HTTP/1.1\r\nHo"));
    ::shutdown(half.fd(), SHUT_WR);
    EXPECT_TRUE(half.waitClosed(5s));
    const auto whole = get(port, "/getroute?whole");
    ASSERT_TRUE(whole);

    std::map<std::string, Logged> lines;
    eventually(
        [&] {
            lines = loggedByTarget(s.accessLog());
            return lines.size() >= 3;
        },
        5s);
    ASSERT_EQ(lines.count("/big.bin?early"), 1u) << s.accessLog();
    ASSERT_EQ(lines.count("/big.bin?reset"), 1u) << s.accessLog();
    ASSERT_EQ(lines.count("/getroute?whole"), 1u) << s.accessLog();
    // What was sent: at least what the client read, at most that and what the two sockets'
    // buffers hold, nowhere near the whole file.
    EXPECT_EQ(lines["/big.bin?early"].status, 200);
    EXPECT_GE(lines["/big.bin?early"].bytes, kMiB);
    EXPECT_LT(lines["/big.bin?early"].bytes, kBigFile / 2);
    EXPECT_EQ(lines["/big.bin?reset"].status, 200);
    EXPECT_GE(lines["/big.bin?reset"].bytes, 5 * kMiB);
    EXPECT_LT(lines["/big.bin?reset"].bytes, kBigFile / 2);
    EXPECT_EQ(lines["/getroute?whole"].bytes, whole->head.size() + whole->body.size());

    const auto metrics = get(admin, "/metrics");
    ASSERT_TRUE(metrics);
    const std::string& page = metrics->body;
    EXPECT_NE(page.find("\nquorvane_http_answers_aborted_total 3\n"), std::string::npos) << page;
    // Of the answered requests, only the whole one counts.
    EXPECT_EQ(requestsOfClass(page, "2xx"), 1u) << page;
    EXPECT_EQ(requestsOfClass(page, "5xx"), 0u) << page;
}

// At the bound, a download still being written is cut with its line, and a train query still
// waiting on the upstream is answered 503 with "Connection: close" and its line.
TEST(CutAnswers, TheDrainBoundAnswersWaitingQueriesAndLogsItsCuts) {
    UpstreamReply hang;
    hang.mode = UpstreamReply::Mode::Hang;
    Stage s = startServer(hang, "1");
    ASSERT_NE(s.server->port(), 0) << s.server->stderrText();
    const int port = s.server->port();

    auto download = slowReader(port);
    ASSERT_TRUE(download->send(kBigRequest));
    readAtLeast(*download, kMiB);
    Client query(port);
    ASSERT_TRUE(query.send("GET /gettrains?from=KGX&to=CBG HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(s.upstream->waitForRequests(1));

    ASSERT_EQ(::kill(s.server->pid(), SIGTERM), 0);
    const auto answer = query.readAnswer(false, 10s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 503);
    EXPECT_EQ(answer->header("Connection"), "close");
    EXPECT_EQ(answer->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(answer->body, "Service Unavailable");
    EXPECT_TRUE(query.waitClosed(5s));
    EXPECT_EQ(s.server->waitExit(10s), 0) << s.server->stderrText();
    EXPECT_NE(s.server->stderrText().find("Stopped: 2 connections still open\n"), std::string::npos)
        << s.server->stderrText();

    const std::map<std::string, Logged> lines = loggedByTarget(s.accessLog());
    ASSERT_EQ(lines.count("/gettrains?from=KGX&to=CBG"), 1u) << s.accessLog();
    EXPECT_EQ(lines.at("/gettrains?from=KGX&to=CBG").status, 503);
    EXPECT_EQ(lines.at("/gettrains?from=KGX&to=CBG").bytes,
              answer->head.size() + answer->body.size());
    ASSERT_EQ(lines.count("/big.bin"), 1u) << s.accessLog();
    EXPECT_EQ(lines.at("/big.bin").status, 200);
    EXPECT_GE(lines.at("/big.bin").bytes, kMiB);
    EXPECT_LT(lines.at("/big.bin").bytes, kBigFile / 2);
}

} // namespace
