// Reading the upstream's HTTP/1.1 answer. The call that owns the connection closes it after
// every answer, so framing only has to find where this one body ends; anything that could make
// two readers disagree about that end is refused rather than guessed.
#include "upstream/response_head.h"

#include "core/text.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace upstream {
namespace {

bool hasForbiddenByte(std::string_view text) {
    return text.find('\r') != std::string_view::npos || text.find('\0') != std::string_view::npos;
}

core::Unexpected<core::Error> refused(const char* why) {
    return core::unexpected(core::Error(why));
}

bool parseStatusLine(std::string_view line, int& status) {
    // "HTTP/1.1 200 OK"; the reason may be empty or missing with its space.
    if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || line[7] < '0' || line[7] > '9' ||
        line[8] != ' ')
        return false;
    int value = 0;
    for (std::size_t i = 9; i < 12; ++i) {
        if (line[i] < '0' || line[i] > '9')
            return false;
        value = value * 10 + (line[i] - '0');
    }
    if (value < 100 || (line.size() > 12 && line[12] != ' '))
        return false;
    status = value;
    return true;
}

// One Content-Length field value: a number, or a list of the same number repeated.
bool parseContentLength(std::string_view value, std::int64_t& length) {
    bool any = false;
    while (true) {
        const std::size_t comma = value.find(',');
        const std::string_view item = core::trimOws(value.substr(0, comma));
        if (item.empty() || item.find_first_not_of("0123456789") != std::string_view::npos)
            return false;
        std::int64_t n = 0;
        const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), n);
        if (ec != std::errc() || end != item.data() + item.size())
            return false;
        if (any && n != length)
            return false;
        length = n;
        any = true;
        if (comma == std::string_view::npos)
            return true;
        value.remove_prefix(comma + 1);
    }
}

} // namespace

ResponseHeadScanner::State ResponseHeadScanner::scan(std::string_view bytes) {
    const std::string_view window = bytes.substr(0, std::min(bytes.size(), limit_));
    while (true) {
        const std::size_t from = std::max(lineStart_, searched_);
        const void* lf = from < window.size()
                             ? std::memchr(window.data() + from, '\n', window.size() - from)
                             : nullptr;
        if (lf == nullptr) {
            searched_ = window.size();
            return bytes.size() >= limit_ ? State::TooLarge : State::NeedMore;
        }
        const auto end = static_cast<std::size_t>(static_cast<const char*>(lf) - window.data());
        const std::size_t length = end - lineStart_;
        const bool empty = length == 0 || (length == 1 && window[lineStart_] == '\r');
        lineStart_ = end + 1;
        if (empty) {
            headLength_ = lineStart_;
            return State::Complete;
        }
    }
}

namespace {

// What the fields read so far say about framing.
struct FieldsSeen {
    bool hasLength = false;
    bool hasTransferEncoding = false;
    // The last field read, so that a folded line can tell what it would continue.
    enum class Last { Other, Framing, Location } last = Last::Other;
};

// Takes one field line (not the status line, not the empty line) into the head; the reason
// when it is refused, nullptr otherwise.
const char* takeField(std::string_view line, ResponseHead& out, FieldsSeen& seen) {
    using Last = FieldsSeen::Last;
    if (core::isOws(line.front())) {
        // An obsolete folded line: harmless after a field we ignore, ambiguous after one that
        // frames the body or names the next target.
        return seen.last == Last::Other ? nullptr : "a folded line in a framing or Location field";
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return "invalid header field";
    const std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), core::isTokenChar))
        return "invalid header field name";
    const std::string_view value = core::trimOws(line.substr(colon + 1));
    seen.last = Last::Other;
    if (core::equalsNoCase(name, "Content-Length")) {
        std::int64_t n = 0;
        if (!parseContentLength(value, n) || (seen.hasLength && n != out.contentLength))
            return "invalid Content-Length";
        seen.hasLength = true;
        out.contentLength = n;
        seen.last = Last::Framing;
    } else if (core::equalsNoCase(name, "Transfer-Encoding")) {
        // We never offer TE, and the body must be handed on decoded: chunked alone is the one
        // coding we take (several fields would form a list of several codings).
        if (seen.hasTransferEncoding || !core::equalsNoCase(value, "chunked"))
            return "a transfer coding other than chunked";
        seen.hasTransferEncoding = true;
        seen.last = Last::Framing;
    } else if (core::equalsNoCase(name, "Location")) {
        if (!out.hasLocation && !value.empty()) {
            out.hasLocation = true;
            out.location = value;
        }
        seen.last = Last::Location;
    }
    return nullptr;
}

