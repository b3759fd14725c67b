#include "ops/admin_listener.h"

#include "tests/support/server_process.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::Client;

struct AddressCase {
    const char* text;
    bool ok;
    bool loopback;
    std::string_view error; // the end of the error text
};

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
        EXPECT_EQ(parsed.error().text(),
                  "ADMIN_ADDRESS: \"" + std::string(c.text) + "\" " + std::string(c.error));
    }
}

class AdminListenerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto endpoint = ops::parseAdminAddress("127.0.0.1:0");
        ASSERT_TRUE(endpoint.has_value());
        auto listener = ops::AdminListener::open(*endpoint, [](std::string_view path) {
            if (path == "/healthz")
                return ops::AdminAnswer{200, "text/plain; charset=utf-8", "ok"};
            return ops::AdminAnswer{404, "text/plain; charset=utf-8", "not found"};
        });
        ASSERT_TRUE(listener.has_value()) << listener.error().text();
        listener_ = std::move(listener.value());
        listener_->start();
        const std::string& bound = listener_->boundAddress();
        port_ = std::stoi(bound.substr(bound.rfind(':') + 1));
    }
    std::string exchange(std::string_view request) {
        Client c(port_);
        EXPECT_TRUE(c.send(request));
        return c.readToClose();
    }
    std::unique_ptr<ops::AdminListener> listener_;
    int port_ = 0;
};

TEST_F(AdminListenerTest, AnswersOnceAndCloses) {
    const std::string ok = exchange("GET /healthz?probe=1 HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(ok.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << ok;
    EXPECT_NE(ok.find("Connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(ok.ends_with("\r\n\r\nok")) << ok;

    const std::string head = exchange("HEAD /healthz HTTP/1.0\r\n\r\n");
    EXPECT_NE(head.find("Content-Length: 2\r\n"), std::string::npos);
    EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;

    EXPECT_EQ(exchange("GET /nothing HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 404 Not Found", 0), 0u);
    const std::string post = exchange("POST /healthz HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(post.rfind("HTTP/1.1 405 Method Not Allowed", 0), 0u);
    EXPECT_NE(post.find("Allow: GET, HEAD\r\n"), std::string::npos);
    EXPECT_EQ(exchange("hello\r\n\r\n").rfind("HTTP/1.1 400 Bad Request", 0), 0u);
}

TEST_F(AdminListenerTest, RefusedHeadsGetCoreAnswers) {
    const std::string folded = exchange("GET /healthz HTTP/1.1\r\nX: a\r\n b\r\n\r\n");
    EXPECT_EQ(folded.rfind("HTTP/1.1 400 Bad Request\r\nDate: ", 0), 0u) << folded;
    const std::string large =
        exchange("GET /healthz HTTP/1.1\r\nX: " + std::string(5000, 'a') + "\r\n\r\n");
    EXPECT_EQ(large.rfind("HTTP/1.1 431 Request Header Fields Too Large\r\n", 0), 0u) << large;
    EXPECT_EQ(exchange("GET /healthz HTTP/2.0\r\n\r\n").rfind("HTTP/1.1 400 ", 0), 0u);
}

// Clients that connect and send nothing hold no one up: a probe is answered at once, the
// oldest are closed when the cap is reached, and the rest at their deadline.
TEST(AdminListenerLimits, SilentClientsHoldNoOneUp) {
    auto endpoint = ops::parseAdminAddress("127.0.0.1:0");
    ASSERT_TRUE(endpoint.has_value());
    ops::AdminLimits limits;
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
    EXPECT_TRUE(silent.back()->waitClosed(std::chrono::seconds(3))) << "closed at its deadline";
}

// Once it stops listening, the address is free for another process while answers go on.
TEST(AdminListenerLimits, StopListeningFreesTheAddress) {
    auto endpoint = ops::parseAdminAddress("127.0.0.1:0");
    auto first = ops::AdminListener::open(*endpoint, [](std::string_view) {
        return ops::AdminAnswer{200, "text/plain", "ok"};
    });
    ASSERT_TRUE(first.has_value());
    (*first)->start();
    const std::string bound = (*first)->boundAddress();
    const int port = std::stoi(bound.substr(bound.rfind(':') + 1));
    Client waiting(port);
    ASSERT_TRUE(waiting.connected());
    (*first)->stopListening();
    auto again = ops::parseAdminAddress(bound);
    std::unique_ptr<ops::AdminListener> second;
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
