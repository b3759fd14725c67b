// Quorvane's entry point: the start-up order, the route table, and the handlers of the train
// and placeholder endpoints with the records they answer.
#include "server.h"

#include "core/banner.h"
#include "core/json_writer.h"
#include "core/listener.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/request_head.h"
#include "core/server_settings.h"
#include "core/worker_pool.h"
#include "operations.h"
#include "upstream/board_path.h"
#include "upstream/fetch_board.h"
#include "web/static/static_route.h"
#include "web/views/view_engine.h"

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <sched.h>
#include <unistd.h>

namespace {

// The static is set by the first call and is the same for all threads. markProcessStart() makes
// that call early in main; without it, the first formatted time would become the zero point of the
// "m=+" part.
std::chrono::steady_clock::time_point& processStart() {
    static std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    return start;
}

void logValue(std::string_view format, std::string_view value) {
    std::string line(format);
    line.append(value);
    line.push_back('\n');
    core::logLine(line);
}

// The steps every train query shares: the marker, the query map, the time, both stations.
struct TrainQuery {
    std::string from;
    std::string to;
    std::string time;
};

TrainQuery logTrainQuery(core::RequestContext& ctx, std::string_view marker) {
    const core::Query& query = ctx.query();
    core::logLine(marker);
    logValue("-- ", core::printQueryMap(query));
    // The stations are copied into strings of their own, so the handlers can use them after a
    // suspension without relying on the query's storage.
    TrainQuery q{std::string(query.first("from")), std::string(query.first("to")), timeText()};
    logValue("-- ", q.time);
    // Only the logged form goes through printable(); q keeps the received bytes for building the
    // upstream path.
    logValue("-- From: ", core::printable(q.from));
    logValue("-- To: ", core::printable(q.to));
    return q;
}

// The failure's detail goes to the log only. The client gets a fixed text with 504 for a timeout
// and 502 for everything else.
void answerBadGateway(core::RequestContext& ctx, const upstream::FetchFailure& failure) {
    core::logLine(failure.text);
    const bool timeout = failure.kind == upstream::FetchFailureKind::Timeout;
    ctx.setStatus(timeout ? 504 : 502);
    ctx.setContentType("text/plain; charset=utf-8");
    ctx.setBody(timeout ? "Gateway Timeout" : "Bad Gateway");
}

// Notes the call on the request (for the access log) and counts it.
void noteUpstreamCall(core::RequestContext& ctx, core::UpstreamOutcome outcome, int status,
                      std::chrono::steady_clock::time_point started) {
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - started);
    // The first member marks the call as made, which is what Operations::requestFinished() tests
    // before it copies the status and duration to the access log.
    ctx.upstreamCall() = {true, status, took};
    core::countUpstreamCall(outcome, status, took);
}

// Logs the search lines and fetches the board; the answer is set on failure.
asio::awaitable<std::optional<upstream::FetchResult>>
fetchLogged(core::RequestContext& ctx, upstream::BoardKind kind, const TrainQuery& q) {
    // The coroutine holds ctx and q by reference, so both must live until it finishes. The
    // handlers ensure this by keeping q in their own frame and awaiting the result directly.
    core::logLine("-- Got something to search for");
    std::string path = upstream::boardPath(kind, q.from, q.to);
    // The masked copy is made before path is moved into the fetch. The log lines use this copy,
    // including the one for an upstream error further down.
    const std::string masked = upstream::maskToken(path);
    logValue("-- url: ", masked);
    logValue("-- full url: ", upstream::upstreamBaseUrl() + masked);
    // Taken before the await, so the duration includes the time spent suspended.
    const auto started = std::chrono::steady_clock::now();
    auto result = co_await upstream::fetchBoard(std::move(path));
    if (!result.has_value()) {
        // No upstream status exists here, so the call is recorded with the status that the client
        // is about to receive.
        const bool timeout = result.error().kind == upstream::FetchFailureKind::Timeout;
        noteUpstreamCall(ctx,
                         timeout ? core::UpstreamOutcome::TimedOut : core::UpstreamOutcome::Failed,
                         timeout ? 504 : 502, started);
        answerBadGateway(ctx, result.error());
        // An empty result tells the caller that ctx already holds the complete answer and must be
        // left as it is.
        co_return std::nullopt;
    }
    const int status = static_cast<int>(result->status);
    noteUpstreamCall(ctx, core::UpstreamOutcome::Answered, status, started);
    // An upstream error status is a failure, not a train list: answered as a gateway error
    // with the upstream's own body. The line says why users get 502 (a missing or bad token
    // is a 400 or a 500 from the departure service).
    if (status >= 400) {
        core::logLine("upstream answered " + std::to_string(status) + " to GET " +
                      upstream::upstreamBaseUrl() + masked);
        ctx.setStatus(502);
        // The content type is not touched here, unlike in answerBadGateway().
        ctx.swapBody(result->body);
        co_return std::nullopt;
    }
    // Every status below 400 gets this far, so callers do not see the status checked any more
    // finely than that.
    co_return std::move(result.value());
}

