// The TLS client context and the session cache. OpenSSL hands every new client session to
// onNewSession (the context keeps none itself), which files it in the cache of the loop whose
// connection received it: that is where the next call to the same upstream will look.
#include "upstream/tls_client.h"

#include <algorithm>
#include <atomic>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace upstream {
namespace {

int slotIndex() {
    // asio keeps its verify callback in the SSL object's app data, so ours has its own index.
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

int onNewSession(SSL* ssl, SSL_SESSION* session) {
    auto* slot = static_cast<SessionSlot*>(SSL_get_ex_data(ssl, slotIndex()));
    if (slot == nullptr || slot->cache == nullptr || SSL_SESSION_is_resumable(session) == 0)
        return 0;
    slot->cache->store(slot->key, slot->generation, session, SessionCache::Clock::now());
    return 1; // the cache now holds the reference OpenSSL gave us
}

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
        if (hint > 0 && hint < static_cast<unsigned long>(seconds))
            seconds = static_cast<long>(hint);
    }
    seconds = std::clamp<long>(seconds, 0, SessionCache::kMaxLifetime.count());
    return std::chrono::seconds(seconds);
}

} // namespace

core::Result<std::unique_ptr<TlsClientContext>, std::string>
TlsClientContext::create(const std::string& caFile) {
    static std::atomic<unsigned> generations{0};
    asio::ssl::context context(asio::ssl::context::tls_client);
    SSL_CTX* ctx = context.native_handle();
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1)
        return core::unexpected(lastSslError("TLS 1.2 cannot be set as the lowest version"));
    // A bundle replaces the system roots. Either is read here, once: a directory of hashed
    // files would be read again during handshakes, on the loop threads.
    const char* roots = caFile.empty() ? X509_get_default_cert_file() : caFile.c_str();
    if (SSL_CTX_load_verify_file(ctx, roots) != 1) {
        if (!caFile.empty() || SSL_CTX_load_verify_dir(ctx, X509_get_default_cert_dir()) != 1)
            return core::unexpected(
                lastSslError("cannot load the trust roots from " + std::string(roots)));
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    static constexpr unsigned char kAlpn[] = {2,   'h', '2', 8,   'h', 't',
                                              't', 'p', '/', '1', '.', '1'};
    if (SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn) != 0)
        return core::unexpected(lastSslError("cannot offer ALPN"));
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL);
    SSL_CTX_sess_set_new_cb(ctx, &onNewSession);
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    (void)slotIndex();
    return std::unique_ptr<TlsClientContext>(
        new TlsClientContext(std::move(context), ++generations));
}

SessionCache::~SessionCache() {
    for (Entry& e : entries_)
        SSL_SESSION_free(e.session);
}

void SessionCache::erase(std::size_t i) {
    SSL_SESSION_free(entries_[i].session);
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
}

SSL_SESSION* SessionCache::take(std::string_view key, unsigned generation, Clock::time_point now) {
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
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
        return session;
    }
    return nullptr;
}

void SessionCache::store(std::string_view key, unsigned generation, SSL_SESSION* session,
                         Clock::time_point now) {
    std::size_t sameKey = 0;
    std::size_t oldestOfKey = entries_.size();
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].session == session) {
            SSL_SESSION_free(session);
            return;
        }
        if (entries_[i].key != key)
            continue;
        if (sameKey++ == 0)
            oldestOfKey = i;
    }
    if (perKey_ == 0 || capacity_ == 0) {
        SSL_SESSION_free(session);
        return;
    }
    if (sameKey >= perKey_)
        erase(oldestOfKey);
    else if (entries_.size() >= capacity_)
        erase(0);
    entries_.push_back({std::string(key), generation, session, now, now + lifetimeOf(session)});
}

void SessionCache::drop(std::string_view key) {
    for (std::size_t i = entries_.size(); i-- > 0;) {
        if (entries_[i].key == key)
            erase(i);
    }
}

void attachSession(SSL* ssl, SessionSlot* slot) {
    SSL_set_ex_data(ssl, slotIndex(), slot);
}

} // namespace upstream
