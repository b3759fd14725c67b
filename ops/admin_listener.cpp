// One thread, non-blocking sockets and one poll set: the admin port answers a monitor and a
// scraper, so a few dozen connections side by side are plenty, and a thread of its own keeps
// it reachable whatever the loop threads are doing.
#include "ops/admin_listener.h"

#include "core/answer.h"
#include "core/http_date.h"
#include "core/request_head.h"
#include "core/text.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace ops {
namespace {

constexpr int kStopListening = 1;
constexpr int kQuit = 2;
// Admin heads are a request line and a few fields; the public port's header buffer size.
constexpr std::size_t kHeadLimit = 4096;

using Clock = std::chrono::steady_clock;

// One client: its head arriving, then its answer leaving.
struct AdminConnection {
    int fd = -1;
    Clock::time_point deadline;
    std::string in;
    std::string out;
    std::size_t sent = 0;
    bool answered = false; // out holds the whole answer
};

void addField(core::AnswerHead& answer, std::string name, std::string value) {
    answer.fields.resize(answer.fieldCount);
    answer.fields.emplace_back(std::move(name), std::move(value));
    answer.fieldCount = answer.fields.size();
}

core::AnswerHead plainAnswer(int status, std::string contentType, std::string body) {
    core::AnswerHead a;
    a.status = status;
    a.contentType = std::move(contentType);
    a.body = std::move(body);
    a.connectionClose = true;
    addField(a, "Cache-Control", "no-store");
    return a;
}

std::string serialise(const core::AnswerHead& answer, bool headOnly) {
    std::string out;
    core::appendAnswerHead(answer, core::currentDate(), out);
    if (!headOnly)
        out.append(answer.body);
    return out;
}

std::string readFailureAnswer(const core::ReadFailure& failure) {
    const int status = failure.kind == core::ReadFailureKind::HeadTooLarge ? 431 : 400;
    return serialise(plainAnswer(status, std::string(core::kPlainTextType),
                                 std::string(core::reasonPhrase(status)) + "\n"),
                     false);
}

std::string addressText(const sockaddr_storage& address) {
    char host[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET6) {
        const auto& a6 = reinterpret_cast<const sockaddr_in6&>(address);
        ::inet_ntop(AF_INET6, &a6.sin6_addr, host, sizeof host);
        return "[" + std::string(host) + "]:" + std::to_string(ntohs(a6.sin6_port));
    }
    const auto& a4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &a4.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a4.sin_port));
}

} // namespace

int agentWeight(std::chrono::microseconds lag) {
    constexpr std::int64_t kKneeMicros = 20000;
    if (lag.count() <= kKneeMicros)
        return 100;
    const std::int64_t weight = (100 * kKneeMicros + lag.count() / 2) / lag.count();
    return static_cast<int>(std::max<std::int64_t>(weight, 1));
}

std::string agentLine(bool draining, bool pageDown, std::chrono::microseconds lag) {
    if (draining)
        return "drain";
    if (pageDown)
        return "down";
    return "up " + std::to_string(agentWeight(lag)) + "%";
}

core::Result<AdminEndpoint, core::Error> parseAdminAddress(std::string_view text) {
    const std::string quoted = "ADMIN_ADDRESS: \"" + std::string(text) + "\" ";
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == text.size())
        return core::unexpected(
            core::Error(quoted + "needs an address and a port, such as 127.0.0.1:9100"));
    std::string_view host = text.substr(0, colon);
    const std::string_view portText = text.substr(colon + 1);
    unsigned port = 0;
    const auto [end, ec] =
        std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (ec != std::errc() || end != portText.data() + portText.size() || port > 65535)
        return core::unexpected(
            core::Error(quoted + "has a port that is not a number from 0 to 65535"));

    AdminEndpoint endpoint;
    endpoint.text.assign(text);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        const std::string literal(host.substr(1, host.size() - 2));
        sockaddr_in6 a6{};
        a6.sin6_family = AF_INET6;
        a6.sin6_port = htons(static_cast<std::uint16_t>(port));
        if (::inet_pton(AF_INET6, literal.c_str(), &a6.sin6_addr) != 1)
            return core::unexpected(
                core::Error(quoted + "is not an IPv4 or IPv6 address with a port"));
        const bool mapped4 = IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr) && a6.sin6_addr.s6_addr[12] == 127;
        endpoint.loopback = IN6_IS_ADDR_LOOPBACK(&a6.sin6_addr) || mapped4;
        std::memcpy(&endpoint.address, &a6, sizeof a6);
        endpoint.length = sizeof a6;
        return endpoint;
    }
    const std::string literal(host);
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    a4.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, literal.c_str(), &a4.sin_addr) != 1)
        return core::unexpected(core::Error(quoted + "is not an IPv4 or IPv6 address with a port"));
    endpoint.loopback = (ntohl(a4.sin_addr.s_addr) >> 24) == 127;
    std::memcpy(&endpoint.address, &a4, sizeof a4);
    endpoint.length = sizeof a4;
    return endpoint;
}

