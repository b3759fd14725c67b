// The client side of TLS to the upstream: the one context of the process, built at start-up
// with its trust roots, and the cache of sessions the upstream gave us so that the next
// handshake with the same host and port can resume. Only this file and its implementation
// know OpenSSL's context; the cache belongs to one loop thread and takes no lock.
#pragma once

#include "core/result.h"

#include <asio/ssl/context.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

using SSL = struct ssl_st;
using SSL_SESSION = struct ssl_session_st;

namespace upstream {

class SessionCache;

// TLS 1.2 at least, ALPN "h2" then "http/1.1", the peer's certificate verified against the
// roots, client sessions handed to the SessionCache of the handshake (see attachSession).
class TlsClientContext {
  public:
    // Loads the roots once: the PEM bundle caFile when given, else the system bundle. The
    // failure text names the file that did not load.
    [[nodiscard]] static core::Result<std::unique_ptr<TlsClientContext>, std::string>
    create(const std::string& caFile);

    asio::ssl::context& context() { return context_; }
    // Differs between contexts, so a session is only offered to the context that verified it.
    unsigned generation() const { return generation_; }

  private:
    explicit TlsClientContext(asio::ssl::context context, unsigned generation)
        : context_(std::move(context)), generation_(generation) {}
    asio::ssl::context context_;
    unsigned generation_;
};

// Sessions by "host:port", each used for one handshake only (the library treats a TLS 1.3
// ticket as spent once it resumed, and every handshake brings new ones), so that the calls of
// one loop in flight each find a session of their own. At most `perKey` for one key and
// `capacity` in all; each dropped once the lifetime the upstream gave it (capped at one hour)
// has passed. One cache per loop thread.
class SessionCache {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kMaxLifetime{3600};

    SessionCache(std::size_t capacity, std::size_t perKey) : capacity_(capacity), perKey_(perKey) {}
    ~SessionCache();
    SessionCache(const SessionCache&) = delete;
    SessionCache& operator=(const SessionCache&) = delete;

    // The newest usable session for key under that context generation, taken out of the cache
    // (the caller owns the reference), or null. Expired and spent entries are dropped here.
    SSL_SESSION* take(std::string_view key, unsigned generation, Clock::time_point now);
    // Keeps the session, taking over one reference; the oldest entry of the key, else the
    // oldest of all, makes room. A session already kept only gives its reference back.
    void store(std::string_view key, unsigned generation, SSL_SESSION* session,
               Clock::time_point now);
    // Forgets every session of the key (its server no longer knows them).
    void drop(std::string_view key);
    std::size_t size() const { return entries_.size(); }

  private:
    struct Entry {
        std::string key;
        unsigned generation;
        SSL_SESSION* session;
        Clock::time_point stored;
        Clock::time_point expires;
    };
    std::size_t capacity_;
    std::size_t perKey_;
    std::vector<Entry> entries_; // oldest first
    void erase(std::size_t i);
};

// Ties a connection's SSL object to the cache that keeps its sessions, under key. The key and
// the cache must outlive the SSL object's handshakes and reads.
struct SessionSlot {
    SessionCache* cache = nullptr;
    std::string key;
    unsigned generation = 0;
};
void attachSession(SSL* ssl, SessionSlot* slot);

} // namespace upstream
