// A connected, non-blocking socket registered once, edge-triggered, in its loop's readiness
// set: the descriptor, what the kernel may have for us, the one wait a coroutine may be
// suspended in, the deadline the loop's sweep enforces, and the receive, send, sendfile and
// linger calls. Loop thread only.
#pragma once

#include "core/readiness.h"
#include "core/request_context.h"
#include "core/server_settings.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>

#include <sys/types.h>

namespace core {

class SocketStream {
  public:
    // What the connection is doing, for the deadline: Handling (a handler runs, maybe waiting
    // on an upstream call) and Busy (an answer is being written between waits) have none.
    enum class Phase : std::uint8_t { Idle, Reading, Handling, Busy, Writing, Lingering };

    SocketStream(int fd, const ServerSettings& settings) : fd_(fd), settings_(settings) {}
    // Destroys a wait still suspended (loop teardown) and closes the descriptor.
    ~SocketStream();
    SocketStream(const SocketStream&) = delete;
    SocketStream& operator=(const SocketStream&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    // Closes the descriptor, which also takes it out of the readiness set; false when it was
    // closed already.
    bool close();

    // Takes what the readiness set reported and resumes the wait it satisfies, if any.
    void onEvents(std::uint32_t events);
    // A receive may find bytes (after an event, or before any call found the socket drained).
    bool readable() const { return readable_; }
    // Makes the next read try the socket, as if an event had come (a pending request may sit
    // behind an event not taken yet).
    void assumeReadable() { readable_ = true; }

    // recv, with the readiness it reveals noted: -1 and errno as recv leaves them.
    ssize_t receive(char* into, std::size_t room);
    // Waits for readability; false at a time limit or when the stream was cut.
    asio::awaitable<bool> waitReadable() { return waitReady(Waiting::Read); }
    // Sends it all; false when the peer went, or the send limit or a cut ended the wait.
    asio::awaitable<bool> sendAll(const char* data, std::size_t size, int flags = 0);
    // Both parts in gathered writes (the first may be empty).
    asio::awaitable<bool> sendPair(const char* first, std::size_t firstSize, const char* second,
                                   std::size_t secondSize);
    // The file's [0, length) with sendfile, yielding the thread between slices.
    asio::awaitable<bool> sendFile(const FileBody& file);
    // One send call, no wait: the bytes it took (0 when it would block or failed).
    std::size_t sendOnce(const char* data, std::size_t size);
    // Both parts in one gathered send call, no wait: the bytes it took, as sendOnce.
    std::size_t sendPairOnce(const char* first, std::size_t firstSize, const char* second,
                             std::size_t secondSize);
    // Half-closes and drains what the peer still sends for a short while, so that the close
    // does not reset an answer the client has not read yet.
    asio::awaitable<void> linger();
    // Bytes the socket has taken since the stream opened.
    std::uint64_t sent() const { return sent_; }

    void setDeadline(Phase phase, std::chrono::milliseconds after);
    // A phase without a deadline (Handling, Busy): inline, since every request passes two.
    void enterPhaseWithoutDeadline(Phase phase) {
        phase_ = phase;
        deadline_ = 0;
    }
    Phase phase() const { return phase_; }
    std::int64_t deadline() const { return deadline_; } // loop clock, ms; 0: none
    // A time limit (or the drain's bound) ends the stream's waits: the one suspended now
    // resumes with false, and every later one fails at once.
    void expire();
    bool timedOut() const { return timedOut_; }
    void resetTimedOut() { timedOut_ = false; }
    // Destroys a suspended wait unresumed (loop teardown).
    void dropWait() { wait_.drop(); }

  private:
    enum class Waiting : std::uint8_t { None, Read, Write };

    asio::awaitable<bool> waitReady(Waiting what);
    asio::awaitable<bool> waitWritable();
    // After a send call failed with err (its errno, read before anything can change it):
    // whether to call again, which is when it was interrupted, or it would block and the
    // socket has become writable again.
    asio::awaitable<bool> sendCanGoOn(int err);

    int fd_;
    const ServerSettings& settings_;
    std::uint64_t sent_ = 0;
    std::int64_t deadline_ = 0;
    ReadyWait wait_;
    Phase phase_ = Phase::Idle;
    Waiting waiting_ = Waiting::None;
    // What the kernel may have for us: set by an event, cleared by a read or write that found
    // the socket drained or full. A connection parks only with nothing readable pending, so
    // every byte that arrives later comes with an event of its own.
    bool readable_ = true;
    bool writable_ = true;
    // The peer's FIN was reported: a short read no longer means that nothing is pending,
    // since the end of the stream comes with no event after this one.
    bool peerClosed_ = false;
    bool timedOut_ = false;
};

} // namespace core
