#include "app/train_handlers.h"

#include "app/records.h"
#include "app/time_text.h"
#include "core/failure_summary.h"
#include "core/log.h"
#include "core/metrics.h"
#include "upstream/board_path.h"
#include "upstream/fetch_board.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace app {

namespace {

// The first argument is a plain prefix, not a printf format: nothing in it is substituted.
void logValue(std::string_view format, std::string_view value) {
    std::string line(format);
    line.append(value);
    line.push_back('\n');
    core::logLine(line);
}

// An outage fails every call for the same reason: each loop writes the first failure of a
// cause in full and then one count line a second, from its own summary, with no lock.
constexpr std::chrono::seconds kFailureInterval{1};

core::FailureSummary& loopFailures() {
    thread_local core::FailureSummary summary("upstream", kFailureInterval);
    return summary;
}

thread_local bool failureFlushArmed = false;

// Writes the count lines as their intervals end, for as long as any are counted, so the last
// interval of an outage is written when the failures stop too.
asio::awaitable<void> flushFailureCounts() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (const auto due = loopFailures().nextDue()) {
        timer.expires_at(*due);
        asio::error_code ignored;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        std::vector<std::string> lines;
        loopFailures().takeDue(std::chrono::steady_clock::now(), lines);
        for (const std::string& line : lines)
            core::logError(line);
    }
    failureFlushArmed = false;
}

// The full line for the first failure of its cause, the count line for the others.
asio::awaitable<void> logUpstreamFailure(std::string_view cause, const std::string& line) {
    std::vector<std::string> due;
    const bool inFull = loopFailures().note(cause, std::chrono::steady_clock::now(), due);
    for (const std::string& counted : due)
        core::logError(counted);
    if (inFull)
        core::logError(line);
    if (!failureFlushArmed && loopFailures().nextDue()) {
        failureFlushArmed = true;
        asio::co_spawn(co_await asio::this_coro::executor, flushFailureCounts(), asio::detached);
    }
}

// "Get \"URL\": cause" without its request: what every call of an outage has in common.
std::string_view failureCause(std::string_view text) {
    const std::size_t at = text.find("\": ");
    return at == std::string_view::npos ? text : text.substr(at + 3);
}

// Notes the call on the request (for the access log) and counts it.
void noteUpstreamCall(core::RequestContext& ctx, core::UpstreamOutcome outcome, int status,
                      std::chrono::steady_clock::time_point started) {
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - started);
    ctx.upstreamCall() = {true, status, took};
    core::countUpstreamCall(outcome, status, took);
}

// Logs the search lines and fetches the board. A failed fetch is a gateway error (504 for a
// time limit, else 502); so is an upstream error status, which relays the upstream's body.
asio::awaitable<core::Result<upstream::FetchResult, core::Error>>
fetchLogged(core::RequestContext& ctx, upstream::BoardKind kind, const TrainQuery& q) {
    core::logLine("-- Got something to search for");
    std::string path = upstream::boardPath(kind, q.from, q.to);
    const std::string masked = upstream::maskToken(path);
    logValue("-- url: ", masked);
    logValue("-- full url: ", upstream::upstreamBaseUrl() + masked);
    const auto started = std::chrono::steady_clock::now();
    auto result = co_await upstream::fetchBoard(std::move(path));
    if (!result.has_value()) {
        const bool timeout = result.error().kind == upstream::FetchFailureKind::Timeout;
        noteUpstreamCall(ctx,
                         timeout ? core::UpstreamOutcome::TimedOut : core::UpstreamOutcome::Failed,
                         timeout ? 504 : 502, started);
        co_await logUpstreamFailure(failureCause(result.error().error.text()),
                                    result.error().error.text());
        co_return core::unexpected(timeout ? core::httpError(504, "Gateway Timeout")
                                           : core::httpError(502, "Bad Gateway"));
    }
    const int status = static_cast<int>(result->status);
    noteUpstreamCall(ctx, core::UpstreamOutcome::Answered, status, started);
    // An upstream error status is a failure, not a train list. The line says why users get
    // 502 (a missing or bad token is a 400 or a 500 from the departure service).
    if (status >= 400) {
        co_await logUpstreamFailure("answered " + std::to_string(status),
                                    "upstream answered " + std::to_string(status) + " to GET " +
                                        upstream::upstreamBaseUrl() + masked);
        co_return core::unexpected(core::httpError(502, std::move(result->body)));
    }
    co_return std::move(result.value());
}

} // namespace

std::optional<TrainQuery> beginTrainQuery(core::RequestContext& ctx, std::string_view marker) {
    const core::Query& query = ctx.query();
    core::logLine(marker);
    logValue("-- ", core::printQueryMap(query));
    // The time is taken once, so the logged time and the "ts" of a short answer are the same. The
    // stations are copied into strings that the query owns.
    TrainQuery q{std::string(query.first("from")), std::string(query.first("to")), timeText()};
    logValue("-- ", q.time);
    logValue("-- From: ", core::printable(q.from));
    logValue("-- To: ", core::printable(q.to));
    if (!q.from.empty() && !q.to.empty())
        return q;
    ctx.setBody(encodeDummyRecord({q.time}));
    return std::nullopt;
}

asio::awaitable<core::Handled> getTrains(core::RequestContext& ctx) {
    const std::optional<TrainQuery> q = beginTrainQuery(ctx, "$$:getTrains");
    if (!q)
        co_return core::Handled::Answered;
    auto fetched = co_await fetchLogged(ctx, upstream::BoardKind::DepartureList, *q);
    if (!fetched)
        co_return std::move(fetched.error());
    // No content type is set here, unlike in GetNextTrainTimes, so the default stands.
    ctx.swapBody(fetched->body);
    co_return core::Handled::Answered;
}

asio::awaitable<core::Handled> GetNextTrainTimes(core::RequestContext& ctx) {
    const std::optional<TrainQuery> q = beginTrainQuery(ctx, "$$:GetNextTrainTimes");
    if (!q)
        co_return core::Handled::Answered;
    auto fetched = co_await fetchLogged(ctx, upstream::BoardKind::NextDeparture, *q);
    if (!fetched)
        co_return std::move(fetched.error());
    const auto board = upstream::decodeAllDepartures(fetched->body);
    if (!board) {
        core::logLine("Failed to Unmarshal json");
        co_return core::httpError(502, "Bad Gateway");
    }
    const NextTrain next = board->Departures.has_value() && !board->Departures->empty()
                               ? reduceNextTrainTimes(*board)
                               : NextTrain{"No Service", "No Service"};
    ctx.setContentType("application/json");
    ctx.setBody(encodeNextTrain(next));
    co_return core::Handled::Answered;
}

} // namespace app
