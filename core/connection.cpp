// Reads and writes go straight to the non-blocking socket. Readiness comes from the loop's own
// set, where the socket was registered once, edge-triggered: an event is only a hint that a
// read or a write may now get further, so the connection remembers it (readable_, writable_)
// until a call finds the socket drained or full, and it waits only after such a call.
#include "core/connection.h"

#include "core/answer.h"
#include "core/dispatch.h"
#include "core/http_date.h"
#include "core/loop_thread.h"
#include "core/multipart.h"
#include "core/request_body.h"
#include "core/request_head.h"
#include "core/route_table.h"

#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace core {
namespace {

// A streamed file yields the thread after this many bytes, so one download cannot starve the
// other connections of its loop.
constexpr std::int64_t kFileSliceBytes = 1 << 20;
constexpr std::chrono::milliseconds kLingerTime{2000};

} // namespace

Connection::Connection(int fd, LoopThread& loop) : fd_(fd), loop_(loop) {}

Connection::~Connection() {
    wait_.drop();
    if (fd_ >= 0)
        ::close(fd_);
}

void Connection::closeSocket() {
    if (fd_ < 0)
        return;
    // Closing takes the socket out of the set, so a descriptor number reused from here on
    // is a new registration; only the round now running may still name this connection.
    // It stops counting against the limit at once, not when its object goes.
    ::close(fd_);
    fd_ = -1;
    closed_ = true;
    loop_.countClosed();
}

void Connection::onReady(std::uint32_t events) {
    if (closed_)
        return;
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0)
        readable_ = true;
    if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0)
        peerClosed_ = true;
    if ((events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0)
        writable_ = true;
    if (parked_) {
        if (readable_)
            activate();
        return;
    }
    if ((waiting_ == Waiting::Read && readable_) || (waiting_ == Waiting::Write && writable_)) {
        waiting_ = Waiting::None;
        wait_.complete(true);
    }
}

void Connection::expire() {
    timedOut_ = true;
    deadline_ = 0;
    if (parked_) {
        LoopStats::bump(loop_.stats().idleCloses);
        end();
        return;
    }
    if (phase_ == Phase::Writing)
        LoopStats::bump(loop_.stats().stalledSends);
    if (waiting_ != Waiting::None) {
        waiting_ = Waiting::None;
        wait_.complete(false);
    }
}

void Connection::cutAtDrainBound() {
    if (closed_)
        return;
    if (parked_) {
        end();
        return;
    }
    if (phase_ == Phase::Handling) {
        answerUnavailableAndClose();
        return;
    }
    // As a time limit ends it: the wait fails, and the coroutine writes what is due (a 408
    // for a request not yet whole) or observes the answer it was writing as cut short.
    timedOut_ = true;
    deadline_ = 0;
    if (waiting_ != Waiting::None) {
        waiting_ = Waiting::None;
        wait_.complete(false);
    }
}

void Connection::answerUnavailableAndClose() {
    ConnectionBuffers& b = *buffers_;
    RequestContext& ctx = b.ctx;
    // The handler still waits and may change the answer when it resumes, but by then the
    // socket is closed and serveRequests ends without looking at it.
    ctx.resetAnswer();
    answerError(ctx, HttpError{503, "Service Unavailable"});
    ctx.answer().connectionClose = true;
    if (ctx.head().method == "HEAD")
        ctx.answer().skipBody = true;
    b.answerStart = b.sent + b.outLen;
    const std::size_t n =
        writeAnswerHead(ctx.answer(), currentDate(), b.out + b.outLen, sizeof b.out - b.outLen);
    std::string_view body;
    if (answerHasBody(ctx.answer()))
        body = ctx.answer().body;
    b.answerLength = n + body.size();
    if (n != 0 && body.size() <= sizeof b.out - b.outLen - n) {
        std::memcpy(b.out + b.outLen + n, body.data(), body.size());
        b.outLen += n + body.size();
        // One try: the socket's queue is empty while a handler waits, unless the client
        // stopped reading the answers before this one, and the process is about to end.
        const ssize_t sent = ::send(fd_, b.out, b.outLen, MSG_NOSIGNAL);
        if (sent > 0)
            b.sent += static_cast<std::size_t>(sent);
        b.outLen = 0;
    }
    observeAnswer(b.sent >= b.answerStart + b.answerLength);
    closeSocket();
}

