// Asio's wait on a socket re-arms the descriptor (epoll_ctl) each time it starts; one wait on
// this set instead re-arms only when the set has run dry. While the loop is busy, rounds of
// epoll_wait with no timeout follow one another, and Asio's own queue (timers, upstream
// sockets, handlers posted from other threads) gets its turn every kYieldAfter events.
#include "core/readiness.h"

#include "core/text.h"

#include <asio/post.hpp>

#include <cerrno>
#include <cstring>
#include <string>

#include <unistd.h>

namespace core {
namespace {

constexpr int kYieldAfter = 128;
// Handlers are aligned, so the lowest bit of their address is free to mark a listener.
constexpr std::uint64_t kListenerTag = 1;

} // namespace

Result<ReadinessSet, Error> ReadinessSet::open(asio::io_context& ioc) {
    const int fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) {
        std::string reason = std::strerror(errno);
        reason[0] = asciiLower(reason[0]);
        return unexpected(Error("cannot open a readiness set: " + reason));
    }
    asio::posix::stream_descriptor set(ioc);
    asio::error_code ec;
    set.assign(fd, ec);
    if (ec) {
        ::close(fd);
        return unexpected(Error("cannot wait on a readiness set: " + ec.message()));
    }
    return ReadinessSet(ioc, std::move(set));
}

bool ReadinessSet::addEdge(int fd, ReadyHandler* handler) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = handler;
    return ::epoll_ctl(set_.native_handle(), EPOLL_CTL_ADD, fd, &ev) == 0;
}

bool ReadinessSet::addLevel(int fd, ReadyHandler* handler) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    // Tagged, so that a round hands listeners their turn last (see drain).
    ev.data.u64 = reinterpret_cast<std::uintptr_t>(handler) | kListenerTag;
    return ::epoll_ctl(set_.native_handle(), EPOLL_CTL_ADD, fd, &ev) == 0;
}

void ReadinessSet::remove(int fd) {
    epoll_event ev{};
    ::epoll_ctl(set_.native_handle(), EPOLL_CTL_DEL, fd, &ev);
}

void ReadinessSet::start() {
    arm();
}

void ReadinessSet::arm() {
    set_.async_wait(asio::posix::stream_descriptor::wait_read, [this](const asio::error_code& ec) {
        if (!ec)
            drain();
    });
}

void ReadinessSet::drain() {
    int handed = 0;
    for (;;) {
        const int n = ::epoll_wait(set_.native_handle(), events_, kMaxEvents, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // Dry: Asio's wait re-polls the set when it is armed, so what arrives from now on
        // wakes it; nothing reported before this point is left unread.
        if (n <= 0) {
            arm();
            return;
        }
        // Connections first, listeners last: connections that closed in this round are given
        // back before new ones are admitted, so a pool near its limit does not refuse a client
        // for a connection that is already gone.
        inRound_ = true;
        if (roundStart_)
            roundStart_();
        for (int pass = 0; pass < 2; ++pass) {
            for (int i = 0; i < n; ++i) {
                const std::uint64_t data = events_[i].data.u64;
                if (((data & kListenerTag) != 0) != (pass == 1))
                    continue;
                reinterpret_cast<ReadyHandler*>(data & ~kListenerTag)->onReady(events_[i].events);
            }
        }
        inRound_ = false;
        if (roundEnd_)
            roundEnd_();
        handed += n;
        if (handed >= kYieldAfter) {
            asio::post(ioc_, [this] { drain(); });
            return;
        }
    }
}

} // namespace core
