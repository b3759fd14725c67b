// The session reads top down. A readable connection is served first by the synchronous pass
// (serveAtOnce): each request is read (core/request_reader), dispatched, decided on and written
// in place, with no coroutine frame, until the connection parks or ends. Only a step that must
// wait (more of a request to come, a route that waits, a send the socket does not take) hands
// over to a coroutine (serve), which takes that step on from where the pass left it, finishes
// the request, and goes back to the synchronous pass. The socket's own waits and sends are the
// stream's (core/socket_stream).
#include "core/connection.h"

#include "core/answer.h"
#include "core/dispatch.h"
#include "core/http_date.h"
#include "core/request_head.h"
#include "core/route_table.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <algorithm>
#include <cstring>
#include <utility>

#include <sys/socket.h>

namespace core {

// Where the coroutine takes a request on from the synchronous pass, and what it needs there.
struct Connection::Handover {
    enum class At : std::uint8_t {
        Read,          // the read, from the buffer as the pass left it
        Failure,       // the answer to a request that could not be read (failure)
        Handler,       // the route that waits (dispatch holds it), then the answer
        Write,         // the answer, settled and decided on, to write (close)
        Send,          // the answer written: the rest of the output, and of the body from
                       // bodyFrom when withBody, to send
        FlushAndClose, // the client closed: what is buffered to send, then the close
        Linger,        // the close after the answer, draining what the client still sends
    };
    At at = At::Read;
    bool close = false;
    bool withBody = false;
    std::size_t consumed = 0;
    std::size_t bodyFrom = 0;
    ReadFailure failure{};
};

Connection::Connection(int fd, LoopServices& loop)
    : loop_(loop), stream_(fd, loop.settings(), &LoopServices::now) {}

Connection::~Connection() = default;

void Connection::place(std::list<Connection>::iterator self, const sockaddr* peer,
                       socklen_t peerLength) {
    self_ = self;
    if (peer != nullptr && peerLength <= sizeof peer_)
        std::memcpy(&peer_, peer, peerLength);
}

void Connection::closeSocket() {
    // Closing takes the socket out of the set, so a descriptor number reused from here on
    // is a new registration; only the round now running may still name this connection.
    // It stops counting against the limit at once, not when its object goes.
    if (stream_.close())
        loop_.countClosed();
}

void Connection::onReady(std::uint32_t events) {
    if (!stream_.isOpen())
        return;
    if (parked_) {
        stream_.onEvents(events);
        if (stream_.readable())
            activate();
        return;
    }
    // May resume the coroutine, which may end this connection: nothing may follow.
    stream_.onEvents(events);
}

void Connection::expireIfDue(std::int64_t now) {
    const Phase phase = stream_.phase();
    if (phase == Phase::Busy || phase == Phase::Handling || stream_.deadline() == 0 ||
        now < stream_.deadline())
        return;
    expire();
}

void Connection::wakeForDrain() {
    // A request may sit unread behind an event this loop has not taken yet; closing over it
    // would reset the connection. The read finds it, or parking finds the drain and ends the
    // connection.
    if (!parked_)
        return;
    stream_.assumeReadable();
    activate();
}

void Connection::expire() {
    if (parked_) {
        stream_.expire();
        LoopStats::bump(loop_.stats().idleCloses);
        end();
        return;
    }
    if (stream_.phase() == Phase::Writing)
        LoopStats::bump(loop_.stats().stalledSends);
    stream_.expire();
}

void Connection::cutAtDrainBound() {
    if (!stream_.isOpen())
        return;
    if (parked_) {
        end();
        return;
    }
    if (stream_.phase() == Phase::Handling) {
        answerUnavailableAndClose();
        return;
    }
    // As a time limit ends it: the wait fails, and the coroutine writes what is due (a 408
    // for a request not yet whole) or observes the answer it was writing as cut short.
    stream_.expire();
}

void Connection::answerUnavailableAndClose() {
    ConnectionBuffers& b = *buffers_;
    RequestContext& ctx = b.ctx;
    // The handler still waits and may change the answer when it resumes, but by then the
    // socket is closed and serveRequests ends without looking at it.
    ctx.resetAnswer();
    answerError(ctx, 503, "Service Unavailable");
    ctx.answer().connectionClose = true;
    if (ctx.head().method == "HEAD")
        ctx.answer().skipBody = true;
    b.answerStart = stream_.sent() + b.outLen;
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
        stream_.sendOnce(b.out, b.outLen);
        b.outLen = 0;
    }
    observeAnswer(stream_.sent() >= b.answerStart + b.answerLength);
    closeSocket();
}

