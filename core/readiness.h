// A loop thread's own epoll set. Connections are registered once, edge-triggered for reading
// and writing, and never re-armed; Asio waits on the set's one descriptor, so a wait is armed
// once per busy spell of the loop rather than once per request. Loop thread only.
#pragma once

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <cstdint>
#include <functional>

#include <sys/epoll.h>

namespace core {

// Told what the kernel reported for a registered descriptor. The pointer given to add() must
// stay valid until the descriptor is closed and the round that may still name it has ended.
class ReadyHandler {
  public:
    virtual void onReady(std::uint32_t events) = 0;

  protected:
    ~ReadyHandler() = default;
};

class ReadinessSet {
  public:
    explicit ReadinessSet(asio::io_context& ioc);
    ReadinessSet(const ReadinessSet&) = delete;
    ReadinessSet& operator=(const ReadinessSet&) = delete;

    // Registers a connection: edge-triggered, read, write and peer close. False on failure.
    [[nodiscard]] bool addEdge(int fd, ReadyHandler* handler);
    // Registers a listening socket level-triggered: it is reported while connections queue.
    [[nodiscard]] bool addLevel(int fd, ReadyHandler* handler);
    // Stops reporting a descriptor that stays open (a listener closed by another owner).
    void remove(int fd);

    // Starts waiting; called once on the loop thread before it runs.
    void start();
    // True while reported events are being handed out: a handler closed then must not be
    // freed before the round ends, since a later event of the same round may name it.
    bool inRound() const { return inRound_; }
    // Called after every round (frees what was closed during it).
    void setRoundEnd(std::function<void()> roundEnd) { roundEnd_ = std::move(roundEnd); }

  private:
    void arm();
    void drain();

    asio::io_context& ioc_;
    asio::posix::stream_descriptor set_;
    std::function<void()> roundEnd_;
    bool inRound_ = false;
    static constexpr int kMaxEvents = 256;
    epoll_event events_[kMaxEvents];
};

} // namespace core
