/*
 * Runs the operator's side of the server from start-up to stop. prepare builds the object from
 * environment variables and leaves accessLog_ or admin_ null when its variable is empty; the later
 * methods test those pointers to know what is on. watch makes the pool report answers to
 * requestFinished, while the admin port calls back into adminPage and agentLine. Those two read
 * page_, pool_ and routeLabels_, which are plain fields, so pageChecked and watch belong before
 * serving, which starts the port. draining_ changes while the port is answering and is therefore
 * atomic.
 */
#include "app/operations.h"

#include "app/startup_checks.h"
#include "core/log.h"
#include "core/loop_lag.h"
#include "core/metrics.h"
#include "core/text.h"
#include "ops/open_files.h"
#include "ops/service_notify.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace app {

namespace {

// Unset and empty both come back as "", so callers need only empty(). The null test matters
// because a std::string cannot be built from a null pointer.
std::string envText(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

// What the stop may take beyond its bound: the loops' end of what the bound cut, the last
// access-log lines.
constexpr std::chrono::seconds kStopGrace{2};

// Seconds since the Unix epoch, nanoseconds as the fraction: tv_sec 10 and tv_nsec 500000000 give
// 10.5.
double unixNow() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

} // namespace

std::unique_ptr<Operations> Operations::prepare(std::size_t connectionLimit,
                                                std::chrono::milliseconds drainBound) {
    auto ops = std::make_unique<Operations>();
    ops->startTime_ = unixNow();
    ops->drainBound_ = drainBound;
    // This goes first because the address parse further down calls value() untested, relying on
    // ADMIN_ADDRESS having parsed here. As with the other refusals in this method, the code after
    // it counts on logRefusal not returning.
    if (const auto checked = checkEnvironment(); !checked)
        core::logRefusal(checked.error().text());
    ops::installReopenSignal();
    if (const std::string destination = envText("ACCESS_LOG"); !destination.empty()) {
        auto log = ops::AccessLog::open(destination);
        if (!log.has_value())
            core::logRefusal(log.error().text());
        ops->accessLog_ = std::move(log.value());
    }
    // The admin port is bound now, so a taken port stops start-up before the banner; it
    // answers once serving begins.
    if (const std::string admin = envText("ADMIN_ADDRESS"); !admin.empty()) {
        // The callbacks keep the object's plain address. It stays valid when the unique_ptr is
        // moved out to the caller, and admin_ belongs to the same object.
        Operations* self = ops.get();
        ops::AdminLimits limits;
        limits.bindRetry = drainBound;
        auto opened = ops::AdminListener::open(
            ops::parseAdminAddress(admin).value(),
            [self](std::string_view path) { return self->adminPage(path); }, limits);
        if (!opened.has_value())
            core::logRefusal(opened.error().text());
        ops->admin_ = std::move(opened.value());
        ops->admin_->answerAgent([self] { return self->agentLine(); });
    }
    if (envText("ACCESS_TOKEN").empty())
        core::logWarning(__FILE__, __LINE__,
                         "ACCESS_TOKEN is empty: the departure service will refuse every train "
                         "query (answered 502)");
    // Short of descriptors, the server still serves as many connections as fit.
    if (const auto raised = ops::raiseOpenFileLimit(connectionLimit); !raised)
        core::logWarning(__FILE__, __LINE__, raised.error().text());

    return ops;
}

// Members are destroyed in reverse order of declaration, so page_ and routeLabels_ would go before
// admin_, whose callbacks read them. Calling stopped drops the listener first, also when start-up
// ends early. After an explicit stopped this is a second call, so its steps must bear repeating.
Operations::~Operations() {
    stopped();
}

void Operations::serving() {
    if (admin_) {
        core::logInfo("admin: /healthz and /metrics on http://" + admin_->boundAddress());
        admin_->start();
    }
    ops::notifyReady();
}

void Operations::pageChecked(core::Result<void, core::Error> page, bool loadWarned) {
    // A broken page does not stop the server: the error is kept, and /healthz answers with its
    // text. Until this method runs, page_ holds "templates not loaded", so health starts out as
    // failing.
    if (!page && !loadWarned)
        core::logWarning(__FILE__, __LINE__,
                         "the page cannot be served: " + page.error().text() +
                             "; every GET / answers 500 and /healthz 503");
    page_ = std::move(page);
}

void Operations::drainingBegins() {
    // Set before the listener closes, so that an admin request still being answered already
    // reports the drain.
    draining_.store(true);
    if (admin_)
        admin_->stopListening();
    ops::notifyStopping();
    // The stop ends within its bound by design; should anything still hold it (a write to a
    // stalled destination, a bug), the process ends anyway, ahead of the service manager's
    // kill, and says why.
    const auto limit = drainBound_ + kStopGrace;
    // The thread captures only limit, by value, so it may outlive this object; a stop that
    // finishes in time ends the process and the thread with it. With the default bound of 10 s,
    // limit is 12 s. _Exit runs no destructors or exit handlers, which could block on the very
    // thing that held up the stop.
    std::thread([limit] {
        std::this_thread::sleep_for(limit);
        core::logError(
            "Stopped " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
            " s after the stop began, which had not ended by itself");
        std::_Exit(1);
    }).detach();
}

void Operations::watch(core::WorkerPool& pool, const core::RouteTable& routes) {
    // Labels are taken once here, so a route added afterwards has none on the metrics page. The
    // pool itself is kept by address and must outlive the admin port's answers.
    routeLabels_ = routes.metricLabels();
    pool_ = &pool;
    connectionTotals_ = [&pool] { return pool.sumLoopStats(); };
    // Only the admin port reads the counters, and only the access log every answer: without
    // them the 500s alone, logged with their reason, are worth a call.
    pool.observeRequests([this](const core::AnsweredRequest& r) { requestFinished(r); },
                         admin_ || accessLog_ ? core::ObservedAnswers::Every
                                              : core::ObservedAnswers::Only500);
}

void Operations::requestFinished(const core::AnsweredRequest& r) {
    // The same condition as in watch, so the cost stays nil for these answers whatever the caller
    // passes in.
    if (!admin_ && !accessLog_ && r.status != 500)
        return;
    const auto now = std::chrono::steady_clock::now();
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(now - r.started);
    // The context may be null, for an answer that reached no handler context, so each use below
    // tests it. Without a context or an answering route the request is counted in slot 0.
    const core::RequestContext* ctx = r.context;
    // An answer cut short is counted apart, by the connection layer, not as a request answered.
    if (admin_ && r.complete) {
        const core::RouteEntry* route = ctx != nullptr ? ctx->dispatchState().answeredBy : nullptr;
        core::countRequest(route != nullptr ? route->metricSlot : 0, r.status,
                           std::chrono::duration_cast<std::chrono::microseconds>(now - r.readWhole),
                           took);
    }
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
        core::logError(line);
    }
    if (!accessLog_)
        return;
    // INET6_ADDRSTRLEN has room for either family's text and its terminator. A missing peer or
    // another address family leaves the "-".
    char peer[INET6_ADDRSTRLEN] = "-";
    if (r.peer != nullptr && r.peer->sa_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(r.peer)->sin_addr, peer,
                    sizeof peer);
    else if (r.peer != nullptr && r.peer->sa_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(r.peer)->sin6_addr, peer,
                    sizeof peer);
    ops::AccessRecord record;
    record.peer = peer;
    record.method = r.method;
    record.target = r.target;
    record.protocol = r.protocol;
    record.status = r.status;
    record.bytes = r.bytesSent;
    record.referer = r.referer;
    record.userAgent = r.userAgent;
    record.duration = took;
    // Set by the train handlers. A fetch that got no answer is noted there as 504 for a time limit
    // and 502 otherwise, so the logged status is not necessarily one the upstream sent.
    if (ctx != nullptr && ctx->upstreamCall().made) {
        record.upstreamStatus = ctx->upstreamCall().status;
        record.upstreamDuration = ctx->upstreamCall().duration;
    }
    accessLog_->write(record);
}

