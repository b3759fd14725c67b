// The TLS client context and the session cache. OpenSSL hands every new client session to
// onNewSession (the context keeps none itself), which files it in the cache of the loop whose
// connection received it: that is where the next call to the same upstream will look.
#include "upstream/tls_client.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <limits>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace upstream {
namespace {

// The index is registered once for the process, on the first call; a function-local static makes
// that first call safe from several threads. create() makes it, so the index exists before a
// handshake needs it.
int slotIndex() {
    // asio keeps its verify callback in the SSL object's app data, so ours has its own index.
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Returning 1 keeps the reference OpenSSL passes in, returning 0 lets OpenSSL drop it. With TLS
// 1.3 tickets arrive after the handshake, so the slot must stay attached and alive while the
// connection is read.
int onNewSession(SSL* ssl, SSL_SESSION* session) {
    auto* slot = static_cast<SessionSlot*>(SSL_get_ex_data(ssl, slotIndex()));
    if (slot == nullptr || slot->cache == nullptr || SSL_SESSION_is_resumable(session) == 0)
        return 0;
    slot->cache->store(slot->key, slot->generation, session, SessionCache::Clock::now(),
                       slot->validUntil);
    return 1; // the cache now holds the reference OpenSSL gave us
}

// Takes the oldest queued error as the cause and empties the rest of this thread's queue, since a
// leftover entry would be taken for the failure of a later, unrelated SSL call.
std::string lastSslError(std::string_view what) {
    std::string text(what);
    if (const unsigned long e = ERR_get_error(); e != 0) {
        char reason[256];
        ERR_error_string_n(e, reason, sizeof reason);
        text.append(": ");
        text.append(reason);
    }
    ERR_clear_error();
    return text;
}

// The seconds the upstream allows this session: its ticket's lifetime hint when it gave one,
// else the session's own time-out; never more than the cache's cap.
std::chrono::seconds lifetimeOf(SSL_SESSION* session) {
    long seconds = SSL_SESSION_get_timeout(session);
    if (SSL_SESSION_has_ticket(session) == 1) {
        const unsigned long hint = SSL_SESSION_get_ticket_lifetime_hint(session);
        // A hint of 0 means the server gave none. With a time-out of 7200 s, a hint of 300 gives
        // 300, while a hint of 9000 leaves 7200 (each before the cap).
        if (hint > 0 && hint < static_cast<unsigned long>(seconds))
            seconds = static_cast<long>(hint);
    }
    seconds = std::clamp<long>(seconds, 0, SessionCache::kMaxLifetime.count());
    return std::chrono::seconds(seconds);
}

// The store asks for the roots of a subject as its handshakes need them: they are decoded in
// the context's own library context and added to its store, where the next handshake finds them
// without asking again. A subject that is no root (an intermediate the server sends) costs one
// hash and a miss.
int lookUpRoot(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
               X509_OBJECT* found) {
    const auto* where =
        static_cast<const TlsClientContext::Lookup*>(X509_LOOKUP_get_method_data(lookup));
    if (type != X509_LU_X509 || where == nullptr || where->roots == nullptr)
        return 0;
    int ok = 0;
    const unsigned long hash = X509_NAME_hash_ex(name, where->library, nullptr, &ok);
    if (ok != 1)
        return 0;
    X509_STORE* store = X509_LOOKUP_get_store(lookup);
    X509* first = nullptr;
    // Different subjects can share a hash, so each candidate's full name is compared below before
    // it counts as found.
    auto [begin, end] = where->roots->bySubject().equal_range(hash);
    for (auto it = begin; it != end; ++it) {
        X509* cert = X509_new_ex(where->library, nullptr);
        // d2i moves the pointer it is given past what it read, hence a separate variable; the
        // stored bytes stay untouched for the other contexts.
        const auto* der = reinterpret_cast<const unsigned char*>(it->second.data());
        if (cert == nullptr ||
            d2i_X509_AUX(&cert, &der, static_cast<long>(it->second.size())) == nullptr ||
            X509_NAME_cmp(X509_get_subject_name(cert), name) != 0 ||
            X509_STORE_add_cert(store, cert) != 1) {
            // Covers a failed allocation too: X509_free ignores null. One bad candidate does not
            // end the search.
            X509_free(cert);
            continue;
        }
        if (first == nullptr)
            first = cert;
        else
            X509_free(cert); // the store holds it
    }
    // Skipped candidates leave errors queued, and the handshake that is running would trip over
    // them.
    ERR_clear_error();
    if (first == nullptr)
        return 0;
    // The caller takes its own reference of what it is given, as from any look-up of a store:
    // the answer only lends the store's.
    const int set = X509_OBJECT_set1_X509(found, first);
    // The counts: 1 from creation, 2 with the store, 3 after set1. This call drops ours and the
    // next one drops set1's, which leaves the store's single reference behind the pointer in
    // found.
    X509_free(first);
    if (set == 1)
        X509_free(first);
    return set;
}

// The context is the TlsClientContext that create() registered, so that object must stay at its
// address for as long as its SSL_CTX runs handshakes.
int verifyChain(X509_STORE_CTX* chain, void* context) {
    return static_cast<TlsClientContext*>(context)->verify(chain);
}

// One method table serves all contexts and is not freed, because their stores keep pointing at it.
// It is null when the allocation failed, which create() checks.
X509_LOOKUP_METHOD* rootLookupMethod() {
    static X509_LOOKUP_METHOD* const method = [] {
        X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("trust roots in memory");
        if (m != nullptr)
            X509_LOOKUP_meth_set_get_by_subject(m, &lookUpRoot);
        return m;
    }();
    return method;
}

// A Unix time as a point of the steady clock (the past as the present).
std::chrono::steady_clock::time_point
steadyAt(long long unixSeconds, std::chrono::steady_clock::time_point now, long long wallNow) {
    // With wallNow 400, a time of 1000 becomes now + 600 s; with wallNow 1500 it becomes now.
    return now + std::chrono::seconds(std::max(0LL, unixSeconds - wallNow));
}

} // namespace

// Keeps each root as DER bytes under its subject hash rather than as a decoded certificate, so
// that every TLS context can decode its own copy in its own library context and share only
// read-only bytes.
core::Result<std::shared_ptr<const TrustRoots>, core::Error>
TrustRoots::load(const std::string& caFile) {
    std::shared_ptr<TrustRoots> roots(new TrustRoots());
    // A bundle replaces the system roots. Either is read here, once: a directory of hashed
    // files is read during handshakes, on the loop threads, so it only stands in.
    const char* file = caFile.empty() ? X509_get_default_cert_file() : caFile.c_str();
    BIO* bio = BIO_new_file(file, "r");
    // Reads all PEM blocks of the file. If it cannot be opened infos is null, the count below is
    // -1 and the loop does not run; the free calls accept null as well.
    STACK_OF(X509_INFO)* infos =
        bio != nullptr ? PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
        X509* cert = sk_X509_INFO_value(infos, i)->x509;
        int ok = 0;
        // A block can be a key or a CRL, without a certificate; ok then stays 0 and the entry is
        // skipped.
        const unsigned long hash =
            cert != nullptr ? X509_NAME_hash_ex(X509_get_subject_name(cert), nullptr, nullptr, &ok)
                            : 0;
        unsigned char* der = nullptr;
        // With der null, i2d allocates the buffer, which is freed below. The AUX form keeps trust
        // settings stored beside a certificate, and lookUpRoot decodes the same form.
        const int length = ok == 1 ? i2d_X509_AUX(cert, &der) : -1;
        if (length > 0)
            roots->bySubject_.emplace(hash, std::string(reinterpret_cast<const char*>(der),
                                                        static_cast<std::size_t>(length)));
        OPENSSL_free(der);
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    // An unreadable file and one without a usable certificate both end here. For a bundle the
    // caller named that is an error; for the system's default file the directory takes over.
    if (roots->bySubject_.empty()) {
        if (!caFile.empty())
            return core::unexpected(
                core::Error(lastSslError("cannot load the trust roots from " + std::string(file))));
        ERR_clear_error();
        roots->directory_ = X509_get_default_cert_dir();
    }
    ERR_clear_error();
    return std::shared_ptr<const TrustRoots>(std::move(roots));
}

// Builds the context step by step inside made, so an early return releases through the destructor
// whatever exists by then.
core::Result<std::unique_ptr<TlsClientContext>, core::Error>
TlsClientContext::create(std::shared_ptr<const TrustRoots> roots) {
    // Atomic because contexts may be created on several threads. Numbers start at 1, and a session
    // is only offered again under the generation that stored it.
    static std::atomic<unsigned> generations{0};
    std::unique_ptr<TlsClientContext> made(new TlsClientContext());
    made->roots_ = std::move(roots);
    made->library_ = OSSL_LIB_CTX_new();
    // A library context of our own starts without the default provider's being requested, so it is
    // loaded explicitly before the SSL_CTX fetches its algorithms.
    made->provider_ =
        made->library_ != nullptr ? OSSL_PROVIDER_load(made->library_, "default") : nullptr;
    if (made->provider_ == nullptr)
        return core::unexpected(core::Error(lastSslError("cannot make a library context for TLS")));
    SSL_CTX* ctx = SSL_CTX_new_ex(made->library_, nullptr, TLS_client_method());
    if (ctx == nullptr)
        return core::unexpected(core::Error(lastSslError("cannot make a TLS context")));
    made->context_ = std::make_unique<asio::ssl::context>(ctx); // owns ctx from here
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1)
        return core::unexpected(
            core::Error(lastSslError("TLS 1.2 cannot be set as the lowest version")));
    // directory_ is set only when load() read no root from the default file, so a context uses
    // either the directory or the roots in memory.
    const TrustRoots& trusted = *made->roots_;
    if (!trusted.directory_.empty()) {
        if (SSL_CTX_load_verify_dir(ctx, trusted.directory_.c_str()) != 1)
            return core::unexpected(core::Error(
                lastSslError("cannot load the trust roots from " + trusted.directory_)));
    } else {
        // The store is given the address of this member, and the member holds plain pointers:
        // roots_ keeps the roots alive, and the context must not be moved.
        made->lookup_ = {made->roots_.get(), made->library_};
        X509_LOOKUP* lookup =
            rootLookupMethod() != nullptr
                ? X509_STORE_add_lookup(SSL_CTX_get_cert_store(ctx), rootLookupMethod())
                : nullptr;
        if (lookup == nullptr || X509_LOOKUP_set_method_data(lookup, &made->lookup_) != 1)
            return core::unexpected(core::Error(lastSslError("cannot attach the trust roots")));
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // Fetched once, to spare a fetch per certificate. If it fails, verify() still works but checks
    // every chain in full.
    made->sha256_ = EVP_MD_fetch(made->library_, "SHA256", nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, &verifyChain, made.get());
    // Wire format: a length byte before each name, 3 + 9 = 12 bytes here. The order is our
    // preference, h2 first.
    static constexpr unsigned char kAlpn[] = {2,   'h', '2', 8,   'h', 't',
                                              't', 'p', '/', '1', '.', '1'};
    // This call returns 0 on success, unlike its neighbours.
    if (SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn) != 0)
        return core::unexpected(core::Error(lastSslError("cannot offer ALPN")));
    // The client flag is needed for the new-session callback to be called on connections we open.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL);
    SSL_CTX_sess_set_new_cb(ctx, &onNewSession);
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    (void)slotIndex();
    made->generation_ = ++generations;
    return made;
}

