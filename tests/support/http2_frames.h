// HTTP/2 frames as a hostile server writes them, byte by byte, with no session of its own to
// stop it: for the tests that feed the client what a well-behaved server never sends.
#pragma once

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

} // namespace testsupport
