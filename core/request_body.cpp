// The chunked-body decoder. It keeps its whole position in a few counters, so input may be cut
// anywhere and the connection never has to hold back a partial line for it.
#include "core/request_body.h"

#include "core/text.h"

#include <algorithm>
#include <limits>

namespace core {

void ChunkedDecoder::fail(ReadFailureKind kind, std::string text) {
    state_ = State::Failed;
    failure_ = {kind, Error(std::move(text))};
}

void ChunkedDecoder::endSizeLine(std::size_t bodySize) {
    sawDigit_ = false;
    inExtension_ = false;
    lineBytes_ = 0;
    if (remaining_ == 0) {
        step_ = Step::Trailer;
        return;
    }
    // Refused before any byte of the chunk is kept.
    if (remaining_ > limit_ - static_cast<std::int64_t>(bodySize)) {
        fail(ReadFailureKind::BodyTooLarge, "body size exceeds the given limit");
        return;
    }
    step_ = Step::Data;
}

void ChunkedDecoder::endTrailerLine() {
    if (trailerLineLength_ == 0) {
        state_ = State::Done;
        return;
    }
    if (trailerInName_) {
        fail(ReadFailureKind::Malformed, "invalid trailer line");
        return;
    }
    trailerLineLength_ = 0;
    trailerInName_ = true;
    step_ = Step::Trailer;
}

void ChunkedDecoder::sizeByte(char c, std::size_t bodySize) {
    if (++lineBytes_ > kMaxLineBytes)
        return fail(ReadFailureKind::Malformed, "chunk size line too long");
    if (c == '\r' || c == '\n') {
        if (!sawDigit_)
            return fail(ReadFailureKind::Malformed, "cannot parse chunk size: empty number");
        if (c == '\r')
            step_ = Step::SizeLineEnd;
        else
            endSizeLine(bodySize);
        return;
    }
    if (inExtension_)
        return;
    if (c == ';') {
        if (!sawDigit_)
            return fail(ReadFailureKind::Malformed, "cannot parse chunk size: empty number");
        inExtension_ = true;
        return;
    }
    // No space is allowed around the size: a parser that stops at the first non-digit and one
    // that refuses it must never both accept the same line.
    const int digit = hexValue(c);
    if (digit < 0)
        return fail(ReadFailureKind::Malformed, "cannot parse chunk size: non-hex chars found");
    if (remaining_ > (std::numeric_limits<std::int64_t>::max() >> 4))
        return fail(ReadFailureKind::Malformed, "cannot parse chunk size: number too large");
    remaining_ = remaining_ * 16 + digit;
    sawDigit_ = true;
}

void ChunkedDecoder::trailerByte(char c) {
    if (c == '\r') {
        step_ = Step::TrailerLineEnd;
        return;
    }
    if (c == '\n')
        return endTrailerLine();
    if (++trailerLineLength_ > kMaxLineBytes || ++trailerBytes_ > kMaxTrailerBytes)
        return fail(ReadFailureKind::Malformed, "trailer too large");
    // Trailer fields are read and dropped, but each must still be a name and a colon: folded
    // or nameless lines are refused as they are in the head.
    if (!trailerInName_)
        return;
    if (c == ':' && trailerLineLength_ > 1) {
        trailerInName_ = false;
        return;
    }
    if (!isTokenChar(c))
        fail(ReadFailureKind::Malformed, "invalid trailer line");
}

std::size_t ChunkedDecoder::feed(std::string_view input, std::string& body) {
    std::size_t i = 0;
    while (state_ == State::NeedMore && i < input.size()) {
        const char c = input[i];
        switch (step_) {
        case Step::Size:
            ++i;
            sizeByte(c, body.size());
            break;
        case Step::SizeLineEnd:
            ++i;
            if (c == '\n')
                endSizeLine(body.size());
            else
                fail(ReadFailureKind::Malformed, "cannot find crlf at the end of chunk size");
            break;
        case Step::Data: {
            const std::size_t take =
                std::min(input.size() - i, static_cast<std::size_t>(remaining_));
            body.append(input.data() + i, take);
            i += take;
            remaining_ -= static_cast<std::int64_t>(take);
            if (remaining_ == 0)
                step_ = Step::DataCr;
            break;
        }
        case Step::DataCr:
            ++i;
            if (c == '\r')
                step_ = Step::DataLf;
            else if (c == '\n')
                step_ = Step::Size;
            else
                fail(ReadFailureKind::Malformed, "cannot find crlf at the end of chunk");
            break;
        case Step::DataLf:
            ++i;
            if (c == '\n')
                step_ = Step::Size;
            else
                fail(ReadFailureKind::Malformed, "cannot find crlf at the end of chunk");
            break;
        case Step::Trailer:
            ++i;
            trailerByte(c);
            break;
        case Step::TrailerLineEnd:
            ++i;
            if (c == '\n')
                endTrailerLine();
            else
                fail(ReadFailureKind::Malformed, "cannot find crlf at the end of trailer line");
            break;
        }
    }
    return i;
}

} // namespace core
