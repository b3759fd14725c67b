// fetchBoard: one GET to the upstream base URL plus a path, over a new HTTPS connection driven
// from the calling loop thread (it never blocks it), following redirects, with the time and
// size limits of the client. The TLS context it uses is built once, by initUpstream.
#pragma once

#include "core/error.h"
#include "core/result.h"

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include <string>
#include <string_view>

namespace upstream {

struct FetchResult {
    long status = 0;     // the final status code
    std::string body;    // the whole body, as it arrived (never decompressed)
    int httpVersion = 0; // 1 (HTTP/1.x) or 2 (HTTP/2), as negotiated for the final answer
};

enum class FetchFailureKind {
    Failed,  // resolution, connection, TLS, protocol, redirect limit, body read, size bounds: 502
    Timeout, // connect (name lookup included) or whole-call time limit reached: 504
};

struct FetchFailure {
    FetchFailureKind kind;
    // "Get \"URL\": cause", with the token masked in the URL.
    core::Error error;
};

// Reads UPSTREAM_BASE_URL (default https://huxley2.azurewebsites.net) and the trust roots of
// SSL_CERT_FILE (else the system's); call at start-up, before any fetch. When the roots do not
// load, every fetch fails with that cause. QUORVANE_TEST_NAME_SERVER ("ADDRESS:PORT"), for
// tests only, sends the name lookups to that server instead of resolv.conf's (the hosts file
// still comes first): the tests' fake name servers stand in for one that answers slowly or
// never, or for a name that only a certificate test needs.
void initUpstream();
// Builds the TLS context of a loop thread ahead of its first fetch (else the first fetch does).
// Call after initUpstream, before the loop runs.
void prepareLoop(asio::io_context& loop);
// The base URL read by initUpstream.
const std::string& upstreamBaseUrl();

// Fetches the base URL followed by the path. Must be awaited on a loop thread.
asio::awaitable<core::Result<FetchResult, FetchFailure>> fetchBoard(std::string path);

} // namespace upstream
