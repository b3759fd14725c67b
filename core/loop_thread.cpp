#include "core/loop_thread.h"

#include "core/connection.h"

#include <asio/post.hpp>

#include <cstring>
#include <string>
#include <utility>

#include <unistd.h>

namespace core {

LoopThread::LoopThread(const ServerSettings& settings, const RouteTable& routes,
                       const RequestObserver& observer, const ObservedAnswers& observed,
                       std::atomic<std::size_t>& admitted, std::size_t index)
    : LoopServices(settings, routes, observer, observed, admitted, index) {
    auto set = ReadinessSet::open(ioc_);
    if (!set) {
        started_ = unexpected(set.error().wrap("loop thread " + std::to_string(index) + ": "));
        return;
    }
    readiness_.emplace(std::move(set).value());
    readiness_->setRoundStart([] { beginRound(); });
    readiness_->setRoundEnd([this] {
        endRound();
        freeClosed();
    });
}

LoopThread::~LoopThread() {
    // Coroutines refer to their callers: drop all pending work first, unrun, then the
    // coroutines suspended in their connections' waits, and only then the connections.
    ioc_.shutdown();
    for (Connection& c : connections_)
        c.dropWait();
    connections_.clear();
    closed_.clear();
}

void LoopThread::adopt(int fd, const sockaddr* peer, socklen_t peerLength) {
    connections_.emplace_front(fd, *this);
    Connection& c = connections_.front();
    c.place(connections_.begin(), peer, peerLength);
    LoopStats::bump(stats_.connectionsOpen);
    if (!readiness().addEdge(fd, &c)) {
        c.end();
        return;
    }
    // A client usually sends its request right behind the handshake: try it at once.
    c.activate();
}

namespace {

// A socket on its way to another loop. It owns the descriptor until that loop adopts it, so a
// loop torn down with the hand-over still queued closes it and gives back its place.
class HandedSocket {
  public:
    HandedSocket(LoopThread& loop, std::atomic<std::size_t>& admitted, int fd, const sockaddr* peer,
                 socklen_t peerLength)
        : loop_(&loop), admitted_(&admitted), fd_(fd) {
        if (peer != nullptr && peerLength <= sizeof peer_) {
            std::memcpy(&peer_, peer, peerLength);
            peerLength_ = peerLength;
        }
    }
    HandedSocket(HandedSocket&& other) noexcept
        : loop_(other.loop_), admitted_(other.admitted_), fd_(std::exchange(other.fd_, -1)),
          peer_(other.peer_), peerLength_(other.peerLength_) {}
    HandedSocket(const HandedSocket&) = delete;
    HandedSocket& operator=(const HandedSocket&) = delete;
    HandedSocket& operator=(HandedSocket&&) = delete;
    ~HandedSocket() {
        if (fd_ < 0)
            return;
        ::close(fd_);
        loop_->arrived();
        admitted_->fetch_sub(1, std::memory_order_relaxed);
    }

    void operator()() {
        loop_->arrived();
        loop_->adopt(std::exchange(fd_, -1), peerLength_ != 0 ? &peer_.any : nullptr, peerLength_);
    }

  private:
    LoopThread* loop_;
    std::atomic<std::size_t>* admitted_;
    int fd_;
    union {
        sockaddr any;
        sockaddr_in v4;
        sockaddr_in6 v6;
    } peer_{};
    socklen_t peerLength_ = 0;
};

} // namespace

void LoopThread::handOver(int fd, const sockaddr* peer, socklen_t peerLength) {
    incoming_.fetch_add(1, std::memory_order_relaxed);
    asio::post(ioc_, HandedSocket(*this, admitted_, fd, peer, peerLength));
}

void LoopThread::arrived() {
    incoming_.fetch_sub(1, std::memory_order_relaxed);
}

std::size_t LoopThread::load() const {
    return stats_.connectionsOpen.load(std::memory_order_relaxed) +
           incoming_.load(std::memory_order_relaxed);
}

void LoopThread::release(Connection& connection) {
    if (readiness().inRound())
        closed_.splice(closed_.end(), connections_, connection.self());
    else
        connections_.erase(connection.self());
}

void LoopThread::beginDrain() {
    draining_ = true;
    for (auto it = connections_.begin(); it != connections_.end();) {
        Connection& c = *it++; // the read may end c, which the iterator has left
        c.wakeForDrain();
    }
}

void LoopThread::cutAtDrainBound() {
    for (auto it = connections_.begin(); it != connections_.end();) {
        Connection& c = *it++; // cutting may end c, which the iterator has left
        c.cutAtDrainBound();
    }
}

void LoopThread::freeClosed() {
    closed_.clear();
}

void LoopThread::startSweeps() {
    if (!sweepsStarted_) {
        sweepsStarted_ = true;
        readiness().start();
        lag_.start();
    }
    sweepTimer_.expires_after(std::chrono::seconds(1));
    sweepTimer_.async_wait([this](const asio::error_code& ec) {
        if (ec)
            return;
        sweep();
        startSweeps();
    });
}

void LoopThread::sweep() {
    const std::int64_t t = now();
    for (auto it = connections_.begin(); it != connections_.end();) {
        Connection& c = *it++; // may end c, which the iterator has already left
        c.expireIfDue(t);
    }
}

} // namespace core
