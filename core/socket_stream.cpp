// Reads and writes go straight to the non-blocking socket. An event is only a hint that a read
// or a write may now get further, so the stream remembers it (readable_, writable_) until a
// call finds the socket drained or full, and it waits only after such a call.
#include "core/socket_stream.h"

#include "core/loop_thread.h"

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>

#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace core {
namespace {

// A streamed file yields the thread after this many bytes, so one download cannot starve the
// other connections of its loop.
constexpr std::int64_t kFileSliceBytes = 1 << 20;
// Bounds the whole drain in linger(), not each read: the deadline is set once there, and the waits
// that follow do not renew it.
constexpr std::chrono::milliseconds kLingerTime{2000};

} // namespace

SocketStream::~SocketStream() {
    wait_.drop();
    if (fd_ >= 0)
        ::close(fd_);
}

bool SocketStream::close() {
    if (fd_ < 0)
        return false;
    ::close(fd_);
    // The -1 marks the descriptor as gone, so a second close() returns false and the destructor
    // skips it; the kernel may by then have given the same number to another connection.
    fd_ = -1;
    return true;
}

void SocketStream::onEvents(std::uint32_t events) {
    // A hang-up or an error counts as readable, and below as writable, so that a suspended wait
    // resumes and the next socket call reports what happened.
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0)
        readable_ = true;
    if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0)
        peerClosed_ = true;
    if ((events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0)
        writable_ = true;
    if ((waiting_ == Waiting::Read && readable_) || (waiting_ == Waiting::Write && writable_)) {
        // Cleared before the wait completes, so that a coroutine that resumes and waits again does
        // not have its new waiting_ overwritten.
        waiting_ = Waiting::None;
        wait_.complete(true);
    }
}

void SocketStream::expire() {
    // Stays set until resetTimedOut(), so with no wait suspended now the next one still fails at
    // once.
    timedOut_ = true;
    deadline_ = 0;
    if (waiting_ != Waiting::None) {
        waiting_ = Waiting::None;
        wait_.complete(false);
    }
}

void SocketStream::setDeadline(Phase phase, std::chrono::milliseconds after) {
    phase_ = phase;
    // A limit of zero or less means no deadline, stored as 0. With the loop clock at 5000, a limit
    // of 60000 ms gives 65000.
    deadline_ = after.count() > 0 ? LoopThread::now() + after.count() : 0;
}

ssize_t SocketStream::receive(char* into, std::size_t room) {
    for (;;) {
        const ssize_t r = ::recv(fd_, into, room, 0);
        if (r < 0 && errno == EINTR)
            continue;
        // Only an empty or short read clears readable_. With room for 4096 bytes, a read of 300
        // clears it, while a read of 4096 keeps it, since more may be pending and the
        // edge-triggered set would not report those bytes again. A result of 0 also keeps it, so
        // the end of the stream can be read again.
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            readable_ = false;
        // A short read took all there was; anything arriving later brings its own event.
        if (r > 0 && static_cast<std::size_t>(r) < room && !peerClosed_)
            readable_ = false;
        return r;
    }
}

asio::awaitable<bool> SocketStream::waitReady(Waiting what) {
    // Tested before readiness, so that a stream past its time limit stops even when its socket
    // could go on.
    if (timedOut_)
        co_return false;
    if ((what == Waiting::Read && readable_) || (what == Waiting::Write && writable_))
        co_return true;
    // Names the readiness that onEvents() must see before it completes the held handler with true;
    // expire() completes it with false. There is one slot, so only one coroutine may wait on the
    // stream at a time.
    waiting_ = what;
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
        [this](auto handler) { wait_.hold(std::move(handler)); }, asio::use_awaitable);
}

asio::awaitable<bool> SocketStream::waitWritable() {
    // The send limit borrows the one phase and deadline of the stream, and both are put back after
    // the wait. Each stall gets a fresh sendTimeout, so a slow client that keeps taking bytes is
    // not cut off by the total time.
    const Phase before = phase_;
    const std::int64_t deadlineBefore = deadline_;
    setDeadline(Phase::Writing, settings_.sendTimeout);
    const bool ok = co_await waitReady(Waiting::Write);
    phase_ = before;
    deadline_ = deadlineBefore;
    co_return ok;
}

asio::awaitable<bool> SocketStream::sendCanGoOn(int err) {
    if (err == EINTR)
        co_return true;
    if (err != EAGAIN && err != EWOULDBLOCK)
        co_return false;
    // Without this, waitReady() would return true at once and the caller would spin on a full
    // socket.
    writable_ = false;
    co_return co_await waitWritable();
}

