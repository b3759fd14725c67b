// The per-connection HTTP/1.1 loop and the loop thread that owns its connections. An idle
// connection holds only its socket and a parked readiness wait; its buffers and request
// context are taken from the thread's pool while a request is in flight.
#pragma once

#include "core/request_context.h"
#include "core/request_head.h"
#include "core/server_settings.h"
#include "core/worker_pool.h"

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <vector>

namespace core {

class RouteTable;
class WorkerPool;
class LoopThread;

// What a connection holds only while a request is in flight. The buffers are mapped pages of
// their own: a burst of requests then leaves no holes in the heap that would keep idle
// connections' memory resident after the burst.
struct ConnectionBuffers {
    static void* operator new(std::size_t size);
    static void operator delete(void* p, std::size_t size);

    char in[ServerSettings::kHeaderBufferSize];
    char out[ServerSettings::kOutputBufferSize];
    std::size_t inLen = 0;
    std::size_t outLen = 0;
    RequestContext ctx;
};

class Connection {
  public:
    Connection(Socket socket, LoopThread& loop);

    // Reads what has arrived and serves it; parks or ends the connection afterwards.
    void activate();

  private:
    friend class LoopThread;
    enum class Outcome : std::uint8_t { Park, Close };
    enum class Phase : std::uint8_t { Idle, Reading, Busy, Writing, Lingering };

    void park();
    void onReadable(const asio::error_code& ec);
    void end();
    asio::awaitable<Outcome> serve();
    asio::awaitable<Outcome> serveRequests();
    asio::awaitable<Outcome> failRequest(int status, std::string_view text);
    asio::awaitable<Outcome> answerReadFailure(const ReadFailure& failure);
    asio::awaitable<std::optional<ReadFailure>> readBody(std::size_t headLength,
                                                         std::size_t& consumed);
    asio::awaitable<bool> writeAnswer(bool flushNow);
    asio::awaitable<bool> flushOutput(int flags = 0);
    asio::awaitable<bool> sendPair(const char* first, std::size_t firstSize, const char* second,
                                   std::size_t secondSize);
    asio::awaitable<bool> sendAll(const char* data, std::size_t size, int flags = 0);
    asio::awaitable<bool> sendFile(const FileBody& file);
    asio::awaitable<bool> waitReadable();
    asio::awaitable<bool> waitWritable();
    asio::awaitable<void> lingerAndClose();
    void setDeadline(Phase phase, std::chrono::milliseconds after);

    Socket socket_;
    LoopThread& loop_;
    std::unique_ptr<ConnectionBuffers> buffers_;
    std::list<Connection>::iterator self_;
    std::int64_t deadline_ = 0; // loop clock, milliseconds
    Phase phase_ = Phase::Idle;
    bool timedOut_ = false;
    bool parked_ = false;
    // Bytes after a chunked body were dropped: the connection must close after the answer.
    bool lostPipelined_ = false;
    bool parkSlotUsed_ = false;
    // The parked readiness wait lives here rather than in a recycled block of whatever size
    // came first: an idle connection then costs its own few hundred bytes and no more.
    alignas(16) unsigned char parkSlot_[96];

    template <typename T>
    friend struct ParkAllocator;
};

// Hands the connection's parked wait its in-object slot; anything else goes to the heap.
template <typename T>
struct ParkAllocator {
    using value_type = T;
    Connection* owner;
    explicit ParkAllocator(Connection* c) : owner(c) {}
    template <typename U>
    ParkAllocator(const ParkAllocator<U>& other) : owner(other.owner) {}
    T* allocate(std::size_t n) {
        if (!owner->parkSlotUsed_ && n * sizeof(T) <= sizeof owner->parkSlot_) {
            owner->parkSlotUsed_ = true;
            return reinterpret_cast<T*>(owner->parkSlot_);
        }
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t) {
        if (reinterpret_cast<unsigned char*>(p) == owner->parkSlot_) {
            owner->parkSlotUsed_ = false;
            return;
        }
        ::operator delete(p);
    }
    template <typename U>
    bool operator==(const ParkAllocator<U>& other) const {
        return owner == other.owner;
    }
};

// An io_context that can drop its pending work before its connections go (tests only).
class LoopContext : public asio::io_context {
  public:
    LoopContext() : asio::io_context(1) {}
    using asio::io_context::shutdown;
};

// One io_context and everything its thread owns: its connections, the pool of buffers for
// requests in flight, and the sweep that enforces the time limits once a second.
class LoopThread {
  public:
    LoopThread(const ServerSettings& settings, const RouteTable& routes, WorkerPool& pool);
    // Ends every connection; call with the loop stopped (production never does).
    ~LoopThread();
    asio::io_context& context() { return ioc_; }
    // Takes an accepted socket of this loop (call on this loop's thread).
    void adopt(Socket socket);
    void startSweeps();

    std::unique_ptr<ConnectionBuffers> takeBuffers();
    void giveBack(std::unique_ptr<ConnectionBuffers> buffers);
    void remove(Connection& connection);
    std::int64_t now() const;

    const ServerSettings& settings() const { return settings_; }
    const RouteTable& routes() const { return routes_; }

  private:
    void sweep();

    LoopContext ioc_;
    const ServerSettings& settings_;
    const RouteTable& routes_;
    WorkerPool& pool_;
    std::list<Connection> connections_;
    std::vector<std::unique_ptr<ConnectionBuffers>> free_;
    std::size_t lowWater_ = 0;
    int sweepsSinceTrim_ = 0;
    asio::steady_timer sweepTimer_{ioc_};
};

} // namespace core
