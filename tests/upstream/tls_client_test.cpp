#include "upstream/tls_client.h"

#include "tests/support/fake_upstream.h"

#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>
#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace upstream {
namespace {

using namespace std::chrono_literals;
using Clock = SessionCache::Clock;

// A session the library would resume: it has an id.
SSL_SESSION* sessionWithTimeout(long seconds) {
    static unsigned char next = 0;
    SSL_SESSION* s = SSL_SESSION_new();
    const unsigned char id[4] = {1, 2, 3, ++next};
    SSL_SESSION_set1_id(s, id, sizeof id);
    SSL_SESSION_set_timeout(s, seconds);
    return s;
}

// Takes a session and gives back what it was (its reference goes with it).
bool takes(SessionCache& cache, std::string_view key, SSL_SESSION* expected, Clock::time_point at,
           unsigned generation = 1) {
    SSL_SESSION* s = cache.take(key, generation, at);
    const bool same = s == expected;
    SSL_SESSION_free(s);
    return same;
}

TEST(SessionCache, EachSessionServesOneHandshakeNewestFirst) {
    SessionCache cache(8, 8);
    const Clock::time_point t0 = Clock::now();
    SSL_SESSION* first = sessionWithTimeout(300);
    SSL_SESSION* second = sessionWithTimeout(300);
    SSL_SESSION* other = sessionWithTimeout(300);
    cache.store("a:443", 1, first, t0);
    cache.store("a:443", 1, second, t0 + 1s);
    cache.store("b:443", 1, other, t0 + 1s);
    SSL_SESSION_up_ref(second);
    cache.store("a:443", 1, second, t0 + 2s); // already kept: only its reference comes back
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_TRUE(takes(cache, "a:443", second, t0 + 3s));
    EXPECT_TRUE(takes(cache, "a:443", first, t0 + 3s));
    EXPECT_TRUE(takes(cache, "a:443", nullptr, t0 + 3s));
    cache.drop("b:443");
    EXPECT_EQ(cache.size(), 0u);
}

TEST(SessionCache, BoundedPerKeyAndInAll) {
    SessionCache cache(3, 2);
    const Clock::time_point t0 = Clock::now();
    SSL_SESSION* s[5];
    for (SSL_SESSION*& x : s)
        x = sessionWithTimeout(300);
    cache.store("a:443", 1, s[0], t0);
    cache.store("a:443", 1, s[1], t0 + 1s);
    cache.store("a:443", 1, s[2], t0 + 2s); // a third for a: its oldest goes
    EXPECT_EQ(cache.size(), 2u);
    cache.store("b:443", 1, s[3], t0 + 3s);
    cache.store("c:443", 1, s[4], t0 + 4s); // full: the oldest of all (s[1]) goes
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_TRUE(takes(cache, "a:443", s[2], t0 + 5s));
    EXPECT_TRUE(takes(cache, "a:443", nullptr, t0 + 5s));
    EXPECT_TRUE(takes(cache, "c:443", s[4], t0 + 5s));
}

TEST(SessionCache, NeverOfferedPastItsLifetimeOrAnHourOrToAnotherContext) {
    SessionCache cache(8, 8);
    const Clock::time_point t0 = Clock::now();
    SSL_SESSION* shortLived = sessionWithTimeout(60);
    SSL_SESSION* longLived = sessionWithTimeout(7200);
    cache.store("short:443", 1, shortLived, t0);
    cache.store("long:443", 1, longLived, t0);
    cache.store("expired:443", 1, sessionWithTimeout(60), t0);
    cache.store("long2:443", 1, sessionWithTimeout(7200), t0);
    cache.store("other:443", 1, sessionWithTimeout(300), t0);
    cache.store("spent:443", 1, SSL_SESSION_new(), t0); // no id, no ticket: not resumable
    EXPECT_TRUE(takes(cache, "short:443", shortLived, t0 + 59s));
    EXPECT_TRUE(takes(cache, "expired:443", nullptr, t0 + 60s));
    EXPECT_TRUE(takes(cache, "long:443", longLived, t0 + 3599s));
    EXPECT_TRUE(takes(cache, "long2:443", nullptr, t0 + 3600s));
    // A session verified under other trust roots is dropped, not offered.
    EXPECT_TRUE(takes(cache, "other:443", nullptr, t0, 2));
    EXPECT_TRUE(takes(cache, "spent:443", nullptr, t0));
    EXPECT_EQ(cache.size(), 0u);

    // A session ends with its chain's validity, and hands that end on to the connection.
    SSL_SESSION* certificateBound = sessionWithTimeout(7200);
    cache.store("bound:443", 1, certificateBound, t0, t0 + 25s);
    Clock::time_point validUntil;
    SSL_SESSION* taken = cache.take("bound:443", 1, t0 + 24s, &validUntil);
    EXPECT_EQ(taken, certificateBound);
    EXPECT_EQ(validUntil, t0 + 25s);
    cache.store("bound:443", 1, taken, t0 + 24s, validUntil);
    EXPECT_TRUE(takes(cache, "bound:443", nullptr, t0 + 25s));
}

// No input was found that makes setting the name to check fail; if one did, the handshake
// must not go on with the chain checked alone.
TEST(ClientHandshake, ANameThatCannotBeSetFailsBeforeTheHandshake) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SessionCache cache(4, 4);
    for (const bool isAddress : {true, false}) {
        SCOPED_TRACE(isAddress ? "address" : "name");
        SSL* ssl = SSL_new(ctx);
        ClientHandshake side;
        // Not an address, and a name longer than any the library takes for SNI.
        const std::string host = isAddress ? "board.example" : std::string(300, 'b');
        const auto prepared = side.prepare(ssl, cache, 1, host, 443, isAddress);
        ASSERT_FALSE(prepared);
        const std::string& cause = prepared.error().text();
        EXPECT_EQ(cause.rfind("tls: cannot set the", 0), 0u) << cause;
        SSL_free(ssl);
    }
    SSL_CTX_free(ctx);
}

