// Request tables shared by the parser tests and the reader's every-split test: heads that
// parse and heads refused, chunked bodies decoded and refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core {

using Fields = std::vector<std::pair<std::string_view, std::string_view>>;

// A head's body framing as the table states it.
struct Framed {
    // Tells a body of length zero from no body at all, since both have length 0.
    BodyFraming framing;
    // Stays 0 unless the framing is Length, matching the contentLength the parser reports for the
    // other two framings.
    std::int64_t length;
};
inline constexpr Framed kNoBody{BodyFraming::None, 0};
// The length is 0 even in rows that also send Content-Length: 5, because the parser drops the
// number once chunked framing wins.
inline constexpr Framed kChunked{BodyFraming::Chunked, 0};
// lengthOf(0) is not the same as kNoBody: a request that sends Content-Length: 0 has Length
// framing.
constexpr Framed lengthOf(std::int64_t n) {
    return {BodyFraming::Length, n};
}

// One accepted head and what the parser must report for it. The views point at string literals, so
// they stay valid for the whole run, but a test has to copy `bytes` before parsing because the
// parser rewrites header names in place.
struct HeadCase {
    const char* name;
    // Must be exactly one whole head, from any leading empty lines to the closing empty line. The
    // every-split test asserts that the scanned length equals this size, so a stray byte after the
    // head would fail there.
    std::string_view bytes;
    std::string_view method;
    std::string_view target;
    std::string_view protocol;
    // The expected connectionClose, which depends on both version and headers: HTTP/1.1 stays open
    // unless the last Connection value is close, while the other accepted versions close unless a
    // rule such as keep-alive on 1.0 says otherwise.
    bool close;
    Framed body;
    // What is left in the general field list, in arrival order and with canonical names. Host,
    // Content-Length, Transfer-Encoding and a Connection value of close are reported through other
    // members of the head, so a row that sends them must not list them here.
    Fields fields;
};

