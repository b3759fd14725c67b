// Client faults against the connection layer in-process: slow clients meet the lowered time
// limits, clients that vanish mid-request or mid-answer give their connection back, and many
// clients across the loop threads are all answered. Every case ends with the server answering.
#include "core/connection.h"
#include "core/listener.h"
#include "core/route_table.h"
#include "core/worker_pool.h"
#include "tests/support/in_process_server.h"
#include "tests/support/server_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

namespace core {
namespace {

using namespace testsupport;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBigBody = kInProcessBigBody;

ServerSettings shortLimits() {
    ServerSettings s;
    s.requestTimeout = 1000ms;
    s.idleTimeout = 1500ms;
    s.sendTimeout = 1000ms;
    return s;
}

struct SlowCase {
    const char* name;
    std::string first;   // sent at once
    std::string trickle; // then one byte of this every 200 ms, cycled, until an answer comes
};

// The request limit runs from the first byte of a request, so a client that keeps sending a
// byte now and then must still be cut off; the sweep runs once a second, hence the slack.
TEST(ConnectionFaults, SlowClientsGet408WithinTheRequestLimit) {
    const SlowCase cases[] = {
        {"head, one byte then silence", "G", ""},
        {"head trickled field by field", "GET /getroute HTTP/1.1\r\n", "X-Slow: 1\r\n"},
        {"body by length trickled", "POST /getroute HTTP/1.1\r\nContent-Length: 100000\r\n\r\n",
         "b"},
        {"chunked body trickled", "POST /getroute HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
         "1\r\nc\r\n"},
        {"chunk size line trickled",
         "POST /getroute HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "0"},
        {"trailer trickled", "POST /getroute HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n",
         "X-T: 1\r\n"},
        {"body after 100-continue never sent",
         "POST /getroute HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", ""},
        {"second request of a kept connection trickled",
         "GET /getroute HTTP/1.1\r\n\r\nGET /getroute HTTP/1.1\r\n", "X-Slow: 1\r\n"},
    };
    const ServerSettings settings = shortLimits();
    InProcessServer server(settings);
    for (const SlowCase& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(server.port());
        ASSERT_TRUE(client.connected());
        const auto start = Clock::now();
        ASSERT_TRUE(client.send(c.first));
        std::optional<Answer> timeout;
        std::size_t next = 0;
        while (!timeout && Clock::now() - start < settings.requestTimeout + 4s) {
            if (!c.trickle.empty()) {
                client.send(std::string_view(&c.trickle[next % c.trickle.size()], 1));
                ++next;
            }
            client.readSome(200ms);
            Answer a;
            while (auto used = parseAnswer(client.pending(), a, false)) {
                client.pending().erase(0, *used);
                // Interim and earlier whole answers are not what this case waits for.
                if (a.status != 100 && a.status != 200) {
                    timeout = a;
                    break;
                }
            }
        }
        const auto elapsed = Clock::now() - start;
        ASSERT_TRUE(timeout) << "no 408 while the client trickled";
        EXPECT_EQ(timeout->status, 408);
        EXPECT_EQ(timeout->body, "Request Timeout");
        EXPECT_EQ(timeout->header("Connection"), "close");
        EXPECT_TRUE(client.waitClosed(3s));
        // Not before the limit: the coarse clock may round down by a few milliseconds.
        EXPECT_GE(elapsed, settings.requestTimeout - 50ms);
        EXPECT_LE(elapsed, settings.requestTimeout + 2500ms);
    }
    EXPECT_TRUE(server.waitActiveAtMost(0, 3s));
    server.expectAnswering();
}

TEST(ConnectionFaults, IdleConnectionsCloseSilentlyAndLimitsDoNotTouchBusyOnes) {
    const ServerSettings settings = shortLimits();
    InProcessServer server(settings);
    Client fresh(server.port());
    Client afterRequest(server.port());
    ASSERT_TRUE(afterRequest.send("GET /getroute HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(afterRequest.readAnswer());
    // A client that keeps sending whole requests never meets a limit.
    Client steady(server.port());
    const auto until = Clock::now() + settings.idleTimeout + 1500ms;
    int answered = 0;
    while (Clock::now() < until) {
        ASSERT_TRUE(steady.send("GET /getroute HTTP/1.1\r\n\r\n"));
        const auto a = steady.readAnswer();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 200);
        ++answered;
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_GT(answered, 5);
    EXPECT_TRUE(fresh.waitClosed(3s));
    EXPECT_TRUE(fresh.pending().empty());
    EXPECT_TRUE(afterRequest.waitClosed(3s));
    EXPECT_TRUE(afterRequest.pending().empty());
    EXPECT_TRUE(server.waitActiveAtMost(1, 3s));
}

// A client that asks and never reads holds its answer in the server's send queue; the send
// limit must end that connection while the client still holds its socket open.
TEST(ConnectionFaults, ClientThatStopsReadingIsCutOffAfterTheSendLimit) {
    const ServerSettings settings = shortLimits();
    std::mutex mutex;
    std::vector<AnsweredRequest> seen; // views cleared: only the figures are kept
    InProcessServer server(settings, 2, [&](const AnsweredRequest& r) {
        AnsweredRequest copy;
        copy.status = r.status;
        copy.bytesSent = r.bytesSent;
        copy.complete = r.complete;
        std::lock_guard lock(mutex);
        seen.push_back(copy);
    });
    Client stalled(server.port());
    const int small = 4096;
    ::setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string requests;
    for (int i = 0; i < 64; ++i)
        requests.append("GET /big HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(stalled.send(requests));
    ASSERT_TRUE(server.waitActiveAtLeast(1));
    // Still held after half the limit: only the limit may end it.
    std::this_thread::sleep_for(settings.sendTimeout / 2);
    EXPECT_EQ(server.active(), 1u);
    EXPECT_TRUE(server.waitActiveAtMost(0, settings.sendTimeout + 4s))
        << "the stalled connection was never ended";
    const LoopStatsTotals stats = server.stats();
    EXPECT_EQ(stats.stalledSends, 1u);
    EXPECT_EQ(stats.abortedAnswers, 1u);
    // Every answer before the cut went whole; the cut one is reported with what the socket
    // took of it, which is less than the whole.
    std::lock_guard lock(mutex);
    ASSERT_FALSE(seen.empty());
    EXPECT_FALSE(seen.back().complete);
    EXPECT_LT(seen.back().bytesSent, kBigBody);
    for (std::size_t i = 0; i + 1 < seen.size(); ++i) {
        EXPECT_TRUE(seen[i].complete);
        EXPECT_GT(seen[i].bytesSent, kBigBody);
    }
    stalled.abort();
    server.expectAnswering();
}

struct VanishCase {
    const char* name;
    std::string bytes;
    bool reset; // RST instead of FIN
};

TEST(ConnectionFaults, ClientsThatVanishGiveTheirConnectionBack) {
    std::string manyBig;
    for (int i = 0; i < 64; ++i)
        manyBig.append("GET /big HTTP/1.1\r\n\r\n");
    const VanishCase cases[] = {
        {"mid head, FIN", "GET /getroute HTTP/1.1\r\nHost: x", false},
        {"mid head, RST", "GET /getroute HTTP/1.1\r\nHost: x", true},
        {"mid body, FIN", "POST /getroute HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc", false},
        {"mid body, RST", "POST /getroute HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc", true},
        {"mid chunk, FIN", "POST /getroute HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nab",
         false},
        {"mid chunk, RST", "POST /getroute HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nab",
         true},
        {"before a big answer is taken, FIN", "GET /big HTTP/1.1\r\n\r\n", false},
        {"before a big answer is taken, RST", "GET /big HTTP/1.1\r\n\r\n", true},
        {"mid pipelined answers, FIN", manyBig, false},
        {"mid pipelined answers, RST", manyBig, true},
    };
    InProcessServer server(shortLimits());
    for (const VanishCase& c : cases) {
        SCOPED_TRACE(c.name);
        {
            Client client(server.port());
            ASSERT_TRUE(client.send(c.bytes));
            ASSERT_TRUE(server.waitActiveAtLeast(1));
            // Let the server get into the middle of it before the client goes.
            client.readSome(50ms);
            if (c.reset)
                client.abort();
        }
        // Well inside every time limit: the close itself must end the connection.
        EXPECT_TRUE(server.waitActiveAtMost(0, 900ms));
        server.expectAnswering();
    }
}

// Many clients on many threads against several loop threads: keep-alive runs, new connections
// per request and pipelined bursts, every answer checked. Under the thread sanitizer this is
// the test that puts the loops, the pool's counting and the shared Date text under load.
TEST(ConnectionFaults, ManyClientsAcrossLoopThreadsAreAllAnswered) {
    ServerSettings settings;
    InProcessServer server(settings, 4);
    constexpr int kClients = 16;
    constexpr int kRounds = 60;
    std::atomic<int> wrong{0};
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < kClients; ++t) {
        clients.emplace_back([&, t] {
            Client kept(server.port());
            for (int i = 0; i < kRounds; ++i) {
                switch ((t + i) % 3) {
                case 0: {
                    if (!kept.send("GET /getroute HTTP/1.1\r\n\r\n")) {
                        ++wrong;
                        return;
                    }
                    const auto a = kept.readAnswer();
                    (a && a->status == 200 && a->body == "{}") ? ++answered : ++wrong;
                    break;
                }
                case 1: {
                    const auto a = get(server.port(), "/nothing");
                    (a && a->status == 404) ? ++answered : ++wrong;
                    break;
                }
                default: {
                    Client burst(server.port());
                    burst.send("GET /getroute HTTP/1.1\r\n\r\nGET /big HTTP/1.1\r\n\r\n"
                               "GET /getroute HTTP/1.1\r\nConnection: close\r\n\r\n");
                    const auto a = burst.readAnswer();
                    const auto b = burst.readAnswer();
                    const auto c = burst.readAnswer();
                    const bool ok = a && a->body == "{}" && b && b->body.size() == kBigBody && c &&
                                    c->header("Connection") == "close" && burst.waitClosed();
                    ok ? ++answered : ++wrong;
                    break;
                }
                }
            }
        });
    }
    for (std::thread& t : clients)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(answered.load(), kClients * kRounds);
    EXPECT_TRUE(server.waitActiveAtMost(0, 3s));
}

// Admission and release race from the accept loop and every loop thread at once; the count
// must neither leak nor let one connection too many in.
TEST(ConnectionFaults, ConcurrencyLimitHoldsUnderChurn) {
    ServerSettings settings;
    settings.concurrencyLimit = 8;
    InProcessServer server(settings, 4);
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 8; ++i) {
        held.push_back(std::make_unique<Client>(server.port()));
        ASSERT_TRUE(held.back()->send("GET /getroute HTTP/1.1\r\n\r\n"));
        ASSERT_TRUE(held.back()->readAnswer());
    }
    std::atomic<int> refused{0};
    std::atomic<int> other{0};
    std::vector<std::thread> churn;
    for (int t = 0; t < 8; ++t) {
        churn.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                Client c(server.port());
                const std::string bytes = c.readToClose(2s);
                bytes.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0) == 0 ? ++refused : ++other;
            }
        });
    }
    for (std::thread& t : churn)
        t.join();
    EXPECT_EQ(refused.load(), 200);
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(server.active(), 8u);
    held.clear();
    EXPECT_TRUE(server.waitActiveAtMost(0, 2s));
    // Churn on a free pool: connections come and go in parallel and all are served. Three
    // threads, since a closed connection is counted until its loop has seen the close.
    std::vector<std::thread> free;
    std::atomic<int> ok{0};
    for (int t = 0; t < 3; ++t) {
        free.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                const auto a = get(server.port(), "/getroute");
                if (a && a->status == 200)
                    ++ok;
                else
                    ADD_FAILURE() << (a ? "status " + std::to_string(a->status) : "no answer");
            }
        });
    }
    for (std::thread& t : free)
        t.join();
    EXPECT_EQ(ok.load(), 75);
    EXPECT_TRUE(server.waitActiveAtMost(0, 2s));
}

} // namespace
} // namespace core
