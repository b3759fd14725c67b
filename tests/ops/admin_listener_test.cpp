/*
 * Checks the admin listener from its pure parts, the address parser and the agent line, up to real
 * connections over loopback. The connection tests bind port 0 so that the system picks a free
 * port, and read the real one back from boundAddress(). Answers come from a callback given to
 * open(), which keeps the tests to the listener's own work: reading heads, refusing bad ones,
 * closing, and applying deadlines and the connection cap. The last tests cover handing an address
 * from one listener to another. Several waits are set shorter than a deadline on purpose, so that
 * a late answer counts as a failure.
 */
#include "ops/admin_listener.h"

#include "tests/support/server_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::Client;

// loopback is compared only when ok is true, error only when it is false; the other field is a
// filler.
struct AddressCase {
    const char* text;
    bool ok;
    bool loopback;
    std::string_view error; // the end of the error text
};

// Loopback covers all of 127.x.x.x, ::1 and the IPv4-mapped form, but not the wildcard addresses,
// which accept from every interface. An IPv6 address needs its brackets, as "::1:9100" does not
// show where the address ends. Host names are refused, even localhost.
const AddressCase kAddressCases[] = {
    {"127.0.0.1:9100", true, true, ""},
    {"127.9.8.7:0", true, true, ""},
    {"[::1]:9100", true, true, ""},
    {"[::ffff:127.0.0.1]:9100", true, true, ""},
    {"0.0.0.0:9100", true, false, ""},
    {"192.168.1.4:9100", true, false, ""},
    {"[::]:9100", true, false, ""},
    {"9100", false, false, "needs an address and a port, such as 127.0.0.1:9100"},
    {"127.0.0.1:", false, false, "needs an address and a port, such as 127.0.0.1:9100"},
    {"127.0.0.1:70000", false, false, "has a port that is not a number from 0 to 65535"},
    {"127.0.0.1:91a", false, false, "has a port that is not a number from 0 to 65535"},
    {"localhost:9100", false, false, "is not an IPv4 or IPv6 address with a port"},
    {"::1:9100", false, false, "is not an IPv4 or IPv6 address with a port"},
    {"[::1:9100", false, false, "is not an IPv4 or IPv6 address with a port"},
};

TEST(ParseAdminAddress, Cases) {
    for (const AddressCase& c : kAddressCases) {
        SCOPED_TRACE(c.text);
        auto parsed = ops::parseAdminAddress(c.text);
        ASSERT_EQ(parsed.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(parsed->loopback, c.loopback);
            continue;
        }
        // The full text quotes the input between the setting's name and the reason, as in
        // ADMIN_ADDRESS: "9100" needs an address and a port.
        EXPECT_EQ(parsed.error().text(),
                  "ADMIN_ADDRESS: \"" + std::string(c.text) + "\" " + std::string(c.error));
    }
}

// The percentages fit a knee of 20 ms divided by the lag, kept between 1 and 100: 20/40 gives 50%,
// 20/200 gives 10%, and a lag of 60 s would round down to 0 but stays at 1%. Draining takes
// precedence over a page that is down, and both leave out the percentage.
TEST(AgentLine, FromDrainPageAndLag) {
    using std::chrono::microseconds;
    const struct {
        const char* name;
        bool draining;
        bool pageDown;
        microseconds lag;
        const char* line;
    } cases[] = {
        {"idle", false, false, microseconds(0), "up 100%"},
        {"at the knee", false, false, microseconds(20000), "up 100%"},
        {"twice the knee", false, false, microseconds(40000), "up 50%"},
        {"a starved loop", false, false, microseconds(200000), "up 10%"},
        {"never below one", false, false, microseconds(60000000), "up 1%"},
        {"page down", false, true, microseconds(0), "down"},
        {"drain wins", true, true, microseconds(0), "drain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ops::agentLine(c.draining, c.pageDown, c.lag), c.line);
    }
}

// Each test gets its own running listener on a fresh port, with one known path, a 404 for the rest
// and a fixed agent line.
class AdminListenerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto endpoint = ops::parseAdminAddress("127.0.0.1:0");
        ASSERT_TRUE(endpoint.has_value());
        // The callback compares the whole path, so the request for /healthz?probe=1 below succeeds
        // only if the query is removed before the call.
        auto listener = ops::AdminListener::open(*endpoint, [](std::string_view path) {
            if (path == "/healthz")
                return ops::AdminAnswer{200, "text/plain; charset=utf-8", "ok"};
            return ops::AdminAnswer{404, "text/plain; charset=utf-8", "not found"};
        });
        ASSERT_TRUE(listener.has_value()) << listener.error().text();
        listener_ = std::move(listener.value());
        // The agent callback is set before start(), so the first connection already finds it.
        listener_->answerAgent([] { return std::string("up 42%"); });
        listener_->start();
        const std::string& bound = listener_->boundAddress();
        // The port follows the last colon; searching from the end also suits IPv6 text, which has
        // colons of its own.
        port_ = std::stoi(bound.substr(bound.rfind(':') + 1));
    }
    // Returns what arrives up to the close, so each use also relies on the listener closing the
    // connection after its answer.
    std::string exchange(std::string_view request) {
        Client c(port_);
        // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
        // function that returns a string.
        EXPECT_TRUE(c.send(request));
        return c.readToClose();
    }
    std::unique_ptr<ops::AdminListener> listener_;
    int port_ = 0;
};

