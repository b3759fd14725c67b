// The upstream's HTTP/1.1 answer: where its head ends in a growing buffer, the status and the
// few fields the client acts on, and the body decoded by its framing. Nothing here does I/O;
// views in ResponseHead point into the head bytes and die with them.
#pragma once

#include "core/error.h"
#include "core/request_body.h"
#include "core/result.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace upstream {

// The most bytes a head may take, status line and the empty line that ends it included.
constexpr std::size_t kResponseHeadLimit = std::size_t{10} << 20;

enum class BodyFraming {
    None,       // 1xx, 204, 304: no body follows the head
    Length,     // Content-Length bytes
    Chunked,    // Transfer-Encoding: chunked
    UntilClose, // no length given: the body ends at close
};

struct ResponseHead {
    int status = 0;
    BodyFraming framing = BodyFraming::UntilClose;
    std::int64_t contentLength = -1; // with Length; -1 otherwise
    bool hasLocation = false;        // a Location field with a non-empty value
    std::string_view location;       // its value, trimmed
};

// Finds the end of a head in a buffer that only grows between calls (each call is given the
// whole buffer again). Every byte is looked at once, so a 10 MiB head costs one pass. The limit
// is what is left of kResponseHeadLimit after the interim heads before this one.
class ResponseHeadScanner {
  public:
    enum class State {
        NeedMore, // no empty line yet and fewer than limit bytes: read more
        Complete, // headLength() bytes are the head
        TooLarge, // no head ends within limit bytes
    };
    explicit ResponseHeadScanner(std::size_t limit = kResponseHeadLimit) : limit_(limit) {}
    State scan(std::string_view bytes);
    std::size_t headLength() const { return headLength_; }

  private:
    std::size_t limit_;
    std::size_t lineStart_ = 0; // first byte of the line whose end is not found yet
    std::size_t searched_ = 0;  // bytes already known to hold no line feed after lineStart_
    std::size_t headLength_ = 0;
};

// Parses a head found by ResponseHeadScanner (it ends in an empty line). The failure is a short
// text naming what does not parse. Refused: a status line other than "HTTP/1.x NNN[ reason]"
// with a status of 100 to 999, a field name that is not a token, a NUL or a CR that does not
// end a line, Content-Length values that are not one number, a Transfer-Encoding other than
// one field "chunked", a folded line continuing Content-Length, Transfer-Encoding or Location.
[[nodiscard]] core::Result<ResponseHead, core::Error> parseResponseHead(std::string_view head);

// Decodes the body after a head, fed in pieces as they arrive, into a string it appends to.
class ResponseBody {
  public:
    enum class State { NeedMore, Done, Failed };
    enum class Failure {
        TooLarge,  // more body than the limit (a stated length over it fails at once)
        Malformed, // chunked framing that does not parse
        CutShort,  // the connection ended before the stated length or the last chunk
    };
    ResponseBody(const ResponseHead& head, std::size_t limit);

    // Consumes what belongs to the body and returns the count; bytes after its end are left.
    std::size_t feed(std::string_view input, std::string& body);
    // The peer closed: the end of a body that runs until close, a failure for any other.
    void finish();
    State state() const { return state_; }
    Failure failure() const { return failure_; }
    // What went wrong, for the error text (on Failed).
    std::string failureText() const;

  private:
    BodyFraming framing_;
    std::size_t limit_;
    std::int64_t remaining_ = 0; // of a stated length
    core::ChunkedDecoder chunks_;
    State state_ = State::NeedMore;
    Failure failure_ = Failure::Malformed;
    std::string chunkFailure_;
    void fail(Failure f);
};

} // namespace upstream
