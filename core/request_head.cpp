// Finding and parsing a request head in place within the connection's header buffer.
// Nothing here allocates on success: fields and trailer names go into the head's reused
// vectors, and every text is a view into the buffer.
#include "core/request_head.h"

#include "core/text.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace core {
namespace {

constexpr std::size_t kExcerptLimit = 400;
constexpr std::size_t kExcerptSide = 200;

// True when a comma-separated list holds the token, letter case aside.
bool listHasToken(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        if (equalsNoCase(trimOws(list.substr(0, comma)), token))
            return true;
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// One line of the head: its text without the line end, and where the next line begins.
struct Line {
    std::string_view text;
    std::size_t next;
};

// The line starting at `pos`, or none when no LF follows within `bytes`.
bool nextLine(std::string_view bytes, std::size_t pos, Line& line) {
    const std::size_t lf = bytes.find('\n', pos);
    if (lf == std::string_view::npos)
        return false;
    std::size_t end = lf;
    if (end > pos && bytes[end - 1] == '\r')
        --end;
    line = {bytes.substr(pos, end - pos), lf + 1};
    return true;
}

// A CR that does not end a line, or a NUL, makes a line unreadable: peers disagree about what
// they mean, which is exactly what lets one request hide inside another.
bool hasForbiddenByte(std::string_view text) {
    return text.find('\r') != std::string_view::npos || text.find('\0') != std::string_view::npos;
}

ReadFailure malformed(std::string text) {
    return {ReadFailureKind::Malformed, Error(std::move(text))};
}

// The quoted form, shortened to both ends when long.
std::string excerpt(std::string_view bytes) {
    if (bytes.size() <= kExcerptLimit)
        return quoteBytes(bytes);
    std::string out = quoteBytes(bytes.substr(0, kExcerptSide));
    out.append("...");
    out.append(quoteBytes(bytes.substr(bytes.size() - kExcerptSide)));
    return out;
}

Result<void, ReadFailure> parseRequestLine(std::string_view line, RequestHead& head) {
    if (hasForbiddenByte(line))
        return unexpected(
            malformed("invalid character in the first line of request " + excerpt(line)));
    const std::size_t first = line.find(' ');
    if (first == 0)
        return unexpected(malformed("cannot find http request method in " + excerpt(line)));
    const std::size_t last = line.rfind(' ');
    if (first == std::string_view::npos || first == last)
        return unexpected(
            malformed("cannot find whitespace in the first line of request " + excerpt(line)));
    if (last == first + 1)
        return unexpected(malformed("requestURI cannot be empty in " + excerpt(line)));

    const std::string_view protocol = line.substr(last + 1);
    // Only HTTP/1.x is spoken on this connection; "HTTP/2.0" sent as text is not a request
    // this parser can frame.
    const bool valid = protocol.size() == 8 && protocol.substr(0, 5) == "HTTP/" &&
                       protocol[5] == '1' && protocol[6] == '.' && protocol[7] >= '0' &&
                       protocol[7] <= '9';
    if (!valid)
        return unexpected(
            malformed("unsupported HTTP version " + excerpt(protocol) + " in " + excerpt(line)));
    head.method = line.substr(0, first);
    head.target = line.substr(first + 1, last - first - 1);
    head.protocol = protocol;
    head.isHttp11 = protocol == "HTTP/1.1";
    return {};
}

Result<std::int64_t, ReadFailure> parseContentLength(std::string_view value) {
    if (value.empty())
        return unexpected(malformed("cannot parse Content-Length: empty number"));
    for (const char c : value) {
        if (c < '0' || c > '9')
            return unexpected(malformed("cannot parse Content-Length: non-numeric chars found"));
    }
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || end != value.data() + value.size())
        return unexpected(malformed("cannot parse Content-Length: number too large"));
    return n;
}

} // namespace

std::string_view RequestHead::find(std::string_view canonicalName) const {
    for (const HeaderField& f : fields) {
        if (f.name == canonicalName)
            return f.value;
    }
    return {};
}

bool RequestHead::has(std::string_view canonicalName) const {
    return std::any_of(fields.begin(), fields.end(),
                       [&](const HeaderField& f) { return f.name == canonicalName; });
}

void RequestHead::clear() {
    method = {};
    target = {};
    protocol = {};
    isHttp11 = false;
    connectionClose = false;
    framing = BodyFraming::None;
    contentLength = 0;
    hasContentLength = false;
    hasTransferEncoding = false;
    hasHost = false;
    host = {};
    contentType = {};
    userAgent = {};
    fields.clear();
    trailerNames.clear();
    raw = {};
}

