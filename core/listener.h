// The listening sockets and their accept loops: one socket per loop thread, bound to the same
// port, so each loop accepts its own connections (and serves them unless it holds clearly
// more than another loop).
#pragma once

#include "core/error.h"
#include "core/graceful_stop.h"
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

// Writes the fixed 503 answer to a connection over the limit and closes it; tells the pool's
// request observer (the access log's line), with the peer when known.
void rejectConnection(int fd, const WorkerPool& pool, std::size_t loop,
                      const sockaddr* peer = nullptr, socklen_t peerLength = 0);

} // namespace core