ssize_t Connection::receive(char* p, std::size_t n) {
    for (;;) {
        const ssize_t r = ::recv(fd_, p, n, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            readable_ = false;
        // A short read took all there was; anything arriving later brings its own event.
        if (r > 0 && static_cast<std::size_t>(r) < n && !peerClosed_)
            readable_ = false;
        return r;
    }
}

void Connection::requestBegins() {
    if (phase_ == Phase::Reading)
        return;
    setDeadline(Phase::Reading, loop_.settings().requestTimeout);
    if (loop_.observer())
        buffers_->started = std::chrono::steady_clock::now();
}

void Connection::setDeadline(Phase phase, std::chrono::milliseconds after) {
    phase_ = phase;
    deadline_ = after.count() > 0 ? LoopThread::now() + after.count() : 0;
}

void Connection::activate() {
    parked_ = false;
    if (!buffers_)
        buffers_ = loop_.takeBuffers();
    // serve() parks or ends the connection itself; only a coroutine that never got there
    // (an exception) leaves the ending to its completion.
    asio::co_spawn(loop_.context(), serve(), [this](std::exception_ptr e) {
        if (e)
            end();
    });
}

void Connection::park() {
    if (timedOut_ || loop_.draining()) {
        end();
        return;
    }
    // An event that came while the request was served may announce the next one.
    if (readable_) {
        activate();
        return;
    }
    // Nothing is pending, so the buffers go back and the connection waits without them.
    if (buffers_)
        loop_.giveBack(std::move(buffers_));
    parked_ = true;
    setDeadline(Phase::Idle, loop_.settings().idleTimeout);
}

void Connection::end() {
    loop_.remove(*this);
}

asio::awaitable<bool> Connection::waitReady(Waiting what) {
    if (timedOut_)
        co_return false;
    if ((what == Waiting::Read && readable_) || (what == Waiting::Write && writable_))
        co_return true;
    waiting_ = what;
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
        [this](auto handler) { wait_.hold(std::move(handler)); }, asio::use_awaitable);
}

asio::awaitable<bool> Connection::waitWritable() {
    const Phase before = phase_;
    const std::int64_t deadlineBefore = deadline_;
    setDeadline(Phase::Writing, loop_.settings().sendTimeout);
    const bool ok = co_await waitReady(Waiting::Write);
    phase_ = before;
    deadline_ = deadlineBefore;
    co_return ok;
}

asio::awaitable<bool> Connection::sendCanGoOn(int err) {
    if (err == EINTR)
        co_return true;
    if (err != EAGAIN && err != EWOULDBLOCK)
        co_return false;
    writable_ = false;
    co_return co_await waitWritable();
}

