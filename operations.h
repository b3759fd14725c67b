// What an operator runs the server with, beyond serving: the start-up checks of the settings,
// the access log, the admin port (health and metrics) and the service manager's notices. Built
// by main before listening; everything here is off unless its variable is set.
#pragma once

#include "core/access_log.h"
#include "core/admin_listener.h"
#include "core/metrics.h"
#include "core/request_context.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

// One finished request as the connection layer reports it.
struct FinishedRequest {
    core::RequestContext* ctx = nullptr; // none when the request failed before dispatch
    std::string_view method;
    std::string_view target;
    std::string_view protocol;
    int status = 0;
    std::uint64_t bodyBytes = 0;
    std::chrono::microseconds duration{0};
    std::string_view peer;
    std::string_view referer;
    std::string_view userAgent;
};

class Operations {
  public:
    // Checks UPSTREAM_BASE_URL, SSL_CERT_FILE and ADMIN_ADDRESS (a failure is a fatal log line,
    // exit status 1), warns about an empty ACCESS_TOKEN, raises the open-file limit for the
    // connection limit, and opens ACCESS_LOG.
    static std::unique_ptr<Operations> prepare(std::size_t connectionLimit);
    ~Operations();

    // Whether the page's templates loaded (the health check fails otherwise).
    void setTemplatesLoaded(bool loaded) { templatesLoaded_ = loaded; }
    // Where the connection layer's totals come from; the metrics page leaves them out until set.
    void setConnectionTotals(std::function<core::ConnectionTotals()> totals) {
        connectionTotals_ = std::move(totals);
    }

    // The listening sockets are open: opens the admin port (fatal log line on failure) and
    // tells the service manager that the server is ready.
    void serving();
    // The orderly stop has begun: the health check answers 503 from now on.
    void drainingBegins();
    // Called for every answered request, on its loop thread.
    void requestFinished(const FinishedRequest& request);
    // Serving has ended: every access-log line is written before this returns.
    void stopped();

    // The admin port's answer for a path (public for the tests of the pages).
    core::AdminAnswer adminPage(std::string_view path) const;

    Operations() = default;

  private:
    std::unique_ptr<core::AccessLog> accessLog_;
    std::unique_ptr<core::AdminListener> admin_;
    std::string adminAddress_;
    std::function<core::ConnectionTotals()> connectionTotals_;
    double startTime_ = 0;
    bool templatesLoaded_ = false;
    std::atomic<bool> draining_{false};
};
