#include "app/startup_checks.h"

#include "tests/support/server_process.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace app {
namespace {

struct UrlCase {
    const char* value;
    const char* why; // empty: accepted
};

const UrlCase kUrlCases[] = {
    {"", ""},
    {"https://huxley2.azurewebsites.net", ""},
    {"https://huxley2.azurewebsites.net/", ""},
    {"HTTPS://Example.org:8443/huxley", ""},
    {"https://127.0.0.1:9", ""},
    {"https://[::1]:8443", ""},
    {"http://huxley2.azurewebsites.net",
     "is not an https:// URL (the token must not travel in clear)"},
    {"garbage", "is not an https:// URL (the token must not travel in clear)"},
    {"huxley2.azurewebsites.net", "is not an https:// URL (the token must not travel in clear)"},
    {"https://", "has no host"},
    {"https:///path", "has no host"},
    {"https://:443", "has no host"},
    {"https://host:", "has a port that is not a number from 1 to 65535"},
    {"https://host:0", "has a port that is not a number from 1 to 65535"},
    {"https://host:65536", "has a port that is not a number from 1 to 65535"},
    {"https://host:44x", "has a port that is not a number from 1 to 65535"},
    {"https://ho st", "holds a space or a control character"},
    {"https://host\n", "holds a space or a control character"},
    {"https://host/x?y=1", "has a query or fragment; the board path is appended to it"},
    {"https://host#top", "has a query or fragment; the board path is appended to it"},
    {"https://ho%st", "has a host that is not a name or an address"},
    {"https://[::1", "has a host that is not a name or an address"},
};

TEST(CheckUpstreamBaseUrl, Cases) {
    for (const UrlCase& c : kUrlCases) {
        SCOPED_TRACE(c.value);
        const auto checked = checkUpstreamBaseUrl(c.value);
        if (*c.why == '\0') {
            EXPECT_TRUE(checked) << checked.error().text();
            continue;
        }
        ASSERT_FALSE(checked);
        const std::string& why = checked.error().text();
        EXPECT_TRUE(why.starts_with("UPSTREAM_BASE_URL: \"")) << why;
        EXPECT_TRUE(why.ends_with(std::string("\" ") + c.why)) << why;
    }
}

TEST(CheckUpstreamBaseUrl, CredentialsAreRefusedWithoutBeingEchoed) {
    const auto checked = checkUpstreamBaseUrl("https://user:s3cret@host");
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().text(),
              "UPSTREAM_BASE_URL: user names or passwords in the URL are not supported");
}

TEST(CheckCertFile, Cases) {
    testsupport::TempDir dir;
    dir.write("empty.pem", "");
    dir.write("text.pem", "not a certificate\n");
    dir.write("bad.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
    dir.write("sub/keep", "");
    EXPECT_TRUE(checkCertFile(""));
    // The machine's own bundle holds certificates.
    if (::access("/etc/ssl/certs/ca-certificates.crt", R_OK) == 0) {
        EXPECT_TRUE(checkCertFile("/etc/ssl/certs/ca-certificates.crt"));
    }
    const struct {
        std::string path;
        std::string why;
    } bad[] = {
        {dir.file("missing.pem"), "cannot be read: No such file or directory"},
        {dir.file("sub"), "is a directory, not a file of certificates"},
        {dir.file("empty.pem"), "holds no PEM certificate"},
        {dir.file("text.pem"), "holds no PEM certificate"},
        {dir.file("bad.pem"), "holds no PEM certificate"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.path);
        const auto checked = checkCertFile(c.path);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().text(), "SSL_CERT_FILE: " + c.path + " " + c.why);
    }
}

} // namespace
} // namespace app