// Rows pair one rule with its result. In the trimming row, "x-custom-NAME: \t v a l \t" becomes
// X-Custom-Name with the value "v a l": outer blanks go, inner ones stay. In the target row the
// method ends at the first space and the protocol starts after the last, leaving "/a b c" between
// them. Two Connection lines do not add up: the later "upgrade" clears the earlier close and is
// itself kept as a field. The table is const rather than constexpr because its rows hold vectors.
inline const HeadCase kHeadCases[] = {
    {"plain get",
     "GET /getroute HTTP/1.1\r\nHost: example.org\r\n\r\n",
     "GET",
     "/getroute",
     "HTTP/1.1",
     false,
     kNoBody,
     {}},
    {"lone lf line ends",
     "GET / HTTP/1.1\nAccept: */*\n\n",
     "GET",
     "/",
     "HTTP/1.1",
     false,
     kNoBody,
     {{"Accept", "*/*"}}},
    {"leading empty lines",
     "\r\n\r\nHEAD / HTTP/1.1\r\n\r\n",
     "HEAD",
     "/",
     "HTTP/1.1",
     false,
     kNoBody,
     {}},
    {"target runs from the first to the last space",
     "GET /a b c HTTP/1.1\r\n\r\n",
     "GET",
     "/a b c",
     "HTTP/1.1",
     false,
     kNoBody,
     {}},
    {"any method token is read",
     "BREW /pot HTTP/1.1\r\n\r\n",
     "BREW",
     "/pot",
     "HTTP/1.1",
     false,
     kNoBody,
     {}},
    {"a control byte in the target is left for dispatch",
     "GET /a\x01z HTTP/1.1\r\n\r\n",
     "GET",
     "/a\x01z",
     "HTTP/1.1",
     false,
     kNoBody,
     {}},
    {"names canonical, ows around values trimmed",
     "GET / HTTP/1.1\r\nx-custom-NAME: \t v a l \t\r\nACCEPT:*/*\r\n\r\n",
     "GET",
     "/",
     "HTTP/1.1",
     false,
     kNoBody,
     {{"X-Custom-Name", "v a l"}, {"Accept", "*/*"}}},
    {"repeated names keep both, in order",
     "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\na: 3\r\n\r\n",
     "GET",
     "/",
     "HTTP/1.1",
     false,
     kNoBody,
     {{"A", "1"}, {"B", "2"}, {"A", "3"}}},
    {"empty value",
     "GET / HTTP/1.1\r\nX-Empty:\r\nX-Blank:   \r\n\r\n",
     "GET",
     "/",
     "HTTP/1.1",
     false,
     kNoBody,
     {{"X-Empty", ""}, {"X-Blank", ""}}},
    {"colon inside the value",
     "GET / HTTP/1.1\r\nReferer: http://a:1/b\r\n\r\n",
     "GET",
     "/",
     "HTTP/1.1",
     false,
     kNoBody,
     {{"Referer", "http://a:1/b"}}},
    {"content length",
     "POST /x HTTP/1.1\r\ncontent-length: 12\r\n\r\n",
     "POST",
     "/x",
     "HTTP/1.1",
     false,
     lengthOf(12),
     {}},
    {"content length with leading zeros",
     "POST /x HTTP/1.1\r\nContent-Length: 007\r\n\r\n",
     "POST",
     "/x",
     "HTTP/1.1",
     false,
     lengthOf(7),
     {}},
    {"content length zero",
     "POST /x HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
     "POST",
     "/x",
     "HTTP/1.1",
     false,
     lengthOf(0),
     {}},
    {"chunked",
     "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
     "POST",
     "/x",
     "HTTP/1.1",
     false,
     kChunked,
     {}},
    {"chunked wins over an earlier content length",
     "POST /x HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
     "POST",
     "/x",
     "HTTP/1.1",
     false,
     kChunked,
     {}},
    {"chunked wins over a later content length",
     "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
     "POST",
     "/x",
     "HTTP/1.1",
     false,
     kChunked,
     {}},
    {"identity is ignored",
     "POST /x HTTP/1.1\r\nTransfer-Encoding: identity\r\nContent-Length: 3\r\n\r\n",
     "POST",
     "/x",
     "HTTP/1.1",
     false,
     lengthOf(3),
     {}},
    {"connection close is a flag, not a field",
     "GET / HTTP/1.1\r\nConnection: close\r\n\r\n",
     "GET",
     "/",
     "HTTP/1.1",
     true,
     kNoBody,
     {}},
    {"a later connection value clears close",
     "GET / HTTP/1.1\r\nConnection: close\r\nConnection: upgrade\r\n\r\n",
     "GET",
     "/",
     "HTTP/1.1",
     false,
     kNoBody,
     {{"Connection", "upgrade"}}},
    {"http/1.0 closes by default",
     "GET / HTTP/1.0\r\n\r\n",
     "GET",
     "/",
     "HTTP/1.0",
     true,
     kNoBody,
     {}},
    {"http/1.0 keep-alive in a list, any case",
     "GET / HTTP/1.0\r\nConnection: foo, Keep-Alive\r\n\r\n",
     "GET",
     "/",
     "HTTP/1.0",
     false,
     kNoBody,
     {{"Connection", "foo, Keep-Alive"}}},
    {"http/1.0 with another connection value closes",
     "GET / HTTP/1.0\r\nConnection: upgrade\r\n\r\n",
     "GET",
     "/",
     "HTTP/1.0",
     true,
     kNoBody,
     {{"Connection", "upgrade"}}},
    {"http/1.0 transfer-encoding closes even with keep-alive",
     "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n",
     "POST",
     "/",
     "HTTP/1.0",
     true,
     kChunked,
     {{"Connection", "keep-alive"}}},
    {"other minor versions are not 1.1",
     "GET / HTTP/1.2\r\n\r\n",
     "GET",
     "/",
     "HTTP/1.2",
     true,
     kNoBody,
     {}},
    {"obs-text in a value is kept",
     "GET / HTTP/1.1\r\nX-Name: caf\xc3\xa9\r\n\r\n",
     "GET",
     "/",
     "HTTP/1.1",
     false,
     kNoBody,
     {{"X-Name", "caf\xc3\xa9"}}},
};

// One refused head and the exact message for it. The text is compared for equality, so a change of
// wording in the parser has to be made here too.
struct BadHeadCase {
    const char* name;
    // Has to scan as a complete head, otherwise the helper answers "incomplete" and the parser's
    // own message is never reached. A view built from a plain literal stops at the first NUL, so
    // rows with a NUL inside pass the byte count by hand, 19 and 26, and need a new count when
    // edited.
    std::string_view bytes;
    std::string_view failure;
};