// Stands in for OpenSSL's chain check on full handshakes and returns 1 to accept. A chain that
// passed is remembered under its certificates and name, so a repeat costs digests instead of
// signature checks. Failures are not remembered. scratch_ and verified_ have no lock: handshakes
// on one context must not run in parallel.
int TlsClientContext::verify(X509_STORE_CTX* chain) {
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(chain, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* slot =
        ssl != nullptr ? static_cast<SessionSlot*>(SSL_get_ex_data(ssl, slotIndex())) : nullptr;
    X509* leaf = X509_STORE_CTX_get0_cert(chain);
    auto verifyInFull = [this, chain] {
        ++chainsVerified_;
        return X509_verify_cert(chain);
    };
    // Without a slot there is no name for the key, and without a leaf or digest no key at all; the
    // full check needs none of them.
    if (slot == nullptr || leaf == nullptr || sha256_ == nullptr)
        return verifyInFull();

    // The key: the digest of every certificate as sent, in order, then the name checked.
    scratch_.clear();
    auto addDigest = [this](X509* cert) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (X509_digest(cert, sha256_, digest, &length) != 1)
            return false;
        scratch_.append(reinterpret_cast<const char*>(digest), length);
        return true;
    };
    bool keyed = addDigest(leaf);
    // Intermediates belong in the key because they decide which path can be built: the same leaf
    // with other intermediates is checked anew.
    STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(chain);
    for (int i = 0; keyed && i < sk_X509_num(sent); ++i)
        keyed = addDigest(sk_X509_value(sent, i));
    if (!keyed) {
        ERR_clear_error();
        return verifyInFull();
    }
    // The key for three digested certificates is 3 × 32 = 96 digest bytes, a NUL, then for example
    // "example.com:443". The name must be part of it, since a chain valid for one host says
    // nothing about another.
    scratch_.push_back('\0');
    scratch_.append(slot->key);

    // Two clocks: the steady one limits how long a result is remembered, unaffected by clock
    // changes; the wall clock is what certificate dates refer to.
    const auto now = std::chrono::steady_clock::now();
    const long long wall = static_cast<long long>(std::time(nullptr));
    for (std::size_t i = 0; i < verified_.size(); ++i) {
        const VerifiedChain& v = verified_[i];
        if (v.key != scratch_)
            continue;
        if (now < v.until && wall < v.notAfter) {
            // The connection's verify result is taken from here, and ClientHandshake::failed()
            // reads it to tell a certificate failure from a transport one.
            X509_STORE_CTX_set_error(chain, X509_V_OK);
            slot->validUntil = steadyAt(v.notAfter, now, wall);
            return 1;
        }
        // Out of date: removed, then checked in full below. An entry is added only after its key
        // was not found or was erased, so there is at most one per key and the search can stop.
        verified_.erase(verified_.begin() + static_cast<std::ptrdiff_t>(i));
        break;
    }
    const int ok = verifyInFull();
    STACK_OF(X509)* path = ok == 1 ? X509_STORE_CTX_get0_chain(chain) : nullptr;
    if (path == nullptr)
        return ok;
    // The earliest end on the built path counts, root included: ends of 2000, 5000 and 9000 give
    // 2000.
    long long notAfter = std::numeric_limits<long long>::max();
    for (int i = 0; i < sk_X509_num(path); ++i) {
        std::tm end{};
        if (ASN1_TIME_to_tm(X509_get0_notAfter(sk_X509_value(path, i)), &end) != 1) {
            // A time we cannot read is checked again next time, in a full handshake.
            slot->validUntil = now;
            return ok;
        }
        // The parsed time is UTC, so timegm; mktime would shift it by the local zone.
        notAfter = std::min(notAfter, static_cast<long long>(timegm(&end)));
    }
    slot->validUntil = steadyAt(notAfter, now, wall);
    // Evicts the chain verified longest ago; a hit does not move an entry back.
    if (verified_.size() >= kVerifiedChains)
        verified_.erase(verified_.begin());
    verified_.push_back({scratch_, notAfter, now + kVerifiedFor});
    return ok;
}