core::Result<std::unique_ptr<AdminListener>, core::Error>
AdminListener::open(const AdminEndpoint& endpoint, Pages pages, AdminLimits limits) {
    const auto fail = [&](int err) {
        return core::unexpected(core::Error("ADMIN_ADDRESS: cannot listen on " + endpoint.text +
                                            ": " + std::strerror(err)));
    };
    const int fd =
        ::socket(endpoint.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return fail(errno);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // No port sharing, as for the public port's first bind: a port another live server holds
    // is refused, not split with it. A stopping instance lets go within milliseconds, so a
    // taken address is tried again for a while.
    constexpr auto kBindPause = std::chrono::milliseconds(20);
    const auto giveUpAt = Clock::now() + limits.bindRetry;
    for (;;) {
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&endpoint.address), endpoint.length) == 0)
            break;
        const int err = errno;
        if (err != EADDRINUSE || Clock::now() >= giveUpAt) {
            ::close(fd);
            return fail(err);
        }
        std::this_thread::sleep_for(kBindPause);
    }
    if (::listen(fd, SOMAXCONN) != 0) {
        const int err = errno;
        ::close(fd);
        return fail(err);
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        const int err = errno;
        ::close(fd);
        return fail(err);
    }
    return std::make_unique<AdminListener>(Sockets{fd, wake}, addressText(bound), std::move(pages),
                                           limits);
}

AdminListener::AdminListener(Sockets sockets, std::string bound, Pages pages, AdminLimits limits)
    : sockets_(sockets), bound_(std::move(bound)), pages_(std::move(pages)), limits_(limits) {
    if (limits_.connections == 0)
        limits_.connections = 1;
}

namespace {

void wakeUp(int wakeFd) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd, &one, sizeof one);
}

} // namespace

AdminListener::~AdminListener() {
    if (thread_) {
        asked_.store(kQuit);
        wakeUp(sockets_.wakeFd);
        thread_->join();
    }
    if (sockets_.listenFd >= 0)
        ::close(sockets_.listenFd);
    ::close(sockets_.wakeFd);
}

void AdminListener::start() {
    thread_ = std::make_unique<std::thread>([this] { run(); });
}

void AdminListener::stopListening() {
    if (!thread_) {
        if (sockets_.listenFd >= 0)
            ::close(sockets_.listenFd);
        sockets_.listenFd = -1;
        return;
    }
    int expected = 0;
    asked_.compare_exchange_strong(expected, kStopListening);
    wakeUp(sockets_.wakeFd);
}

namespace {

// Serves the admin port's connections on one thread. Every socket is non-blocking, so no
// client can hold the others up; each has one deadline for its whole exchange.
class AdminLoop {
  public:
    AdminLoop(const AdminListener::Pages& pages, const AdminListener::Agent& agent,
              const AdminLimits& limits)
        : pages_(pages), agent_(agent), limits_(limits) {}
    ~AdminLoop() {
        for (const AdminConnection& c : connections_)
            ::close(c.fd);
    }
    AdminLoop(const AdminLoop&) = delete;
    AdminLoop& operator=(const AdminLoop&) = delete;

    // Takes up to a quarter of the places' worth of pending connections (the rest wait in the
    // queue for the next round) and reads each at once: one whose request came with it is
    // answered and closed then. One that must wait takes a place; beyond the cap the oldest,
    // read at least once, is closed to make room, and so it is when the process is out of
    // descriptors. False when descriptors ran out with nothing left to close: the caller waits
    // a little rather than spin on the pending connection.
    [[nodiscard]] bool accept(int listenFd) {
        const std::size_t perRound = std::max<std::size_t>(1, limits_.connections / 4);
        for (std::size_t taken = 0; taken < perRound;) {
            const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
                if (connections_.empty())
                    return false;
                closeOldest();
                continue;
            }
            if (fd < 0)
                return true; // EAGAIN, or the peer gave up already
            ++taken;
            AdminConnection c;
            c.fd = fd;
            c.deadline = Clock::now() + limits_.deadline;
            if (read(c)) {
                ::close(fd);
                continue;
            }
            if (connections_.size() >= limits_.connections)
                closeOldest();
            connections_.push_back(std::move(c));
        }
        return true;
    }

    // Appends one entry per connection, in the order serve() reads them back.
    void fillPoll(std::vector<pollfd>& set) const {
        for (const AdminConnection& c : connections_)
            set.push_back({c.fd, static_cast<short>(c.answered ? POLLOUT : POLLIN), 0});
    }

    // Moves every connection on by what poll saw; closes the finished and the late ones.
    void serve(const std::vector<pollfd>& set, std::size_t fixed) {
        const auto now = Clock::now();
        std::size_t kept = 0;
        for (std::size_t i = 0; i < connections_.size(); ++i) {
            AdminConnection& c = connections_[i];
            const bool seen = set.size() > fixed + i && set[fixed + i].revents != 0;
            bool done = false;
            if (seen)
                done = c.answered ? write(c) : read(c);
            if (!done && now >= c.deadline)
                done = true;
            if (done) {
                ::close(c.fd);
                continue;
            }
            if (kept != i)
                connections_[kept] = std::move(c);
            ++kept;
        }
        connections_.resize(kept);
    }

