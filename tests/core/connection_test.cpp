// The connection layer in-process, with lowered limits through ServerSettings.
#include "core/connection.h"

#include "core/listener.h"
#include "core/route_table.h"
#include "core/worker_pool.h"
#include "tests/support/in_process_server.h"
#include "tests/support/server_process.h"

#include <gtest/gtest.h>

#include <thread>

namespace core {
namespace {

using namespace testsupport;

TEST(Connection, OverTheConcurrencyLimitGetsTheFixed503) {
    ServerSettings settings;
    settings.concurrencyLimit = 2;
    InProcessServer server(settings);
    Client a(server.port());
    Client b(server.port());
    ASSERT_TRUE(a.send("GET /getroute HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(b.send("GET /getroute HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(a.readAnswer());
    ASSERT_TRUE(b.readAnswer());
    Client c(server.port());
    const std::string bytes = c.readToClose(2s);
    EXPECT_EQ(bytes.rfind("HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nDate: ", 0),
              0u);
    EXPECT_NE(bytes.find("GMT\r\nContent-Type: text/plain\r\nContent-Length: 73\r\n\r\nThe "
                         "connection cannot be served because Server.Concurrency limit exceeded"),
              std::string::npos);
    a.close();
    std::this_thread::sleep_for(200ms);
    Client d(server.port());
    ASSERT_TRUE(d.send("GET /getroute HTTP/1.1\r\n\r\n"));
    const auto answer = d.readAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
}

TEST(Connection, TimeLimits) {
    ServerSettings settings;
    settings.requestTimeout = std::chrono::milliseconds(1500);
    settings.idleTimeout = std::chrono::milliseconds(1500);
    InProcessServer server(settings);

    Client slow(server.port());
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
}

} // namespace
} // namespace core