// The settings of serving itself: where to listen and how long a graceful stop may take.
struct StartSettings {
    std::optional<asio::ip::address> bindAddress;
    // Ten seconds, kept when DRAIN_SECONDS is unset or empty.
    std::chrono::milliseconds drainBound{10000};
    std::string failure; // the one log line of a bad value
};

// Stops at the first bad value and reports it in failure, so the other fields count only while
// failure is empty. main is the only caller and is left out under SERVER_TESTING, hence the
// attribute.
[[maybe_unused]] StartSettings readStartSettings() {
    StartSettings out;
    const char* bind = std::getenv("BIND_ADDRESS");
    // An unset variable reaches the parser as an empty text, the same as an empty one.
    auto address = core::parseBindAddress(bind != nullptr ? bind : "");
    if (!address.has_value()) {
        out.failure = address.error();
        return out;
    }
    out.bindAddress = address.value();
    const char* drain = std::getenv("DRAIN_SECONDS");
    if (drain != nullptr && *drain != '\0') {
        const std::string_view text(drain);
        unsigned seconds = 0;
        const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), seconds);
        // from_chars stops at the first character that is not a digit, so the end pointer must be
        // checked too: "15s" yields 15 but is refused because the "s" is left over. "-1" fails
        // since an unsigned value takes no sign, and a number too large for the type sets err. "0"
        // and "86400" are both accepted.
        if (err != std::errc() || end != text.data() + text.size() || seconds > 86400) {
            out.failure =
                "DRAIN_SECONDS: not a number of seconds from 0 to 86400: " + core::quoteBytes(text);
            return out;
        }
        out.drainBound = std::chrono::seconds(seconds);
    }
    return out;
}

[[maybe_unused]] unsigned loopThreads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the processors this process may run on, not those of the machine: pinned to 2 of 16,
    // it gives 2. If the mask cannot be read, the result is 0, meaning that the count is unknown.
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    return 0;
}

} // namespace

void markProcessStart() {
    (void)processStart();
}

// Builds the text in order: date and time, fraction, offset, zone name and time since start. buf
// is reused for each part, so a part must be copied out before the next one is formatted.
std::string formatTimeText(std::timespec wall, std::chrono::nanoseconds sinceStart) {
    tm local{};
    // localtime_r fills the caller's own struct; plain localtime would share one result between
    // the loop threads.
    localtime_r(&wall.tv_sec, &local);
    char buf[128];
    int n =
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::string out(buf, static_cast<std::size_t>(n));
    // A whole second has no fraction at all, not even the dot. Otherwise 120000000 ns prints as
    // ".120000000" and is trimmed to ".12". The trimming always stops at a digit, because a
    // non-zero value has at least one that is not 0.
    if (wall.tv_nsec != 0) {
        n = std::snprintf(buf, sizeof buf, ".%09ld", wall.tv_nsec);
        std::string fraction(buf, static_cast<std::size_t>(n));
        while (fraction.back() == '0')
            fraction.pop_back();
        out.append(fraction);
    }
    const long offset = local.tm_gmtoff;
    // The sign is printed separately, so the divisions work on the absolute value: -12600 seconds
    // gives 3 hours and 30 minutes, printed as " -0330".
    const long abs = offset < 0 ? -offset : offset;
    n = std::snprintf(buf, sizeof buf, " %c%02ld%02ld", offset < 0 ? '-' : '+', abs / 3600,
                      abs / 60 % 60);
    // Skips the leading space in buf and keeps the offset for a zone without a name, since buf is
    // overwritten below.
    const std::string offsetText(buf + 1, static_cast<std::size_t>(n - 1));
    out.append(buf, static_cast<std::size_t>(n));
    out.push_back(' ');
    // A numeric abbreviation ("+04") is the zone's abbreviation too; only a zone with none at
    // all shows the offset again.
    const char* zone = local.tm_zone;
    if (zone == nullptr || *zone == '\0')
        out.append(offsetText);
    else
        out.append(zone);
    const long long ns = sinceStart.count();
    // The nanoseconds are padded to nine digits and not trimmed: 1500000000 gives
    // "m=+1.500000000", and 5 ms gives "m=+0.005000000".
    n = std::snprintf(buf, sizeof buf, " m=+%lld.%09lld", ns / 1000000000LL, ns % 1000000000LL);
    out.append(buf, static_cast<std::size_t>(n));
    return out;
}

