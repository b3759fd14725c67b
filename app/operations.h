// What an operator runs the server with, beyond serving: the start-up checks of the settings,
// the access log, the admin port (health and metrics) and the service manager's notices. Built
// by main before listening; everything here is off unless its variable is set.
#pragma once

#include "core/access_log.h"
#include "core/admin_listener.h"
#include "core/loop_stats.h"
#include "core/metrics.h"
#include "core/request_context.h"
#include "core/worker_pool.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace app {

class Operations {
  public:
    // Checks UPSTREAM_BASE_URL, SSL_CERT_FILE and ADMIN_ADDRESS (a failure is a fatal log line,
    // exit status 1), warns about an empty ACCESS_TOKEN, raises the open-file limit for the
    // connection limit, opens ACCESS_LOG and binds ADMIN_ADDRESS.
    static std::unique_ptr<Operations> prepare(std::size_t connectionLimit);
    ~Operations();

    // Whether the page's templates loaded (the health check fails otherwise).
    void setTemplatesLoaded(bool loaded) { templatesLoaded_ = loaded; }
    // Reads the pool's connection counters for the metrics page and sees every answer it
    // writes (the access log, the request counters, the line for a 500); call before serving.
    void watch(core::WorkerPool& pool);

    // The listening sockets are open: the admin port (bound by prepare, a fatal log line when
    // it could not be) starts answering, and the service manager hears that the server is
    // ready.
    void serving();
    // The orderly stop has begun: the health check answers 503 from now on.
    void drainingBegins();
    // Called for every answered request, on its loop thread.
    void requestFinished(const core::AnsweredRequest& request);
    // Serving has ended: every access-log line is written before this returns.
    void stopped();

    // The admin port's answer for a path (public for the tests of the pages).
    core::AdminAnswer adminPage(std::string_view path) const;

    Operations() = default;

  private:
    std::unique_ptr<core::AccessLog> accessLog_;
    std::unique_ptr<core::AdminListener> admin_;
    std::function<core::LoopStatsTotals()> connectionTotals_;
    double startTime_ = 0;
    bool templatesLoaded_ = false;
    std::atomic<bool> draining_{false};
};

} // namespace app
