// ServerSettings: the fixed limits of the connection layer. Production uses the defaults;
// tests may lower a limit through the internal API (there is no environment variable for them).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace core {

struct ServerSettings {
    static constexpr std::size_t kHeaderBufferSize = 4096;
    static constexpr std::size_t kOutputBufferSize = 4096;
    static constexpr std::int64_t kBodyLimit = 4194304;

    std::size_t concurrencyLimit = 262144;
    // Connections the open-file limit leaves room for, set at start-up once the limit is raised.
    // Admitting no more than this keeps descriptors for what must work when clients take all
    // the rest: the admin port, upstream calls and file opens.
    std::size_t descriptorRoom = SIZE_MAX;
    // A request whose first byte has arrived must be whole within this time (408).
    std::chrono::milliseconds requestTimeout{60000};
    // A connection with no byte of a next request is closed silently after this time.
    std::chrono::milliseconds idleTimeout{75000};
    // An answer the client does not take for this long ends the connection.
    std::chrono::milliseconds sendTimeout{60000};
    std::chrono::seconds keepAliveIdle{15};
    std::chrono::seconds keepAliveInterval{15};
    // Loop threads; 0 means one per hardware thread.
    unsigned threads = 0;
};

} // namespace core
