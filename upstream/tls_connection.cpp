/*
 * Opening runs connect and then handshake, and the first failure ends it with its cause. The
 * stream is built in connect and destroyed in closeNow, and http2, write and read use it
 * unchecked, so they need an open that succeeded and no close since. While an operation is
 * awaited, the loop's sweep may close the socket through the shared Deadline, and the coroutine
 * then resumes with an error.
 */
#include "upstream/tls_connection.h"

#include <asio/connect.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <chrono>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace upstream {
namespace {

using namespace std::chrono_literals;

// One limit for lookup, TCP and TLS together: a lookup that takes 4 s leaves 6 s for the rest.
constexpr Deadline::Clock::duration kConnectTimeout = 10s;
constexpr int kKeepAliveSeconds = 15;
// The most plaintext one TLS record can carry, 2^14 bytes.
constexpr std::size_t kReadSize = 16384;

core::Error causeOf(const asio::error_code& ec, std::string_view during) {
    std::string cause(during);
    cause.append(": ");
    cause.append(ec.message());
    return core::Error(std::move(cause));
}

} // namespace

asio::awaitable<core::Result<void, core::Error>>
TlsConnection::open(const HttpsUrl& url, const std::string& nameServer) {
    if (auto connected = co_await connect(url, nameServer); !connected)
        co_return connected;
    co_return co_await handshake(url);
}

asio::awaitable<core::Result<void, core::Error>>
TlsConnection::connect(const HttpsUrl& url, const std::string& nameServer) {
    deadline_.connectEnd = Deadline::Clock::now() + kConnectTimeout;
    stream_.emplace(executor_, tls_.context());
    asio::ip::tcp::socket& socket = stream_->next_layer();
    // Points into stream_, so closeNow clears it before the stream goes.
    deadline_.socket = &socket;
    asio::error_code ec;
    if (url.hostIsAddress) {
        const asio::ip::address address = asio::ip::make_address(url.host, ec);
        if (!ec)
            co_await socket.async_connect({address, url.port},
                                          asio::redirect_error(asio::use_awaitable, ec));
    } else {
        auto lookups = loop_.lookups(executor_, nameServer);
        if (!lookups)
            co_return core::unexpected(std::move(lookups.error()));
        LookupHandle handle;
        deadline_.lookup = &handle;
        auto found = co_await lookups.value()->lookup(url.host, url.port, handle);
        // The handle lives in this coroutine's frame; a pointer left behind would have the sweep
        // abandon a dead object.
        deadline_.lookup = nullptr;
        if (!found)
            co_return core::unexpected(found.error().wrap("lookup " + url.host + ": "));
        // The connect opens a fresh socket for each address, so a call that expired during the
        // lookup must not start one.
        if (!deadline_.expired)
            co_await asio::async_connect(socket, found.value(),
                                         asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec)
        co_return core::unexpected(causeOf(ec, "dial tcp " + url.authority()));
    // Set only once connected: trying the next address replaces the socket, and its options with
    // it.
    const int fd = socket.native_handle();
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveSeconds, sizeof kKeepAliveSeconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveSeconds, sizeof kKeepAliveSeconds);
    co_return core::Result<void, core::Error>();
}

asio::awaitable<core::Result<void, core::Error>> TlsConnection::handshake(const HttpsUrl& url) {
    SSL* ssl = stream_->native_handle();
    // Must precede the handshake, whose first message already carries the server name and the
    // offered session.
    if (auto prepared = tlsSide_.prepare(ssl, loop_.sessions(), tls_.generation(), url.host,
                                         url.port, url.hostIsAddress);
        !prepared)
        co_return prepared;
    asio::error_code ec;
    co_await stream_->async_handshake(asio::ssl::stream_base::client,
                                      asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
        co_return core::unexpected(
            core::Error(tlsSide_.failed(ssl, causeOf(ec, "tls handshake").text())));
    handshaken_ = true;
    // Lifts the connect limit; left in place, it would have the sweep close a healthy connection
    // 10 s after connecting began.
    deadline_.connectEnd = Deadline::Clock::time_point::max();
    tlsSide_.succeeded(ssl);
    co_return core::Result<void, core::Error>();
}

bool TlsConnection::http2() {
    return ClientHandshake::http2Selected(stream_->native_handle());
}

asio::awaitable<core::Result<void, core::Error>> TlsConnection::write(std::string_view bytes) {
    asio::error_code ec;
    // The bytes are not copied, so the caller keeps them alive until this completes.
    co_await asio::async_write(*stream_, asio::buffer(bytes.data(), bytes.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
        co_return core::unexpected(causeOf(ec, "write request"));
    co_return core::Result<void, core::Error>();
}

asio::awaitable<void> TlsConnection::read(std::string& into, asio::error_code& ec) {
    into.resize(kReadSize);
    const std::size_t n = co_await stream_->async_read_some(
        asio::buffer(into.data(), kReadSize), asio::redirect_error(asio::use_awaitable, ec));
    // Trims to what arrived: 5 bytes read leave a length of 5, a failure leaves 0.
    into.resize(n);
}

asio::awaitable<void> TlsConnection::close() {
    // Without a finished handshake there is no TLS session to end, so only the socket is closed.
    if (stream_ && handshaken_) {
        ClientHandshake::skipPeerShutdown(stream_->native_handle());
        asio::error_code ignored;
        co_await stream_->async_shutdown(asio::redirect_error(asio::use_awaitable, ignored));
    }
    closeNow();
}

// Harmless to repeat, as the destructor does after close; the Deadline must still exist, since it
// is written here.
void TlsConnection::closeNow() {
    if (stream_) {
        asio::error_code ignored;
        stream_->next_layer().close(ignored);
        deadline_.socket = nullptr;
        stream_.reset();
    }
    handshaken_ = false;
}

// Counts a cut connection as an end too; truncated tells the two apart.
bool TlsConnection::endOfStream(const asio::error_code& ec) {
    return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

bool TlsConnection::truncated(const asio::error_code& ec) {
    return ec == asio::ssl::error::stream_truncated;
}

} // namespace upstream