TEST(TlsClientContext, RootsThatDoNotLoadAreAFailureNamingTheFile) {
    auto missing = TrustRoots::load("/nonexistent/roots.pem");
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().text().find("/nonexistent/roots.pem"), std::string::npos)
        << missing.error().text();
    // The system's roots, shared by the contexts of two loops, each a generation of its own.
    auto system = TrustRoots::load("");
    ASSERT_TRUE(system.has_value()) << system.error().text();
    auto one = TlsClientContext::create(system.value());
    auto two = TlsClientContext::create(system.value());
    ASSERT_TRUE(one.has_value()) << one.error().text();
    ASSERT_TRUE(two.has_value()) << two.error().text();
    EXPECT_NE(one.value()->generation(), two.value()->generation());
}

// One handshake through the context with the fake upstream on 127.0.0.1:port, checking the
// certificate for name (an IP literal or a host name), as a call does.
bool handshakes(TlsClientContext& tls, int port, const std::string& name) {
    asio::io_context io;
    asio::ssl::stream<asio::ip::tcp::socket> stream(io, tls.context());
    asio::error_code ec;
    stream.next_layer().connect(
        {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    if (ec)
        return false;
    SSL* ssl = stream.native_handle();
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) != 1)
        SSL_set1_host(ssl, name.c_str());
    SessionSlot slot; // no cache: the sessions are not kept
    slot.key = name + ":" + std::to_string(port);
    attachSession(ssl, &slot);
    stream.handshake(asio::ssl::stream_base::client, ec);
    return !ec;
}

TEST(TlsClientContext, AChainVerifiedForANameIsNotVerifiedAgainAndNoOtherIsTakenForIt) {
    auto fake = testsupport::FakeUpstream::start();
    ASSERT_NE(fake, nullptr);
    const int port = fake->port();
    auto roots = TrustRoots::load(fake->caFile());
    ASSERT_TRUE(roots.has_value()) << roots.error().text();
    auto made = TlsClientContext::create(roots.value());
    ASSERT_TRUE(made.has_value()) << made.error().text();
    TlsClientContext& tls = *made.value();

    EXPECT_TRUE(handshakes(tls, port, "127.0.0.1"));
    EXPECT_TRUE(handshakes(tls, port, "127.0.0.1"));
    EXPECT_EQ(tls.chainsVerified(), 1u);
    EXPECT_TRUE(handshakes(tls, port, "localhost")); // the same chain for another name
    EXPECT_EQ(tls.chainsVerified(), 2u);
    // A name the certificate does not list fails every time; a failure is never remembered.
    EXPECT_FALSE(handshakes(tls, port, "elsewhere.test"));
    EXPECT_FALSE(handshakes(tls, port, "elsewhere.test"));
    EXPECT_EQ(tls.chainsVerified(), 4u);

    // Another certificate on the same port, from a CA the roots do not hold, for a name whose
    // chain was verified a moment ago: verified in full, and refused.
    fake.reset();
    auto stranger = testsupport::FakeUpstream::start(port);
    ASSERT_NE(stranger, nullptr);
    EXPECT_FALSE(handshakes(tls, port, "127.0.0.1"));
    EXPECT_EQ(tls.chainsVerified(), 5u);
}

} // namespace
} // namespace upstream