std::size_t leadingEmptyLines(std::string_view bytes) {
    std::size_t pos = 0;
    for (;;) {
        if (pos < bytes.size() && bytes[pos] == '\n')
            pos += 1;
        else if (pos + 1 < bytes.size() && bytes[pos] == '\r' && bytes[pos + 1] == '\n')
            pos += 2;
        else
            return pos;
    }
}

bool onlyEmptyLines(std::string_view bytes) {
    return bytes.find_first_not_of("\r\n") == std::string_view::npos;
}

HeadScan scanRequestHead(std::string_view bytes, std::size_t& headLength) {
    Line line{};
    std::size_t pos = 0;
    // Empty lines before the request line are noise some clients leave after a body.
    for (;;) {
        if (!nextLine(bytes, pos, line))
            return HeadScan::Incomplete;
        pos = line.next;
        if (!line.text.empty())
            break;
    }
    for (;;) {
        // Only "is this line empty" matters here, so hop from LF to LF.
        if (pos < bytes.size() && bytes[pos] == '\n') {
            headLength = pos + 1;
            return HeadScan::Complete;
        }
        if (pos + 1 < bytes.size() && bytes[pos] == '\r' && bytes[pos + 1] == '\n') {
            headLength = pos + 2;
            return HeadScan::Complete;
        }
        const void* lf = std::memchr(bytes.data() + pos, '\n', bytes.size() - pos);
        if (lf == nullptr)
            return HeadScan::Incomplete;
        pos = static_cast<std::size_t>(static_cast<const char*>(lf) - bytes.data()) + 1;
    }
}

namespace {

// How the fields seen so far frame the body.
struct Framing {
    bool chunked = false;
    bool transferEncoding = false;
    std::int64_t declaredLength = 0;
};

// The name and the trimmed value of one field line, or why the line is refused.
Result<HeaderField, ReadFailure> splitField(std::string_view text) {
    // A line that continues the one before (obsolete folding) would give a value that other
    // parsers read differently; refuse it rather than guess.
    if (isOws(text.front()))
        return unexpected(malformed("invalid header line"));
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return unexpected(malformed("invalid header name"));
    const std::string_view name = text.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), isTokenChar))
        return unexpected(malformed("invalid header name"));
    const std::string_view value = trimOws(text.substr(colon + 1));
    if (hasForbiddenByte(value))
        return unexpected(malformed("invalid header value"));
    return HeaderField{name, value};
}

void addTrailerNames(std::string_view list, RequestHead& head) {
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        const std::string_view item = trimOws(list.substr(0, comma));
        if (!item.empty())
            head.trailerNames.push_back(item);
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
}

// Takes one field into the head. Names are compared letter case aside here and canonicalised
// in place only once the whole head has parsed, so that a refused head is quoted back exactly
// as it came.
Result<void, ReadFailure> takeField(const HeaderField& field, RequestHead& head, Framing& framing) {
    const auto [name, value] = field;
    if (equalsNoCase(name, "Content-Length")) {
        if (head.hasContentLength)
            return unexpected(malformed("duplicate Content-Length header"));
        auto n = parseContentLength(value);
        if (!n)
            return unexpected(std::move(n.error()));
        head.hasContentLength = true;
        framing.declaredLength = *n;
    } else if (equalsNoCase(name, "Transfer-Encoding")) {
        // A peer that takes the last of two codings ("chunked" then "identity") frames the
        // body differently from one that takes the first.
        if (framing.transferEncoding)
            return unexpected(malformed("duplicate Transfer-Encoding header"));
        framing.transferEncoding = true;
        if (equalsNoCase(value, "chunked"))
            framing.chunked = true;
        else if (!equalsNoCase(value, "identity"))
            return unexpected(malformed("unsupported Transfer-Encoding: " + excerpt(value)));
    } else if (equalsNoCase(name, "Connection") && equalsNoCase(value, "close")) {
        head.connectionClose = true;
    } else if (equalsNoCase(name, "Host")) {
        head.host = value;
        head.hasHost = true;
    } else if (equalsNoCase(name, "Content-Type")) {
        head.contentType = value;
    } else if (equalsNoCase(name, "User-Agent")) {
        head.userAgent = value;
    } else if (equalsNoCase(name, "Trailer")) {
        addTrailerNames(value, head);
    } else {
        if (equalsNoCase(name, "Connection"))
            head.connectionClose = false;
        head.fields.push_back(field);
    }
    return {};
}

