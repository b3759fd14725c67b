/*
 * Tests how a request head is found, parsed and reported when refused. A buffer first goes through
 * scanRequestHead, which gives the length of a complete head, and then through parseRequestHead,
 * which fills a RequestHead with views into that same buffer and rewrites header names there. The
 * buffer must therefore be writable and outlive the head, which is why tests copy table rows into
 * a local string. The later tests cover the quoting of bad input in error text and the canonical
 * form of names.
 */
#include "core/request_head.h"

#include "tests/core/request_cases.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core {
namespace {

// Scans and parses `buffer` in place; the head's views point into it. Empty on success.
std::optional<std::string> parseBuffer(std::string& buffer, RequestHead& head) {
    // Set by the scan and passed to the parser as its bound, so bytes after the head are not
    // parsed.
    std::size_t headLength = 0;
    // No row of the refused table expects this text, so a row that lacks its final empty line
    // shows up as a mismatch.
    if (scanRequestHead(buffer, headLength) != HeadScan::Complete)
        return "incomplete";
    // Takes a writable pointer because the parser changes the case of names in place.
    auto result = parseRequestHead(buffer.data(), headLength, head);
    if (result.has_value())
        return std::nullopt;
    EXPECT_EQ(result.error().kind, ReadFailureKind::Malformed);
    return result.error().error.text();
}

// Copies the views, not the text, into the table's type so that whole lists compare with one ==.
// The result is valid as long as the parsed buffer is.
Fields fieldsOf(const RequestHead& head) {
    Fields out;
    for (const HeaderField& f : head.fields)
        out.emplace_back(f.name, f.value);
    return out;
}

// ---- Finding the end of a head ----

struct ScanCase {
    const char* name;
    std::string_view bytes;
    // For Incomplete rows the length beside it is a filler and is not compared.
    HeadScan scan;
    std::size_t headLength; // when Complete
};

// Lengths count from the start of the buffer through the empty line that ends the head. "crlf
// head" is 16 for the request line, 9 for Host and 2 for the empty line: 27. Empty lines in front
// add their own bytes, 5 + 18 = 23, so that the caller can drop everything up to the end of the
// head in one step.
const ScanCase kScanCases[] = {
    {"crlf head", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", HeadScan::Complete, 27},
    {"lone lf head", "GET / HTTP/1.1\nHost: a\n\n", HeadScan::Complete, 24},
    {"mixed line ends", "GET / HTTP/1.1\r\nHost: a\n\r\n", HeadScan::Complete, 26},
    {"request line only", "GET / HTTP/1.1\r\n\r\n", HeadScan::Complete, 18},
    {"body bytes after the head are not part of it", "GET / HTTP/1.1\r\n\r\nGET /b",
     HeadScan::Complete, 18},
    {"empty lines before the request line are skipped and counted",
     "\r\n\n\r\nGET / HTTP/1.1\r\n\r\n", HeadScan::Complete, 23},
    {"only empty lines", "\r\n\r\n\n", HeadScan::Incomplete, 0},
    {"no end yet", "GET / HTTP/1.1\r\nHost: a\r\n", HeadScan::Incomplete, 0},
    {"cr of the last line end missing its lf", "GET / HTTP/1.1\r\nHost: a\r\n\r",
     HeadScan::Incomplete, 0},
    {"no line end at all", "GET / HTTP/1.1", HeadScan::Incomplete, 0},
    {"empty buffer", "", HeadScan::Incomplete, 0},
    // A lone CR is not a line end; the head ends at the real empty line after it.
    {"cr cr lf is not an empty line", "GET / HTTP/1.1\r\n\r\r\nX: y\r\n\r\n", HeadScan::Complete,
     27},
};

TEST(ScanRequestHead, Cases) {
    for (const ScanCase& c : kScanCases) {
        SCOPED_TRACE(c.name);
        // No row expects this value, so a scan that says Complete without setting the length
        // fails.
        std::size_t headLength = 12345;
        EXPECT_EQ(scanRequestHead(c.bytes, headLength), c.scan);
        if (c.scan == HeadScan::Complete) {
            EXPECT_EQ(headLength, c.headLength);
        }
    }
}

// ---- Parsing whole heads ----

TEST(ParseRequestHead, GoodHeads) {
    for (const HeadCase& c : kHeadCases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each row: the parser writes into its input, and the row points at a
        // literal.
        std::string buffer(c.bytes);
        RequestHead head;
        const auto failure = parseBuffer(buffer, head);
        ASSERT_FALSE(failure.has_value()) << *failure;
        EXPECT_EQ(head.method, c.method);
        EXPECT_EQ(head.target, c.target);
        EXPECT_EQ(head.protocol, c.protocol);
        // An exact match: HTTP/1.2 parses but does not count as 1.1.
        EXPECT_EQ(head.isHttp11, c.protocol == "HTTP/1.1");
        EXPECT_EQ(head.connectionClose, c.close);
        EXPECT_EQ(head.framing, c.body.framing);
        EXPECT_EQ(head.contentLength, c.body.length);
        EXPECT_EQ(fieldsOf(head), c.fields);
    }
}

// These headers have members of their own, which a later line overwrites, and they stay out of the
// general list. Ordinary fields differ: repeats are kept there and find() returns the first.
TEST(ParseRequestHead, SpecialFieldsKeepTheirLastValue) {
    std::string buffer = "GET / HTTP/1.1\r\nhost: a.example\r\nHOST: b.example:80\r\n"
                         "Content-Type: text/plain\r\ncontent-type: application/json\r\n"
                         "User-Agent: one\r\nUser-Agent: two\r\nX: y\r\n\r\n";
    RequestHead head;
    ASSERT_FALSE(parseBuffer(buffer, head).has_value());
    EXPECT_TRUE(head.hasHost);
    EXPECT_EQ(head.host, "b.example:80");
    EXPECT_EQ(head.contentType, "application/json");
    EXPECT_EQ(head.userAgent, "two");
    EXPECT_EQ(fieldsOf(head), (Fields{{"X", "y"}}));
    EXPECT_FALSE(head.hasContentLength);
}

TEST(ParseRequestHead, TrailerNamesAreListedInCanonicalForm) {
    std::string buffer = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n"
                         "Trailer: x-checksum , expires,,\r\ntrailer: server-timing\r\n\r\n";
    RequestHead head;
    ASSERT_FALSE(parseBuffer(buffer, head).has_value());
    // Both Trailer lines feed one list in order of arrival. Blanks around a name are trimmed, and
    // the empty items left by ",," are dropped.
    EXPECT_EQ(head.trailerNames,
              (std::vector<std::string_view>{"X-Checksum", "Expires", "Server-Timing"}));
    EXPECT_TRUE(head.fields.empty());
}

TEST(ParseRequestHead, ContentLengthFlagSurvivesChunked) {
    std::string buffer =
        "POST / HTTP/1.1\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n";
    RequestHead head;
    ASSERT_FALSE(parseBuffer(buffer, head).has_value());
    EXPECT_EQ(head.framing, BodyFraming::Chunked);
    EXPECT_EQ(head.contentLength, 0);
    // Chunked framing resets the length to 0 but not this flag, so a caller can still see that
    // both headers were sent.
    EXPECT_TRUE(head.hasContentLength);
}

TEST(ParseRequestHead, FindTakesTheFirstFieldOfAName) {
    std::string buffer =
        "GET / HTTP/1.1\r\nexpect: 100-continue\r\nX-A: 1\r\nx-a: 2\r\nX-Empty:\r\n\r\n";
    RequestHead head;
    ASSERT_FALSE(parseBuffer(buffer, head).has_value());
    EXPECT_EQ(head.find("Expect"), "100-continue");
    EXPECT_EQ(head.find("X-A"), "1");
    // has() is needed to tell an empty value from a missing field, because the value alone is ""
    // for this one.
    EXPECT_TRUE(head.has("X-Empty"));
    EXPECT_EQ(head.find("X-Empty"), "");
    EXPECT_FALSE(head.has("X-Missing"));
    EXPECT_FALSE(head.has("x-a")); // lookups take canonical names
}

TEST(ParseRequestHead, NamesAreCanonicalisedInTheBuffer) {
    std::string buffer = "GET / HTTP/1.1\r\nx-foo-BAR: Value-MIXED\r\n\r\n";
    RequestHead head;
    ASSERT_FALSE(parseBuffer(buffer, head).has_value());
    EXPECT_EQ(buffer, "GET / HTTP/1.1\r\nX-Foo-Bar: Value-MIXED\r\n\r\n");
    // The name is a view into the buffer, not a copy: offset 16 is the 14 bytes of the request
    // line plus its CRLF.
    EXPECT_EQ(head.fields[0].name.data(), buffer.data() + 16);
    // Starts after the request line, includes the closing empty line and shows the names as
    // already rewritten.
    EXPECT_EQ(head.raw, "X-Foo-Bar: Value-MIXED\r\n\r\n");
}

TEST(ParseRequestHead, RefusedHeadLeavesTheBufferAsReceived) {
    // The valid x-foo line comes before the broken one on purpose. If names were rewritten while
    // lines were still being checked, it would read X-Foo by the time the third line is refused.
    const std::string original = "GET / HTTP/1.1\r\nx-foo: 1\r\nbroken line\r\n\r\n";
    std::string buffer = original;
    RequestHead head;
    EXPECT_EQ(parseBuffer(buffer, head), "invalid header name");
    EXPECT_EQ(buffer, original);
}

TEST(ParseRequestHead, ReusedHeadStartsClean) {
    RequestHead head;
    // Sets as much as it can, so that a member the next parse forgets to reset would show:
    // HTTP/1.0 turns on close, and host, length, trailer, user agent and three fields are all
    // filled.
    std::string first = "POST /a HTTP/1.0\r\nHost: h\r\nContent-Length: 3\r\nX-1: a\r\n"
                        "X-2: b\r\nX-3: c\r\nTrailer: t\r\nUser-Agent: u\r\n\r\n";
    ASSERT_FALSE(parseBuffer(first, head).has_value());
    const std::size_t capacity = head.fields.capacity();
    std::string second = "GET /b HTTP/1.1\r\nX-4: d\r\n\r\n";
    ASSERT_FALSE(parseBuffer(second, head).has_value());
    EXPECT_EQ(head.method, "GET");
    EXPECT_FALSE(head.connectionClose);
    EXPECT_FALSE(head.hasHost);
    EXPECT_EQ(head.host, "");
    EXPECT_EQ(head.userAgent, "");
    EXPECT_FALSE(head.hasContentLength);
    EXPECT_EQ(head.framing, BodyFraming::None);
    EXPECT_EQ(head.contentLength, 0);
    EXPECT_TRUE(head.trailerNames.empty());
    EXPECT_EQ(fieldsOf(head), (Fields{{"X-4", "d"}}));
    // The list is emptied without giving up its storage, so a head reused across requests does not
    // allocate again for fewer fields.
    EXPECT_EQ(head.fields.capacity(), capacity);
}

TEST(ParseRequestHead, BadHeads) {
    for (const BadHeadCase& c : kBadHeadCases) {
        SCOPED_TRACE(c.name);
        std::string buffer(c.bytes);
        RequestHead head;
        // An accepted head gives an empty optional, which never equals a string, so wrongly
        // accepting a row fails as well.
        EXPECT_EQ(parseBuffer(buffer, head), std::string(c.failure));
    }
}

TEST(ParseRequestHead, LongRequestLineIsExcerptedInTheFailure) {
    const std::string target = "/" + std::string(500, 'a');
    std::string buffer = "GET " + target + " HTTP/3.0\r\n\r\n";
    RequestHead head;
    const auto failure = parseBuffer(buffer, head);
    // The line is 4 + 501 + 9 = 514 bytes. Over 400, the first and last 200 are quoted and the 114
    // between them are left out; the version is still given in full.
    const std::string line = "GET " + target + " HTTP/3.0";
    EXPECT_EQ(failure, "unsupported HTTP version \"HTTP/3.0\" in \"" + line.substr(0, 200) +
                           "\"...\"" + line.substr(line.size() - 200) + "\"");
}

// Every head, cut at every byte: no prefix short of the head is taken for a whole head, and
// once the head is in, the same head is found and parses the same way.
TEST(ScanRequestHead, EverySplitFindsTheSameHead) {
    // Bytes of a second request follow the head, so cuts also fall beyond its end and prove that
    // what follows does not move it.
    const std::string pipelined = "GET /next HTTP/1.1\r\n\r\n";
    for (const HeadCase& c : kHeadCases) {
        SCOPED_TRACE(c.name);
        const std::string whole = std::string(c.bytes) + pipelined;
        std::size_t expected = 0;
        ASSERT_EQ(scanRequestHead(whole, expected), HeadScan::Complete);
        // Ties the scanner to the table: the head is the whole row and nothing of the next
        // request.
        ASSERT_EQ(expected, c.bytes.size());
        for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
            std::size_t headLength = 0;
            const HeadScan scan =
                scanRequestHead(std::string_view(whole).substr(0, cut), headLength);
            if (cut < expected) {
                EXPECT_EQ(scan, HeadScan::Incomplete) << "cut at " << cut;
                continue;
            }
            ASSERT_EQ(scan, HeadScan::Complete) << "cut at " << cut;
            EXPECT_EQ(headLength, expected) << "cut at " << cut;
            // Copied again for every cut, since parsing would rewrite names in `whole` and later
            // cuts would no longer see the bytes as received.
            std::string buffer = whole.substr(0, cut);
            RequestHead head;
            ASSERT_TRUE(parseRequestHead(buffer.data(), headLength, head).has_value());
            EXPECT_EQ(head.target, c.target);
            EXPECT_EQ(fieldsOf(head), c.fields);
        }
    }
}

// ---- Failure text and quoting ----

TEST(HeadErrorText, ShortBufferIsQuotedWhole) {
    // The size counts raw bytes, not the escaped text: 17 visible characters and 6 line-end bytes
    // make 23, though the quoted form is longer.
    EXPECT_EQ(headErrorText("invalid header name", "GET / HTTP/1.1\r\nbad\r\n\r\n"),
              "error when reading request headers: invalid header name. Buffer size=23, "
              "contents: \"GET / HTTP/1.1\\r\\nbad\\r\\n\\r\\n\"");
}

TEST(HeadErrorText, LongBufferShowsBothEnds) {
    struct Case {
        const char* name;
        std::size_t size;
        bool cut;
    };
    // 400 is two excerpts of 200, so it is still shown whole; at 401 the single byte at index 200
    // is dropped.
    const Case cases[] = {
        {"exactly 400 bytes", 400, false}, {"401 bytes", 401, true}, {"4096 bytes", 4096, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string buffer;
        // A repeating alphabet makes an excerpt that is off by a byte differ from the expected
        // one, and has nothing that needs escaping.
        for (std::size_t i = 0; i < c.size; ++i)
            buffer.push_back(static_cast<char>('a' + i % 26));
        const std::string text = headErrorText("x", buffer);
        const std::string prefix =
            "error when reading request headers: x. Buffer size=" + std::to_string(c.size) +
            ", contents: ";
        const std::string excerpt =
            c.cut ? "\"" + buffer.substr(0, 200) + "\"...\"" + buffer.substr(c.size - 200) + "\""
                  : "\"" + buffer + "\"";
        EXPECT_EQ(text, prefix + excerpt);
    }
}

// ---- Canonical names ----

struct CanonicalCase {
    const char* name;
    std::string_view in;
    std::string_view out;
};

// A letter is raised at the start and after a dash, and lowered elsewhere. An underscore does not
// start a new word, and in "2b" the digit takes up the place after the dash, so the b stays small.
const CanonicalCase kCanonicalCases[] = {
    {"lower case", "content-type", "Content-Type"},
    {"upper case", "CONTENT-TYPE", "Content-Type"},
    {"leading dash", "-x-y", "-X-Y"},
    {"double dash", "a--b", "A--B"},
    {"digits and underscores stay", "x_1-2b", "X_1-2b"},
    {"trailing dash", "via-", "Via-"},
    {"empty", "", ""},
};

TEST(CanonicalHeaderName, Cases) {
    for (const CanonicalCase& c : kCanonicalCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(canonicalHeaderName(c.in), c.out);
    }
}

// Every byte in each position: first, after a dash, and elsewhere.
TEST(CanonicalHeaderName, EveryByteInEveryPosition) {
    // Plain ASCII arithmetic, independent of the locale, so bytes from 128 up are expected to come
    // back unchanged.
    const auto upper = [](int b) { return b >= 'a' && b <= 'z' ? b - 32 : b; };
    const auto lower = [](int b) { return b >= 'A' && b <= 'Z' ? b + 32 : b; };
    for (int b = 0; b < 256; ++b) {
        SCOPED_TRACE(b);
        const char c = static_cast<char>(b);
        // Puts the byte first, inside a word, right after a dash and one further on. For 'q',
        // "qxq-qq" must become "Qxq-Qq".
        const std::string name = {c, 'x', c, '-', c, c};
        const std::string got = canonicalHeaderName(name);
        // When the byte is itself a dash, the 'x' follows a dash and is raised too: "-x----"
        // becomes "-X----".
        const bool dash = c == '-';
        const std::string expected = {
            static_cast<char>(upper(b)), static_cast<char>(dash ? 'X' : 'x'),
            static_cast<char>(lower(b)), '-',
            static_cast<char>(upper(b)), static_cast<char>(dash ? upper(b) : lower(b)),
        };
        EXPECT_EQ(got, expected);
    }
}

} // namespace
} // namespace core
