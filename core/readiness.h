// A loop thread's own epoll set. Connections are registered once, edge-triggered for reading
// and writing, and never re-armed; Asio waits on the set's one descriptor, so a wait is armed
// once per busy spell of the loop rather than once per request. Loop thread only.
#pragma once

#include "core/error.h"
#include "core/result.h"

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <cstdint>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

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

// A coroutine suspended until a socket of the set is ready, held in place: the handler
// Asio gives a suspended coroutine is one pointer or two, and a wait must not allocate.
class ReadyWait {
  public:
    ReadyWait() = default;
    ReadyWait(const ReadyWait&) = delete;
    ReadyWait& operator=(const ReadyWait&) = delete;
    ~ReadyWait() { drop(); }

    template <typename Handler>
    void hold(Handler&& handler) {
        using H = std::decay_t<Handler>;
        static_assert(sizeof(H) <= sizeof storage_ && alignof(H) <= alignof(std::max_align_t));
        new (storage_) H(std::forward<Handler>(handler));
        resume_ = [](unsigned char* p, bool ok) {
            H h(std::move(*std::launder(reinterpret_cast<H*>(p))));
            std::launder(reinterpret_cast<H*>(p))->~H();
            std::move(h)(ok);
        };
        drop_ = [](unsigned char* p) { std::launder(reinterpret_cast<H*>(p))->~H(); };
    }
    bool pending() const { return resume_ != nullptr; }
    // Resumes the coroutine (inline) with the outcome of its wait.
    void complete(bool ok) {
        auto resume = resume_;
        resume_ = nullptr;
        drop_ = nullptr;
        resume(storage_, ok);
    }
    // Destroys a suspended coroutine unresumed (loop teardown).
    void drop() {
        if (drop_ != nullptr)
            drop_(storage_);
        resume_ = nullptr;
        drop_ = nullptr;
    }

  private:
    alignas(std::max_align_t) unsigned char storage_[16];
    void (*resume_)(unsigned char*, bool) = nullptr;
    void (*drop_)(unsigned char*) = nullptr;
};

class ReadinessSet {
  public:
    // A set of its own, waited on through ioc; the error says why the kernel gave none (out of
    // descriptors or memory: a broken machine, not a client).
    [[nodiscard]] static Result<ReadinessSet, Error> open(asio::io_context& ioc);
    // Moved only before start(), whose wait refers to the set where it stands.
    ReadinessSet(ReadinessSet&&) = default;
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
    // Called before every round hands out its events (reads the loop's clock) and after it
    // (frees what was closed during it).
    void setRoundStart(std::function<void()> roundStart) { roundStart_ = std::move(roundStart); }
    void setRoundEnd(std::function<void()> roundEnd) { roundEnd_ = std::move(roundEnd); }

  private:
    ReadinessSet(asio::io_context& ioc, asio::posix::stream_descriptor set)
        : ioc_(ioc), set_(std::move(set)) {}
    void arm();
    void drain();

    asio::io_context& ioc_;
    asio::posix::stream_descriptor set_;
    std::function<void()> roundStart_;
    std::function<void()> roundEnd_;
    bool inRound_ = false;
    static constexpr int kMaxEvents = 256;
    epoll_event events_[kMaxEvents];
};

} // namespace core