// Raw strings hold the messages because quoted input shows control bytes as escapes: the `\r` and
// `\x00` in them are a backslash and letters, not the bytes. The space rules explain several rows:
// "GET  HTTP/1.1" has its first and last space side by side, so the target is empty, and a
// trailing space is itself the last one, which leaves "" as the version. 9223372036854775808 is
// one more than a signed 64-bit number can hold. A repeated Content-Length is refused even when
// both values agree.
inline const BadHeadCase kBadHeadCases[] = {
    {"no method", " / HTTP/1.1\r\n\r\n", R"(cannot find http request method in " / HTTP/1.1")"},
    {"no space at all", "GET\r\n\r\n",
     R"(cannot find whitespace in the first line of request "GET")"},
    {"one space only", "GET /\r\n\r\n",
     R"(cannot find whitespace in the first line of request "GET /")"},
    {"empty target", "GET  HTTP/1.1\r\n\r\n", R"(requestURI cannot be empty in "GET  HTTP/1.1")"},
    {"http/2.0", "GET / HTTP/2.0\r\n\r\n",
     R"(unsupported HTTP version "HTTP/2.0" in "GET / HTTP/2.0")"},
    {"http/0.9", "GET / HTTP/0.9\r\n\r\n",
     R"(unsupported HTTP version "HTTP/0.9" in "GET / HTTP/0.9")"},
    {"lower case protocol", "GET / http/1.1\r\n\r\n",
     R"(unsupported HTTP version "http/1.1" in "GET / http/1.1")"},
    {"protocol too long", "GET / HTTP/1.10\r\n\r\n",
     R"(unsupported HTTP version "HTTP/1.10" in "GET / HTTP/1.10")"},
    {"protocol letters", "GET / HTTP/1.x\r\n\r\n",
     R"(unsupported HTTP version "HTTP/1.x" in "GET / HTTP/1.x")"},
    {"trailing space in the request line", "GET / HTTP/1.1 \r\n\r\n",
     R"(unsupported HTTP version "" in "GET / HTTP/1.1 ")"},
    {"bare cr in the request line", "GET /a\rb HTTP/1.1\r\n\r\n",
     R"(invalid character in the first line of request "GET /a\rb HTTP/1.1")"},
    {"nul in the request line", std::string_view("GET /\0 HTTP/1.1\r\n\r\n", 19),
     R"(invalid character in the first line of request "GET /\x00 HTTP/1.1")"},
    {"line without colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", "invalid header name"},
    {"empty name", "GET / HTTP/1.1\r\n: v\r\n\r\n", "invalid header name"},
    {"space before the colon", "GET / HTTP/1.1\r\nContent-Length : 5\r\n\r\n",
     "invalid header name"},
    {"separator in the name", "GET / HTTP/1.1\r\nA(b): c\r\n\r\n", "invalid header name"},
    {"obs-fold continuation line", "GET / HTTP/1.1\r\nX: a\r\n  b\r\n\r\n", "invalid header line"},
    {"tab-folded line", "GET / HTTP/1.1\r\nX: a\r\n\tb\r\n\r\n", "invalid header line"},
    {"bare cr in a value", "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", "invalid header value"},
    {"nul in a value", std::string_view("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 26),
     "invalid header value"},
    {"bare cr line", "GET / HTTP/1.1\r\n\r\r\nX: y\r\n\r\n", "invalid header name"},
    {"content length sign", "POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\n",
     "cannot parse Content-Length: non-numeric chars found"},
    {"content length negative", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
     "cannot parse Content-Length: non-numeric chars found"},
    {"content length list", "POST / HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\n",
     "cannot parse Content-Length: non-numeric chars found"},
    {"content length hex", "POST / HTTP/1.1\r\nContent-Length: 0x10\r\n\r\n",
     "cannot parse Content-Length: non-numeric chars found"},
    {"content length inner space", "POST / HTTP/1.1\r\nContent-Length: 1 0\r\n\r\n",
     "cannot parse Content-Length: non-numeric chars found"},
    {"content length empty", "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n",
     "cannot parse Content-Length: empty number"},
    {"content length overflow", "POST / HTTP/1.1\r\nContent-Length: 9223372036854775808\r\n\r\n",
     "cannot parse Content-Length: number too large"},
    {"duplicate content length",
     "POST / HTTP/1.1\r\nContent-Length: 5\r\ncontent-length: 5\r\n\r\n",
     "duplicate Content-Length header"},
    {"two transfer codings",
     "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n",
     "duplicate Transfer-Encoding header"},
    {"gzip coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
     R"(unsupported Transfer-Encoding: "gzip")"},
    {"coding list", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
     R"(unsupported Transfer-Encoding: "gzip, chunked")"},
    {"chunked twice in one field", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, chunked\r\n\r\n",
     R"(unsupported Transfer-Encoding: "chunked, chunked")"},
    {"empty coding", "POST / HTTP/1.1\r\nTransfer-Encoding:\r\n\r\n",
     R"(unsupported Transfer-Encoding: "")"},
};

// One well-formed chunked stream with its decoded body. The same rows are fed whole, cut in two at
// every position and byte by byte, so an expectation may not depend on how the input arrives.
struct ChunkedCase {
    const char* name;
    std::string_view input;
    std::string_view body;
    // Counts the bytes up to and including the empty line that ends the trailer, with size lines,
    // extensions and line ends included. For "one chunk" that is 3 for the size line, 7 for the
    // data and its line end, and 5 for the last chunk and the empty line: 15.
    std::size_t consumed;
};

// Data is taken by count and not searched for line ends: in the crlf row, size 4 covers two CRLF
// pairs, and the third pair closes the chunk. Any run of zeros is a last chunk, so "000" ends the
// body just as "0" does. In the final row the decoder stops at 11, which leaves the next request
// in the input.
inline const ChunkedCase kChunkedCases[] = {
    {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "hello", 15},
    {"two chunks joined", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "abcde", 20},
    {"upper and lower hex", "A\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n",
     "01234567890123456789", 35},
    {"leading zeros", "0005\r\nhello\r\n000\r\n\r\n", "hello", 20},
    {"empty body", "0\r\n\r\n", "", 5},
    {"lone lf line ends", "5\nhello\n0\n\n", "hello", 11},
    {"extensions are skipped", "5;name=value;x=\"a b\"\r\nhello\r\n0;last\r\n\r\n", "hello", 39},
    {"trailer fields", "2\r\nhi\r\n0\r\nExpires: never\r\nX-Sum: 1\r\n\r\n", "hi", 38},
    {"trailer with empty value", "0\r\nX:\r\n\r\n", "", 9},
    {"data may hold crlf", "4\r\n\r\n\r\n\r\n0\r\n\r\n", "\r\n\r\n", 14},
    {"next request stays unread", "1\r\nx\r\n0\r\n\r\nGET / HTTP/1.1\r\n\r\n", "x", 11},
};

// One stream that must be refused, with the exact message expected.
struct BadChunkedCase {
    const char* name;
    // An owning string, unlike the views in the other tables, because some rows are joined
    // together at run time and a view of such a temporary would dangle.
    std::string input;
    // Must be reached before the input runs out, since a decoder that is still waiting for bytes
    // reports NeedMore instead of Failed.
    std::string_view failure;
};

// A size needs at least one hex digit and nothing else before the line end or the semicolon, so
// signs, blanks and an 0x prefix are refused. 10000000000000000 is 2 to the power 64, too large
// for the number itself, before any body limit matters. With size 3, "hello" gives up "hel" and
// the next byte, "l", stands where a line end is required. Runs of 5000 bytes exceed the line
// limit both in an extension and in the digits, although leading zeros alone would be a valid
// size.
inline const BadChunkedCase kBadChunkedCases[] = {
    {"empty size", "\r\nhello\r\n0\r\n\r\n", "cannot parse chunk size: empty number"},
    {"extension without size", ";x\r\n", "cannot parse chunk size: empty number"},
    {"non-hex size", "5g\r\nhello\r\n", "cannot parse chunk size: non-hex chars found"},
    {"sign in size", "+5\r\nhello\r\n", "cannot parse chunk size: non-hex chars found"},
    {"space after size", "5 \r\nhello\r\n", "cannot parse chunk size: non-hex chars found"},
    {"space before size", " 5\r\nhello\r\n", "cannot parse chunk size: non-hex chars found"},
    {"0x prefix", "0x5\r\nhello\r\n", "cannot parse chunk size: non-hex chars found"},
    {"size overflows", "10000000000000000\r\n", "cannot parse chunk size: number too large"},
    {"bare cr after size", "5\rhello\r\n", "cannot find crlf at the end of chunk size"},
    {"data longer than its size", "3\r\nhello\r\n0\r\n\r\n",
     "cannot find crlf at the end of chunk"},
    {"cr without lf after data", "5\r\nhello\rX", "cannot find crlf at the end of chunk"},
    {"size line too long", "5;" + std::string(5000, 'x') + "\r\n", "chunk size line too long"},
    {"digits run too long", std::string(5000, '0') + "\r\n", "chunk size line too long"},
    {"trailer line without colon", "0\r\nExpires\r\n\r\n", "invalid trailer line"},
    {"trailer line with empty name", "0\r\n: x\r\n\r\n", "invalid trailer line"},
    {"folded trailer line", "0\r\nX: a\r\n b\r\n\r\n", "invalid trailer line"},
    {"space in trailer name", "0\r\nX : a\r\n\r\n", "invalid trailer line"},
    {"bare cr in trailer", "0\r\nX: a\rb\r\n\r\n", "cannot find crlf at the end of trailer line"},
    {"trailer line too long", "0\r\nX: " + std::string(5000, 'v') + "\r\n\r\n",
     "trailer too large"},
    {"too many trailer lines",
     "0\r\n" +
         [] {
             // Each line is a valid trailer of 6 bytes, so no single line is at fault; the 2000
             // together come to 12000 bytes, and the refusal shows that the limit covers the
             // trailer as a whole.
             std::string s;
             for (int i = 0; i < 2000; ++i)
                 s += "X: 1\r\n";
             return s;
         }() +
         "\r\n",
     "trailer too large"},
};

} // namespace core
