// The settings of serving itself, read from the environment at start-up: the port, the bind
// address, how long a graceful stop may take, and how many loop threads to run.
#pragma once

#include "core/error.h"
#include "core/result.h"

#include <asio/ip/address.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace app {

struct StartSettings {
    std::string port;                             // PORT, "8100" when unset or empty
    std::optional<asio::ip::address> bindAddress; // BIND_ADDRESS; none: every IPv4 address
    std::chrono::milliseconds drainBound{10000};  // DRAIN_SECONDS
};

// Reads PORT, BIND_ADDRESS and DRAIN_SECONDS; the one log line of the first bad value on
// failure.
[[nodiscard]] core::Result<StartSettings, core::Error> readStartSettings();

// The CPUs this process may run on, one loop thread each; 0 when that cannot be read.
[[nodiscard]] unsigned loopThreads();

} // namespace app