void Connection::requestBegins() {
    if (stream_.phase() == Phase::Reading)
        return;
    stream_.setDeadline(Phase::Reading, loop_.settings().requestTimeout);
    if (loop_.observesEvery())
        buffers_->started = LoopServices::clock();
}

void Connection::activate() {
    parked_ = false;
    if (!buffers_)
        buffers_ = loop_.takeBuffers();
    stream_.resetTimedOut();
    lostPipelined_ = false;
    Handover handover;
    Step step = Step::Close;
    try {
        step = serveAtOnce(handover);
    } catch (...) {
        // Out of memory in a handler: the connection ends, the loop serves on.
        step = Step::Close;
    }
    if (step != Step::Wait) {
        settle(step); // *this may be gone from here on
        return;
    }
    // Detached: the coroutine settles the connection itself, its failures included, so it
    // needs no completion, which Asio would post for every launch.
    asio::co_spawn(loop_.context(), serve(std::move(handover)), asio::detached);
}

void Connection::settle(Step step) {
    // The buffers go back at once, so the other connections woken in the same round reuse
    // them instead of taking new ones. A connection parks only between requests, with its
    // context cleared for the next one and nothing buffered.
    if (buffers_)
        loop_.giveBack(std::move(buffers_), step == Step::Park);
    // Parked or ended here rather than in a completion posted for later: the loop may run
    // many rounds before posted work gets its turn, and meanwhile a connection neither parked
    // nor closed would miss its client's close and keep counting against the limit. Ending
    // also closes the socket at once, so the FIN leaves ahead of the client's own close and
    // the waiting state after the close stays on this side, leaving the client's ports free.
    if (step == Step::Close) {
        end(); // *this may be gone from here on
        return;
    }
    park();
}

void Connection::park() {
    if (stream_.timedOut() || loop_.draining()) {
        end();
        return;
    }
    // An event that came while the request was served may announce the next one.
    if (stream_.readable()) {
        activate();
        return;
    }
    // Nothing is pending, so the buffers go back and the connection waits without them.
    if (buffers_)
        loop_.giveBack(std::move(buffers_));
    parked_ = true;
    stream_.setDeadline(Phase::Idle, loop_.settings().idleTimeout);
}

void Connection::end() {
    if (buffers_)
        loop_.giveBack(std::move(buffers_));
    closeSocket();
    loop_.release(*this); // *this may be gone from here on
}

asio::awaitable<bool> Connection::flushOutput(int flags) {
    ConnectionBuffers& b = *buffers_;
    if (b.outLen == 0)
        co_return true;
    const std::size_t n = b.outLen;
    b.outLen = 0;
    co_return co_await stream_.sendAll(b.out, n, flags);
}

asio::awaitable<bool> Connection::writeAnswer(bool flushNow) {
    ConnectionBuffers& b = *buffers_;
    AnswerHead& answer = b.ctx.answer();
    const std::string_view date = currentDate();
    b.answerStart = stream_.sent() + b.outLen;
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
        ok = co_await stream_.sendAll(head.data(), head.size(), MSG_MORE);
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
            ok = co_await stream_.sendFile(answer.file);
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
            ok = co_await stream_.sendPair(b.out, buffered, text.data(), text.size());
        }
    }
    b.ctx.releaseFile();
    // The socket nearly always takes a whole answer in one call, which spares the common case
    // the coroutine frames of the send loop.
    if (ok && flushNow && !sendOutputAtOnce())
        ok = co_await flushOutput();
    co_return ok;
}

Connection::Written Connection::writeAnswerAtOnce(bool flushNow, Handover& h) {
    ConnectionBuffers& b = *buffers_;
    AnswerHead& answer = b.ctx.answer();
    h.withBody = false;
    const bool body = answerHasBody(answer);
    // A file streamed by sendfile, and the rare head larger than the buffer, are the
    // coroutine's to write from the start.
    if (body && answer.hasFile && answer.file.data == nullptr)
        return Written::NotStarted;
    const std::string_view date = currentDate();
    const std::uint64_t start = stream_.sent() + b.outLen;
    std::size_t n = writeAnswerHead(answer, date, b.out + b.outLen, sizeof b.out - b.outLen);
    if (n == 0 && b.outLen > 0) {
        if (!sendOutputAtOnce())
            return Written::NotStarted;
        n = writeAnswerHead(answer, date, b.out, sizeof b.out);
    }
    if (n == 0)
        return Written::NotStarted;
    b.answerStart = start;
    b.outLen += n;
    const std::string_view text =
        !body ? std::string_view()
        : answer.hasFile
            ? std::string_view(answer.file.data, static_cast<std::size_t>(answer.file.length))
            : std::string_view(answer.body);
    b.answerLength = n + text.size();
    if (text.size() <= sizeof b.out - b.outLen) {
        if (!text.empty())
            std::memcpy(b.out + b.outLen, text.data(), text.size());
        b.outLen += text.size();
        b.ctx.releaseFile();
        if (flushNow && !sendOutputAtOnce())
            return Written::Sending;
        return Written::Done;
    }
    // Buffered answers and this body leave in one gathered write, as the coroutine sends them.
    const std::size_t buffered = b.outLen;
    const std::size_t sent = stream_.sendPairOnce(b.out, buffered, text.data(), text.size());
    if (sent == buffered + text.size()) {
        b.outLen = 0;
        b.ctx.releaseFile();
        return Written::Done;
    }
    // The rest of the buffered output moves to the front; the body stays where it is, and
    // with it the file entry that holds it, until the coroutine has sent it.
    const std::size_t fromBuffer = std::min(sent, buffered);
    std::memmove(b.out, b.out + fromBuffer, buffered - fromBuffer);
    b.outLen = buffered - fromBuffer;
    h.withBody = true;
    h.bodyFrom = sent - fromBuffer;
    return Written::Sending;
}

