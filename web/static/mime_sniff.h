// Content sniffing: the type of a resource from its first bytes, by the WHATWG rules for
// identifying an unknown type with scriptable types allowed (HTML, XML and PDF are recognised).
#pragma once

#include <cstddef>
#include <string_view>

namespace web {

// How many leading bytes of a file the sniffer looks at.
inline constexpr std::size_t kSniffLength = 512;

// The type of content whose first bytes are `header` (at most kSniffLength are looked at).
// Never fails: text without binary bytes is "text/plain; charset=utf-8", and anything that no
// rule matches is "application/octet-stream". The returned text is static.
std::string_view sniffMimeType(std::string_view header);

// Whether the byte is one the sniffing rules count as binary (control bytes other than
// tab, line feed, form feed, carriage return and escape).
bool isBinaryDataByte(unsigned char byte);

} // namespace web
