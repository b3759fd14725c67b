/*
 * Checks how an https URL is split into host, port, request target and authority, and how a
 * Location reference is resolved against the URL it came from. Parsing also normalises, so the
 * tables hold the cleaned form and not a copy of the input. resolveLocation() takes a parsed URL
 * as its base and yields a new one, which is compared as text. Both calls return either a URL or
 * an error.
 */
#include "upstream/https_url.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace upstream {
namespace {

TEST(ParseHttpsUrl, SplitsHostPortAndTarget) {
    struct Case {
        const char* name;
        std::string_view text;
        std::string_view host;
        int port;
        std::string_view target;
        bool address;
        // Host and port joined again: the default 443 is left out, and an IPv6 host gets back the
        // brackets that host itself lacks, so "::1" with port 9 gives "[::1]:9".
        std::string_view authority;
    };
    const Case cases[] = {
        {"name, default port", "https://Example.TEST/a?b=c", "example.test", 443, "/a?b=c", false,
         "example.test"},
        {"address and port", "https://127.0.0.1:8443/x", "127.0.0.1", 8443, "/x", true,
         "127.0.0.1:8443"},
        {"ipv6", "https://[::1]:9/", "::1", 9, "/", true, "[::1]:9"},
        {"scheme in capitals, no path", "HTTPS://host", "host", 443, "/", false, "host"},
        {"query without path", "https://host?q=1", "host", 443, "/?q=1", false, "host"},
        {"fragment dropped", "https://host/p#frag", "host", 443, "/p", false, "host"},
        {"empty port is the default", "https://host:/p", "host", 443, "/p", false, "host"},
        {"dot segments removed", "https://host/a/./b/../c", "host", 443, "/a/c", false, "host"},
        {"unsendable bytes encoded", "https://host/a b\r\n\xC3\xA9?x y", "host", 443,
         "/a%20b%0D%0A%C3%A9?x%20y", false, "host"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto url = parseHttpsUrl(c.text);
        // ASSERT leaves the test at once, so url is not dereferenced when it holds an error; the
        // cases after it do not run.
        ASSERT_TRUE(url.has_value()) << url.error().text();
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(url->target, c.target);
        EXPECT_EQ(url->hostIsAddress, c.address);
        EXPECT_EQ(url->authority(), c.authority);
    }
}

// Port 65536 is one past the largest a TCP port can be. Port 0 is refused when written out,
// although an empty port is accepted as 443.
TEST(ParseHttpsUrl, RefusesWhatCannotBeAnHttpsTarget) {
    for (const std::string_view text :
         {"http://host/", "ftp://host/", "host/path", "/path", "https:/host", "https://",
          "https://:443/", "https://user:pw@host/", "https://host:0/", "https://host:65536/",
          "https://host:12ab/", "https://[::1/", "https://[nothex]/", "https://ho st/",
          "https://host%2F/"}) {
        SCOPED_TRACE(std::string(text));
        EXPECT_FALSE(parseHttpsUrl(text).has_value());
    }
}

TEST(ResolveLocation, ReferencesResolveAgainstTheUrlTheyCameFrom) {
    // The path has several segments and a query, so a case shows which parts survive: "20"
    // replaces the last segment and drops the query, "?t=2" keeps the path, and a lone fragment
    // keeps both.
    const HttpsUrl base = parseHttpsUrl("https://127.0.0.1:8443/all/KGX/to/CBG/10?t=1").value();
    struct Case {
        std::string_view location;
        std::string_view resolved;
    };
    const Case cases[] = {
        {"https://other.test/x?y", "https://other.test/x?y"},
        {"HTTPS://other.test:444", "https://other.test:444/"},
        {"//other.test/p", "https://other.test/p"},
        {"/next/A/to/B", "https://127.0.0.1:8443/next/A/to/B"},
        {"?t=2", "https://127.0.0.1:8443/all/KGX/to/CBG/10?t=2"},
        {"20", "https://127.0.0.1:8443/all/KGX/to/CBG/20"},
        {"../../X/y", "https://127.0.0.1:8443/all/KGX/X/y"},
        {"../../../../../../up", "https://127.0.0.1:8443/up"},
        {"./same#part", "https://127.0.0.1:8443/all/KGX/to/CBG/same"},
        {"#only-a-fragment", "https://127.0.0.1:8443/all/KGX/to/CBG/10?t=1"},
        {"/a b", "https://127.0.0.1:8443/a%20b"},
        {"x/a:b", "https://127.0.0.1:8443/all/KGX/to/CBG/x/a:b"}, // a colon after "/"
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.location));
        auto url = resolveLocation(base, c.location);
        ASSERT_TRUE(url.has_value()) << url.error().text();
        EXPECT_EQ(url->text(), c.resolved);
    }
    // In "a:b/c" the colon comes before any slash, so "a" reads as a scheme and is refused, unlike
    // "x/a:b" above.
    for (const std::string_view location : {"http://127.0.0.1:8443/x", "javascript:alert(1)",
                                            "mailto:a@b", "a:b/c", "//user@host/", "https://"}) {
        SCOPED_TRACE(std::string(location));
        EXPECT_FALSE(resolveLocation(base, location).has_value());
    }
}

} // namespace
} // namespace upstream
