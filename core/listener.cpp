#include "core/listener.h"

#include "core/graceful_stop.h"
#include "core/http_date.h"
#include "core/listen_address.h"
#include "core/log.h"
#include "core/readiness.h"
#include "core/request_head.h"
#include "core/text.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace core {
namespace {

std::string systemReason(int err) {
    std::string reason = std::strerror(err);
    if (!reason.empty())
        reason[0] = asciiLower(reason[0]);
    return reason;
}

void setSocketOptions(int fd, const ServerSettings& settings) {
    const int one = 1;
    const int idle = static_cast<int>(settings.keepAliveIdle.count());
    const int interval = static_cast<int>(settings.keepAliveInterval.count());
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
}

// Errors that a burst of clients causes: pause and accept again rather than stop serving.
bool isTransient(const asio::error_code& ec) {
    const int v = ec.value();
    return v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM || v == ECONNABORTED ||
           v == EPROTO || v == EPERM || v == EINTR || v == EAGAIN;
}

// What the accept loops share: the first fatal failure, which ends serving, and whether a
// graceful stop has closed the listening sockets on purpose.
struct AcceptOutcome {
    std::mutex mutex;
    Result<void, Error> failure; // guarded by mutex
    bool ended = false;          // guarded by mutex
    bool draining = false;       // guarded by mutex
};

// Ends serving, with the failure for good that ended it, or none when the socket was closed.
void endServing(AcceptOutcome& outcome, WorkerPool& pool, Result<void, Error> failure) {
    {
        std::lock_guard lock(outcome.mutex);
        if (outcome.ended || outcome.draining)
            return;
        outcome.ended = true;
        outcome.failure = std::move(failure);
    }
    pool.stop();
}

// At most one line per interval for all loops together: a full descriptor table makes every
// loop pause over and over, and the operator needs to hear of it once, not a thousand times.
constexpr std::chrono::seconds kPauseLogInterval{10};

void notePause(int err) {
    // A client that gave up before its accept is no news for the operator.
    if (err != EMFILE && err != ENFILE && err != ENOBUFS && err != ENOMEM)
        return;
    static std::atomic<std::uint64_t> pauses{0};
    static std::atomic<std::int64_t> lastLine{0};
    pauses.fetch_add(1, std::memory_order_relaxed);
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    std::int64_t last = lastLine.load(std::memory_order_relaxed);
    if (last != 0 && now - last < kPauseLogInterval.count())
        return;
    if (!lastLine.compare_exchange_strong(last, now, std::memory_order_relaxed))
        return;
    const std::uint64_t counted = pauses.exchange(0, std::memory_order_relaxed);
    logWarning(__FILE__, __LINE__,
               "accepting paused: " + systemReason(err) + " (" + std::to_string(counted) +
                   " pauses since the last such line)");
}

asio::awaitable<void> pauseAccepting(asio::steady_timer& pause, std::chrono::milliseconds& backoff,
                                     bool timedOut) {
    backoff = timedOut ? std::chrono::milliseconds(1000)
                       : std::min<std::chrono::milliseconds>(
                             std::chrono::milliseconds(1000),
                             backoff.count() == 0 ? std::chrono::milliseconds(5) : backoff * 2);
    pause.expires_after(backoff);
    asio::error_code ignored;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// A listening socket in its loop's readiness set, level-triggered: it is reported for as long
// as connections queue, so taking a few per round loses none and lets the round's other
// connections have their turn.
struct ListenWatch final : ReadyHandler {
    ReadyWait wait;
    bool ready = true;
    void onReady(std::uint32_t) override {
        ready = true;
        if (wait.pending())
            wait.complete(true);
    }
};

constexpr int kAcceptsPerRound = 16;

// Takes the connections queued on the loop's own listening socket with accept4 (non-blocking
// from the start), so accepting scales with the loops; the pool serves each on this loop or,
// when this loop holds clearly more connections than another, hands it over at once.
asio::awaitable<void> acceptLoop(asio::ip::tcp::acceptor& acceptor, WorkerPool& pool,
                                 std::size_t loop, AcceptOutcome& outcome, ListenWatch& watch) {
    asio::steady_timer pause(acceptor.get_executor());
    std::chrono::milliseconds backoff{0};
    const int listenFd = acceptor.native_handle();
    ReadinessSet& readiness = pool.readiness(loop);
    if (!readiness.addLevel(listenFd, &watch)) {
        endServing(outcome, pool,
                   unexpected(Error("accept tcp4: cannot watch the listening socket")));
        co_return;
    }
    for (;;) {
        if (!watch.ready)
            co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
                [&watch](auto handler) { watch.wait.hold(std::move(handler)); },
                asio::use_awaitable);
        watch.ready = false;
        for (int taken = 0; taken < kAcceptsPerRound; ++taken) {
            sockaddr_storage peer{};
            socklen_t peerLength = sizeof peer;
            const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &peerLength,
                                     SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                const int err = errno;
                if (err == EAGAIN || err == EWOULDBLOCK)
                    break;
                const asio::error_code failure(err, asio::system_category());
                if (err == ETIMEDOUT || isTransient(failure)) {
                    LoopStats::bump(pool.stats(loop).acceptPauses);
                    notePause(err);
                    // Out of the set while paused: a queue that stays full would otherwise
                    // be reported in every round.
                    readiness.remove(listenFd);
                    co_await pauseAccepting(pause, backoff, err == ETIMEDOUT);
                    watch.ready = true;
                    if (acceptor.is_open() && readiness.addLevel(listenFd, &watch))
                        break;
                }
                // Closed or shut down (a graceful stop), or a failure for good. A closed
                // socket's number may already belong to a connection: leave the set alone then.
                if (acceptor.is_open())
                    readiness.remove(listenFd);
                const bool closed = err == EBADF || err == EINVAL || isTransient(failure);
                endServing(outcome, pool,
                           closed ? Result<void, Error>()
                                  : unexpected(Error("accept tcp4: " + failure.message())));
                co_return;
            }
            backoff = std::chrono::milliseconds(0);
            LoopStats& stats = pool.stats(loop);
            LoopStats::bump(stats.connectionsAccepted);
            if (!pool.admit()) {
                LoopStats::bump(stats.overLimit503);
                rejectConnection(fd, pool, loop, reinterpret_cast<const sockaddr*>(&peer),
                                 peerLength);
                continue;
            }
            pool.adopt(loop, fd, reinterpret_cast<const sockaddr*>(&peer), peerLength);
        }
    }
}

