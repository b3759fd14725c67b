// The texts that say where to listen: the BIND_ADDRESS value and the port, read at start-up.
#pragma once

#include "core/error.h"
#include "core/result.h"

#include <asio/ip/address.hpp>

#include <optional>
#include <string_view>

namespace core {

// The BIND_ADDRESS text as an address: none for an empty text (every IPv4 address); an error
// text naming the variable for anything that is not an IPv4 or IPv6 literal.
[[nodiscard]] Result<std::optional<asio::ip::address>, Error>
parseBindAddress(std::string_view text);

// Port text as a number or a service name; none when it is neither.
std::optional<unsigned> resolvePort(std::string_view port);

} // namespace core
