// Reading one request from any byte stream: the head parsed in place in the header buffer, the
// interim 100 answer when asked for, the body within its limit (sized or chunked) and the
// multipart check. The socket is one stream (the connection); memory is another (tests, fuzz).
// The reader comes in two forms that read alike: readRequestAtOnce, a plain function that never
// waits and gives up where it would have to, and readRequest, the coroutine that can wait and
// takes the read on from the buffer as the other left it.
#pragma once

#include "core/request_context.h"
#include "core/request_head.h"
#include "core/result.h"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <sys/types.h>

namespace core {

// The bytes a request is read from, and the little the reader needs back from their owner.
class ByteStream {
  public:
    // Up to room bytes into `into`: their count; 0 at the end of the stream; -1 with errno
    // set on failure, EAGAIN when nothing is there now.
    virtual ssize_t receive(char* into, std::size_t room) = 0;
    // False once a receive found the stream drained, until more may have arrived.
    virtual bool mayHaveBytes() const = 0;
    // Sends the output buffered so far (answers to earlier requests); false on failure.
    virtual asio::awaitable<bool> flush() = 0;
    // The same in one try that never waits: true when nothing is left buffered.
    virtual bool flushAtOnce() = 0;
    // Sends bytes now, after the buffered output; false on failure.
    virtual asio::awaitable<bool> sendNow(std::string_view bytes) = 0;
    // Waits until more may have arrived; false when the stream failed or a time limit passed.
    virtual asio::awaitable<bool> waitReadable() = 0;
    // Whether a time limit ended the last wait.
    virtual bool timedOut() const = 0;
    // The first byte of a request is in: its time limit starts (called again is harmless).
    virtual void requestBegins() = 0;

  protected:
    ~ByteStream() = default;
};

// The header buffer and what lives with it from one read to the next.
struct RequestBuffer {
    char* data;
    std::size_t capacity;
    std::size_t& length;
    // Empty lines before a request line, dropped from the buffer while no request had begun;
    // they still count against its capacity.
    std::uint32_t& skippedBlank;
    // Set once the head parsed (the answer to a later failure can show its request line).
    bool& headParsed;
};

// What reading came to when the client is owed no error answer.
struct RequestRead {
    enum class Kind : std::uint8_t {
        Whole,      // a request is in the context; the first `consumed` buffer bytes were it
        NothingYet, // no byte of a request is pending: the stream may rest until more comes
        PeerClosed, // the client closed or failed before a request began: end, unanswered
    };
    Kind kind = Kind::Whole;
    std::size_t consumed = 0;
    // Bytes after a chunked body had to be dropped: the connection closes after the answer.
    bool lostPipelined = false;
};

// Reads one request from the stream into the buffer and the context; a failure is what the
// client is to be answered (431, 400, 413, 408, or 502 when it left mid-request).
asio::awaitable<Result<RequestRead, ReadFailure>>
readRequest(ByteStream& stream, RequestBuffer buffer, RequestContext& ctx);

// The same read as far as it goes without waiting: what readRequest would come to, or nothing
// when it would have to wait (for more of the head or of the body, to send buffered output or
// an interim 100). readRequest then takes the read on from the buffer as it stands: what was
// read stays in the buffer, and nothing else the read did is lost or done twice.
std::optional<Result<RequestRead, ReadFailure>>
readRequestAtOnce(ByteStream& stream, RequestBuffer buffer, RequestContext& ctx);

} // namespace core
