// Reading a request body after its head: Content-Length, chunked coding and the body limit.
// The reader is incremental so that the connection can feed it bytes as they arrive.
#pragma once

#include "core/request_head.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace core {

// Decodes a chunked body incrementally. feed() consumes what it can of the input and appends
// decoded bytes to the body.
class ChunkedDecoder {
  public:
    enum class State { NeedMore, Done, Failed };
    explicit ChunkedDecoder(std::int64_t limit) : limit_(limit) {}
    void reset() { *this = ChunkedDecoder(limit_); }

    // Returns how many bytes of `input` were consumed; state() tells what happened. Every byte
    // is consumed while NeedMore (partial lines are remembered, not left in the input); on Done
    // the count ends just after the last trailer line, so what follows is the next request.
    // Once Done or Failed, feed() consumes nothing.
    std::size_t feed(std::string_view input, std::string& body);
    State state() const { return state_; }
    // On Failed: the failure (Malformed with its text, or BodyTooLarge).
    const ReadFailure& failure() const { return failure_; }

    // Longest chunk-size line (size and extensions) and longest trailer line; all trailer
    // lines together may take kMaxTrailerBytes. Beyond these the body is refused as malformed.
    static constexpr std::size_t kMaxLineBytes = 4096;
    static constexpr std::size_t kMaxTrailerBytes = 4096;

  private:
    // SizeLineEnd and TrailerLineEnd: a CR was read, its LF must follow.
    enum class Step { Size, SizeLineEnd, Data, DataCr, DataLf, Trailer, TrailerLineEnd };
    std::int64_t limit_;
    Step step_ = Step::Size;
    std::int64_t remaining_ = 0;
    bool sawDigit_ = false;
    bool inExtension_ = false;
    std::size_t trailerLineLength_ = 0;
    std::size_t trailerBytes_ = 0;
    bool trailerInName_ = true;
    std::size_t lineBytes_ = 0;
    State state_ = State::NeedMore;
    ReadFailure failure_{ReadFailureKind::Malformed, {}};
    void fail(ReadFailureKind kind, std::string text);
    void sizeByte(char c, std::size_t bodySize);
    void trailerByte(char c);
    void endSizeLine(std::size_t bodySize);
    void endTrailerLine();
};

} // namespace core