void settleFraming(const FieldsSeen& seen, ResponseHead& out) {
    if (out.status < 200 || out.status == 204 || out.status == 304) {
        out.framing = BodyFraming::None;
        out.contentLength = -1;
    } else if (seen.hasTransferEncoding) {
        // Chunked framing overrides any length.
        out.framing = BodyFraming::Chunked;
        out.contentLength = -1;
    } else if (seen.hasLength) {
        out.framing = BodyFraming::Length;
    } else {
        out.framing = BodyFraming::UntilClose;
    }
}

} // namespace

core::Result<ResponseHead, core::Error> parseResponseHead(std::string_view head) {
    ResponseHead out;
    bool first = true;
    FieldsSeen seen;
    std::size_t pos = 0;
    while (pos < head.size()) {
        std::size_t lf = head.find('\n', pos);
        if (lf == std::string_view::npos)
            return refused("the head does not end in an empty line");
        std::string_view line = head.substr(pos, lf - pos);
        pos = lf + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (hasForbiddenByte(line))
            return refused("a CR or NUL inside a header line");
        if (first) {
            if (!parseStatusLine(line, out.status))
                return refused("malformed status line");
            first = false;
            continue;
        }
        if (line.empty())
            break;
        if (const char* why = takeField(line, out, seen))
            return refused(why);
    }
    if (first)
        return refused("malformed status line");
    settleFraming(seen, out);
    return out;
}

ResponseBody::ResponseBody(const ResponseHead& head, std::size_t limit)
    : framing_(head.framing), limit_(limit), chunks_(static_cast<std::int64_t>(limit)) {
    if (framing_ == BodyFraming::None) {
        state_ = State::Done;
        return;
    }
    if (framing_ == BodyFraming::Length) {
        remaining_ = head.contentLength;
        if (static_cast<std::uint64_t>(remaining_) > limit_)
            fail(Failure::TooLarge);
        else if (remaining_ == 0)
            state_ = State::Done;
    }
}

void ResponseBody::fail(Failure f) {
    state_ = State::Failed;
    failure_ = f;
}

std::size_t ResponseBody::feed(std::string_view input, std::string& body) {
    if (state_ != State::NeedMore)
        return 0;
    switch (framing_) {
    case BodyFraming::None:
        return 0;
    case BodyFraming::Length: {
        const std::size_t take = std::min(input.size(), static_cast<std::size_t>(remaining_));
        body.append(input.data(), take);
        remaining_ -= static_cast<std::int64_t>(take);
        if (remaining_ == 0)
            state_ = State::Done;
        return take;
    }
    case BodyFraming::Chunked: {
        const std::size_t used = chunks_.feed(input, body);
        if (chunks_.state() == core::ChunkedDecoder::State::Done) {
            state_ = State::Done;
        } else if (chunks_.state() == core::ChunkedDecoder::State::Failed) {
            chunkFailure_ = chunks_.failure().error.text();
            fail(chunks_.failure().kind == core::ReadFailureKind::BodyTooLarge
                     ? Failure::TooLarge
                     : Failure::Malformed);
        }
        return used;
    }
    case BodyFraming::UntilClose: {
        // Filled to the limit first, so where it fails does not depend on how bytes arrive.
        const std::size_t take = std::min(input.size(), limit_ - body.size());
        body.append(input.data(), take);
        if (take < input.size())
            fail(Failure::TooLarge);
        return take;
    }
    }
    return 0;
}

void ResponseBody::finish() {
    if (state_ != State::NeedMore)
        return;
    if (framing_ == BodyFraming::UntilClose)
        state_ = State::Done;
    else
        fail(Failure::CutShort);
}

std::string ResponseBody::failureText() const {
    switch (failure_) {
    case Failure::TooLarge:
        return "response body over the limit";
    case Failure::Malformed:
        return "malformed chunked body: " + chunkFailure_;
    case Failure::CutShort:
        return "the connection closed before the end of the body";
    }
    return {};
}

} // namespace upstream
