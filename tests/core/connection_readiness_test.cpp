// The readiness path: sockets registered once in the loop's own set, edge-triggered. What an
// edge-triggered set can lose is a wake-up, so each case makes one come at an awkward moment.
#include "core/readiness.h"
#include "core/server_settings.h"
#include "tests/support/in_process_server.h"
#include "tests/support/server_process.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace core {
namespace {

using namespace testsupport;

// Long limits: only the events under test may end or wake a connection.
ServerSettings patientLimits() {
    ServerSettings s;
    s.idleTimeout = std::chrono::milliseconds(600000);
    s.requestTimeout = std::chrono::milliseconds(600000);
    s.sendTimeout = std::chrono::milliseconds(600000);
    return s;
}

TEST(ConnectionReadiness, BytesArrivingWhileParkedAreServed) {
    InProcessServer server(patientLimits(), 1);
    Client c(server.port());
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        // Let the connection park with nothing read, then send the request in pieces: the
        // first piece wakes the parked connection, the rest wake its wait for more.
        std::this_thread::sleep_for(std::chrono::milliseconds(i % 4 * 5));
        ASSERT_TRUE(c.send("GET /getroute HTTP/1.1\r\n"));
        if (i % 2 == 1)
            std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(c.send("Host: x\r\n\r\n"));
        const auto a = c.readAnswer();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->body, "{}");
    }
    // A request and the next one's first bytes in one write: the tail stays buffered and the
    // rest, sent later, completes it.
    ASSERT_TRUE(c.send("GET /getroute HTTP/1.1\r\n\r\nGET /getr"));
    ASSERT_TRUE(c.readAnswer());
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(c.send("oute HTTP/1.1\r\n\r\n"));
    const auto last = c.readAnswer();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->body, "{}");
}

TEST(ConnectionReadiness, WriteThatMeetsAFullSocketResumesWhenItDrains) {
    InProcessServer server(patientLimits(), 1);
    Client c(server.port());
    // Eight large answers are more than both socket buffers hold, and nothing is read until
    // the server's sends have filled them.
    std::string requests;
    for (int i = 0; i < 8; ++i)
        requests.append("GET /big HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(c.send(requests + "GET /getroute HTTP/1.1\r\n\r\n"));
    std::this_thread::sleep_for(200ms);
    for (int i = 0; i < 8; ++i) {
        const auto a = c.readAnswer(false, 10s);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->body, std::string(kInProcessBigBody, 'b'));
    }
    const auto tail = c.readAnswer();
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->body, "{}");
    // The connection is whole afterwards: the next request is answered too.
    ASSERT_TRUE(c.send("GET /getroute HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(c.readAnswer());
}

TEST(ConnectionReadiness, PeerClosingWhileParkedIsReaped) {
    InProcessServer server(patientLimits(), 2);
    {
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < 32; ++i) {
            clients.push_back(std::make_unique<Client>(server.port()));
            ASSERT_TRUE(clients.back()->send("GET /getroute HTTP/1.1\r\n\r\n"));
            ASSERT_TRUE(clients.back()->readAnswer());
        }
        // A request and the FIN in one segment (corked, so the FIN rides on the data): the
        // end of the stream then brings no event after the request's own.
        for (int i = 0; i < 8; ++i) {
            clients.push_back(std::make_unique<Client>(server.port()));
            const int on = 1;
            ::setsockopt(clients.back()->fd(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
            ASSERT_TRUE(clients.back()->send("GET /getroute HTTP/1.1\r\n\r\n"));
            ::shutdown(clients.back()->fd(), SHUT_WR);
            ASSERT_TRUE(clients.back()->readAnswer());
        }
        ASSERT_TRUE(server.waitActiveAtLeast(32));
    }
    // No time limit can fire here: only the closes end these connections.
    EXPECT_TRUE(server.waitActiveAtMost(0, 5s));
    server.expectAnswering();
}

// A connection closed by its peer gives its descriptor number back at once; the next one
// accepted takes that number and must see only its own events: it is neither closed nor
// answered for the old one.
TEST(ConnectionReadiness, ReusedDescriptorGetsNoOldWakeUp) {
    InProcessServer server(patientLimits(), 1);
    for (int i = 0; i < 200; ++i) {
        SCOPED_TRACE(i);
        auto old = std::make_unique<Client>(server.port());
        ASSERT_TRUE(old->send("GET /getroute HTTP/1.1\r\n\r\n"));
        ASSERT_TRUE(old->readAnswer());
        // Left with unread bytes, so the close is a reset, and the next client follows at once.
        ASSERT_TRUE(old->send("GET /getr"));
        old.reset();
        Client next(server.port());
        ASSERT_TRUE(next.send("GET /getroute HTTP/1.1\r\n"));
        ASSERT_TRUE(next.send("\r\n"));
        const auto a = next.readAnswer();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->body, "{}");
        EXPECT_TRUE(next.pending().empty());
        EXPECT_FALSE(next.waitClosed(0ms));
    }
    EXPECT_TRUE(server.waitActiveAtMost(0, 5s));
}

// The set itself: a closed descriptor leaves it, so a new socket on the same number is a new
// registration and its events reach only its own handler.
struct Recorder final : ReadyHandler {
    int calls = 0;
    void onReady(std::uint32_t) override { ++calls; }
};

TEST(ReadinessSet, ClosedDescriptorLeavesTheSetAndItsNumberStartsAfresh) {
    asio::io_context ioc(1);
    auto opened = ReadinessSet::open(ioc);
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    ReadinessSet& set = *opened;
    set.start();
    int first[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, first), 0);
    Recorder old;
    ASSERT_TRUE(set.addEdge(first[0], &old));
    ioc.poll();
    const int initial = old.calls; // writable at once
    ::close(first[0]);
    int second[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, second), 0);
    ASSERT_EQ(second[0], first[0]) << "the number was not reused; the case shows nothing";
    Recorder fresh;
    ASSERT_TRUE(set.addEdge(second[0], &fresh));
    // The old peer has no reader any more.
    ASSERT_EQ(::send(first[1], "x", 1, MSG_NOSIGNAL), -1);
    ASSERT_EQ(::write(second[1], "y", 1), 1);
    for (int i = 0; i < 10 && fresh.calls == 0; ++i)
        ioc.run_for(std::chrono::milliseconds(20));
    EXPECT_EQ(old.calls, initial);
    EXPECT_GE(fresh.calls, 1);
    // Edge-triggered: nothing more is reported until something new happens.
    const int settled = fresh.calls;
    ioc.run_for(std::chrono::milliseconds(50));
    EXPECT_EQ(fresh.calls, settled);
    ASSERT_EQ(::write(second[1], "z", 1), 1);
    for (int i = 0; i < 10 && fresh.calls == settled; ++i)
        ioc.run_for(std::chrono::milliseconds(20));
    EXPECT_EQ(fresh.calls, settled + 1);
    ::close(first[1]);
    ::close(second[0]);
    ::close(second[1]);
}

// A process out of descriptors gets no set, and says so; start-up reports it as its failure.
TEST(ReadinessSet, NoDescriptorLeftIsAnErrorThatSaysSo) {
    asio::io_context ioc(1);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowestFree = ::dup(0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit none = saved;
    none.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    auto opened = ReadinessSet::open(ioc);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().text(), "cannot open a readiness set: too many open files");
}

} // namespace
} // namespace core
