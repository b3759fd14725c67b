// The listening sockets and their accept loops: one socket per loop thread, bound to the same
// port, so each loop accepts its own connections (and serves them unless it holds clearly
// more than another loop).
#pragma once

#include "core/error.h"
#include "core/result.h"
#include "core/worker_pool.h"

#include <asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace core {

// Opens a listening socket for the port text (a number or a service name) on the host address,
// or on every IPv4 address when there is none. The error text is "failed to listen: " and the
// socket error.
[[nodiscard]] Result<asio::ip::tcp::acceptor, Error>
openListener(asio::io_context& ioc, std::string_view port,
             const std::optional<asio::ip::address>& host = std::nullopt);

// The BIND_ADDRESS text as an address: none for an empty text (every IPv4 address); an error
// text naming the variable for anything that is not an IPv4 or IPv6 literal.
[[nodiscard]] Result<std::optional<asio::ip::address>, Error>
parseBindAddress(std::string_view text);

// How serving ends on SIGTERM or SIGINT: the listening sockets close at once (a balancer's next
// connect fails fast), idle connections close, requests in flight are answered with
// "Connection: close", and serving returns once no connection is left or the bound has passed.
// A second signal ends the process at once with status 1.
struct StopOptions {
    bool onSignals = false; // off: signals are left alone (in-process tests)
    std::chrono::milliseconds drainBound{10000};
    // Called once on loop 0 when draining begins, before any connection is closed.
    std::function<void()> onDrainStart;
};

// How serving ended when accepting did not fail for good.
struct ServeOutcome {
    bool stopped = false;      // a graceful stop ended it; false: the listening socket closed
    std::size_t stillOpen = 0; // connections still open when a graceful stop ended
};

// Accepts connections on the acceptor and on a sibling socket for each other loop until
// accepting fails for good or a graceful stop ends. Runs the pool's loops, loop 0 on the
// calling thread. Logs one line when a stop begins and one when it ends. The error: why
// accepting failed for good, or why a loop of the pool cannot serve (nothing is served then).
[[nodiscard]] Result<ServeOutcome, Error>
serveConnections(asio::ip::tcp::acceptor& acceptor, WorkerPool& pool, const StopOptions& stop = {});

// Writes the fixed 503 answer to a connection over the limit and closes it.
void rejectConnection(int fd);

} // namespace core