std::string timeText() {
    std::timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    // The elapsed part comes from the steady clock, so setting the system's time changes the date
    // shown but not the "m=+" value.
    const auto since = std::chrono::steady_clock::now() - processStart();
    return formatTimeText(wall, std::chrono::duration_cast<std::chrono::nanoseconds>(since));
}

std::string encodeDummyRecord(const DummyRecord& record) {
    std::string out = "{\"ts\":";
    // The text around the value has no quotes of its own; they come from appendJsonString along
    // with the escaping.
    core::appendJsonString(out, record.Ts);
    out.push_back('}');
    return out;
}

std::string encodeNextTrain(const NextTrain& record) {
    std::string out = "{\"sta\":";
    core::appendJsonString(out, record.Sta);
    out.append(",\"eta\":");
    core::appendJsonString(out, record.Eta);
    out.push_back('}');
    return out;
}

// Looks at the first departure only. The list must be present and not empty, as front() has no
// meaning otherwise; GetNextTrainTimes() tests both before calling.
NextTrain reduceNextTrainTimes(const upstream::AllDepartures& departData) {
    NextTrain next{"No Service", "No Service"};
    const upstream::ServiceDetails& service = departData.Departures->front().Service;
    // Without an origin both fields stay "No Service", even if the service carries times.
    if (!service.Origin.has_value())
        return next;
    // Each field falls back on its own. With Sta empty, Std "10:15" and Eta "10:20", the result is
    // "10:15" and "10:20". If a field and its fallback are both empty, the result is empty and not
    // "No Service".
    next.Sta = !service.Sta.empty() ? service.Sta : service.Std;
    next.Eta = !service.Eta.empty() ? service.Eta : service.Etd;
    return next;
}

// Passes the upstream's list on as received, without decoding it. Failures are written into ctx by
// fetchLogged(), so the returned status is empty on every path.
asio::awaitable<core::Status> getTrains(core::RequestContext& ctx) {
    const TrainQuery q = logTrainQuery(ctx, "$$:getTrains");
    // One missing station is enough to skip the upstream call; the answer is then just the time
    // already logged for this query.
    if (q.from.empty() || q.to.empty()) {
        ctx.setBody(encodeDummyRecord({q.time}));
        co_return std::nullopt;
    }
    auto fetched = co_await fetchLogged(ctx, upstream::BoardKind::DepartureList, q);
    if (fetched)
        ctx.swapBody(fetched->body);
    co_return std::nullopt;
}

asio::awaitable<core::Status> GetNextTrainTimes(core::RequestContext& ctx) {
    const TrainQuery q = logTrainQuery(ctx, "$$:GetNextTrainTimes");
    if (q.from.empty() || q.to.empty()) {
        ctx.setBody(encodeDummyRecord({q.time}));
        co_return std::nullopt;
    }
    auto fetched = co_await fetchLogged(ctx, upstream::BoardKind::NextDeparture, q);
    if (!fetched)
        co_return std::nullopt;
    upstream::AllDepartures board;
    // By now the call has been counted as answered, so a body that cannot be decoded changes the
    // client's status to 502 but not the upstream figures.
    if (!upstream::decodeAllDepartures(fetched->body, board)) {
        core::logLine("Failed to Unmarshal json");
        ctx.setStatus(502);
        ctx.setContentType("text/plain; charset=utf-8");
        ctx.setBody("Bad Gateway");
        co_return std::nullopt;
    }
    // The order of the tests matters: empty() may be asked only once the list is known to be
    // present. A missing list and an empty one give the same answer.
    const NextTrain next = board.Departures.has_value() && !board.Departures->empty()
                               ? reduceNextTrainTimes(board)
                               : NextTrain{"No Service", "No Service"};
    ctx.setContentType("application/json");
    ctx.setBody(encodeNextTrain(next));
    co_return std::nullopt;
}

