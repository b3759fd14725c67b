// An https URL split for a request (host, port, path and query), and a redirect's Location
// resolved against the URL it came from. Nothing but https is ever produced.
#pragma once

#include "core/error.h"
#include "core/result.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace upstream {

struct HttpsUrl {
    std::string host; // lower case; an IPv6 literal without its brackets
    std::uint16_t port = 443;
    std::string target;         // path and query, never empty, starting with "/"; no fragment
    bool hostIsAddress = false; // an IPv4 or IPv6 literal: no SNI, the address is verified

    // host[:port] as the Host field and the :authority carry it (443 left out).
    std::string authority() const;
    // "https://" + authority + target.
    std::string text() const;
};

// Splits an absolute https URL. Bytes a request line cannot carry (controls, space, non-ASCII)
// are percent-encoded in the path and query. Fails, with a short cause, on another scheme,
// user information, an empty or malformed host, or a port outside 1..65535.
[[nodiscard]] core::Result<HttpsUrl, core::Error> parseHttpsUrl(std::string_view text);

// The URL a Location value names, resolved against `base` (absolute, "//host", "/path",
// "?query" and relative paths; dot segments removed). Fails as parseHttpsUrl does, so a
// location that is not https is refused.
[[nodiscard]] core::Result<HttpsUrl, core::Error> resolveLocation(const HttpsUrl& base,
                                                                  std::string_view location);

} // namespace upstream
