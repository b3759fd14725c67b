/*
 * Turns environment variables into typed serving settings and stops at the first bad one. The port
 * stays text and is not checked here, while the bind address and drain time are parsed.
 */
#include "app/start_settings.h"

#include "core/listen_address.h"
#include "core/text.h"

#include <charconv>
#include <cstdlib>
#include <string_view>
#include <utility>

#include <sched.h>

namespace app {

core::Result<StartSettings, core::Error> readStartSettings() {
    StartSettings out;
    const char* port = std::getenv("PORT");
    out.port = port != nullptr && *port != '\0' ? port : "8100";
    const char* bind = std::getenv("BIND_ADDRESS");
    auto address = core::parseBindAddress(bind != nullptr ? bind : "");
    if (!address.has_value())
        return core::unexpected(std::move(address.error()));
    out.bindAddress = address.value();
    const char* drain = std::getenv("DRAIN_SECONDS");
    if (drain != nullptr && *drain != '\0') {
        const std::string_view text(drain);
        unsigned seconds = 0;
        // from_chars accepts no sign or leading space for an unsigned, and the end test refuses
        // leftovers: "10" passes, "10s" stops at the s and fails.
        const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), seconds);
        if (err != std::errc() || end != text.data() + text.size() || seconds > 86400)
            return core::unexpected(
                core::Error("DRAIN_SECONDS: not a number of seconds from 0 to 86400: " +
                            core::quoteBytes(text)));
        out.drainBound = std::chrono::seconds(seconds);
    }
    return out;
}

unsigned loopThreads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the CPUs in the affinity mask, not the machine's: a process pinned to 2 of 8 gets 2.
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    return 0;
}

} // namespace app
