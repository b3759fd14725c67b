// Request heads from arbitrary bytes: finding the end of a head and parsing it never crash, a
// head is found at the same place however the bytes arrive, and a parsed head is well formed.
#include "core/request_head.h"
#include "core/server_settings.h"
#include "fuzz/check.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using fuzz::check;

// An empty view passes whatever its pointer, as a field that was not sent may point nowhere. A
// view may end exactly at the buffer's end.
bool inside(std::string_view part, const std::string& buffer) {
    return part.empty() || (part.data() >= buffer.data() &&
                            part.data() + part.size() <= buffer.data() + buffer.size());
}

// Only the ends are tested for blanks, so "a b" passes and " a" does not. The explicit length 3
// keeps the NUL in the searched set.
bool clean(std::string_view value) {
    if (!value.empty() && (value.front() == ' ' || value.front() == '\t' || value.back() == ' ' ||
                           value.back() == '\t'))
        return false;
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace core;
    const std::string_view input(reinterpret_cast<const char*>(data),
                                 std::min(size, ServerSettings::kHeaderBufferSize));
    std::size_t headLength = 0;
    // Input without a complete head ends here, since the checks below need a valid headLength.
    if (scanRequestHead(input, headLength) == HeadScan::Incomplete)
        return 0;
    check(headLength > 0 && headLength <= input.size(), "head length within the bytes");
    check(input[headLength - 1] == '\n', "a head ends with a line feed");
    std::size_t again = 0;
    check(scanRequestHead(input.substr(0, headLength), again) == HeadScan::Complete &&
              again == headLength,
          "the head alone is found whole");
    // Together with the check before it this pins headLength as the shortest prefix that is a
    // head. The subtraction cannot wrap, because headLength was checked to be above 0.
    check(scanRequestHead(input.substr(0, headLength - 1), again) == HeadScan::Incomplete,
          "one byte less is not a head");

    // Parsing works in place on this copy, while input keeps the received bytes for comparison.
    // The views in head point into the copy, so it must not be resized or reassigned while they
    // are used.
    std::string buffer(input);
    RequestHead head;
    auto parsed = parseRequestHead(buffer.data(), headLength, head);
    if (!parsed.has_value()) {
        check(parsed.error().kind == ReadFailureKind::Malformed, "a refused head is malformed");
        // The parser may rewrite names only once it is sure to accept the head; the error text
        // below is built from this same buffer.
        check(buffer == input, "a refused head leaves the buffer as received");
        const std::string text = headErrorText(parsed.error().error.text(), buffer);
        // A byte from 0x80 up fails either way: as a signed char it is negative and below 0x20, as
        // an unsigned one it is above 0x7e.
        for (const char c : text)
            check(c >= 0x20 && c < 0x7f, "the failure text is printable ASCII");
        return 0;
    }
    check(!head.method.empty() && head.method.find(' ') == std::string_view::npos,
          "method is one word");
    check(!head.target.empty(), "target is not empty");
    check(head.protocol.size() == 8 && head.protocol.substr(0, 5) == "HTTP/", "protocol form");
    check(head.isHttp11 == (head.protocol == "HTTP/1.1"), "HTTP/1.1 flag");
    check(head.contentLength >= 0, "content length range");
    // These two checks tie the length to its framing: Length needs the field to have been present,
    // and any other framing must leave contentLength at 0.
    check(head.framing != BodyFraming::Length || head.hasContentLength,
          "a length comes from the field");
    check(head.framing == BodyFraming::Length || head.contentLength == 0,
          "a length only with its framing");
    // An HTTP/1.0 head without a Connection field must have connectionClose set; with the field,
    // either value passes.
    check(head.isHttp11 || head.connectionClose || head.has("Connection"),
          "HTTP/1.0 closes unless it asked to stay");
    for (const std::string_view s :
         {head.method, head.target, head.host, head.contentType, head.userAgent, head.raw})
        check(inside(s, buffer), "views point into the buffer");
    check(clean(head.host) && clean(head.contentType) && clean(head.userAgent),
          "special values are trimmed and clean");
    for (const HeaderField& f : head.fields) {
        check(!f.name.empty() && inside(f.name, buffer) && inside(f.value, buffer),
              "fields in the buffer");
        check(canonicalHeaderName(f.name) == f.name, "names are canonical");
        check(clean(f.value), "values are trimmed and clean");
        // An exact comparison is enough, because a spelling such as "content-length" already fails
        // the canonical name check above.
        check(f.name != "Content-Length" && f.name != "Transfer-Encoding",
              "framing fields are not passed on");
    }
    for (const std::string_view t : head.trailerNames)
        check(!t.empty() && canonicalHeaderName(t) == t, "trailer names are canonical");

    // Parsing the canonicalised buffer again gives the same head.
    RequestHead second;
    // This comes last because it parses the buffer that head's views still read. Names are
    // canonical by now, so a second pass must find the same fields, framing and target.
    check(parseRequestHead(buffer.data(), headLength, second).has_value(), "parses again");
    check(second.fields.size() == head.fields.size() && second.framing == head.framing &&
              second.contentLength == head.contentLength &&
              second.connectionClose == head.connectionClose && second.target == head.target,
          "the same head twice");
    return 0;
}
