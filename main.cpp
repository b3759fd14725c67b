// Quorvane's entry point: the start-up order, and nothing else.
#include "app/operations.h"
#include "app/routes.h"
#include "app/start_settings.h"
#include "app/startup_checks.h"
#include "app/time_text.h"
#include "core/listener.h"
#include "core/log.h"
#include "core/server_settings.h"
#include "core/worker_pool.h"
#include "ops/banner.h"
#include "ops/open_files.h"
#include "upstream/fetch_board.h"
#include "web/views/view_engine.h"

#include <csignal>

#include <unistd.h>

// Nothing here throws by design: an exception that escapes is a bug, and terminate's abort with
// its core dump is the report we want, so there is no catch-all to hide it.
int main() { // NOLINT(bugprone-exception-escape)
    core::guardStandardDescriptors();
    app::markProcessStart();
    // A client that goes away mid-answer must cost an EPIPE, not the process; a hang-up of
    // the starting terminal or of a supervisor must not end serving.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);

    core::logLine("Quorvane");
    const auto readSettings = app::readStartSettings();
    if (!readSettings.has_value())
        core::logRefusal(readSettings.error().text());
    const app::StartSettings& start = readSettings.value();
    core::ServerSettings settings;
    const std::unique_ptr<app::Operations> ops =
        app::Operations::prepare(settings.concurrencyLimit, start.drainBound);
    settings.descriptorRoom = ops::connectionsWithinOpenFileLimit();
    const std::unique_ptr<web::ViewEngine> views = web::newViewEngine("./dist", ".html");
    const auto loaded = web::loadViews(*views);
    if (!loaded)
        core::logWarning(__FILE__, __LINE__, "failed to load views: " + loaded.error().text());
    ops->pageChecked(app::checkIndexPage(*views, "./dist", loaded), !loaded);
    upstream::initUpstream();

    core::RouteTable routes;
    const std::unique_ptr<web::StaticRoute> staticRoute =
        app::registerRoutes(routes, *views, "./dist");

    settings.threads = app::loopThreads();
    core::WorkerPool pool(settings, routes);
    for (std::size_t loop = 0; loop < pool.loopCount(); ++loop)
        upstream::prepareLoop(pool.context(loop));
    auto listener = core::openListener(pool.acceptContext(), start.port, start.bindAddress);
    if (!listener.has_value())
        core::logFatal(listener.error().text());
    routes.buildIndex();

    asio::error_code ec;
    const auto local = listener->local_endpoint(ec);
    const std::string boundPort = std::to_string(ec ? 0 : local.port());
    const std::string host = start.bindAddress ? start.bindAddress->to_string() : "0.0.0.0";
    ops::printBanner({"Quorvane v" QUORVANE_VERSION, host, boundPort, routes.handlerCount(), 1,
                      false, static_cast<long>(getpid())});

    ops->watch(pool, routes);
    core::StopOptions stop;
    stop.onSignals = true;
    stop.drainBound = start.drainBound;
    stop.onDrainStart = [&ops] { ops->drainingBegins(); };
    ops->serving();
    const auto served = core::serveConnections(listener.value(), pool, stop);
    // Every access-log line is written before the process ends, whichever way it ends.
    ops->stopped();
    if (!served.has_value())
        core::logFatal(served.error().text());
    if (served->stopped)
        return 0;
    core::logFatal("<nil>");
}
