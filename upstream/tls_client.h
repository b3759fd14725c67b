// The client side of TLS to the upstream: the trust roots read once at start-up, one context
// per loop thread built from them, and the cache of sessions the upstream gave us so that the
// next handshake with the same host and port can resume. Only this file and its implementation
// know OpenSSL's context; a context and a cache belong to one loop thread and take no lock.
#pragma once

#include "core/error.h"
#include "core/result.h"

#include <asio/ssl/context.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

using SSL = struct ssl_st;
using SSL_SESSION = struct ssl_session_st;
using OSSL_LIB_CTX = struct ossl_lib_ctx_st;
using OSSL_PROVIDER = struct ossl_provider_st;
using X509_STORE_CTX = struct x509_store_ctx_st;
using EVP_MD = struct evp_md_st;

namespace upstream {

class SessionCache;

// The roots every context trusts: the certificates of a PEM bundle, each kept as its encoding
// under the hash of its subject name, so that a context decodes only the roots its handshakes
// ask for (the system bundle decoded costs about 1 MB, once per context). Immutable once loaded,
// so the loops share it without a lock. When the system bundle does not load, the system's
// directory of hashed files stands in, as it would for any TLS client.
class TrustRoots {
  public:
    // The PEM bundle caFile when given, else the system bundle. The failure text names the
    // file that did not load.
    [[nodiscard]] static core::Result<std::shared_ptr<const TrustRoots>, core::Error>
    load(const std::string& caFile);

    // Subject-name hash (as in a hashed directory) to the certificate's encoding, trust
    // settings included.
    const std::unordered_multimap<unsigned long, std::string>& bySubject() const {
        return bySubject_;
    }

  private:
    friend class TlsClientContext;
    TrustRoots() = default;
    std::unordered_multimap<unsigned long, std::string> bySubject_;
    std::string directory_; // the stand-in for a bundle that did not load
};

// TLS 1.2 at least, ALPN "h2" then "http/1.1", the peer's certificate verified against the
// roots, client sessions handed to the SessionCache of the handshake (see attachSession).
//
// Each context has a library context of its own. OpenSSL 3.0 takes a shared read lock of its
// library context dozens of times in every full handshake (decoding the peer's key looks its
// decoders up by name); one library context shared by the loops made that lock's cache line
// travel between cores on every take, a fifth of the CPU of a query at full load.
class TlsClientContext {
  public:
    [[nodiscard]] static core::Result<std::unique_ptr<TlsClientContext>, core::Error>
    create(std::shared_ptr<const TrustRoots> roots);
    ~TlsClientContext();
    TlsClientContext(const TlsClientContext&) = delete;
    TlsClientContext& operator=(const TlsClientContext&) = delete;

    asio::ssl::context& context() { return *context_; }
    const TrustRoots* roots() const { return roots_.get(); }
    // Differs between contexts, so a session is only offered to the context that verified it.
    unsigned generation() const { return generation_; }

    // What the store's look-up of a root needs: the roots and where to decode them.
    struct Lookup {
        const TrustRoots* roots = nullptr;
        OSSL_LIB_CTX* library = nullptr;
    };

    // The chains this context verified lately. Verifying a chain is a pure function of its
    // bytes, the name checked, the roots and the time, and the upstream presents the same
    // chain on every connection: so a chain verified for the same name within the last
    // kVerifiedFor, none of whose certificates has expired since, is not verified again.
    // The handshake's own signature, the proof that the peer holds the key, is checked every
    // time. Skipping the repeat saves a tenth of a full handshake's CPU.
    static constexpr std::chrono::seconds kVerifiedFor{300};
    static constexpr std::size_t kVerifiedChains = 16;
    struct VerifiedChain {
        std::string key;        // the certificates' digests, then the name checked
        long long notAfter = 0; // the earliest end of validity in the chain, Unix seconds
        std::chrono::steady_clock::time_point until;
    };
    // The verification of one handshake's chain, for the store's callback.
    int verify(X509_STORE_CTX* chain);
    // How many chains were verified in full (the others were verified lately).
    std::size_t chainsVerified() const { return chainsVerified_; }

  private:
    TlsClientContext() = default;
    std::shared_ptr<const TrustRoots> roots_;
    OSSL_LIB_CTX* library_ = nullptr; // freed last: everything below was made in it
    OSSL_PROVIDER* provider_ = nullptr;
    Lookup lookup_;
    std::unique_ptr<asio::ssl::context> context_;
    unsigned generation_ = 0;
    EVP_MD* sha256_ = nullptr;
    std::vector<VerifiedChain> verified_; // oldest first
    std::string scratch_;                 // the key being looked up, kept for its capacity
    std::size_t chainsVerified_ = 0;
};

// Sessions by "host:port", each used for one handshake only (the library treats a TLS 1.3
// ticket as spent once it resumed, and every handshake brings new ones), so that the calls of
// one loop in flight each find a session of their own. At most `perKey` for one key and
// `capacity` in all; each dropped once the lifetime the upstream gave it (capped at one hour)
// has passed, or once a certificate of the chain it was verified with has expired: a resumed
// handshake shows no certificate, so an expired one would never be noticed. One cache per loop
// thread.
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
    // validUntil, when given, receives the end of its chain's validity.
    SSL_SESSION* take(std::string_view key, unsigned generation, Clock::time_point now,
                      Clock::time_point* validUntil = nullptr);
    // Keeps the session, taking over one reference, until its lifetime ends or validUntil (the
    // earliest end of validity of its chain), whichever comes first; the oldest entry of the
    // key, else the oldest of all, makes room. A session already kept only gives its reference
    // back.
    void store(std::string_view key, unsigned generation, SSL_SESSION* session,
               Clock::time_point now, Clock::time_point validUntil = Clock::time_point::max());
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
        Clock::time_point validUntil;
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
    // The earliest end of validity of the chain this connection trusts: the one verified, or
    // the one the resumed session was verified with. The sessions it receives end there too.
    SessionCache::Clock::time_point validUntil = SessionCache::Clock::time_point::max();
};
void attachSession(SSL* ssl, SessionSlot* slot);

// The TLS side of one connection to the upstream, around its handshake: the name the
// certificate must carry and the session offered before it, the cause of a failure or the
// session kept after it. It must outlive the connection's SSL object.
class ClientHandshake {
  public:
    // Readies ssl for a handshake with host and port: SNI and the host name checked (for an
    // IP literal, the address checked and no SNI), and the loop's newest session for them. The
    // name must be in the certificate's subject alternative names (never its common name), a
    // wildcard only as a whole left-most label. Fails with the cause when the name cannot be
    // set.
    core::Result<void, core::Error> prepare(SSL* ssl, SessionCache& cache, unsigned generation,
                                            const std::string& host, std::uint16_t port,
                                            bool hostIsAddress);
    // The cause of a failed handshake, the certificate's when it was that; transportCause
    // otherwise. A server that failed a handshake offered a session is offered no other.
    std::string failed(SSL* ssl, std::string transportCause);
    // After a good handshake: a resumed session that stays usable (a TLS 1.2 session id) goes
    // back for the next call; a spent TLS 1.3 ticket does not, its successors arrive later.
    void succeeded(SSL* ssl);

    // Whether ALPN chose HTTP/2.
    static bool http2Selected(SSL* ssl);
    // The connection is done: close_notify goes out, the peer's is not waited for.
    static void skipPeerShutdown(SSL* ssl);

  private:
    SessionSlot slot_;
    bool offered_ = false;
};

} // namespace upstream