// The order matters: the SSL_CTX and the digest use the provider and library context, so they go
// first. Connections must be gone already, as an SSL keeps its SSL_CTX alive.
TlsClientContext::~TlsClientContext() {
    context_.reset();
    EVP_MD_free(sha256_);
    if (provider_ != nullptr)
        OSSL_PROVIDER_unload(provider_);
    OSSL_LIB_CTX_free(library_);
}

SessionCache::~SessionCache() {
    for (Entry& e : entries_)
        SSL_SESSION_free(e.session);
}

// Drops the cache's reference and closes the gap, which keeps entries_ ordered from oldest to
// newest. Indexes above i shift down by one.
void SessionCache::erase(std::size_t i) {
    SSL_SESSION_free(entries_[i].session);
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
}

// Hands out the newest usable session for the key and removes it, so two connections do not offer
// the same one. The caller owns the returned reference; validUntil is written only on a hit.
SSL_SESSION* SessionCache::take(std::string_view key, unsigned generation, Clock::time_point now,
                                Clock::time_point* validUntil) {
    // Runs from the back, so erasing entry i leaves the indexes still to visit unchanged.
    for (std::size_t i = entries_.size(); i-- > 0;) {
        Entry& e = entries_[i];
        if (e.key != key)
            continue;
        if (e.generation != generation || now >= e.expires ||
            SSL_SESSION_is_resumable(e.session) == 0) {
            erase(i);
            continue;
        }
        SSL_SESSION* session = e.session;
        if (validUntil != nullptr)
            *validUntil = e.validUntil;
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
        return session;
    }
    return nullptr;
}