asio::awaitable<bool> SocketStream::sendAll(const char* data, std::size_t size, int flags) {
    while (size > 0) {
        // Without MSG_NOSIGNAL, a send to a peer that has gone would raise SIGPIPE, which by
        // default ends the process.
        const ssize_t n = ::send(fd_, data, size, flags | MSG_NOSIGNAL);
        if (n > 0) {
            sent_ += static_cast<std::size_t>(n);
            data += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && co_await sendCanGoOn(errno))
            continue;
        co_return false;
    }
    co_return true;
}

asio::awaitable<bool> SocketStream::sendPair(const char* first, std::size_t firstSize,
                                             const char* second, std::size_t secondSize) {
    iovec parts[2] = {{const_cast<char*>(first), firstSize},
                      {const_cast<char*>(second), secondSize}};
    int count = 2;
    iovec* at = parts;
    if (firstSize == 0) {
        at = parts + 1;
        count = 1;
    }
    while (count > 0) {
        msghdr message{};
        message.msg_iov = at;
        message.msg_iovlen = static_cast<std::size_t>(count);
        const ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
        if (n < 0 && co_await sendCanGoOn(errno))
            continue;
        if (n <= 0)
            co_return false;
        std::size_t sent = static_cast<std::size_t>(n);
        sent_ += sent;
        // Steps over the parts sent whole, then trims the one cut short. With parts of 200 and
        // 1000 bytes and 500 taken, the first part is passed, 300 remain in sent, and the second
        // continues at byte 300 with 700 left.
        while (count > 0 && sent >= at->iov_len) {
            sent -= at->iov_len;
            ++at;
            --count;
        }
        if (count > 0) {
            at->iov_base = static_cast<char*>(at->iov_base) + sent;
            at->iov_len -= sent;
        }
    }
    co_return true;
}

asio::awaitable<bool> SocketStream::sendFile(const FileBody& file) {
    off_t offset = 0;
    std::int64_t sinceYield = 0;
    while (offset < file.length) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::int64_t>(file.length - offset, kFileSliceBytes));
        // sendfile advances offset itself by what it sent and leaves the file position of file.fd
        // alone, so a retry after a wait continues at the right byte.
        const ssize_t n = ::sendfile(fd_, file.fd, &offset, want);
        if (n > 0) {
            sent_ += static_cast<std::size_t>(n);
            sinceYield += n;
            // No yield after the last byte. A file of 3 MiB sent in full slices yields twice,
            // after the first and the second.
            if (sinceYield >= kFileSliceBytes && offset < file.length) {
                sinceYield = 0;
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                // While the coroutine sits in the post, no wait is registered for expire() to
                // resume, so a cut made meanwhile shows only in this flag.
                if (timedOut_)
                    co_return false;
            }
            continue;
        }
        if (n < 0 && co_await sendCanGoOn(errno))
            continue;
        // The file shrank under us (n == 0) or the peer went: the promised length cannot be
        // kept, so the connection must end.
        co_return false;
    }
    co_return true;
}

std::size_t SocketStream::sendOnce(const char* data, std::size_t size) {
    const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
    // A full socket and a failed one look the same here, and writable_ is left as it was: a later
    // sendAll() for the rest meets the condition itself and then waits or fails.
    if (n <= 0)
        return 0;
    sent_ += static_cast<std::size_t>(n);
    return static_cast<std::size_t>(n);
}

std::size_t SocketStream::sendPairOnce(const char* first, std::size_t firstSize, const char* second,
                                       std::size_t secondSize) {
    iovec parts[2] = {{const_cast<char*>(first), firstSize},
                      {const_cast<char*>(second), secondSize}};
    msghdr message{};
    message.msg_iov = firstSize == 0 ? parts + 1 : parts;
    message.msg_iovlen = firstSize == 0 ? 1 : 2;
    const ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
    if (n <= 0)
        return 0;
    sent_ += static_cast<std::size_t>(n);
    // The count runs across both parts: with 200 and 1000 bytes, a result of 500 means the first
    // went whole and 300 bytes of the second.
    return static_cast<std::size_t>(n);
}

asio::awaitable<void> SocketStream::linger() {
    // Closing with unread bytes would reset the connection and could destroy the answer
    // before the client reads it: half-close, then drain for a short while.
    ::shutdown(fd_, SHUT_WR);
    setDeadline(Phase::Lingering, kLingerTime);
    char sink[4096];
    std::size_t drained = 0;
    // The second bound, beside the time: a peer that keeps sending is drained for about 1 MiB at
    // most.
    while (drained < (1u << 20)) {
        const ssize_t n = receive(sink, sizeof sink);
        if (n > 0) {
            drained += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // receive() has just cleared readable_, so this suspends until new bytes, the peer's
            // close or the deadline.
            if (!co_await waitReadable())
                break;
            continue;
        }
        // Reached when the peer has closed its side (0) or on an error other than would-block;
        // neither leaves anything to drain.
        break;
    }
}

} // namespace core
