// The drain is watched from loop 0 by a timer; each loop ends its own connections, posted to it.
#include "core/graceful_stop.h"

#include "core/log.h"

#include <asio/post.hpp>

#include <cstdlib>
#include <string>
#include <utility>

#include <sys/socket.h>

namespace core {
namespace {

// How long the loops may take, after the drain's bound, to end what the bound cut.
constexpr std::chrono::milliseconds kCutGrace{500};

} // namespace

void GracefulStop::waitSignal() {
    signals_.async_wait([this](const asio::error_code& ec, int) {
        if (ec)
            return;
        if (draining_) {
            logError("Stopped at a second signal: " + std::to_string(pool_.active()) +
                     " connections still open");
            std::_Exit(1);
        }
        begin();
        waitSignal();
    });
}

void GracefulStop::begin() {
    draining_ = true;
    deadline_ = std::chrono::steady_clock::now() + options_.drainBound;
    if (onBegin_)
        onBegin_();
    // Shut down here and now, so that a connect from this moment on is refused; the
    // sockets themselves are closed by their own loops below.
    for (asio::ip::tcp::acceptor* listener : listeners_)
        ::shutdown(listener->native_handle(), SHUT_RDWR);
    logInfo("Stopping: no new connections; waiting up to " +
            std::to_string(options_.drainBound.count() / 1000) + "s for requests in flight");
    if (options_.onDrainStart)
        options_.onDrainStart();
    // Each listening socket and each connection belongs to its loop's thread.
    for (std::size_t loop = 0; loop < pool_.loopCount(); ++loop) {
        asio::ip::tcp::acceptor* listener = loop < listeners_.size() ? listeners_[loop] : nullptr;
        asio::post(pool_.context(loop), [this, loop, listener] {
            if (listener != nullptr) {
                asio::error_code ignored;
                listener->close(ignored);
            }
            pool_.beginDrain(loop);
        });
    }
    check();
}

// Connections end on their own loops; this looks every few milliseconds.
void GracefulStop::check() {
    const std::size_t open = pool_.active();
    if (open == 0) {
        finish(open);
        return;
    }
    if (std::chrono::steady_clock::now() >= deadline_) {
        cutAndFinish(open);
        return;
    }
    timer_.expires_after(std::chrono::milliseconds(20));
    timer_.async_wait([this](const asio::error_code& ec) {
        if (!ec)
            check();
    });
}

// The bound has passed: each loop ends what it still serves, so that every request gets
// its answer or its log line; the loops then have a moment to run what that set going.
void GracefulStop::cutAndFinish(std::size_t open) {
    stillOpen_ = open;
    for (std::size_t loop = 0; loop < pool_.loopCount(); ++loop)
        asio::post(pool_.context(loop), [this, loop] { pool_.cutAtDrainBound(loop); });
    const auto until = std::chrono::steady_clock::now() + kCutGrace;
    waitCut(until);
}

void GracefulStop::waitCut(std::chrono::steady_clock::time_point until) {
    if (pool_.active() == 0 || std::chrono::steady_clock::now() >= until) {
        finish(stillOpen_);
        return;
    }
    timer_.expires_after(std::chrono::milliseconds(5));
    timer_.async_wait([this, until](const asio::error_code& ec) {
        if (!ec)
            waitCut(until);
    });
}

void GracefulStop::finish(std::size_t open) {
    stillOpen_ = open;
    stopped_ = true;
    logInfo("Stopped: " + std::to_string(open) + " connections still open");
    pool_.stop();
}

} // namespace core