// Consumes the caller's reference on every path: it is either kept in an entry or freed.
void SessionCache::store(std::string_view key, unsigned generation, SSL_SESSION* session,
                         Clock::time_point now, Clock::time_point validUntil) {
    std::size_t sameKey = 0;
    std::size_t oldestOfKey = entries_.size();
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        // This very session is already filed and its entry has a reference, so the extra one is
        // given back.
        if (entries_[i].session == session) {
            SSL_SESSION_free(session);
            return;
        }
        if (entries_[i].key != key)
            continue;
        if (sameKey++ == 0)
            oldestOfKey = i;
    }
    // Must come before the eviction: with perKey_ 0 and no match, 0 >= 0 would erase at
    // entries_.size(), past the end.
    if (perKey_ == 0 || capacity_ == 0) {
        SSL_SESSION_free(session);
        return;
    }
    // At most one entry makes room. With perKey_ 2 and A1, B1, A2 stored, a new A3 evicts A1 and
    // leaves B1, A2, A3; a full cache otherwise loses its oldest entry of any key.
    if (sameKey >= perKey_)
        erase(oldestOfKey);
    else if (entries_.size() >= capacity_)
        erase(0);
    // The chain's limit is stored beside the expiry because a resumed connection verifies no
    // certificates and must inherit it.
    entries_.push_back({std::string(key), generation, session, now,
                        std::min(now + lifetimeOf(session), validUntil), validUntil});
}

