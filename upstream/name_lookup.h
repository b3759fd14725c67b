// Name lookups of one loop thread, over c-ares on the loop's own sockets and timer. A lookup
// costs no thread, and the call that waits for one can give it up at any moment: a name server
// that never answers holds up nothing but the calls that asked it, each until its own limit,
// and the lookups after it are sent at once. The hosts file and resolv.conf are read as the
// system's resolver reads them; the timing is ours: 3 s for a name server's first answer, then
// twice as long, three rounds, so c-ares never gives up on a silent server before a call's
// 10 s connect limit has ended the wait.
#pragma once

#include "core/error.h"
#include "core/result.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace upstream {

class NameLookups;

// One lookup in flight, as its caller holds it: abandon() ends the wait at once (the lookup
// itself runs on and its answer is dropped).
class LookupHandle {
  public:
    void abandon();

  private:
    friend class NameLookups;
    struct Pending;
    std::shared_ptr<Pending> pending_;
};

class NameLookups {
  public:
    using Endpoints = std::vector<asio::ip::tcp::endpoint>;

    // The lookups of the loop that runs ex. nameServer, when not empty, replaces the name
    // servers of resolv.conf ("ADDRESS:PORT", as the tests give a server of their own); the
    // cause when c-ares cannot start or take it.
    [[nodiscard]] static core::Result<std::unique_ptr<NameLookups>, core::Error>
    create(const asio::any_io_executor& ex, const std::string& nameServer);
    // Lookups still in flight end as failures.
    ~NameLookups(); // NOLINT(bugprone-exception-escape): see the definition
    NameLookups(const NameLookups&) = delete;
    NameLookups& operator=(const NameLookups&) = delete;

    // The addresses of host (IPv4 and IPv6, in the order to try them) with the port. The
    // failure is c-ares's cause, or "lookup abandoned" after handle.abandon().
    asio::awaitable<core::Result<Endpoints, core::Error>>
    lookup(const std::string& host, std::uint16_t port, LookupHandle& handle);

    struct Channel; // c-ares's channel and the loop's watches on its sockets

  private:
    NameLookups() = default;
    std::shared_ptr<Channel> channel_;
};

} // namespace upstream
