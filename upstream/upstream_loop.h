// UpstreamLoop: what one loop thread keeps for its calls to the upstream, as a service of its
// io_context: the TLS contexts, the session cache, the name lookups and the sweep that holds
// each call to its time limits. Nothing in it is shared with another loop thread, so nothing in
// it takes a lock.
#pragma once

#include "core/error.h"
#include "core/result.h"
#include "upstream/name_lookup.h"
#include "upstream/tls_client.h"

#include <asio/any_io_executor.hpp>
#include <asio/execution_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace upstream {

// The time limits of one call, watched by its loop's sweep. The sweep closes the socket (and
// gives up the name lookup) of a call past a limit, so that the awaited operation ends at once.
struct Deadline {
    using Clock = std::chrono::steady_clock;
    Clock::time_point callEnd;
    Clock::time_point connectEnd = Clock::time_point::max(); // while connecting only
    bool expired = false;
    bool connectExpired = false; // the limit reached was the connect limit
    asio::ip::tcp::socket* socket = nullptr;
    LookupHandle* lookup = nullptr;

  private:
    friend class UpstreamLoop;
    Deadline* prev_ = nullptr;
    Deadline* next_ = nullptr;
    bool linked_ = false;
};

class UpstreamLoop final : public asio::execution_context::service {
  public:
    inline static asio::execution_context::id id;
    explicit UpstreamLoop(asio::execution_context& context);

    SessionCache& sessions() { return sessions_; }
    // The loop's name lookups, started on first use (nameServer as NameLookups::create takes
    // it); the cause when they cannot start.
    core::Result<NameLookups*, core::Error> lookups(const asio::any_io_executor& ex,
                                                    const std::string& nameServer);
    // The loop's TLS context for these roots, built on first use. Roots loaded anew (tests do)
    // get a new context; the old one stays while its sessions and calls may still use it.
    core::Result<TlsClientContext*, core::Error>
    tls(const std::shared_ptr<const TrustRoots>& roots);

    // The sweep watches d from now until unwatch; d must stay where it is until then.
    void watch(Deadline& d, const asio::any_io_executor& ex);
    void unwatch(Deadline& d);

  private:
    void shutdown() override;
    void armSweep();
    void sweep();

    // Before the sessions: a session is freed while the library context it was made in lives.
    std::vector<std::unique_ptr<TlsClientContext>> contexts_;
    SessionCache sessions_;
    std::unique_ptr<NameLookups> lookups_;
    std::optional<asio::steady_timer> timer_;
    bool sweeping_ = false;
    // The calls in flight, linked through their deadlines: a call watches and unwatches its
    // own, so neither costs an allocation.
    Deadline* head_ = nullptr;
};

} // namespace upstream