void Operations::stopped() {
    // The listener goes before the log, because the metrics page asks accessLog_ for its dropped
    // lines.
    admin_.reset();
    if (accessLog_)
        accessLog_->close();
}

ops::AdminAnswer Operations::adminPage(std::string_view path) const {
    if (path == "/healthz") {
        // Tested before the page, so during a stop the reason reads "draining" even if the page is
        // broken as well.
        if (draining_.load())
            return {503, std::string(core::kPlainTextType), "draining"};
        if (!page_)
            return {503, std::string(core::kPlainTextType), page_.error().text()};
        return {200, std::string(core::kPlainTextType), "ok"};
    }
    if (path == "/metrics") {
        ops::MetricsSources sources;
        sources.routeLabels = routeLabels_;
        sources.connections = connectionTotals_;
        sources.fileCache = true;
        sources.startTime = startTime_;
        sources.version = QUORVANE_VERSION;
        if (accessLog_)
            sources.accessLogDropped = [this] { return accessLog_->droppedLines(); };
        // pool_ is null until watch has run; loopLags then stays unset. Otherwise the result holds
        // one histogram per loop, in loop order, so the loops can be told apart.
        if (pool_ != nullptr)
            sources.loopLags = [this] {
                std::vector<core::HistogramTotals> lags(pool_->loopCount());
                for (std::size_t i = 0; i < lags.size(); ++i)
                    pool_->lag(i).histogram().addTo(lags[i]);
                return lags;
            };
        return {200, "text/plain; version=0.0.4; charset=utf-8", ops::renderMetrics(sources)};
    }
    return {404, std::string(core::kPlainTextType), "not found"};
}

std::string Operations::agentLine() const {
    std::chrono::microseconds worst{0};
    if (pool_ != nullptr) {
        // One reading of the clock serves the whole pass, so the loops are compared at the same
        // moment. Recent lags of 200, 900 and 50 µs give 900; before watch the result is 0.
        const auto now = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < pool_->loopCount(); ++i)
            worst = std::max(worst, pool_->lag(i).recent(now));
    }
    return ops::agentLine(draining_.load(), !page_, worst);
}

} // namespace app
