// TlsConnection: one connection to the upstream for one request, on the calling loop thread:
// the name looked up through the loop's lookups, TCP, the TLS handshake over the loop's
// context (offering the loop's session for the host), then bytes read and written. Its socket
// and lookup are in the call's Deadline while they are used, so the loop's sweep can end them.
#pragma once

#include "core/error.h"
#include "core/result.h"
#include "upstream/https_url.h"
#include "upstream/tls_client.h"
#include "upstream/upstream_loop.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace upstream {

class TlsConnection {
  public:
    TlsConnection(UpstreamLoop& loop, const asio::any_io_executor& ex, TlsClientContext& tls,
                  Deadline& deadline)
        : loop_(loop), executor_(ex), tls_(tls), deadline_(deadline) {}
    ~TlsConnection() { closeNow(); }
    TlsConnection(const TlsConnection&) = delete;
    TlsConnection& operator=(const TlsConnection&) = delete;

    // Connects to the URL's host (nameServer as UpstreamLoop::lookups takes it), with
    // TCP_NODELAY and keep-alive, and makes the TLS handshake; the cause on failure.
    asio::awaitable<core::Result<void, core::Error>> open(const HttpsUrl& url,
                                                          const std::string& nameServer);
    // Whether ALPN chose HTTP/2 (after open).
    bool http2();
    // Sends all of bytes; the cause on failure ("write request: ...").
    asio::awaitable<core::Result<void, core::Error>> write(std::string_view bytes);
    // Reads what comes next into `into` (replacing it); empty with ec set at the end or on
    // failure.
    asio::awaitable<void> read(std::string& into, asio::error_code& ec);
    // The end of the connection, read cleanly or not: close_notify goes out and the socket
    // closes. closeNow closes at once.
    asio::awaitable<void> close();
    void closeNow();

    static bool endOfStream(const asio::error_code& ec);
    // The connection ended without TLS's closure alert: what ran until the close may be cut.
    static bool truncated(const asio::error_code& ec);

  private:
    asio::awaitable<core::Result<void, core::Error>> connect(const HttpsUrl& url,
                                                             const std::string& nameServer);
    asio::awaitable<core::Result<void, core::Error>> handshake(const HttpsUrl& url);

    UpstreamLoop& loop_;
    asio::any_io_executor executor_;
    TlsClientContext& tls_;
    Deadline& deadline_;
    ClientHandshake tlsSide_; // before stream_: the SSL object points at it
    std::optional<asio::ssl::stream<asio::ip::tcp::socket>> stream_;
    bool handshaken_ = false;
};

} // namespace upstream
