/*
 * Turns the two start-up texts into values: an address literal through asio's parser, and a port
 * by a decimal parse first and the system's services database second. The functions share no state
 * and open no socket; a refusal goes back to the caller as an Error or an empty optional.
 */
#include "core/listen_address.h"

#include "core/text.h"

#include <charconv>
#include <cstdint>
#include <string>

#include <netdb.h>
#include <netinet/in.h>

namespace core {

Result<std::optional<asio::ip::address>, Error> parseBindAddress(std::string_view text) {
    if (text.empty())
        return std::optional<asio::ip::address>();
    asio::error_code ec;
    const asio::ip::address address = asio::ip::make_address(std::string(text), ec);
    // A scope ("fe80::1%eth0") names an interface, which a deployment should not depend on.
    if (ec || (address.is_v6() && address.to_v6().scope_id() != 0))
        return unexpected(Error("BIND_ADDRESS: not an IPv4 or IPv6 address: " + quoteBytes(text)));
    return std::optional<asio::ip::address>(address);
}

std::optional<unsigned> resolvePort(std::string_view port) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The whole text must parse: "70000" does and is refused here, while "80a" stops at the 'a'
    // and falls through to the name lookup.
    if (ec == std::errc() && end == port.data() + port.size())
        return value <= 65535 ? std::optional<unsigned>(value) : std::nullopt;
    if (port.empty() || port.find(':') != std::string_view::npos)
        return {};
    const std::string name(port);
    servent entry{};
    servent* found = nullptr;
    char buf[1024];
    if (getservbyname_r(name.c_str(), "tcp", &entry, buf, sizeof buf, &found) != 0 || !found)
        return {};
    return ntohs(static_cast<std::uint16_t>(found->s_port));
}

} // namespace core
