#include "app/operations.h"

#include "app/startup_checks.h"
#include "core/log.h"
#include "core/open_files.h"
#include "core/service_notify.h"

#include <cstdlib>
#include <ctime>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace app {

namespace {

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
    if (const std::string destination = envText("ACCESS_LOG"); !destination.empty()) {
        auto log = core::AccessLog::open(destination);
        if (!log.has_value())
            core::logFatal(log.error());
        ops->accessLog_ = std::move(log.value());
    }
    // The admin port is bound now, so a taken port stops start-up before the banner; it
    // answers once serving begins.
    if (const std::string admin = envText("ADMIN_ADDRESS"); !admin.empty()) {
        Operations* self = ops.get();
        auto opened = core::AdminListener::open(
            core::parseAdminAddress(admin).value(),
            [self](std::string_view path) { return self->adminPage(path); });
        if (!opened.has_value())
            core::logFatal(opened.error());
        ops->admin_ = std::move(opened.value());
    }
    if (envText("ACCESS_TOKEN").empty())
        core::logWarning(__FILE__, __LINE__,
                         "ACCESS_TOKEN is empty: the departure service will refuse every train "
                         "query (answered 502)");
    if (auto warning = core::raiseOpenFileLimit(connectionLimit))
        core::logWarning(__FILE__, __LINE__, *warning);

    return ops;
}

Operations::~Operations() {
    stopped();
}

void Operations::serving() {
    if (admin_) {
        core::logLine("admin: /healthz and /metrics on http://" + admin_->boundAddress());
        admin_->start();
    }
    core::notifyReady();
}

void Operations::drainingBegins() {
    draining_.store(true);
    core::notifyStopping();
}

void Operations::watch(core::WorkerPool& pool) {
    connectionTotals_ = [&pool] { return pool.sumLoopStats(); };
    pool.observeRequests([this](const core::AnsweredRequest& r) { requestFinished(r); });
}

void Operations::requestFinished(const core::AnsweredRequest& r) {
    // Only the admin port reads the counters: without it, an answer costs a status test.
    if (!admin_ && !accessLog_ && r.status != 500)
        return;
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - r.started);
    if (admin_ && r.complete)
        core::countRequest(core::classifyTarget(r.method, r.target), r.status, took);
    const core::RequestContext* ctx = r.context;
    if (r.status == 500) {
        // The answer's body is the error's text (a render failure, say): the operator sees it.
        std::string line = "500 for ";
        line.append(core::printable(r.method));
        line.push_back(' ');
        line.append(core::printable(r.target));
        if (ctx != nullptr && !ctx->answer().body.empty()) {
            line.append(": ");
            line.append(core::printable(ctx->answer().body));
        }
        core::logLine(line);
    }
    if (!accessLog_)
        return;
    char peer[INET6_ADDRSTRLEN] = "-";
    if (r.peer != nullptr && r.peer->sa_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(r.peer)->sin_addr, peer,
                    sizeof peer);
    else if (r.peer != nullptr && r.peer->sa_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(r.peer)->sin6_addr, peer,
                    sizeof peer);
    core::AccessRecord record;
    record.peer = peer;
    record.method = r.method;
    record.target = r.target;
    record.protocol = r.protocol;
    record.status = r.status;
    record.bytes = r.bytesSent;
    record.referer = r.referer;
    record.userAgent = r.userAgent;
    record.duration = took;
    if (ctx != nullptr && ctx->upstreamCall().made) {
        record.upstreamStatus = ctx->upstreamCall().status;
        record.upstreamDuration = ctx->upstreamCall().duration;
    }
    accessLog_->write(record);
}

void Operations::stopped() {
    admin_.reset();
    if (accessLog_)
        accessLog_->close();
}

core::AdminAnswer Operations::adminPage(std::string_view path) const {
    if (path == "/healthz") {
        if (draining_.load())
            return {503, "text/plain; charset=utf-8", "draining"};
        if (!templatesLoaded_)
            return {503, "text/plain; charset=utf-8", "templates not loaded"};
        return {200, "text/plain; charset=utf-8", "ok"};
    }
    if (path == "/metrics") {
        core::MetricsSources sources;
        sources.connections = connectionTotals_;
        sources.fileCache = true;
        sources.startTime = startTime_;
        return {200, "text/plain; version=0.0.4; charset=utf-8", core::renderMetrics(sources)};
    }
    return {404, "text/plain; charset=utf-8", "not found"};
}

} // namespace app