void SessionCache::drop(std::string_view key) {
    for (std::size_t i = entries_.size(); i-- > 0;) {
        if (entries_[i].key == key)
            erase(i);
    }
}

// OpenSSL stores the bare pointer: the slot must outlive its use by ssl. A null slot detaches it,
// and later sessions are then not cached.
void attachSession(SSL* ssl, SessionSlot* slot) {
    SSL_set_ex_data(ssl, slotIndex(), slot);
}

// Call before the handshake starts, and keep this object in place while ssl can still reach slot_.
core::Result<void, core::Error> ClientHandshake::prepare(SSL* ssl, SessionCache& cache,
                                                         unsigned generation,
                                                         const std::string& host,
                                                         std::uint16_t port, bool hostIsAddress) {
    // An address is matched against the certificate's IP entries, and no server name is sent,
    // since that extension carries DNS names only.
    if (hostIsAddress) {
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1)
            return core::unexpected(
                core::Error(lastSslError("tls: cannot set the address to verify")));
    } else {
        // The macro's cast, spelled out: -Wold-style-cast refuses the original.
        if (SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                     const_cast<char*>(host.c_str())) != 1)
            return core::unexpected(core::Error(lastSslError("tls: cannot set the server name")));
        // Only the certificate's alternative names count, not its subject's common name;
        // "*.example.com" can match, "w*.example.com" cannot.
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT |
                                   X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (SSL_set1_host(ssl, host.c_str()) != 1)
            return core::unexpected(
                core::Error(lastSslError("tls: cannot set the host name to verify")));
    }
    slot_.cache = &cache;
    slot_.key = host + ":" + std::to_string(port);
    slot_.generation = generation;
    // No limit yet: a full handshake sets it in verify(), a cached session brings its own through
    // take().
    slot_.validUntil = SessionCache::Clock::time_point::max();
    attachSession(ssl, &slot_);
    SSL_SESSION* offered =
        cache.take(slot_.key, generation, SessionCache::Clock::now(), &slot_.validUntil);
    offered_ = offered != nullptr;
    if (offered != nullptr) {
        const int set = SSL_set_session(ssl, offered);
        SSL_SESSION_free(offered); // the connection holds its own reference now
        // A session that cannot be set is no failure: the handshake runs in full, and the limit
        // that came with the session is undone.
        if (set != 1) {
            offered_ = false;
            slot_.validUntil = SessionCache::Clock::time_point::max();
            ERR_clear_error();
        }
    }
    return {};
}

