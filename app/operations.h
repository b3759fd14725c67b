// What an operator runs the server with, beyond serving: the start-up checks of the settings,
// the access log, the admin port (health and metrics) and the service manager's notices. Built
// by main before listening; everything here is off unless its variable is set.
#pragma once

#include "core/loop_stats.h"
#include "core/request_context.h"
#include "core/route_table.h"
#include "core/worker_pool.h"
#include "ops/access_log.h"
#include "ops/admin_listener.h"
#include "ops/metrics_page.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app {

class Operations {
  public:
    // Checks UPSTREAM_BASE_URL, SSL_CERT_FILE and ADMIN_ADDRESS (a failure is a fatal log line,
    // exit status 1), warns about an empty ACCESS_TOKEN, raises the open-file limit for the
    // connection limit, opens ACCESS_LOG and binds ADMIN_ADDRESS.
    // A taken admin address is tried again for up to drainBound (an instance being replaced
    // lets go of it as its drain begins).
    static std::unique_ptr<Operations> prepare(std::size_t connectionLimit,
                                               std::chrono::milliseconds drainBound);
    ~Operations();

    // Whether GET / can answer its page (checkIndexPage); if not, the health check answers 503
    // with why. Warns at start-up unless loading already wrote its own warning.
    void pageChecked(core::Result<void, core::Error> page, bool loadWarned);
    // Reads the pool's connection counters and the routes' metric labels for the metrics page,
    // and sees every answer the pool writes (the access log, the request counters, the line for
    // a 500); call before serving, once the table's index is built.
    void watch(core::WorkerPool& pool, const core::RouteTable& routes);

    // The listening sockets are open: the admin port (bound by prepare, a fatal log line when
    // it could not be) starts answering, and the service manager hears that the server is
    // ready.
    void serving();
    // The orderly stop has begun: the health check answers 503 from now on, and the admin
    // port stops listening, so that a replacement instance can bind it while this one drains.
    // A stop still not over 2 s past the drain bound ends the process (status 1).
    void drainingBegins();
    // Called for every answered request, on its loop thread.
    void requestFinished(const core::AnsweredRequest& request);
    // Serving has ended: every access-log line is written before this returns.
    void stopped();

    // The admin port's answer for a path (public for the tests of the pages).
    ops::AdminAnswer adminPage(std::string_view path) const;
    // The agent check's line (ops::agentLine) from the drain, the page and the worst loop lag.
    std::string agentLine() const;

    Operations() = default;

  private:
    std::unique_ptr<ops::AccessLog> accessLog_;
    std::unique_ptr<ops::AdminListener> admin_;
    std::function<core::LoopStatsTotals()> connectionTotals_;
    core::WorkerPool* pool_ = nullptr;
    std::vector<std::string> routeLabels_;
    double startTime_ = 0;
    core::Result<void, core::Error> page_ = core::unexpected(core::Error("templates not loaded"));
    std::atomic<bool> draining_{false};
    std::chrono::milliseconds drainBound_{10000};
};

} // namespace app
