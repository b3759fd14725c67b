// https URLs and redirect targets, resolved as RFC 3986 section 5 resolves references.
#include "upstream/https_url.h"

#include "core/text.h"

#include <charconv>

#include <arpa/inet.h>

namespace upstream {
namespace {

// A byte that cannot stand in a request target as it is: it is sent percent-encoded, so a CR
// or LF in a Location can never end the request line early.
bool needsEncoding(unsigned char c) {
    // "%" is not in the set, so escapes already present pass through unchanged.
    return c <= 0x20 || c >= 0x7f;
}

// "a b" becomes "a%20b", while "a%20b" stays as it is instead of turning into "a%2520b".
void appendTarget(std::string& out, std::string_view part) {
    for (const char ch : part) {
        const auto c = static_cast<unsigned char>(ch);
        if (!needsEncoding(c)) {
            out.push_back(ch);
            continue;
        }
        out.push_back('%');
        core::appendHexByte(out, c, core::HexCase::Upper);
    }
}

std::string_view withoutFragment(std::string_view s) {
    // Without a "#", find gives npos and substr returns the whole text.
    return s.substr(0, s.find('#'));
}

// RFC 3986 section 5.2.4, on a path without its query.
std::string removeDotSegments(std::string_view in) {
    // Moves one segment at a time from in to out, and ".." takes the last one back. "/a/b/../c"
    // builds "/a/b", then "/../c" cuts it to "/a" and leaves "/c", giving "/a/c".
    std::string out;
    while (!in.empty()) {
        if (in.substr(0, 3) == "../") {
            in.remove_prefix(3);
        } else if (in.substr(0, 2) == "./" || in.substr(0, 3) == "/./") {
            // Two bytes go in both cases: from "/./x" the second slash must stay, as it begins the
            // next segment.
            in.remove_prefix(2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.substr(0, 4) == "/../" || in == "/..") {
            in = in.size() == 3 ? std::string_view("/") : in.substr(3);
            // A ".." above the root finds no slash in out and just leaves it empty, so "/../x"
            // gives "/x".
            const std::size_t slash = out.rfind('/');
            out.resize(slash == std::string::npos ? 0 : slash);
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            // The search starts at 1 to pass the slash that opens the segment; each segment is
            // moved together with that slash.
            const std::size_t next = in.find('/', 1);
            const std::size_t take = next == std::string_view::npos ? in.size() : next;
            out.append(in.substr(0, take));
            in.remove_prefix(take);
        }
    }
    return out;
}

// A path and query as given: the path's dot segments removed, "/" for an empty path.
std::string targetOf(std::string_view pathAndQuery) {
    // The query is split off first because dots and slashes in it are plain data:
    // "/a/../b?x=/../y" becomes "/b?x=/../y".
    const std::size_t q = pathAndQuery.find('?');
    const std::string_view path = pathAndQuery.substr(0, q);
    std::string out;
    const std::string clean = removeDotSegments(path);
    appendTarget(out, clean.empty() || clean.front() != '/' ? "/" + clean : clean);
    if (q != std::string_view::npos)
        appendTarget(out, pathAndQuery.substr(q));
    return out;
}

// inet_pton needs a terminated string, hence the copy. The 16 bytes fit an IPv6 address, the
// larger of the two families.
bool isAddress(int family, std::string_view host) {
    unsigned char scratch[16];
    return ::inet_pton(family, std::string(host).c_str(), scratch) == 1;
}

} // namespace

// A colon in host can only mean IPv6, since parsing cuts the port off; "::1" with port 8443 gives
// "[::1]:8443".
std::string HttpsUrl::authority() const {
    std::string out;
    const bool v6 = host.find(':') != std::string::npos;
    if (v6)
        out.push_back('[');
    out.append(host);
    if (v6)
        out.push_back(']');
    if (port != 443) {
        out.push_back(':');
        out.append(std::to_string(port));
    }
    return out;
}

std::string HttpsUrl::text() const {
    return "https://" + authority() + target;
}

core::Result<HttpsUrl, core::Error> parseHttpsUrl(std::string_view text) {
    text = withoutFragment(text);
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || text.substr(colon, 3) != "://")
        return core::unexpected(core::Error("not an absolute URL"));
    if (!core::startsWithNoCase(text, "https:"))
        return core::unexpected(core::Error("unsupported protocol scheme (https only)"));
    text.remove_prefix(colon + 3);
    const std::size_t end = text.find_first_of("/?");
    const std::string_view authority = text.substr(0, end);
    const std::string_view rest = end == std::string_view::npos ? "" : text.substr(end);
    if (authority.find('@') != std::string_view::npos)
        return core::unexpected(core::Error("user information in the URL"));

    HttpsUrl url;
    std::string_view host = authority;
    std::string_view port;
    if (!host.empty() && host.front() == '[') {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos)
            return core::unexpected(core::Error("malformed host"));
        port = host.substr(close + 1);
        host = host.substr(1, close - 1);
        if (!port.empty() && port.front() != ':')
            return core::unexpected(core::Error("malformed host"));
        if (!isAddress(AF_INET6, host))
            return core::unexpected(core::Error("malformed host"));
    } else {
        const std::size_t c = host.find(':');
        if (c != std::string_view::npos) {
            port = host.substr(c);
            host = host.substr(0, c);
        }
    }
    if (!port.empty())
        port.remove_prefix(1);
    if (host.empty())
        return core::unexpected(core::Error("empty host"));
    for (const char ch : host) {
        const auto c = static_cast<unsigned char>(ch);
        if (needsEncoding(c) || ch == '%' || ch == '/' || ch == '\\')
            return core::unexpected(core::Error("malformed host"));
        url.host.push_back(core::asciiLower(ch));
    }
    if (!port.empty()) {
        unsigned value = 0;
        const auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc() || p != port.data() + port.size() || value == 0 || value > 65535)
            return core::unexpected(core::Error("invalid port"));
        url.port = static_cast<std::uint16_t>(value);
    }
    url.hostIsAddress = isAddress(AF_INET, url.host) || isAddress(AF_INET6, url.host);
    url.target = targetOf(rest);
    return url;
}

core::Result<HttpsUrl, core::Error> resolveLocation(const HttpsUrl& base,
                                                    std::string_view location) {
    location = withoutFragment(location);
    // A scheme: letters, digits, "+", "-", "." up to a colon before any "/", "?".
    const std::size_t colon = location.find(':');
    const std::size_t delimiter = location.find_first_of("/?");
    if (colon != std::string_view::npos && colon > 0 &&
        (delimiter == std::string_view::npos || colon < delimiter)) {
        const std::string_view scheme = location.substr(0, colon);
        const bool isScheme =
            scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN"
                                     "OPQRSTUVWXYZ0123456789+-.") == std::string_view::npos;
        if (isScheme)
            return parseHttpsUrl(location);
    }
    if (location.substr(0, 2) == "//")
        return parseHttpsUrl("https:" + std::string(location));

    HttpsUrl url = base;
    const std::string_view baseTarget = base.target;
    const std::string_view basePath = baseTarget.substr(0, baseTarget.find('?'));
    if (location.empty())
        return url;
    if (location.front() == '/') {
        url.target = targetOf(location);
    } else if (location.front() == '?') {
        url.target.clear();
        appendTarget(url.target, basePath);
        appendTarget(url.target, location);
    } else {
        // Merged with the base path up to its last slash.
        std::string merged(basePath.substr(0, basePath.rfind('/') + 1));
        merged.append(location);
        url.target = targetOf(merged);
    }
    return url;
}

} // namespace upstream
