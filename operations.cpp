/*
 * Surrounds serving with what an operator needs: start-up checks, logs, health and metrics pages,
 * and an orderly end. prepare() comes first and ends the process on a bad setting; serving() then
 * opens the admin port, whose requests are answered by adminPage(). requestFinished() counts each
 * request before it looks for an access log, so the metrics do not depend on one. drainingBegins()
 * flips an atomic flag that the health page reads, and stopped() shuts the admin port before it
 * closes the log.
 */
#include "operations.h"

#include "core/log.h"
#include "core/open_files.h"
#include "core/service_notify.h"
#include "startup_checks.h"

#include <cstdlib>
#include <ctime>

namespace {

// Unset and empty variables both come back as an empty string, so callers test for empty only.
std::string envText(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

double unixNow() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

} // namespace

std::unique_ptr<Operations> Operations::prepare(std::size_t connectionLimit) {
    auto ops = std::make_unique<Operations>();
    ops->startTime_ = unixNow();
    if (auto bad = checkEnvironment())
        core::logFatal(*bad);
    core::installReopenSignal();
    // Without a destination accessLog_ stays null, which requestFinished() and stopped() take to
    // mean that no log is kept.
    if (const std::string destination = envText("ACCESS_LOG"); !destination.empty()) {
        auto log = core::AccessLog::open(destination);
        if (!log.has_value())
            core::logFatal(log.error());
        ops->accessLog_ = std::move(log.value());
    }
    if (envText("ACCESS_TOKEN").empty())
        core::logWarning(__FILE__, __LINE__,
                         "ACCESS_TOKEN is empty: the departure service will refuse every train "
                         "query (answered 502)");
    if (auto warning = core::raiseOpenFileLimit(connectionLimit))
        core::logWarning(__FILE__, __LINE__, *warning);

    ops->adminAddress_ = envText("ADMIN_ADDRESS");
    return ops;
}

Operations::~Operations() {
    stopped();
}

void Operations::serving() {
    if (!adminAddress_.empty()) {
        // The address was checked at start-up.
        auto endpoint = core::parseAdminAddress(adminAddress_);
        // The callback holds this, so the listener must be gone before the object is; stopped(),
        // which the destructor also calls, sees to that.
        auto admin = core::AdminListener::open(
            endpoint.value(), [this](std::string_view path) { return adminPage(path); });
        if (!admin.has_value())
            core::logFatal(admin.error());
        admin_ = std::move(admin.value());
        core::logLine("admin: /healthz and /metrics on http://" + admin_->boundAddress());
        admin_->start();
    }
    // Readiness is announced last, so a failed admin port ends the process before the service
    // manager hears of success.
    core::notifyReady();
}

void Operations::drainingBegins() {
    // The flag is set before the notice, so /healthz already answers 503 when the manager learns
    // of the stop.
    draining_.store(true);
    core::notifyStopping();
}

void Operations::requestFinished(const FinishedRequest& r) {
    const core::MetricRoute route =
        r.ctx != nullptr ? core::classifyRoute(*r.ctx) : core::MetricRoute::None;
    core::countRequest(route, r.status, r.duration);
    const core::UpstreamCall none;
    // A request that failed before dispatch has no context; the local empty call lets the code
    // below read call.made without another null test.
    const core::UpstreamCall& call = r.ctx != nullptr ? r.ctx->upstreamCall() : none;
    if (r.status == 500) {
        // The answer's body is the error's text (a render failure, say): the operator sees it.
        std::string line = "500 for ";
        line.append(core::printable(r.method));
        line.push_back(' ');
        line.append(core::printable(r.target));
        if (r.ctx != nullptr && !r.ctx->answer().body.empty()) {
            line.append(": ");
            line.append(core::printable(r.ctx->answer().body));
        }
        core::logLine(line);
    }
    if (!accessLog_)
        return;
    core::AccessRecord record;
    record.peer = r.peer;
    record.method = r.method;
    record.target = r.target;
    record.protocol = r.protocol;
    record.status = r.status;
    record.bodyBytes = r.bodyBytes;
    record.referer = r.referer;
    record.userAgent = r.userAgent;
    record.duration = r.duration;
    if (call.made) {
        record.upstreamStatus = call.status;
        record.upstreamDuration = call.duration;
    }
    accessLog_->write(record);
}

// Runs from main and again from the destructor. The second time admin_ is already null, but
// close() is called on the log again.
void Operations::stopped() {
    admin_.reset();
    if (accessLog_)
        accessLog_->close();
}

core::AdminAnswer Operations::adminPage(std::string_view path) const {
    if (path == "/healthz") {
        // Draining is tested first, so it is the reason given even when the templates are missing
        // as well.
        if (draining_.load())
            return {503, "text/plain; charset=utf-8", "draining"};
        if (!templatesLoaded_)
            return {503, "text/plain; charset=utf-8", "templates not loaded"};
        return {200, "text/plain; charset=utf-8", "ok"};
    }
    if (path == "/metrics") {
        core::MetricsSources sources;
        sources.connections = connectionTotals_;
        sources.startTime = startTime_;
        return {200, "text/plain; version=0.0.4; charset=utf-8", core::renderMetrics(sources)};
    }
    return {404, "text/plain; charset=utf-8", "not found"};
}
