#include "core/loop_thread.h"

#include "core/connection.h"

#include <asio/post.hpp>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include <sys/mman.h>
#include <unistd.h>

namespace core {
namespace {

// Free buffers a loop keeps for the next requests; any beyond go back at once.
constexpr std::size_t kKeepFreeBuffers = 16;

// The reading of the loop clock taken when this thread's readiness round began; an empty
// time point outside a round.
thread_local std::chrono::steady_clock::time_point tRoundClock{};

std::chrono::steady_clock::time_point readClock() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::chrono::steady_clock::time_point(std::chrono::seconds(ts.tv_sec) +
                                                 std::chrono::nanoseconds(ts.tv_nsec));
}

} // namespace

namespace {
// Each block starts with a tag saying where it came from, so that delete can tell.
constexpr std::size_t kBlockTag = 16;
constexpr unsigned char kMapped = 1;
constexpr unsigned char kHeap = 2;
} // namespace

void* ConnectionBuffers::operator new(std::size_t size) {
    const std::size_t total = size + kBlockTag;
    void* p = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    unsigned char tag = kMapped;
    if (p == MAP_FAILED) {
        p = ::operator new(total);
        tag = kHeap;
    }
    static_cast<unsigned char*>(p)[0] = tag;
    return static_cast<unsigned char*>(p) + kBlockTag;
}

void ConnectionBuffers::operator delete(void* p, std::size_t size) {
    unsigned char* block = static_cast<unsigned char*>(p) - kBlockTag;
    if (block[0] == kMapped)
        ::munmap(block, size + kBlockTag);
    else
        ::operator delete(block);
}

LoopThread::LoopThread(const ServerSettings& settings, const RouteTable& routes,
                       const RequestObserver& observer, const ObservedAnswers& observed,
                       std::atomic<std::size_t>& admitted, std::size_t index)
    : settings_(settings), routes_(routes), observer_(observer), observed_(observed),
      admitted_(admitted), index_(index) {
    auto set = ReadinessSet::open(ioc_);
    if (!set) {
        started_ = unexpected(set.error().wrap("loop thread " + std::to_string(index) + ": "));
        return;
    }
    readiness_.emplace(std::move(set).value());
    readiness_->setRoundStart([] { tRoundClock = readClock(); });
    readiness_->setRoundEnd([this] {
        tRoundClock = {};
        freeClosed();
    });
}

LoopThread::~LoopThread() {
    // Coroutines refer to their callers: drop all pending work first, unrun, then the
    // coroutines suspended in their connections' waits, and only then the connections.
    ioc_.shutdown();
    for (Connection& c : connections_)
        c.stream_.dropWait();
    connections_.clear();
    closed_.clear();
}

std::chrono::steady_clock::time_point LoopThread::clock() {
    if (tRoundClock != std::chrono::steady_clock::time_point{})
        return tRoundClock;
    return readClock();
}

std::int64_t LoopThread::now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock().time_since_epoch())
        .count();
}

void LoopThread::adopt(int fd, const sockaddr* peer, socklen_t peerLength) {
    connections_.emplace_front(fd, *this);
    Connection& c = connections_.front();
    c.self_ = connections_.begin();
    if (peer != nullptr && peerLength <= sizeof c.peer_)
        std::memcpy(&c.peer_, peer, peerLength);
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

std::unique_ptr<ConnectionBuffers> LoopThread::takeBuffers() {
    if (free_.empty())
        return std::make_unique<ConnectionBuffers>();
    std::unique_ptr<ConnectionBuffers> b = std::move(free_.back());
    free_.pop_back();
    lowWater_ = std::min(lowWater_, free_.size());
    return b;
}

void LoopThread::giveBack(std::unique_ptr<ConnectionBuffers> buffers, bool clean) {
    // Requests in flight at once on one loop are few (a connection gives its buffers back as
    // soon as nothing is pending); any beyond that go back at once, so that a burst leaves
    // idle connections holding nothing of it.
    if (free_.size() >= kKeepFreeBuffers)
        return;
    if (clean) {
        assert(buffers->inLen == 0 && buffers->outLen == 0 && !buffers->headRead);
        free_.push_back(std::move(buffers));
        return;
    }
    buffers->inLen = 0;
    buffers->outLen = 0;
    buffers->answerStart = 0;
    buffers->answerLength = 0;
    buffers->headRead = false;
    buffers->ctx.clear();
    free_.push_back(std::move(buffers));
}

void LoopThread::remove(Connection& connection) {
    if (connection.buffers_)
        giveBack(std::move(connection.buffers_));
    connection.closeSocket();
    if (readiness().inRound())
        closed_.splice(closed_.end(), connections_, connection.self_);
    else
        connections_.erase(connection.self_);
}

void LoopThread::countClosed() {
    LoopStats::drop(stats_.connectionsOpen);
    admitted_.fetch_sub(1, std::memory_order_relaxed);
}

void LoopThread::beginDrain() {
    draining_ = true;
    for (auto it = connections_.begin(); it != connections_.end();) {
        Connection& c = *it++;
        // A request may sit unread behind an event this loop has not taken yet; closing over
        // it would reset the connection. The read finds it, or parking finds the drain and
        // ends the connection.
        if (c.parked_) {
            c.stream_.assumeReadable();
            c.activate();
        }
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
        Connection& c = *it++;
        const SocketStream::Phase phase = c.stream_.phase();
        if (phase == SocketStream::Phase::Busy || phase == SocketStream::Phase::Handling ||
            c.stream_.deadline() == 0 || t < c.stream_.deadline())
            continue;
        // May end the connection, which the iterator has already left.
        c.expire();
    }
    // Buffers not needed for ten seconds are given back to the allocator.
    if (++sweepsSinceTrim_ >= 10) {
        sweepsSinceTrim_ = 0;
        std::size_t drop = lowWater_ > kKeepFreeBuffers ? lowWater_ - kKeepFreeBuffers : 0;
        while (drop-- > 0 && !free_.empty())
            free_.pop_back();
        lowWater_ = free_.size();
    }
}

} // namespace core