// Another listening socket on the bound port, sharing it with the first; none on failure.
std::unique_ptr<asio::ip::tcp::acceptor> openSibling(asio::io_context& ioc,
                                                     const asio::ip::tcp::endpoint& at) {
    auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(ioc);
    asio::error_code ec;
    acceptor->open(at.protocol(), ec);
    if (ec)
        return nullptr;
    const int one = 1;
    acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (ec ||
        ::setsockopt(acceptor->native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
        return nullptr;
    setSocketOptions(acceptor->native_handle(), ServerSettings{});
    acceptor->bind(at, ec);
    if (!ec)
        acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (!ec)
        acceptor->non_blocking(true, ec);
    if (ec)
        return nullptr;
    return acceptor;
}

} // namespace

Result<asio::ip::tcp::acceptor, Error> openListener(asio::io_context& ioc, std::string_view port,
                                                    const std::optional<asio::ip::address>& host) {
    std::string address = "listen tcp4 :" + std::string(port) + ": ";
    if (host && host->is_v6())
        address = "listen tcp6 [" + host->to_string() + "]:" + std::string(port) + ": ";
    else if (host)
        address = "listen tcp4 " + host->to_string() + ":" + std::string(port) + ": ";
    const asio::ip::address bindTo = host ? *host : asio::ip::address(asio::ip::address_v4::any());
    const std::optional<unsigned> number = resolvePort(port);
    if (!number)
        return unexpected(Error("failed to listen: " + address + "unknown port"));
    asio::ip::tcp::acceptor acceptor(ioc);
    asio::error_code ec;
    const auto fail = [&](std::string_view op) {
        return unexpected(Error("failed to listen: " + address + std::string(op) + ": " +
                                systemReason(ec.value())));
    };
    const asio::ip::tcp protocol = bindTo.is_v6() ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
    acceptor.open(protocol, ec);
    if (ec)
        return fail("socket");
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (ec)
        return fail("setsockopt");
    // Every loop thread gets a listening socket of its own on the port, so the kernel spreads
    // connections over the loops; a port someone else holds is still refused, because the
    // first bind is tried without port sharing.
    const int one = 1;
    if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
        ec = asio::error_code(errno, asio::system_category());
        return fail("setsockopt");
    }
    unsigned short bound = static_cast<unsigned short>(*number);
    {
        asio::ip::tcp::acceptor probe(ioc);
        probe.open(protocol, ec);
        if (!ec)
            probe.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec)
            probe.bind(asio::ip::tcp::endpoint(bindTo, bound), ec);
        if (ec)
            return fail("bind");
        bound = probe.local_endpoint(ec).port();
        if (ec)
            return fail("bind");
    }
    acceptor.bind(asio::ip::tcp::endpoint(bindTo, bound), ec);
    if (ec)
        return fail("bind");
    // Accepted connections inherit these, which saves four calls per connection.
    setSocketOptions(acceptor.native_handle(), ServerSettings{});
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return fail("listen");
    acceptor.non_blocking(true, ec);
    return acceptor;
}

