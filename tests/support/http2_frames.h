// HTTP/2 frames as a hostile server writes them, byte by byte, with no session of its own to
// stop it: for the tests that feed the client what a well-behaved server never sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace testsupport {

// One frame: the 9-byte header (length, type, flags, stream) and the payload.
inline std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                         std::string_view payload = {}) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    std::string out = {static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n),
                       static_cast<char>(type), static_cast<char>(flags)};
    for (const int shift : {24, 16, 8, 0})
        out.push_back(static_cast<char>(stream >> shift));
    out.append(payload);
    return out;
}

// A 32-bit value in network order.
inline std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

// An HPACK integer with a 7-bit prefix (first holds the representation's flag bits).
inline std::string hpackInt(std::size_t n, std::uint8_t first = 0) {
    if (n < 127)
        return {static_cast<char>(first | n)};
    std::string out = {static_cast<char>(first | 127)};
    for (n -= 127; n >= 128; n >>= 7)
        out.push_back(static_cast<char>((n & 127) | 128));
    out.push_back(static_cast<char>(n));
    return out;
}

// A literal field with a new name: without indexing, or added to the decoder's table.
inline std::string literal(std::string_view name, std::string_view value, bool addToTable = false) {
    return std::string(1, addToTable ? '\x40' : '\0') + hpackInt(name.size()) + std::string(name) +
           hpackInt(value.size()) + std::string(value);
}

} // namespace testsupport
