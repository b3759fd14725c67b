/*
 * Validates start-up settings and returns the first problem as an error whose text names what is
 * wrong; logging and exiting are left to the caller. checkEnvironment reads the variables and
 * passes them to the URL and certificate checks, then judges the admin address itself.
 * checkIndexPage stands apart, since it needs the loaded views. The URL check works on text alone
 * and makes no connection, and the certificate check only reads the file.
 */
#include "app/startup_checks.h"

#include "core/log.h"
#include "ops/admin_listener.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

namespace app {

namespace {

// Plain ASCII ranges, independent of the locale, so a host with accented letters is refused and
// has to be given in its ASCII form.
bool isHostChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

std::string envText(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

} // namespace

core::Result<void, core::Error> checkUpstreamBaseUrl(std::string_view value) {
    if (value.empty())
        return {};
    const std::string quoted = "UPSTREAM_BASE_URL: \"" + core::printable(value) + "\" ";
    constexpr std::string_view kScheme = "https://";
    if (value.size() < kScheme.size() ||
        !std::equal(kScheme.begin(), kScheme.end(), value.begin(), [](char a, char b) {
            return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
        }))
        return core::unexpected(
            core::Error(quoted + "is not an https:// URL (the token must not travel in clear)"));
    for (const char c : value) {
        // Where char is signed, bytes from 0x80 up are negative and would pass for control
        // characters in the comparison below; the cast prevents that.
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b == 0x7f)
            return core::unexpected(core::Error(quoted + "holds a space or a control character"));
    }
    const std::string_view rest = value.substr(kScheme.size());
    if (rest.find_first_of("?#") != std::string_view::npos)
        return core::unexpected(
            core::Error(quoted + "has a query or fragment; the board path is appended to it"));
    // Without a slash, find gives npos and the whole rest is the authority. A query cannot be
    // caught up in it, having been refused above.
    const std::string_view authority = rest.substr(0, rest.find('/'));
    // Credentials in the URL would be written to the log with every query.
    if (authority.find('@') != std::string_view::npos)
        return core::unexpected(
            core::Error("UPSTREAM_BASE_URL: user names or passwords in the URL are not supported"));
    std::string_view host = authority;
    std::string_view port;
    bool hasPort = false;
    // Brackets are handled first because an IPv6 address has colons of its own. "[::1]:8443" has
    // its bracket at 4, giving host "::1", after ":8443" and port "8443". Without brackets the
    // first colon splits, so "::1" ends up with an empty host and is refused.
    if (host.starts_with('[')) {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos)
            return core::unexpected(
                core::Error(quoted + "has a host that is not a name or an address"));
        const std::string_view after = host.substr(close + 1);
        host = host.substr(1, close - 1);
        if (!after.empty() && after.front() != ':')
            return core::unexpected(
                core::Error(quoted + "has a host that is not a name or an address"));
        hasPort = !after.empty();
        port = hasPort ? after.substr(1) : after;
    } else if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
        hasPort = true;
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
    }
    if (host.empty())
        return core::unexpected(core::Error(quoted + "has no host"));
    // Taken from authority, since host has lost its brackets by now. Colons are allowed only in
    // the bracketed form.
    const bool literal6 = authority.starts_with('[');
    for (const char c : host) {
        if (!isHostChar(c) && !(literal6 && c == ':'))
            return core::unexpected(
                core::Error(quoted + "has a host that is not a name or an address"));
    }
    if (hasPort) {
        unsigned n = 0;
        // A colon with nothing after it, as in "host:", is refused rather than read as the default
        // port. Five digits reach 99999 at most, so an accepted n cannot have wrapped; 70000 then
        // fails the range test.
        bool ok = !port.empty() && port.size() <= 5;
        for (const char c : port) {
            ok = ok && c >= '0' && c <= '9';
            n = n * 10 + static_cast<unsigned>(c - '0');
        }
        if (!ok || n == 0 || n > 65535)
            return core::unexpected(
                core::Error(quoted + "has a port that is not a number from 1 to 65535"));
    }
    return {};
}

core::Result<void, core::Error> checkCertFile(std::string_view path) {
    if (path.empty())
        return {};
    const std::string file(path);
    const std::string named = "SSL_CERT_FILE: " + core::printable(path) + " ";
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0)
        return core::unexpected(core::Error(named + "cannot be read: " + std::strerror(errno)));
    // Opening a directory for reading can succeed on Linux, and would then be reported as a file
    // without a certificate.
    if (S_ISDIR(st.st_mode))
        return core::unexpected(core::Error(named + "is a directory, not a file of certificates"));
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(file.c_str(), "r"), BIO_free);
    if (!bio) {
        // Saved at once, because the next call may change errno. If it is 0, EACCES supplies a
        // reason for the message.
        const int err = errno;
        ERR_clear_error();
        return core::unexpected(
            core::Error(named + "cannot be read: " + std::strerror(err != 0 ? err : EACCES)));
    }
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
    // A failed read leaves entries in the thread's OpenSSL error queue, where a later TLS call
    // could take them for its own. The queue is cleared on success as well.
    ERR_clear_error();
    if (!cert)
        return core::unexpected(core::Error(named + "holds no PEM certificate"));
    return {};
}

core::Result<void, core::Error> checkIndexPage(const web::ViewEngine& views,
                                               const std::string& directory,
                                               const core::Result<void, core::Error>& loaded) {
    // The view is looked up before the load result is considered, so a load that reported a
    // failure still passes if "index" is there and renders. The rendered text is thrown away.
    if (web::hasView(views, "index")) {
        std::string page;
        if (auto rendered = web::renderView(views, page, "index"); !rendered)
            return core::unexpected(rendered.error().wrap("index cannot render: "));
        return {};
    }
    if (!loaded)
        return core::unexpected(loaded.error().wrap("templates not loaded: "));
    struct stat st {};
    // lstat looks at the link itself; stat would follow it and S_ISLNK would never hold.
    if (::lstat(directory.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return core::unexpected(core::Error(
            "templates not loaded: no index template (" + directory +
            " is a symbolic link, which loading does not enter; point it at the directory "
            "itself)"));
    return core::unexpected(core::Error(
        "templates not loaded: no index template (no index.html in " + directory + ")"));
}

core::Result<void, core::Error> checkEnvironment() {
    if (auto checked = checkUpstreamBaseUrl(envText("UPSTREAM_BASE_URL")); !checked)
        return checked;
    if (auto checked = checkCertFile(envText("SSL_CERT_FILE")); !checked)
        return checked;
    if (const std::string admin = envText("ADMIN_ADDRESS"); !admin.empty()) {
        auto endpoint = ops::parseAdminAddress(admin);
        if (!endpoint.has_value())
            return core::unexpected(std::move(endpoint.error()));
        // Only the exact value "1" permits a non-loopback address; "yes" or "true" is refused like
        // an unset variable.
        if (!endpoint->loopback && envText("ADMIN_PUBLIC") != "1")
            return core::unexpected(
                core::Error("ADMIN_ADDRESS: " + admin +
                            " is not a loopback address; set ADMIN_PUBLIC=1 to serve the admin "
                            "port there"));
    }
    return {};
}

} // namespace app
