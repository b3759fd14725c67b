// Test support: the connection layer served in-process on an ephemeral loopback port, with
// its settings chosen by the test (short time limits, a low concurrency limit).
#pragma once

#include "core/listener.h"
#include "core/request_context.h"
#include "core/route_table.h"
#include "core/server_settings.h"
#include "core/worker_pool.h"
#include "tests/support/server_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace testsupport {

using namespace std::chrono_literals;

inline constexpr std::size_t kInProcessBigBody = std::size_t{256} * 1024;

// Answers /getroute with {} and /big with kInProcessBigBody bytes. A server on an ephemeral port
// with its pool in reach, so a test can see every connection given back (active() returns to zero)
// rather than only the next request being answered.
class InProcessServer {
  public:
    explicit InProcessServer(core::ServerSettings settings, unsigned threads = 2,
                             core::RequestObserver observer = {})
        : settings_(settings) {
        settings_.threads = threads;
        routes_.addGet("/getroute",
                       [](core::RequestContext& ctx) -> asio::awaitable<core::Handled> {
                           ctx.setBody("{}");
                           co_return core::Handled::Answered;
                       });
        routes_.addGet("/big", [](core::RequestContext& ctx) -> asio::awaitable<core::Handled> {
            ctx.setBody(std::string(kInProcessBigBody, 'b'));
            co_return core::Handled::Answered;
        });
        routes_.buildIndex();
        pool_ = std::make_unique<core::WorkerPool>(settings_, routes_);
        pool_->observeRequests(std::move(observer));
        auto listener = core::openListener(pool_->acceptContext(), "0");
        EXPECT_TRUE(listener.has_value());
        acceptor_ = std::make_unique<asio::ip::tcp::acceptor>(std::move(listener.value()));
        port_ = acceptor_->local_endpoint().port();
        // Serving ends when the test stops the pool; how it ended is not what a test looks at.
        thread_ = std::thread([this] { (void)core::serveConnections(*acceptor_, *pool_); });
    }
    ~InProcessServer() {
        pool_->stop();
        thread_.join();
    }
    int port() const { return port_; }
    core::WorkerPool& pool() { return *pool_; }
    std::size_t active() const { return pool_->active(); }
    core::LoopStatsTotals stats() const { return pool_->sumLoopStats(); }

    // Waits until no more than `count` connections are held; false when they stay.
    bool waitActiveAtMost(std::size_t count, std::chrono::milliseconds timeout) const {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            if (active() <= count)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return active() <= count;
    }

    // Waits until the server has counted a connection in (accepting runs behind connect).
    bool waitActiveAtLeast(std::size_t count, std::chrono::milliseconds timeout = 2s) const {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            if (active() >= count)
                return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    void expectAnswering() const {
        const auto a = get(port_, "/getroute");
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 200);
        EXPECT_EQ(a->body, "{}");
    }

  private:
    core::ServerSettings settings_;
    core::RouteTable routes_;
    std::unique_ptr<core::WorkerPool> pool_;
    std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
    std::thread thread_;
    int port_ = 0;
};

} // namespace testsupport