Result<ServeOutcome, Error> serveConnections(asio::ip::tcp::acceptor& acceptor, WorkerPool& pool,
                                             const StopOptions& stop) {
    if (const Result<void, Error>& ready = pool.started(); !ready)
        return unexpected(ready.error());
    AcceptOutcome outcome;
    std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> others;
    // The waits of the accept loops live here, not in their coroutines: a loop torn down with
    // an accept loop suspended then frees it along with these.
    std::vector<std::unique_ptr<ListenWatch>> watches;
    watches.push_back(std::make_unique<ListenWatch>());
    asio::co_spawn(acceptor.get_executor(), acceptLoop(acceptor, pool, 0, outcome, *watches[0]),
                   asio::detached);
    asio::error_code portEc;
    const asio::ip::tcp::endpoint at = acceptor.local_endpoint(portEc);
    for (std::size_t loop = 1; loop < pool.loopCount() && !portEc; ++loop) {
        auto other = openSibling(pool.context(loop), at);
        if (!other)
            break; // the loops that have a socket still share the work
        watches.push_back(std::make_unique<ListenWatch>());
        asio::co_spawn(other->get_executor(),
                       acceptLoop(*other, pool, loop, outcome, *watches.back()), asio::detached);
        others.push_back(std::move(other));
    }
    std::optional<GracefulStop> graceful;
    if (stop.onSignals) {
        std::vector<asio::ip::tcp::acceptor*> listeners{&acceptor};
        for (auto& other : others)
            listeners.push_back(other.get());
        // The listening sockets close on purpose: their accept loops' failures end nothing.
        graceful.emplace(pool, stop, std::move(listeners), [&outcome] {
            std::lock_guard lock(outcome.mutex);
            outcome.draining = true;
        });
    }
    pool.run();
    if (graceful && graceful->stopped())
        return ServeOutcome{true, graceful->stillOpen()};
    std::lock_guard lock(outcome.mutex);
    if (!outcome.failure)
        return unexpected(std::move(outcome.failure.error()));
    return ServeOutcome{};
}

void rejectConnection(int fd, const WorkerPool& pool, std::size_t loop, const sockaddr* peer,
                      socklen_t peerLength) {
    std::string answer = "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nDate: ";
    answer.append(currentDate());
    answer.append("\r\nContent-Type: text/plain\r\nContent-Length: 73\r\n\r\n"
                  "The connection cannot be served because Server.Concurrency limit exceeded");
    const ssize_t sent = ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(fd);
    if (!pool.observesEvery())
        return;
    const RequestObserver& observer = pool.observer();
    // No request was read: the line shows "-" for it, as for a head that could not be read.
    AnsweredRequest r;
    r.loop = loop;
    r.status = 503;
    r.bytesSent = sent > 0 ? static_cast<std::uint64_t>(sent) : 0;
    r.complete = r.bytesSent == answer.size();
    r.started = std::chrono::steady_clock::now();
    r.readWhole = r.started;
    if (peer != nullptr && (peer->sa_family == AF_INET || peer->sa_family == AF_INET6)) {
        r.peer = peer;
        r.peerLength = peerLength;
    }
    observer(r);
}

} // namespace core