bool Connection::sendOutputAtOnce() {
    ConnectionBuffers& b = *buffers_;
    if (b.outLen == 0)
        return true;
    const std::size_t sent = stream_.sendOnce(b.out, b.outLen);
    if (sent == 0)
        return false;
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
    if (!observer || (!loop_.observesEvery() && b.ctx.status() != 500))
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
    const std::uint64_t reached = stream_.sent() + (complete ? b.outLen : 0);
    r.bytesSent = reached > b.answerStart ? std::min(reached - b.answerStart, b.answerLength) : 0;
    r.complete = complete;
    r.started = b.started;
    r.readWhole = std::max(b.started, b.readWhole);
    if (peer_.any.sa_family == AF_INET || peer_.any.sa_family == AF_INET6) {
        r.peer = &peer_.any;
        r.peerLength = peer_.any.sa_family == AF_INET ? sizeof peer_.v4 : sizeof peer_.v6;
    }
    observer(r);
}

asio::awaitable<Connection::Step> Connection::failRequest(int status, std::string_view text,
                                                          bool clientLeft) {
    ConnectionBuffers& b = *buffers_;
    RequestContext& ctx = b.ctx;
    ctx.resetAnswer();
    answerError(ctx, status, text);
    ctx.answer().connectionClose = true;
    if (status == 408)
        LoopStats::bump(loop_.stats().requestTimeouts408);
    const bool written = co_await writeAnswer(true);
    observeAnswer(written && !clientLeft);
    if (written)
        co_await stream_.linger();
    co_return Step::Close;
}

asio::awaitable<Connection::Step> Connection::answerReadFailure(const ReadFailure& failure) {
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
    co_return co_await failRequest(400, failure.error.text());
}

Connection::Step Connection::serveAtOnce(Handover& h) {
    ConnectionBuffers& b = *buffers_;
    RequestContext& ctx = b.ctx;
    for (;;) {
        auto read = readRequestAtOnce(*this, *this, requestBuffer(b), ctx);
        if (!read) {
            h.at = Handover::At::Read;
            return Step::Wait;
        }
        if (!read->has_value()) {
            // Its answer ends with a linger, which waits.
            h.at = Handover::At::Failure;
            h.failure = std::move(read->error());
            return Step::Wait;
        }
        const RequestRead r = read->value();
        if (r.kind == RequestRead::Kind::NothingYet)
            return Step::Park;
        if (r.kind == RequestRead::Kind::PeerClosed) {
            if (sendOutputAtOnce())
                return Step::Close;
            h.at = Handover::At::FlushAndClose;
            return Step::Wait;
        }
        h.consumed = r.consumed;
        lostPipelined_ = r.lostPipelined;
        if (loop_.observesEvery())
            b.readWhole = LoopServices::clock();

        // The connection's deadline does not run while a handler works.
        stream_.enterPhaseWithoutDeadline(Phase::Handling);
        ctx.beginRequest(loop_.routes());
        if (!dispatchAtOnce(ctx)) {
            h.at = Handover::At::Handler;
            return Step::Wait;
        }
        stream_.enterPhaseWithoutDeadline(Phase::Busy);
        h.close = decideKeepAlive();
        switch (writeAnswerAtOnce(h.close || h.consumed == b.inLen, h)) {
        case Written::NotStarted:
            h.at = Handover::At::Write;
            return Step::Wait;
        case Written::Sending:
            h.at = Handover::At::Send;
            return Step::Wait;
        case Written::Done:
            break;
        }
        const Step next = afterAnswer(h, true);
        if (next != Step::Next)
            return next;
    }
}