TEST_F(AdminListenerTest, AnswersOnceAndCloses) {
    const std::string ok = exchange("GET /healthz?probe=1 HTTP/1.1\r\nHost: x\r\n\r\n");
    // rfind with position 0 can match only at the start, so a result of 0 means the answer begins
    // with this text.
    EXPECT_EQ(ok.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << ok;
    EXPECT_NE(ok.find("Connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(ok.ends_with("\r\n\r\nok")) << ok;

    const std::string head = exchange("HEAD /healthz HTTP/1.0\r\n\r\n");
    // HEAD declares the length that GET would have sent, 2 for "ok", yet the answer ends with the
    // blank line.
    EXPECT_NE(head.find("Content-Length: 2\r\n"), std::string::npos);
    EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;

    EXPECT_EQ(exchange("GET /nothing HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 404 Not Found", 0), 0u);
    const std::string post = exchange("POST /healthz HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(post.rfind("HTTP/1.1 405 Method Not Allowed", 0), 0u);
    EXPECT_NE(post.find("Allow: GET, HEAD\r\n"), std::string::npos);
    EXPECT_EQ(exchange("hello\r\n\r\n").rfind("HTTP/1.1 400 Bad Request", 0), 0u);
}

// The agent check is one line in, one line out; anything else on the first line is a head.
TEST_F(AdminListenerTest, AgentLineIsAnsweredWithOneLine) {
    // Both line endings are accepted on input, while the reply ends in a bare newline.
    EXPECT_EQ(exchange("agent\n"), "up 42%\n");
    EXPECT_EQ(exchange("agent\r\n"), "up 42%\n");
    {
        // Split across writes, as a slow client may send it.
        Client c(port_);
        ASSERT_TRUE(c.send("age"));
        // The pause makes it likely that the two parts arrive in separate reads, so the listener
        // has to keep "age" until the rest comes.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(c.send("nt\n"));
        EXPECT_EQ(c.readToClose(), "up 42%\n");
    }
    // The match is on the whole line and is case-sensitive. Both inputs end with an empty line so
    // that they form a complete head, which then fails to parse.
    EXPECT_EQ(exchange("agents\n\n").rfind("HTTP/1.1 400 Bad Request", 0), 0u);
    EXPECT_EQ(exchange("Agent\n\n").rfind("HTTP/1.1 400 Bad Request", 0), 0u);
}

// Heads whose last read fills the receive buffer exactly are read on, not left to the deadline.
TEST_F(AdminListenerTest, HeadsThatFillTheReadBufferAreAnswered) {
    for (const std::size_t total : {std::size_t{2048}, std::size_t{4096}}) {
        SCOPED_TRACE(total);
        std::string request = "GET /healthz HTTP/1.1\r\nX: ";
        const std::string end = "\r\n\r\n";
        // Pads the head to exactly total bytes: the start takes 26 and the end 4, so 2048 needs
        // 2018 filler characters.
        request += std::string(total - request.size() - end.size(), 'a') + end;
        ASSERT_EQ(request.size(), total);
        Client c(port_);
        ASSERT_TRUE(c.send(request));
        // One second is below the 2 s deadline, so a head left waiting until then fails here.
        const auto answer = c.readAnswer(false, std::chrono::milliseconds(1000));
        ASSERT_TRUE(answer) << "answered well before the 2 s deadline";
        EXPECT_EQ(answer->status, 200);
    }
}

TEST_F(AdminListenerTest, RefusedHeadsGetCoreAnswers) {
    const std::string folded = exchange("GET /healthz HTTP/1.1\r\nX: a\r\n b\r\n\r\n");
    EXPECT_EQ(folded.rfind("HTTP/1.1 400 Bad Request\r\nDate: ", 0), 0u) << folded;
    // This head is 5030 bytes long. The test above has one of 4096 accepted, so the limit lies
    // between the two.
    const std::string large =
        exchange("GET /healthz HTTP/1.1\r\nX: " + std::string(5000, 'a') + "\r\n\r\n");
    EXPECT_EQ(large.rfind("HTTP/1.1 431 Request Header Fields Too Large\r\n", 0), 0u) << large;
    // An unsupported version is answered with 400, not with 505.
    EXPECT_EQ(exchange("GET /healthz HTTP/2.0\r\n\r\n").rfind("HTTP/1.1 400 ", 0), 0u);
}

// Clients that connect and send nothing hold no one up: a probe is answered at once, the
// oldest are closed when the cap is reached, and the rest at their deadline.
TEST(AdminListenerLimits, SilentClientsHoldNoOneUp) {
    auto endpoint = ops::parseAdminAddress("127.0.0.1:0");
    ASSERT_TRUE(endpoint.has_value());
    ops::AdminLimits limits;
    // The deadline must stay above the 300 ms the probe waits below; otherwise silent clients
    // timing out could be what lets the probe through.
    limits.deadline = std::chrono::milliseconds(400);
    limits.connections = 4;
    auto listener = ops::AdminListener::open(
        *endpoint,
        [](std::string_view) {
            return ops::AdminAnswer{200, "text/plain", "ok"};
        },
        limits);
    ASSERT_TRUE(listener.has_value());
    (*listener)->start();
    const std::string& bound = (*listener)->boundAddress();
    const int port = std::stoi(bound.substr(bound.rfind(':') + 1));
    std::vector<std::unique_ptr<Client>> silent;
    // Ten silent clients against a cap of 4 force the listener to close older ones before the
    // probe even connects.
    for (int i = 0; i < 10; ++i) {
        silent.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(silent.back()->connected());
    }
    Client probe(port);
    ASSERT_TRUE(probe.send("GET /healthz HTTP/1.1\r\n\r\n"));
    const auto answer = probe.readAnswer(false, std::chrono::milliseconds(300));
    ASSERT_TRUE(answer) << "answered before any silent client's deadline";
    EXPECT_EQ(answer->body, "ok");
    EXPECT_TRUE(silent.front()->waitClosed(std::chrono::milliseconds(100)))
        << "the oldest made room";
    // The newest silent client is within the cap, so it is the deadline that ends it; three
    // seconds leaves ample room for a slow machine.
    EXPECT_TRUE(silent.back()->waitClosed(std::chrono::seconds(3))) << "closed at its deadline";
}

// Others connecting and closing as fast as they can, or holding connections open, cost a
// probe nothing: every probe is answered.
TEST(AdminListenerLimits, ProbesAreAnsweredWhileOthersChurn) {
    auto endpoint = ops::parseAdminAddress("127.0.0.1:0");
    ASSERT_TRUE(endpoint.has_value());
    auto listener = ops::AdminListener::open(*endpoint, [](std::string_view) {
        return ops::AdminAnswer{200, "text/plain", "ok"};
    });
    ASSERT_TRUE(listener.has_value());
    (*listener)->start();
    const std::string& bound = (*listener)->boundAddress();
    const int port = std::stoi(bound.substr(bound.rfind(':') + 1));
    std::atomic<bool> stop{false};
    std::vector<std::thread> churners;
    for (int t = 0; t < 4; ++t) {
        // t and port are captured by value, since t changes as the loop goes on. stop is shared by
        // reference and outlives the threads, which are joined below.
        churners.emplace_back([&stop, port, t] {
            std::vector<std::unique_ptr<Client>> held;
            while (!stop.load()) {
                auto c = std::make_unique<Client>(port);
                // Half connect and leave, half stay silent until pushed out.
                if (t % 2 == 0)
                    continue;
                // Odd threads keep up to 40 clients open and drop their oldest beyond that; in
                // even threads the client is destroyed at the continue, which closes it at once.
                held.push_back(std::move(c));
                if (held.size() > 40)
                    held.erase(held.begin());
            }
        });
    }
    int answered = 0;
    constexpr int kProbes = 100;
    for (int i = 0; i < kProbes; ++i) {
        const auto answer = testsupport::fetch(port, "GET /healthz HTTP/1.1\r\n\r\n", false,
                                               std::chrono::milliseconds(1500));
        // A failed probe is counted and not asserted: returning from the test here would destroy
        // joinable threads, which calls std::terminate.
        answered += answer && answer->body == "ok" ? 1 : 0;
    }
    // The churners loop until this is set, so joining them first would wait forever.
    stop.store(true);
    for (auto& t : churners)
        t.join();
    EXPECT_EQ(answered, kProbes);
}

// A replacement asked to wait binds the address as soon as the instance that held it lets go.
TEST(AdminListenerOpen, TakenAddressIsTriedAgain) {
    auto endpoint = ops::parseAdminAddress("127.0.0.1:0");
    // An empty callback is enough, since neither listener in this test is started.
    auto first = ops::AdminListener::open(*endpoint, {});
    ASSERT_TRUE(first.has_value());
    // The address is parsed again because endpoint still says port 0, which would bind some other
    // free port and prove nothing.
    auto again = ops::parseAdminAddress((*first)->boundAddress());
    std::thread release([&first] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        (*first)->stopListening();
    });
    ops::AdminLimits limits;
    // Five seconds is well beyond the 150 ms after which the first listener lets go, so the open
    // below must succeed by retrying.
    limits.bindRetry = std::chrono::seconds(5);
    const auto opened = ops::AdminListener::open(*again, {}, limits);
    release.join();
    EXPECT_TRUE(opened.has_value()) << opened.error().text();
}

// Once it stops listening, the address is free for another process while answers go on.
TEST(AdminListenerLimits, StopListeningFreesTheAddress) {
    auto endpoint = ops::parseAdminAddress("127.0.0.1:0");
    auto first = ops::AdminListener::open(*endpoint, [](std::string_view) {
        return ops::AdminAnswer{200, "text/plain", "ok"};
    });
    ASSERT_TRUE(first.has_value());
    (*first)->start();
    // Copied, not held by reference as in the other tests, because it is used again after
    // stopListening().
    const std::string bound = (*first)->boundAddress();
    const int port = std::stoi(bound.substr(bound.rfind(':') + 1));
    // Connects before listening stops and stays silent until the second listener is open, which
    // shows that answering outlasts the listening socket.
    Client waiting(port);
    ASSERT_TRUE(waiting.connected());
    (*first)->stopListening();
    auto again = ops::parseAdminAddress(bound);
    std::unique_ptr<ops::AdminListener> second;
    // Tries up to 100 times with 10 ms pauses, about a second, in case the address is not free the
    // moment stopListening() returns.
    for (int i = 0; i < 100 && !second; ++i) {
        auto opened = ops::AdminListener::open(*again, {});
        if (opened.has_value())
            second = std::move(opened.value());
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(second) << "the address is free";
    ASSERT_TRUE(waiting.send("GET /healthz HTTP/1.1\r\n\r\n"));
    const auto answer = waiting.readAnswer();
    ASSERT_TRUE(answer) << "a connection accepted before still gets its answer";
    EXPECT_EQ(answer->body, "ok");
}

// With the default limits a held address ends in an error. Its text gives the real port from
// boundAddress(), not the 0 first asked for, and the system's reason.
TEST(AdminListenerOpen, TakenPortIsNamed) {
    auto endpoint = ops::parseAdminAddress("127.0.0.1:0");
    auto first = ops::AdminListener::open(*endpoint, {});
    ASSERT_TRUE(first.has_value());
    const std::string bound = (*first)->boundAddress();
    auto again = ops::parseAdminAddress(bound);
    auto second = ops::AdminListener::open(*again, {});
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().text(),
              "ADMIN_ADDRESS: cannot listen on " + bound + ": Address already in use");
}

} // namespace