// route is a view held by the coroutine, so its text must outlive the call; the routes in main
// pass string literals.
asio::awaitable<core::Status> NotImplemented(core::RequestContext& ctx, std::string_view route) {
    // The line buffer is the thread's own, so a placeholder request allocates nothing here.
    thread_local std::string line;
    // Sharing the buffer between requests works because nothing here suspends between filling the
    // line and writing it. An await in between would let another request on this thread overwrite
    // it.
    line.assign("NotImplemented from: ");
    line.append(route);
    line.push_back('\n');
    core::writeStdout(line);
    line.assign("-- ");
    line.append(core::printQueryMap(ctx.query()));
    line.push_back('\n');
    core::writeStdout(line);
    ctx.setBody("{}");
    co_return std::nullopt;
}

#ifndef SERVER_TESTING
int main() {
    // Comes first so that the "m=+" times count from the start of the process and include the
    // start-up work.
    markProcessStart();
    // A client that goes away mid-answer must cost an EPIPE, not the process; a hang-up of
    // the starting terminal or of a supervisor must not end serving.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);

    core::logLine("Quorvane");
    const StartSettings start = readStartSettings();
    if (!start.failure.empty()) {
        core::logLine(start.failure);
        return 1;
    }
    core::ServerSettings settings;
    // Runs before the views are loaded and the port is opened, so a refused setting ends the
    // process before it accepts a connection.
    const std::unique_ptr<Operations> ops = Operations::prepare(settings.concurrencyLimit);
    std::unique_ptr<web::ViewEngine> views = web::newViewEngine("./dist", ".html");
    core::Status loaded = web::loadViews(*views);
    if (loaded)
        core::logWarning(__FILE__, __LINE__, "failed to load views: " + loaded->text());
    // Failed templates do not stop the server: it goes on to serve, while /healthz answers 503
    // with "templates not loaded".
    ops->setTemplatesLoaded(!loaded);
    upstream::initUpstream();

    core::RouteTable routes;
    // The handler refers to the views variable itself. views is declared before pool, so it is
    // destroyed after the pool that runs the handlers.
    routes.addGet("/",
                  [&views](core::RequestContext& ctx) { return web::indexHandler(*views, ctx); });
    const char* portEnv = std::getenv("PORT");
    // An empty PORT counts as unset, and both give 8100.
    const std::string port = portEnv != nullptr && *portEnv != '\0' ? portEnv : "8100";
    const std::unique_ptr<web::StaticRoute> staticRoute =
        web::registerStaticRoute(routes, "/", "./dist");
    routes.addGet("/gettrains", getTrains);
    routes.addGet("/getnexttraintimes", GetNextTrainTimes);
    routes.addGet("/getroute",
                  [](core::RequestContext& ctx) { return NotImplemented(ctx, "getroute"); });
    routes.addGet("/getnews",
                  [](core::RequestContext& ctx) { return NotImplemented(ctx, "getnews"); });
    routes.addGet("/getservice",
                  [](core::RequestContext& ctx) { return NotImplemented(ctx, "getservice"); });

    // Must be set before the pool is built from these settings on the next line.
    settings.threads = loopThreads();
    core::WorkerPool pool(settings, routes);
    auto listener = core::openListener(pool.acceptContext(), port, start.bindAddress);
    if (!listener.has_value())
        core::logFatal(listener.error());
    // Follows the last added route and comes before the first connection is served, so the index
    // covers the full table.
    routes.buildIndex();

    asio::error_code ec;
    // The port is asked back from the socket because PORT may be 0, in which case the system picks
    // one. If the question fails, the banner shows 0.
    const auto local = listener->local_endpoint(ec);
    const std::string boundPort = std::to_string(ec ? 0 : local.port());
    const std::string host = start.bindAddress ? start.bindAddress->to_string() : "0.0.0.0";
    core::printBanner({"Quorvane v" QUORVANE_VERSION, host, boundPort, routes.handlerCount(), 1,
                       false, static_cast<long>(getpid())});

    ops->watch(pool);
    core::StopOptions stop;
    stop.onSignals = true;
    stop.drainBound = start.drainBound;
    // The callback borrows ops, which main keeps alive until well after serveConnections()
    // returns.
    stop.onDrainStart = [&ops] { ops->drainingBegins(); };
    // Called once the listener is open, since it tells the service manager that the server is
    // ready.
    ops->serving();
    const core::ServeOutcome served = core::serveConnections(listener.value(), pool, stop);
    // Every access-log line is written before the process ends, whichever way it ends.
    ops->stopped();
    // Only an orderly stop exits with 0; serving that ended for another reason is reported as
    // fatal, with "<nil>" when no text was given.
    if (served.stopped)
        return 0;
    core::logFatal(served.failure.empty() ? "<nil>" : served.failure);
}
#endif