// If a session was offered it may be the cause, so all sessions of this upstream are dropped and
// the next call starts with a full handshake. A certificate error takes precedence over the
// transport's text.
std::string ClientHandshake::failed(SSL* ssl, std::string transportCause) {
    if (offered_ && slot_.cache != nullptr)
        slot_.cache->drop(slot_.key);
    const long verify = SSL_get_verify_result(ssl);
    ERR_clear_error();
    if (verify != X509_V_OK)
        return std::string("tls: failed to verify certificate: ") +
               X509_verify_cert_error_string(verify);
    return transportCause;
}

// take() removed the session that was just resumed, and the server need not send a new one; filing
// it again lets the next call resume too. Its lifetime starts over, but validUntil still bounds
// it.
void ClientHandshake::succeeded(SSL* ssl) {
    if (SSL_session_reused(ssl) != 1 || slot_.cache == nullptr)
        return;
    // get1 adds a reference, which store() consumes or the free below returns.
    SSL_SESSION* session = SSL_get1_session(ssl);
    if (session != nullptr && SSL_SESSION_is_resumable(session) == 1)
        slot_.cache->store(slot_.key, slot_.generation, session, SessionCache::Clock::now(),
                           slot_.validUntil);
    else
        SSL_SESSION_free(session);
}

bool ClientHandshake::http2Selected(SSL* ssl) {
    const unsigned char* alpn = nullptr;
    unsigned length = 0;
    SSL_get0_alpn_selected(ssl, &alpn, &length);
    // The name is not NUL-terminated, and without a selection alpn is null and length 0, so the
    // length is tested first.
    return length == 2 && alpn[0] == 'h' && alpn[1] == '2';
}

void ClientHandshake::skipPeerShutdown(SSL* ssl) {
    // With the peer's close_notify marked as received, SSL_shutdown sends ours and finishes
    // without waiting for an answer. Reads after this report the end of the stream.
    SSL_set_shutdown(ssl, SSL_RECEIVED_SHUTDOWN);
}

} // namespace upstream
