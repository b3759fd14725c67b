// The per-connection HTTP/1.1 loop. An idle connection holds only its socket and its place in
// its loop's readiness set; its buffers and request context are lent by the loop thread
// (core/loop_thread.h) while a request is in flight.
#pragma once

#include "core/readiness.h"
#include "core/request_context.h"
#include "core/request_head.h"
#include "core/request_reader.h"
#include "core/result.h"
#include "core/socket_stream.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string_view>

#include <netinet/in.h>

namespace core {

struct ConnectionBuffers;
class LoopThread;
class RouteTable;

// The session on one socket: read a request, dispatch it, decide whether to keep the
// connection, write the answer, then read on, park or end.
class Connection final : public ReadyHandler, private ByteStream {
  public:
    Connection(int fd, LoopThread& loop);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Reads what has arrived and serves it; parks or ends the connection afterwards.
    void activate();
    void onReady(std::uint32_t events) override;

  private:
    friend class LoopThread;
    using Phase = SocketStream::Phase;
    // Where a pass over the connection's requests stopped: parked, ended, on to the next
    // request, or at a step that must wait, which a coroutine takes on (see Handover).
    enum class Step : std::uint8_t { Park, Close, Next, Wait };
    struct Handover;

    void park();
    void end();
    void closeSocket();
    // Gives the buffers back and parks or ends, as the pass came to.
    void settle(Step step);

    // The socket as the request reader sees it.
    ssize_t receive(char* into, std::size_t room) override { return stream_.receive(into, room); }
    bool mayHaveBytes() const override { return stream_.readable(); }
    asio::awaitable<bool> flush() override { return flushOutput(); }
    bool flushAtOnce() override { return sendOutputAtOnce(); }
    asio::awaitable<bool> sendNow(std::string_view bytes) override {
        return stream_.sendAll(bytes.data(), bytes.size());
    }
    asio::awaitable<bool> waitReadable() override { return stream_.waitReadable(); }
    bool timedOut() const override { return stream_.timedOut(); }
    void requestBegins() override;

    // The synchronous pass: serves every request that can be answered at once, and stops at
    // the first step that must wait, which it describes in the handover.
    Step serveAtOnce(Handover& handover);
    // The coroutine: the step that waited, the rest of its request, then the synchronous pass
    // again, until the connection parks or ends.
    asio::awaitable<void> serve(Handover handover);
    asio::awaitable<Step> resumeRequest(Handover& handover);
    // After an answer was written, or failed to be: the close, the linger (a Wait with the
    // handover set) or the next request.
    Step afterAnswer(Handover& handover, bool written);
    // Whether the connection closes after this answer; marks the answer to say so.
    bool decideKeepAlive();
    void startNextRequest(std::size_t consumed);
    // Answers a request that could not be read and ends the connection; clientLeft: the client
    // went away mid-request, so the exchange counts as cut short rather than answered.
    asio::awaitable<Step> failRequest(int status, std::string_view text, bool clientLeft = false);
    asio::awaitable<Step> answerReadFailure(const ReadFailure& failure);
    asio::awaitable<bool> writeAnswer(bool flushNow);
    // writeAnswer without a wait. Done: the answer is written (and sent, when flushNow);
    // Sending: it is written, and what the socket did not take is the handover's to send;
    // NotStarted: nothing of it is written, the coroutine's writeAnswer is to write it all.
    enum class Written : std::uint8_t { Done, Sending, NotStarted };
    Written writeAnswerAtOnce(bool flushNow, Handover& handover);
    asio::awaitable<bool> flushOutput(int flags = 0);
    // One send of the buffered output; true when it all went. What is left stays buffered at
    // the front for flushOutput, which meets any EAGAIN or error again and deals with it.
    bool sendOutputAtOnce();
    // Counts the answer just written, whole or cut short, and tells the request observer.
    void observeAnswer(bool complete);
    // Ends a wait or a parked connection whose time limit has passed.
    void expire();
    // At the drain bound: a request still in its handler gets 503 (nothing of its answer has
    // left); a wait of any other phase ends as a time limit would end it.
    void cutAtDrainBound();
    // The 503 of cutAtDrainBound, sent with what was buffered in one try; the socket closes.
    void answerUnavailableAndClose();

    LoopThread& loop_;
    SocketStream stream_;
    std::unique_ptr<ConnectionBuffers> buffers_;
    std::list<Connection>::iterator self_;
    // Empty lines before a request line, dropped when the connection parked.
    std::uint32_t skippedBlank_ = 0;
    // The client's address as accept gave it (family 0 when unknown).
    union {
        sockaddr any;
        sockaddr_in v4;
        sockaddr_in6 v6;
    } peer_{};
    bool parked_ = false;
    // Bytes after a chunked body were dropped: the connection must close after the answer.
    bool lostPipelined_ = false;
};

} // namespace core