    // Milliseconds until the nearest deadline; -1 with nothing open.
    int waitMs() const {
        if (connections_.empty())
            return -1;
        auto nearest = connections_.front().deadline;
        for (const AdminConnection& c : connections_)
            nearest = std::min(nearest, c.deadline);
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(nearest - Clock::now()).count();
        return left < 0 ? 0 : static_cast<int>(left) + 1;
    }

  private:
    void closeOldest() {
        ::close(connections_.front().fd);
        connections_.erase(connections_.begin());
    }

    // True when the connection is finished (closed by the peer, failed or answered in full).
    bool read(AdminConnection& c) {
        char buf[2048];
        bool peerDone = false;
        for (;;) {
            const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                return true;
            // Drained, or closed by the peer after what it sent (which is still answered).
            if (n <= 0) {
                peerDone = n == 0;
                break;
            }
            c.in.append(buf, static_cast<std::size_t>(n));
            if (c.in.size() > kHeadLimit)
                break;
        }
        if (peerDone && c.in.empty())
            return true;
        if (isAgentCheck(c.in)) {
            c.out = agent_() + "\n";
            c.answered = true;
            return write(c);
        }
        std::size_t headLength = 0;
        const bool whole = core::scanRequestHead(c.in, headLength) == core::HeadScan::Complete;
        if (!whole && c.in.size() < kHeadLimit)
            return peerDone;
        if (!whole || headLength > kHeadLimit)
            c.out = readFailureAnswer({core::ReadFailureKind::HeadTooLarge, {}});
        else
            c.out = answer(c.in, headLength);
        c.answered = true;
        return write(c);
    }

    // The first line is exactly "agent", ended by LF or CRLF.
    bool isAgentCheck(std::string_view in) const {
        if (!agent_)
            return false;
        return in.starts_with("agent\n") || in.starts_with("agent\r\n");
    }

    std::string answer(std::string& in, std::size_t headLength) {
        core::RequestHead head;
        const auto parsed = core::parseRequestHead(in.data(), headLength, head);
        if (!parsed.has_value())
            return readFailureAnswer(parsed.error());
        const bool headOnly = head.method == "HEAD";
        if (head.method != "GET" && !headOnly) {
            core::AnswerHead refused =
                plainAnswer(405, std::string(core::kPlainTextType), "Method Not Allowed\n");
            addField(refused, "Allow", "GET, HEAD");
            return serialise(refused, false);
        }
        const std::string_view path = head.target.substr(0, head.target.find_first_of("?#"));
        AdminAnswer page = pages_(path);
        return serialise(
            plainAnswer(page.status, std::move(page.contentType), std::move(page.body)), headOnly);
    }

    static bool write(AdminConnection& c) {
        while (c.sent < c.out.size()) {
            const ssize_t n =
                ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return errno != EAGAIN && errno != EWOULDBLOCK;
            c.sent += static_cast<std::size_t>(n);
        }
        ::shutdown(c.fd, SHUT_WR);
        return true;
    }

    const AdminListener::Pages& pages_;
    const AdminListener::Agent& agent_;
    const AdminLimits& limits_;
    std::vector<AdminConnection> connections_;
};

} // namespace

void AdminListener::run() {
    AdminLoop loop(pages_, agent_, limits_);
    std::vector<pollfd> set;
    constexpr auto kOutOfDescriptorsPause = std::chrono::milliseconds(100);
    Clock::time_point acceptPausedUntil{};
    for (;;) {
        const bool paused = Clock::now() < acceptPausedUntil;
        set.clear();
        set.push_back({sockets_.wakeFd, POLLIN, 0});
        // A negative descriptor is skipped by poll.
        set.push_back({paused ? -1 : sockets_.listenFd, POLLIN, 0});
        loop.fillPoll(set);
        int waitMs = loop.waitMs();
        if (paused) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  acceptPausedUntil - Clock::now())
                                  .count() +
                              1;
            waitMs = waitMs < 0 ? static_cast<int>(left) : std::min(waitMs, static_cast<int>(left));
        }
        if (::poll(set.data(), set.size(), waitMs) < 0 && errno != EINTR)
            return;
        if (set[0].revents != 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = ::read(sockets_.wakeFd, &count, sizeof count);
            const int asked = asked_.load();
            if (asked == kQuit)
                return;
            if (asked == kStopListening && sockets_.listenFd >= 0) {
                // Connections already in the queue were made to us: they are answered.
                loop.serve(set, 2);
                static_cast<void>(loop.accept(sockets_.listenFd));
                set.resize(2);
                ::close(sockets_.listenFd);
                sockets_.listenFd = -1;
            }
        }
        // Served before accepting: accepting may close the oldest, which shifts the set.
        loop.serve(set, 2);
        if (set[1].revents != 0 && sockets_.listenFd >= 0 && !loop.accept(sockets_.listenFd))
            acceptPausedUntil = Clock::now() + kOutOfDescriptorsPause;
    }
}

} // namespace ops
