// The connection layer in-process, with lowered limits through ServerSettings.
#include "core/connection.h"

#include "core/listener.h"
#include "core/route_table.h"
#include "core/worker_pool.h"
#include "tests/support/in_process_server.h"
#include "tests/support/server_process.h"

#include <asio/post.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace core {
namespace {

using namespace testsupport;

// Two kept connections fill a limit of 2, so the third is refused; closing one of them makes room
// for the fourth.
TEST(Connection, OverTheConcurrencyLimitGetsTheFixed503) {
    ServerSettings settings;
    settings.concurrencyLimit = 2;
    InProcessServer server(settings);
    Client a(server.port());
    Client b(server.port());
    ASSERT_TRUE(a.send("GET /getroute HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(b.send("GET /getroute HTTP/1.1\r\n\r\n"));
    // Both answers must be in before c connects: they prove that a and b hold the two places.
    // Otherwise c could be admitted and one of them refused.
    ASSERT_TRUE(a.readAnswer());
    ASSERT_TRUE(b.readAnswer());
    // This client sends nothing. The refusal comes on connecting, and the server closes
    // afterwards, which ends readToClose.
    Client c(server.port());
    const std::string bytes = c.readToClose(2s);
    EXPECT_EQ(bytes.rfind("HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nDate: ", 0),
              0u);
    EXPECT_NE(bytes.find("GMT\r\nContent-Type: text/plain\r\nContent-Length: 73\r\n\r\nThe "
                         "connection cannot be served because Server.Concurrency limit exceeded"),
              std::string::npos);
    EXPECT_EQ(server.stats().overLimit503, 1u);
    // A refused connection counts as accepted but not as open, hence 3 and 2.
    EXPECT_EQ(server.stats().connectionsAccepted, 3u);
    EXPECT_EQ(server.stats().connectionsOpen, 2u);
    a.close();
    // The place is free only once the server has seen the close; connecting at once could still
    // meet the 503.
    std::this_thread::sleep_for(200ms);
    Client d(server.port());
    ASSERT_TRUE(d.send("GET /getroute HTTP/1.1\r\n\r\n"));
    const auto answer = d.readAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
}

// Three silent clients meet two limits: slow has begun a request and gets a 408, while idle, which
// never sent anything, and kept, which was already answered, are closed without a word.
TEST(Connection, TimeLimits) {
    ServerSettings settings;
    settings.requestTimeout = std::chrono::milliseconds(1500);
    settings.idleTimeout = std::chrono::milliseconds(1500);
    InProcessServer server(settings);

    Client slow(server.port());
    // The blank line is missing, so the head never completes and the request limit keeps running.
    ASSERT_TRUE(slow.send("GET /getroute HTTP/1.1\r\nHost: x\r\n"));
    Client idle(server.port());
    Client kept(server.port());
    ASSERT_TRUE(kept.send("GET /getroute HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(kept.readAnswer());

    const auto a = slow.readAnswer(false, 5s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 408);
    EXPECT_EQ(a->body, "Request Timeout");
    EXPECT_EQ(a->header("Connection"), "close");
    EXPECT_TRUE(idle.waitClosed(4s));
    EXPECT_TRUE(idle.pending().empty());
    EXPECT_TRUE(kept.waitClosed(4s));
    EXPECT_TRUE(server.waitActiveAtMost(0, 2s));
    const LoopStatsTotals stats = server.stats();
    EXPECT_EQ(stats.requestTimeouts408, 1u);
    // These are idle and kept; slow is counted under the 408s alone.
    EXPECT_EQ(stats.idleCloses, 2u);
    EXPECT_EQ(stats.connectionsOpen, 0u);
}

// What the request observer is told, copied out of the loop thread.
struct Seen {
    std::string method, target, referer, userAgent;
    int status = 0;
    // Head and body together: a "{}" answer counts as its head plus 2.
    std::uint64_t bytes = 0;
    bool complete = false;
    bool fromLoopback = false;
};

TEST(Connection, ObserverSeesEveryAnswerWritten) {
    // The mutex and the list are declared before the server, so they are destroyed after it and
    // the observer's references hold as long as it runs.
    std::mutex mutex;
    std::vector<Seen> seen;
    // One loop thread: the answers of both connections are then seen in the order sent.
    InProcessServer server(ServerSettings{}, 1, [&](const AnsweredRequest& r) {
        // The cast alone reads nothing; v4 is followed only after the null and family checks
        // further down.
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(r.peer);
        std::lock_guard lock(mutex);
        seen.push_back({std::string(r.method), std::string(r.target), std::string(r.referer),
                        std::string(r.userAgent), r.status, r.bytesSent, r.complete,
                        r.peer != nullptr && r.peer->sa_family == AF_INET &&
                            ntohl(v4->sin_addr.s_addr) == INADDR_LOOPBACK});
    });
    Client c(server.port());
    ASSERT_TRUE(
        c.send("GET /getroute?x=1 HTTP/1.1\r\nReferer: http://r/\r\nUser-Agent: ua/1\r\n\r\n"
               "HEAD /getroute HTTP/1.1\r\n\r\nGET /nothing HTTP/1.1\r\n\r\n"));
    const auto a = c.readAnswer();
    // true tells the reader that no body follows, although this answers a HEAD request. Without it
    // the next answer's bytes could be taken for a body.
    const auto h = c.readAnswer(true);
    const auto n = c.readAnswer();
    ASSERT_TRUE(a && h && n);
    const auto bad = fetch(server.port(), "GET / HTTP/2.0\r\n\r\n");
    ASSERT_TRUE(bad);
    c.close();
    // Waiting for both connections to end lets the observer hear of the last answer before the
    // list is counted.
    EXPECT_TRUE(server.waitActiveAtMost(0, 2s));

    std::lock_guard lock(mutex);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/getroute?x=1");
    EXPECT_EQ(seen[0].referer, "http://r/");
    EXPECT_EQ(seen[0].userAgent, "ua/1");
    EXPECT_EQ(seen[0].status, 200);
    EXPECT_EQ(seen[0].bytes, a->head.size() + 2);
    EXPECT_EQ(seen[1].method, "HEAD");
    EXPECT_EQ(seen[1].bytes, h->head.size()) << "a HEAD answer sends no body";
    EXPECT_EQ(seen[2].status, 404);
    EXPECT_EQ(seen[2].bytes, n->head.size() + n->body.size());
    EXPECT_EQ(seen[3].status, 400);
    EXPECT_EQ(seen[3].method, "") << "an unreadable head has no method to show";
    for (const Seen& s : seen) {
        EXPECT_TRUE(s.complete);
        EXPECT_TRUE(s.fromLoopback);
    }
}

// A request that reaches an idle keep-alive connection just as the drain begins (before its
// loop has taken the event) is read and answered with "Connection: close", not reset. The loop
// is held in a posted task while the request arrives, so the drain meets it unread.
TEST(Connection, DrainAnswersARequestAlreadyPendingOnAnIdleConnection) {
    InProcessServer server(ServerSettings{}, 1);
    Client c(server.port());
    const std::string request = "GET /getroute HTTP/1.1\r\n\r\n";
    ASSERT_TRUE(c.send(request));
    ASSERT_TRUE(c.readAnswer());
    std::promise<void> entered;
    std::promise<void> sent;
    asio::post(server.pool().context(0), [&server, &entered, future = sent.get_future()] {
        entered.set_value();
        future.wait();
        server.pool().beginDrain(0);
    });
    entered.get_future().wait();
    ASSERT_TRUE(c.send(request));
    std::this_thread::sleep_for(50ms); // loopback: the bytes are in the server's socket
    sent.set_value();
    const auto a = c.readAnswer();
    ASSERT_TRUE(a) << "the pending request was dropped";
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->header("Connection"), "close");
    EXPECT_TRUE(c.waitClosed());
    EXPECT_TRUE(server.waitActiveAtMost(0, 2s));
}

// The kernel picks a loop's listening socket by a hash of the client's address, so a run of
// connections can land on one loop; a loop that holds clearly more than another hands new
// ones over, and those are served like any other.
TEST(Connection, KeepAliveConnectionsSpreadEvenlyOverTheLoops) {
    constexpr std::size_t kLoops = 3;
    constexpr std::size_t kClients = 24;
    std::mutex mutex;
    std::condition_variable counted;
    std::vector<std::size_t> perLoop(kLoops, 0);
    InProcessServer server(ServerSettings{}, kLoops, [&](const AnsweredRequest& r) {
        std::lock_guard lock(mutex);
        ++perLoop[r.loop];
        counted.notify_all();
    });
    // One at a time and each answered first, so every accept sees the others' counts settled.
    std::vector<std::unique_ptr<Client>> clients;
    for (std::size_t i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<Client>(server.port()));
        ASSERT_TRUE(clients.back()->send("GET /getroute HTTP/1.1\r\n\r\n"));
        const auto answer = clients.back()->readAnswer();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->body, "{}");
    }
    EXPECT_EQ(server.stats().connectionsOpen, kClients);
    {
        // An answer is reported once its last byte is sent, so the client can read it before
        // the observer has counted it.
        std::unique_lock lock(mutex);
        ASSERT_TRUE(counted.wait_for(lock, 2s, [&] {
            return std::accumulate(perLoop.begin(), perLoop.end(), std::size_t{0}) == kClients;
        }));
        const auto [least, most] = std::minmax_element(perLoop.begin(), perLoop.end());
        EXPECT_LE(*most - *least, 2u) << perLoop[0] << " " << perLoop[1] << " " << perLoop[2];
    }
    // A handed-over connection keeps being served where it went, and is given back on close.
    for (auto& c : clients) {
        ASSERT_TRUE(c->send("GET /getroute HTTP/1.1\r\n\r\n"));
        ASSERT_TRUE(c->readAnswer());
    }
    clients.clear();
    EXPECT_TRUE(server.waitActiveAtMost(0, 2s));
    EXPECT_EQ(server.stats().connectionsOpen, 0u);
}

} // namespace
} // namespace core