asio::awaitable<bool> Connection::sendAll(const char* data, std::size_t size, int flags) {
    const int fd = fd_;
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, flags | MSG_NOSIGNAL);
        if (n > 0) {
            buffers_->sent += static_cast<std::size_t>(n);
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

asio::awaitable<bool> Connection::sendPair(const char* first, std::size_t firstSize,
                                           const char* second, std::size_t secondSize) {
    const int fd = fd_;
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
        const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (n < 0 && co_await sendCanGoOn(errno))
            continue;
        if (n <= 0)
            co_return false;
        std::size_t sent = static_cast<std::size_t>(n);
        buffers_->sent += sent;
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

asio::awaitable<bool> Connection::flushOutput(int flags) {
    ConnectionBuffers& b = *buffers_;
    if (b.outLen == 0)
        co_return true;
    const std::size_t n = b.outLen;
    b.outLen = 0;
    co_return co_await sendAll(b.out, n, flags);
}

asio::awaitable<bool> Connection::sendFile(const FileBody& file) {
    const int fd = fd_;
    off_t offset = 0;
    std::int64_t sinceYield = 0;
    while (offset < file.length) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::int64_t>(file.length - offset, kFileSliceBytes));
        const ssize_t n = ::sendfile(fd, file.fd, &offset, want);
        if (n > 0) {
            buffers_->sent += static_cast<std::size_t>(n);
            sinceYield += n;
            if (sinceYield >= kFileSliceBytes && offset < file.length) {
                sinceYield = 0;
                co_await asio::post(loop_.context(), asio::use_awaitable);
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

asio::awaitable<bool> Connection::writeAnswer(bool flushNow) {
    ConnectionBuffers& b = *buffers_;
    AnswerHead& answer = b.ctx.answer();
    const std::string_view date = currentDate();
    b.answerStart = b.sent + b.outLen;
    std::size_t n = writeAnswerHead(answer, date, b.out + b.outLen, sizeof b.out - b.outLen);
    if (n == 0 && b.outLen > 0) {
        if (!co_await flushOutput())
            co_return false;
        n = writeAnswerHead(answer, date, b.out, sizeof b.out);
    }
    bool ok = true;
    if (n == 0) {
        // A head larger than the output buffer: rare enough to build on the heap.
        std::string head;
        appendAnswerHead(answer, date, head);
        b.answerLength = head.size();
        ok = co_await sendAll(head.data(), head.size(), MSG_MORE);
    } else {
        b.answerLength = n;
        b.outLen += n;
    }
    const bool body = answerHasBody(answer);
    if (body)
        b.answerLength +=
            answer.hasFile ? static_cast<std::uint64_t>(answer.file.length) : answer.body.size();
    if (ok && body && answer.hasFile && answer.file.data == nullptr) {
        ok = co_await flushOutput(MSG_MORE);
        if (ok)
            ok = co_await sendFile(answer.file);
    } else if (ok && body) {
        const std::string_view text =
            answer.hasFile
                ? std::string_view(answer.file.data, static_cast<std::size_t>(answer.file.length))
                : std::string_view(answer.body);
        if (text.empty()) {
            // nothing to add
        } else if (text.size() <= sizeof b.out - b.outLen) {
            std::memcpy(b.out + b.outLen, text.data(), text.size());
            b.outLen += text.size();
        } else {
            // Buffered answers and this body leave in one gathered write.
            const std::size_t buffered = b.outLen;
            b.outLen = 0;
            ok = co_await sendPair(b.out, buffered, text.data(), text.size());
        }
    }
    b.ctx.releaseFile();
    // The socket nearly always takes a whole answer in one call, which spares the common case
    // the coroutine frames of the send loop.
    if (ok && flushNow && !sendOutputAtOnce())
        ok = co_await flushOutput();
    co_return ok;
}

bool Connection::sendOutputAtOnce() {
    ConnectionBuffers& b = *buffers_;
    if (b.outLen == 0)
        return true;
    const ssize_t n = ::send(fd_, b.out, b.outLen, MSG_NOSIGNAL);
    if (n <= 0)
        return false;
    const std::size_t sent = static_cast<std::size_t>(n);
    b.sent += sent;
    if (sent < b.outLen)
        std::memmove(b.out, b.out + sent, b.outLen - sent);
    b.outLen -= sent;
    return b.outLen == 0;
}

void Connection::observeAnswer(bool complete) {
    ConnectionBuffers& b = *buffers_;
    if (!complete)
        LoopStats::bump(loop_.stats().abortedAnswers);
    const RequestObserver& observer = loop_.observer();
    if (!observer)
        return;
    const RequestHead& head = b.ctx.head();
    AnsweredRequest r;
    r.loop = loop_.index();
    if (b.headRead) {
        r.method = head.method;
        r.target = head.target;
        r.protocol = head.protocol;
        r.referer = head.find("Referer");
        r.userAgent = head.userAgent;
        r.context = &b.ctx;
    }
    r.status = b.ctx.status();
    // What is still buffered leaves with the next write, or not at all when this one failed.
    const std::uint64_t reached = b.sent + (complete ? b.outLen : 0);
    r.bytesSent = reached > b.answerStart ? std::min(reached - b.answerStart, b.answerLength) : 0;
    r.complete = complete;
    r.started = b.started;
    if (peer_.any.sa_family == AF_INET || peer_.any.sa_family == AF_INET6) {
        r.peer = &peer_.any;
        r.peerLength = peer_.any.sa_family == AF_INET ? sizeof peer_.v4 : sizeof peer_.v6;
    }
    observer(r);
}

asio::awaitable<Connection::Outcome> Connection::failRequest(int status, std::string_view text,
                                                             bool clientLeft) {
    ConnectionBuffers& b = *buffers_;
    RequestContext& ctx = b.ctx;
    ctx.resetAnswer();
    answerError(ctx, HttpError{status, std::string(text)});
    ctx.answer().connectionClose = true;
    if (status == 408)
        LoopStats::bump(loop_.stats().requestTimeouts408);
    const bool written = co_await writeAnswer(true);
    observeAnswer(written && !clientLeft);
    if (written)
        co_await lingerAndClose();
    co_return Outcome::Close;
}

asio::awaitable<void> Connection::lingerAndClose() {
    // Closing with unread bytes would reset the connection and could destroy the answer
    // before the client reads it: half-close, then drain for a short while.
    const int fd = fd_;
    ::shutdown(fd, SHUT_WR);
    setDeadline(Phase::Lingering, kLingerTime);
    char sink[4096];
    std::size_t drained = 0;
    while (drained < (1u << 20)) {
        const ssize_t n = receive(sink, sizeof sink);
        if (n > 0) {
            drained += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!co_await waitReadable())
                break;
            continue;
        }
        break;
    }
}

asio::awaitable<Connection::Outcome> Connection::answerReadFailure(const ReadFailure& failure) {
    switch (failure.kind) {
    case ReadFailureKind::HeadTooLarge:
        co_return co_await failRequest(431, "Request Header Fields Too Large");
    case ReadFailureKind::Timeout:
        co_return co_await failRequest(408, "Request Timeout");
    case ReadFailureKind::Network:
        // The client closed or failed mid-request: the 502 it is owed says so, but it is no
        // failure of this server to count as one.
        co_return co_await failRequest(502, "Bad Gateway", true);
    case ReadFailureKind::BodyTooLarge:
        co_return co_await failRequest(413, "Request Entity Too Large");
    case ReadFailureKind::Malformed:
        break;
    }
    // On purpose, though it looks like a slip: any malformed request whose failure text holds
    // "timeout" is answered as a timeout (408), which is how such failures have always been
    // answered; the text can hold client bytes, so a client can choose this 408.
    if (failure.text.find("timeout") != std::string::npos)
        co_return co_await failRequest(408, "Request Timeout");
    co_return co_await failRequest(400, failure.text);
}

asio::awaitable<void> Connection::serve() {
    const Outcome outcome = co_await serveRequests();
    // The buffers go back at once, so the other connections woken in the same round reuse
    // them instead of taking new ones.
    if (buffers_)
        loop_.giveBack(std::move(buffers_));
    // Parked or ended here rather than in a completion posted for later: the loop may run
    // many rounds before posted work gets its turn, and meanwhile a connection neither parked
    // nor closed would miss its client's close and keep counting against the limit. Ending
    // also closes the socket at once, so the FIN leaves ahead of the client's own close and
    // the waiting state after the close stays on this side, leaving the client's ports free.
    if (outcome == Outcome::Close) {
        end(); // *this may be gone from here on
        co_return;
    }
    park();
}

asio::awaitable<Connection::Outcome> Connection::serveRequests() {
    ConnectionBuffers& b = *buffers_;
    RequestContext& ctx = b.ctx;
    timedOut_ = false;
    lostPipelined_ = false;
    for (;;) {
        auto read = co_await readRequest(
            *this, RequestBuffer{b.in, sizeof b.in, b.inLen, skippedBlank_, b.headRead}, ctx);
        if (!read.has_value())
            co_return co_await answerReadFailure(read.error());
        if (read.value().kind == RequestRead::Kind::NothingYet)
            co_return Outcome::Park;
        if (read.value().kind == RequestRead::Kind::PeerClosed) {
            co_await flushOutput();
            co_return Outcome::Close;
        }
        const std::size_t consumed = read.value().consumed;
        lostPipelined_ = read.value().lostPipelined;

        // The connection's deadline does not run while a handler works.
        phase_ = Phase::Handling;
        deadline_ = 0;
        ctx.beginRequest(loop_.routes());
        if (!dispatchAtOnce(ctx))
            co_await dispatchWaiting(ctx);
        // The drain's bound answered this request while its handler waited.
        if (closed_)
            co_return Outcome::Close;
        phase_ = Phase::Busy;

        const bool close = decideKeepAlive();
        const bool written = co_await writeAnswer(close || consumed == buffers_->inLen);
        observeAnswer(written);
        if (!written)
            co_return Outcome::Close;
        if (close) {
            // Only a client with bytes still unread here could have its answer reset by the
            // close; the others are closed at once.
            if (consumed < buffers_->inLen || lostPipelined_)
                co_await lingerAndClose();
            co_return Outcome::Close;
        }
        startNextRequest(consumed);
        // Drained and nothing kept (the answer is out, since it was flushed for this case):
        // park at once, as readHead would, without a read step that can only say so.
        if (buffers_->inLen == 0 && !readable_)
            co_return Outcome::Park;
    }
}

bool Connection::decideKeepAlive() {
    RequestContext& ctx = buffers_->ctx;
    RequestHead& head = ctx.head();
    AnswerHead& answer = ctx.answer();
    // A body framed both by length and by chunks may have been framed the other way by a
    // proxy in front: the bytes after it cannot be trusted to start a request.
    const bool ambiguousFraming = head.contentLength == -1 && head.hasContentLength;
    const bool close = head.connectionClose || answer.connectionClose || ambiguousFraming ||
                       lostPipelined_ || loop_.draining();
    if (head.method == "HEAD")
        answer.skipBody = true;
    if (close)
        answer.connectionClose = true;
    else if (!head.isHttp11)
        ctx.setHeader("Connection", "keep-alive");
    return close;
}

void Connection::startNextRequest(std::size_t consumed) {
    ConnectionBuffers& b = *buffers_;
    // Keep what followed this request: the start of the next one.
    std::memmove(b.in, b.in + consumed, b.inLen - consumed);
    b.inLen -= consumed;
    b.ctx.clear();
    b.headRead = false;
    skippedBlank_ = 0;
    if (b.inLen == 0) {
        setDeadline(Phase::Idle, loop_.settings().idleTimeout);
        return;
    }
    setDeadline(Phase::Reading, loop_.settings().requestTimeout);
    if (loop_.observer())
        b.started = std::chrono::steady_clock::now();
}

} // namespace core