// The body's length and whether the connection stays open, once every field is in.
void settleFraming(const Framing& framing, RequestHead& head) {
    head.hasTransferEncoding = framing.transferEncoding;
    if (framing.chunked) {
        head.framing = BodyFraming::Chunked;
    } else if (head.hasContentLength) {
        head.framing = BodyFraming::Length;
        head.contentLength = framing.declaredLength;
    }
    if (head.isHttp11 || head.connectionClose)
        return;
    const bool keepAlive = std::any_of(head.fields.begin(), head.fields.end(), [](const auto& f) {
        return equalsNoCase(f.name, "Connection") && listHasToken(f.value, "keep-alive");
    });
    // An HTTP/1.0 peer that sends Transfer-Encoding cannot be trusted to frame the next request
    // the way we read this one.
    head.connectionClose = !keepAlive || framing.transferEncoding;
}

} // namespace

namespace {

// The parse of the head at the front of bytes, line by line until the empty line ends it (its
// end in headLength): true when it is whole and parsed, false when the bytes run out first.
// A failure is that of the first line that does not parse, whether or not the head is whole.
Result<bool, ReadFailure> parseHeadLines(char* bytes, std::size_t size, RequestHead& head,
                                         std::size_t& headLength) {
    head.clear();
    const std::string_view all(bytes, size);
    Line line{};
    std::size_t pos = 0;
    do {
        if (!nextLine(all, pos, line))
            return false;
        pos = line.next;
    } while (line.text.empty());

    if (auto r = parseRequestLine(line.text, head); !r)
        return unexpected(std::move(r.error()));
    const std::size_t rawStart = pos;

    Framing framing;
    for (;;) {
        if (!nextLine(all, pos, line))
            return false;
        pos = line.next;
        if (line.text.empty())
            break;
        auto field = splitField(line.text);
        if (!field)
            return unexpected(std::move(field.error()));
        if (auto taken = takeField(*field, head, framing); !taken)
            return unexpected(std::move(taken.error()));
    }
    settleFraming(framing, head);

    for (const HeaderField& f : head.fields)
        canonicalizeHeaderName(bytes + (f.name.data() - bytes), f.name.size());
    for (const std::string_view t : head.trailerNames)
        canonicalizeHeaderName(bytes + (t.data() - bytes), t.size());
    head.raw = all.substr(rawStart, pos - rawStart);
    headLength = pos;
    return true;
}

} // namespace

Result<HeadScan, ReadFailure> parseRequestHeadAtFront(char* bytes, std::size_t size,
                                                      RequestHead& head, std::size_t& headLength) {
    auto parsed = parseHeadLines(bytes, size, head, headLength);
    if (parsed.has_value())
        return parsed.value() ? HeadScan::Complete : HeadScan::Incomplete;
    // A line that does not parse counts only once the head is whole: until then, more bytes
    // may come, or the buffer fill up.
    if (scanRequestHead(std::string_view(bytes, size), headLength) == HeadScan::Incomplete)
        return HeadScan::Incomplete;
    return unexpected(std::move(parsed.error()));
}

Result<void, ReadFailure> parseRequestHead(char* bytes, std::size_t headLength, RequestHead& head) {
    std::size_t parsedLength = 0;
    const std::size_t size = headLength;
    auto parsed = parseHeadLines(bytes, size, head, parsedLength);
    if (!parsed.has_value())
        return unexpected(std::move(parsed.error()));
    if (!parsed.value())
        return unexpected(malformed("cannot find the end of the request head"));
    return {};
}

std::string headErrorText(std::string_view failure, std::string_view buffered) {
    std::string out = "error when reading request headers: ";
    out.append(failure);
    out.append(". Buffer size=");
    out.append(std::to_string(buffered.size()));
    out.append(", contents: ");
    out.append(excerpt(buffered));
    return out;
}

void canonicalizeHeaderName(char* name, std::size_t size) {
    // Lowering everything first is a loop without a carried state, which the compiler turns
    // into vector code; the capitals then only need a look at the byte before.
    for (std::size_t i = 0; i < size; ++i)
        name[i] = asciiLower(name[i]);
    for (std::size_t i = 0; i < size; ++i) {
        if (i == 0 || name[i - 1] == '-')
            name[i] = asciiUpper(name[i]);
    }
}

std::string canonicalHeaderName(std::string_view name) {
    std::string out(name);
    canonicalizeHeaderName(out.data(), out.size());
    return out;
}

} // namespace core
