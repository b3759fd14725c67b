#include "upstream/tls_client.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

namespace upstream {
namespace {

using namespace std::chrono_literals;
using Clock = SessionCache::Clock;

SSL_SESSION* sessionWithTimeout(long seconds) {
    SSL_SESSION* s = SSL_SESSION_new();
    SSL_SESSION_set_timeout(s, seconds);
    return s;
}

TEST(SessionCache, KeepsOnePerKeyAndDropsTheOldestWhenFull) {
    SessionCache cache(2);
    const Clock::time_point t0 = Clock::now();
    SSL_SESSION* a = sessionWithTimeout(300);
    SSL_SESSION* b = sessionWithTimeout(300);
    SSL_SESSION* newerA = sessionWithTimeout(300);
    SSL_SESSION* c = sessionWithTimeout(300);
    cache.store("a:443", 1, a, t0);
    cache.store("b:443", 1, b, t0 + 1s);
    cache.store("a:443", 1, newerA, t0 + 2s); // replaces a, which keeps its place by time
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache.find("a:443", 1, t0 + 3s), newerA);
    cache.store("c:443", 1, c, t0 + 3s); // full: b, now the oldest, goes
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache.find("b:443", 1, t0 + 4s), nullptr);
    EXPECT_EQ(cache.find("c:443", 1, t0 + 4s), c);
    cache.drop("c:443");
    EXPECT_EQ(cache.find("c:443", 1, t0 + 4s), nullptr);
    EXPECT_EQ(cache.size(), 1u);
}

TEST(SessionCache, NeverOfferedPastItsLifetimeOrAnHourOrToAnotherContext) {
    SessionCache cache(8);
    const Clock::time_point t0 = Clock::now();
    cache.store("short:443", 1, sessionWithTimeout(60), t0);
    cache.store("long:443", 1, sessionWithTimeout(7200), t0);
    cache.store("other:443", 1, sessionWithTimeout(300), t0);
    EXPECT_NE(cache.find("short:443", 1, t0 + 59s), nullptr);
    EXPECT_EQ(cache.find("short:443", 1, t0 + 60s), nullptr);
    EXPECT_NE(cache.find("long:443", 1, t0 + 3599s), nullptr);
    EXPECT_EQ(cache.find("long:443", 1, t0 + 3600s), nullptr);
    // A session verified under other trust roots is dropped, not offered.
    EXPECT_EQ(cache.find("other:443", 2, t0), nullptr);
    EXPECT_EQ(cache.find("other:443", 1, t0), nullptr);
    EXPECT_EQ(cache.size(), 0u);
}

TEST(TlsClientContext, RootsThatDoNotLoadAreAFailureNamingTheFile) {
    auto missing = TlsClientContext::create("/nonexistent/roots.pem");
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().find("/nonexistent/roots.pem"), std::string::npos) << missing.error();
    auto system = TlsClientContext::create("");
    ASSERT_TRUE(system.has_value()) << system.error();
    auto again = TlsClientContext::create("");
    ASSERT_TRUE(again.has_value());
    EXPECT_NE(system.value()->generation(), again.value()->generation());
}

} // namespace
} // namespace upstream
