// A graceful stop against the real binary: SIGTERM with a download half read, a train query
// waiting on a slow upstream and an idle keep-alive connection; the bound; a second signal.
#include "tests/support/fake_upstream.h"
#include "tests/support/server_process.h"
#include "tests/support/staged_server.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>

#include <sys/socket.h>

namespace {

using namespace testsupport;
using Clock = std::chrono::steady_clock;

constexpr const char* kGuid = "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d";
// Large enough that the rest cannot sit in the socket buffers once the client stops reading, so
// the download is still being written when the signal comes.
constexpr std::size_t kBigFile = std::size_t{24} * 1024 * 1024;
// 38 bytes, which at one byte each 50 ms take about 1.9 s.
const std::string kTrickled = R"({"trainServices":null,"slow":"answer"})";

using Stage = StagedServer;

// A server over a tree with a large file, asking an upstream that answers as `reply` says.
Stage startServer(UpstreamReply reply, std::string drainSeconds) {
    // The fallback keeps its own copy of `reply`, since it is called long after this function's
    // parameter is gone.
    return startStagedServer(
        {{"dist/big.bin", patternedBytes(kBigFile)}},
        [&reply](FakeUpstream& u) { u.setFallback([reply](std::string_view) { return reply; }); },
        {{"ACCESS_TOKEN", kGuid}, {"DRAIN_SECONDS", std::move(drainSeconds)}});
}

UpstreamReply trickle() {
    UpstreamReply r = UpstreamReply::answer(200, kTrickled);
    r.mode = UpstreamReply::Mode::Trickle;
    r.trickleInterval = 50ms; // about two seconds for the body
    return r;
}

UpstreamReply hang() {
    // With no answer ever coming, the query stays open until the drain's bound or a second signal
    // ends it.
    UpstreamReply r;
    r.mode = UpstreamReply::Mode::Hang;
    return r;
}

const char* kTrainQuery = "GET /gettrains?from=KGX&to=CBG HTTP/1.1\r\nHost: x\r\n\r\n";

TEST(GracefulStop, InFlightAnswersCompleteIdleClosesNewIsRefused) {
    // The bound of 20 s is far above what the trickled answer needs, so the drain can end by
    // itself.
    Stage s = startServer(trickle(), "20");
    ASSERT_NE(s.server->port(), 0) << s.server->stderrText();
    const int port = s.server->port();

    Client idle(port);
    ASSERT_TRUE(idle.send("GET /getroute HTTP/1.1\r\n\r\n"));
    // Reading the whole answer is what makes this connection idle rather than in flight.
    ASSERT_TRUE(idle.readAnswer());

    Client download(port);
    const int small = 64 * 1024;
    ::setsockopt(download.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(download.send("GET /big.bin HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(download.readSome(2s));

    Client query(port);
    ASSERT_TRUE(query.send(kTrainQuery));
    // The log line shows that the query has reached its upstream call; a signal sent sooner could
    // find it not yet begun.
    ASSERT_TRUE(s.server->waitForStderr("-- full url: "));

    const auto signalled = Clock::now();
    ASSERT_EQ(::kill(s.server->pid(), SIGTERM), 0);
    // Waiting for this line keeps the checks below from racing with the signal's delivery.
    ASSERT_TRUE(s.server->waitForStderr("Stopping: "));
    EXPECT_TRUE(idle.waitClosed(2s));
    // The only answer was taken above, so the close must bring no further bytes.
    EXPECT_EQ(idle.pending(), "");
    Client late(port);
    EXPECT_FALSE(late.connected()) << "a connection was accepted after the signal";

    // The download goes on at the client's slow pace until the server closes it after the
    // last byte; it was not cut.
    EXPECT_LT(download.pending().size(), kBigFile / 2);
    while (download.readSome(5s))
        std::this_thread::sleep_for(1ms);
    Answer file;
    ASSERT_TRUE(parseAnswer(download.pending(), file, false));
    EXPECT_EQ(file.status, 200);
    EXPECT_TRUE(file.body == patternedBytes(kBigFile)) << "the file arrived cut or changed";

    // This answer may have come during the download loop; it waits in the socket until read here.
    const auto answer = query.readAnswer(false, 10s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, kTrickled);
    EXPECT_EQ(answer->header("Connection"), "close");
    EXPECT_TRUE(query.waitClosed());

    EXPECT_EQ(s.server->waitExit(10s), 0);
    // Ending within the 20 s shows that the finished connections ended the drain, not the bound.
    EXPECT_LT(Clock::now() - signalled, 20s);
    const std::string log = s.server->stderrText();
    EXPECT_NE(log.find("Stopped: 0 connections still open\n"), std::string::npos) << log;
    // First and last match at one position mean a single line; that there is one at all was
    // settled by the wait above.
    EXPECT_EQ(log.find("Stopping: "), log.rfind("Stopping: ")) << "more than one start line";
}

TEST(GracefulStop, BoundEndsTheDrainAndASecondSignalEndsAtOnce) {
    {
        // The hanging query outlasts the 1 s bound, so the exit is still 0 but one connection is
        // counted open.
        Stage s = startServer(hang(), "1");
        ASSERT_NE(s.server->port(), 0) << s.server->stderrText();
        Client query(s.server->port());
        ASSERT_TRUE(query.send(kTrainQuery));
        ASSERT_TRUE(s.server->waitForStderr("-- full url: "));
        ASSERT_EQ(::kill(s.server->pid(), SIGTERM), 0);
        EXPECT_EQ(s.server->waitExit(5s), 0);
        EXPECT_NE(s.server->stderrText().find("Stopped: 1 connections still open\n"),
                  std::string::npos)
            << s.server->stderrText();
    }
    {
        // A 60 s bound cannot explain an exit within 3 s, which leaves the second signal as the
        // cause.
        Stage s = startServer(hang(), "60");
        ASSERT_NE(s.server->port(), 0) << s.server->stderrText();
        Client query(s.server->port());
        ASSERT_TRUE(query.send(kTrainQuery));
        ASSERT_TRUE(s.server->waitForStderr("-- full url: "));
        ASSERT_EQ(::kill(s.server->pid(), SIGINT), 0);
        // The first signal must have been acted on before the next is sent, as two different
        // pending signals have no sure order.
        ASSERT_TRUE(s.server->waitForStderr("Stopping: "));
        ASSERT_EQ(::kill(s.server->pid(), SIGTERM), 0);
        EXPECT_EQ(s.server->waitExit(3s), 1);
    }
}

TEST(GracefulStop, HangUpIsIgnored) {
    auto server = ServerProcess::start({});
    ASSERT_NE(server->port(), 0);
    // SIGHUP's default action ends a process, so an answer afterwards shows that the server
    // overrides it.
    ASSERT_EQ(::kill(server->pid(), SIGHUP), 0);
    const auto a = get(server->port(), "/getroute");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_TRUE(server->alive());
}

} // namespace