Connection::Step Connection::afterAnswer(Handover& h, bool written) {
    ConnectionBuffers& b = *buffers_;
    observeAnswer(written);
    if (!written)
        return Step::Close;
    if (h.close) {
        // Only a client with bytes still unread here could have its answer reset by the
        // close; the others are closed at once.
        if (h.consumed < b.inLen || lostPipelined_) {
            h.at = Handover::At::Linger;
            return Step::Wait;
        }
        return Step::Close;
    }
    startNextRequest(h.consumed);
    // Drained and nothing kept (the answer is out, since it was flushed for this case):
    // park at once, as the reader would, without a read step that can only say so.
    if (b.inLen == 0 && !stream_.readable())
        return Step::Park;
    return Step::Next;
}

asio::awaitable<void> Connection::serve(Handover h) {
    Step step = Step::Close;
    try {
        for (;;) {
            step = co_await resumeRequest(h);
            if (step == Step::Next)
                step = serveAtOnce(h);
            if (step != Step::Wait)
                break;
        }
    } catch (...) {
        // Out of memory in a handler: the connection ends, the loop serves on.
        step = Step::Close;
    }
    settle(step); // *this may be gone from here on
}

asio::awaitable<Connection::Step> Connection::resumeRequest(Handover& h) {
    ConnectionBuffers& b = *buffers_;
    RequestContext& ctx = b.ctx;
    using At = Handover::At;
    switch (h.at) {
    case At::Failure:
        co_return co_await answerReadFailure(h.failure);
    case At::FlushAndClose:
        co_await flushOutput();
        co_return Step::Close;
    case At::Linger:
        co_await stream_.linger();
        co_return Step::Close;
    case At::Read: {
        auto read = co_await readRequest(*this, *this, requestBuffer(b), ctx);
        if (!read.has_value())
            co_return co_await answerReadFailure(read.error());
        if (read.value().kind == RequestRead::Kind::NothingYet)
            co_return Step::Park;
        if (read.value().kind == RequestRead::Kind::PeerClosed) {
            co_await flushOutput();
            co_return Step::Close;
        }
        h.consumed = read.value().consumed;
        lostPipelined_ = read.value().lostPipelined;
        if (loop_.observesEvery())
            b.readWhole = LoopServices::clock();
        stream_.enterPhaseWithoutDeadline(Phase::Handling);
        ctx.beginRequest(loop_.routes());
        h.at = dispatchAtOnce(ctx) ? At::Write : At::Handler;
        if (h.at == At::Write) {
            stream_.enterPhaseWithoutDeadline(Phase::Busy);
            h.close = decideKeepAlive();
        }
        break;
    }
    case At::Handler:
    case At::Write:
    case At::Send:
        break;
    }
    if (h.at == At::Handler) {
        co_await dispatchWaiting(ctx);
        // The drain's bound answered this request while its handler waited.
        if (!stream_.isOpen())
            co_return Step::Close;
        stream_.enterPhaseWithoutDeadline(Phase::Busy);
        h.close = decideKeepAlive();
        h.at = At::Write;
    }
    bool written = false;
    if (h.at == At::Write) {
        written = co_await writeAnswer(h.close || h.consumed == b.inLen);
    } else if (h.withBody) {
        const AnswerHead& answer = ctx.answer();
        const std::string_view text =
            answer.hasFile
                ? std::string_view(answer.file.data, static_cast<std::size_t>(answer.file.length))
                : std::string_view(answer.body);
        const std::size_t buffered = b.outLen;
        b.outLen = 0;
        written = co_await stream_.sendPair(b.out, buffered, text.data() + h.bodyFrom,
                                            text.size() - h.bodyFrom);
        ctx.releaseFile();
        h.withBody = false;
    } else {
        written = co_await flushOutput();
    }
    const Step next = afterAnswer(h, written);
    if (next == Step::Wait && h.at == At::Linger) {
        co_await stream_.linger();
        co_return Step::Close;
    }
    co_return next;
}

bool Connection::decideKeepAlive() {
    RequestContext& ctx = buffers_->ctx;
    RequestHead& head = ctx.head();
    AnswerHead& answer = ctx.answer();
    // A body framed both by length and by a transfer coding (chunked, or identity, which we
    // ignore) may have been framed the other way by a proxy in front: the bytes after it
    // cannot be trusted to start a request.
    const bool ambiguousFraming = head.hasTransferEncoding && head.hasContentLength;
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
    requestBuffer(b).keepRest(consumed);
    b.ctx.clear();
    if (b.inLen == 0) {
        stream_.setDeadline(Phase::Idle, loop_.settings().idleTimeout);
        return;
    }
    stream_.setDeadline(Phase::Reading, loop_.settings().requestTimeout);
    // These bytes were read with the request before, so this one has waited since then.
    b.started = b.readWhole;
}

} // namespace core
