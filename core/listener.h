// The listening socket and the accept loop.
#pragma once

#include "core/result.h"
#include "core/worker_pool.h"

#include <asio/ip/tcp.hpp>

#include <string>
#include <string_view>

namespace core {

// Opens an IPv4 listening socket on every address for the port text (a number or a service
// name). The error text is "failed to listen: " and the socket error.
[[nodiscard]] Result<asio::ip::tcp::acceptor, std::string> openListener(asio::io_context& ioc,
                                                                        std::string_view port);

// Accepts connections until accepting fails for good; returns that failure's text ("" when the
// socket was closed). Runs the pool's loops on the calling thread.
std::string serveConnections(asio::ip::tcp::acceptor& acceptor, WorkerPool& pool);

// Writes the fixed 503 answer to a connection over the limit and closes it.
void rejectConnection(int fd);

} // namespace core
