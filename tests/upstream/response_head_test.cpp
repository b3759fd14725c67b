/*
 * Checks the three stages of reading an HTTP/1 response: finding where the head ends, parsing it,
 * and taking the body out of the bytes that follow. The scanner is given all bytes so far and
 * reports the head's length; parseResponseHead() turns the head into a status, a framing and a
 * location; ResponseBody then uses that framing to decide which bytes belong to the body. Inputs
 * are repeated in pieces of many sizes, because the result must not depend on how the bytes
 * arrive.
 */
#include "upstream/response_head.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace upstream {
namespace {

using Scan = ResponseHeadScanner::State;

// Scans bytes that arrive `step` at a time (0: all at once), as the connection reads them.
std::optional<std::size_t> headLengthOf(std::string_view bytes, std::size_t step = 0) {
    ResponseHeadScanner scanner;
    if (step == 0)
        step = bytes.size();
    // The scanner gets a growing prefix from the first byte on, not just the new piece. The min
    // keeps the last prefix within the text: 25 bytes in steps of 10 give 10, 20 and 25.
    for (std::size_t have = std::min(step, bytes.size());;
         have = std::min(have + step, bytes.size())) {
        const Scan s = scanner.scan(bytes.substr(0, have));
        if (s == Scan::Complete)
            return scanner.headLength();
        // With all bytes shown and no empty line found there is nothing more to wait for. This
        // also ends the loop for empty input, where step stays 0.
        if (s == Scan::TooLarge || have == bytes.size())
            return std::nullopt;
    }
}

TEST(ResponseHeadScanner, FindsTheEmptyLineHoweverTheBytesArrive) {
    struct Case {
        const char* name;
        std::string_view bytes;
        std::optional<std::size_t> length;
    };
    // Lengths include the empty line but not the body: in the first case 15 + 2 for the status
    // line, 4 + 2 for the field and 2 for the empty line make 25.
    const Case cases[] = {
        {"crlf", "HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody", 25},
        {"lone lf", "HTTP/1.1 200 OK\nA: b\n\nbody", 22},
        {"mixed", "HTTP/1.1 200 OK\r\nA: b\n\r\n", 24},
        {"no fields", "HTTP/1.1 204 No Content\r\n\r\n", 27},
        {"cr alone is no line end", "HTTP/1.1 200 OK\r\r\n\r", std::nullopt},
        {"not yet ended", "HTTP/1.1 200 OK\r\nA: b\r\n", std::nullopt},
    };
    for (const Case& c : cases) {
        // Steps run from one byte up to the full size, so each line end is also split between two
        // scans; step 0 gives everything at once.
        for (std::size_t step = 0; step <= c.bytes.size(); ++step) {
            SCOPED_TRACE(std::string(c.name) + ", step " + std::to_string(step));
            EXPECT_EQ(headLengthOf(c.bytes, step), c.length);
        }
    }
}

TEST(ResponseHeadScanner, LimitIsTenMiBWithTheEmptyLine) {
    // The status line, one field filling the rest, then the empty line.
    const auto headOf = [](std::size_t total) {
        std::string head = "HTTP/1.1 200 OK\r\nX: ";
        // The 4 is the closing CR LF CR LF. For a total of 100, 20 bytes are already there, so 76
        // are filled in. A total below 24 would wrap round, as the subtraction is unsigned.
        head.append(total - head.size() - 4, 'x');
        head.append("\r\n\r\n");
        return head;
    };
    const std::string atLimit = headOf(kResponseHeadLimit);
    EXPECT_EQ(headLengthOf(atLimit, 65536), kResponseHeadLimit);
    const std::string over = headOf(kResponseHeadLimit + 1);
    ResponseHeadScanner scanner;
    // This prefix lacks the last two bytes, so the empty line is not there yet and the size is
    // still within the limit.
    EXPECT_EQ(scanner.scan(std::string_view(over).substr(0, kResponseHeadLimit - 1)),
              Scan::NeedMore);
    // The head is now complete, yet one byte too long: the limit goes before the empty line that
    // was found.
    EXPECT_EQ(scanner.scan(over), Scan::TooLarge);
    // What interim heads left of the limit: the same rule with a smaller bound.
    ResponseHeadScanner fits(100);
    EXPECT_EQ(fits.scan(headOf(100)), Scan::Complete);
    ResponseHeadScanner tooLong(100);
    EXPECT_EQ(tooLong.scan(headOf(101)), Scan::TooLarge);
}

TEST(ParseResponseHead, StatusFramingAndLocation) {
    struct Case {
        const char* name;
        std::string_view head;
        int status;
        BodyFraming framing;
        // Set only with Length framing and -1 otherwise, even if the head states a number: the 204
        // with Content-Length 7 expects -1.
        std::int64_t length;
        std::string_view location; // empty: none
    };
    // Equal lengths may be repeated, in one field or several, and count as one. Field names and
    // the word chunked match in either case. The statuses 103, 204 and 304 have no body whatever
    // the fields say, while a response that states no framing runs until the connection closes.
    const Case cases[] = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n", 200, BodyFraming::Length, 12,
         ""},
        {"repeated equal lengths",
         "HTTP/1.1 200 OK\r\nContent-Length: 3, 3\r\nContent-length: 3\r\n\r\n", 200,
         BodyFraming::Length, 3, ""},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 200,
         BodyFraming::Chunked, -1, ""},
        {"chunked wins over length",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\ntransfer-encoding:  Chunked \r\n\r\n", 200,
         BodyFraming::Chunked, -1, ""},
        {"nothing stated", "HTTP/1.0 200 OK\r\n\r\n", 200, BodyFraming::UntilClose, -1, ""},
        {"no reason phrase", "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", 200, BodyFraming::Length,
         0, ""},
        {"empty reason phrase", "HTTP/1.1 200 \r\n\r\n", 200, BodyFraming::UntilClose, -1, ""},
        {"no body for 204", "HTTP/1.1 204 No Content\r\nContent-Length: 7\r\n\r\n", 204,
         BodyFraming::None, -1, ""},
        {"no body for 304", "HTTP/1.1 304 Not Modified\r\nLocation: /x\r\n\r\n", 304,
         BodyFraming::None, -1, "/x"},
        {"interim", "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n", 103, BodyFraming::None, -1,
         ""},
        {"location trimmed, first one kept",
         "HTTP/1.1 302 Found\r\nlocation: \t/next \r\nLocation: /other\r\n\r\n", 302,
         BodyFraming::UntilClose, -1, "/next"},
        {"empty location is none", "HTTP/1.1 301 Moved\r\nLocation:\r\n\r\n", 301,
         BodyFraming::UntilClose, -1, ""},
        {"lone lf lines", "HTTP/1.1 399 Odd\nLocation: /y\nContent-Length: 1\n\n", 399,
         BodyFraming::Length, 1, "/y"},
        {"folded line after another field", "HTTP/1.1 200 OK\r\nX-A: 1\r\n 2\r\n\r\n", 200,
         BodyFraming::UntilClose, -1, ""},
        {"status 999", "HTTP/1.1 999 Whatever\r\n\r\n", 999, BodyFraming::UntilClose, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parseResponseHead(c.head);
        ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
        EXPECT_EQ(parsed->status, c.status);
        EXPECT_EQ(parsed->framing, c.framing);
        EXPECT_EQ(parsed->contentLength, c.length);
        // A Location field with nothing in it counts as absent, so the flag follows the text.
        EXPECT_EQ(parsed->hasLocation, !c.location.empty());
        EXPECT_EQ(parsed->location, c.location);
    }
}

TEST(ParseResponseHead, RefusesWhatTwoReadersCouldFrameDifferently) {
    // A folded line is refused only where it would continue a field that matters: after
    // Content-Length or Location here, but not after X-A in the table above. The twenty-digit
    // length is more than a signed 64-bit integer can hold. The case with a NUL gives its length,
    // 27, since the view would otherwise end at the NUL.
    const std::string_view cases[] = {
        "",
        "\r\n",
        "HTTP/2 200\r\n\r\n",
        "HTTP/1.1 20 OK\r\n\r\n",
        "HTTP/1.1 099 Low\r\n\r\n",
        "HTTP/1.1 2000 OK\r\n\r\n",
        "HTTP/1.1 200OK\r\n\r\n",
        "http/1.1 200 OK\r\n\r\n",
        "ICY 200 OK\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 5, 6\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 0x10\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n 6\r\n\r\n",
        "HTTP/1.1 302 Found\r\nLocation: /a\r\n\t/b\r\n\r\n",
        "HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n",
        "HTTP/1.1 200 OK\r\n: x\r\n\r\n",
        "HTTP/1.1 200 OK\r\nNoColon\r\n\r\n",
        std::string_view("HTTP/1.1 200 OK\r\nX: a\0b\r\n\r\n", 27),
        "HTTP/1.1 200 OK\r\nX: a\rb\r\n\r\n",
        // Only chunked is decoded, and the body must reach the caller decoded.
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding:\r\n\r\n",
        "HTTP/1.1 204 No Content\r\nTransfer-Encoding: identity\r\n\r\n",
    };
    for (const std::string_view head : cases) {
        // PrintToString escapes the CR, LF and NUL bytes, so a failing head can be read in the
        // trace.
        SCOPED_TRACE(testing::PrintToString(std::string(head)));
        auto parsed = parseResponseHead(head);
        EXPECT_FALSE(parsed.has_value());
    }
}

struct BodyRun {
    ResponseBody::State state;
    std::string body;
    // Bytes the reader took, chunk sizes and trailers included, so it can be larger than the body.
    std::size_t consumed;
    std::optional<ResponseBody::Failure> failure;
};

// Feeds the bytes `step` at a time, then ends the stream when closeAfter.
BodyRun readBody(std::string_view head, std::string_view bytes, std::size_t step, bool closeAfter,
                 std::size_t limit = 1 << 20) {
    auto parsed = parseResponseHead(head);
    // EXPECT and not ASSERT, which cannot be used in a function that returns a value.
    EXPECT_TRUE(parsed.has_value());
    ResponseBody reader(parsed.value(), limit);
    BodyRun run{ResponseBody::State::NeedMore, {}, 0, std::nullopt};
    // One more than the size keeps the step above zero even for empty input; substr() cuts it to
    // what is there.
    if (step == 0)
        step = bytes.size() + 1;
    // A reader can be done or failed before its first byte, as with a 304 or a stated length over
    // the limit; it is then fed nothing.
    while (run.consumed < bytes.size() && reader.state() == ResponseBody::State::NeedMore) {
        const std::string_view piece = bytes.substr(run.consumed, step);
        // feed() may take less than the piece, and what it leaves is offered again only while it
        // needs more. It has to take at least one byte each time, or this loop would not end.
        run.consumed += reader.feed(piece, run.body);
    }
    // The end of the stream decides what an unfinished body means: whole when it runs until close,
    // cut short with a length or chunks. A body already done stays done.
    if (closeAfter)
        reader.finish();
    run.state = reader.state();
    if (run.state == ResponseBody::State::Failed)
        run.failure = reader.failure();
    return run;
}

TEST(ResponseBody, EveryFramingAtEveryBoundary) {
    using F = ResponseBody::Failure;
    using S = ResponseBody::State;
    struct Case {
        const char* name;
        std::string_view head;
        std::string_view bytes;
        bool close;
        S state;
        std::string_view body;
        std::size_t consumed;
        std::optional<F> failure;
    };
    constexpr std::string_view kLength = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
    constexpr std::string_view kChunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    constexpr std::string_view kClose = "HTTP/1.1 200 OK\r\n\r\n";
    // On failure the body keeps what was decoded before it, such as "hel". The chunked case
    // consumes 26 bytes: 7 and 8 for the two chunks, 3 for the last size line, 6 for the trailer
    // field and 2 for the empty line, leaving "rest". The malformed size stops at 2, with the bad
    // "x" counted.
    const Case cases[] = {
        {"length, bytes after it left", kLength, "helloEXTRA", false, S::Done, "hello", 5, {}},
        {"length cut short", kLength, "hel", true, S::Failed, "hel", 3, F::CutShort},
        {"chunked with trailer",
         kChunked,
         "2\r\nhe\r\n3\r\nllo\r\n0\r\nX: y\r\n\r\nrest",
         false,
         S::Done,
         "hello",
         26,
         {}},
        {"chunked cut short", kChunked, "5\r\nhel", true, S::Failed, "hel", 6, F::CutShort},
        {"chunked malformed", kChunked, "5x\r\nhello", false, S::Failed, "", 2, F::Malformed},
        {"until close", kClose, "all of it", true, S::Done, "all of it", 9, {}},
        {"until close, still open", kClose, "so far", false, S::NeedMore, "so far", 6, {}},
        {"no body for 304", "HTTP/1.1 304 Not Modified\r\n\r\n", "junk", true, S::Done, "", 0, {}},
        {"zero length",
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
         "x",
         true,
         S::Done,
         "",
         0,
         {}},
    };
    for (const Case& c : cases) {
        for (std::size_t step = 0; step <= c.bytes.size(); ++step) {
            SCOPED_TRACE(std::string(c.name) + ", step " + std::to_string(step));
            const BodyRun run = readBody(c.head, c.bytes, step, c.close);
            EXPECT_EQ(run.state, c.state);
            EXPECT_EQ(run.body, c.body);
            EXPECT_EQ(run.consumed, c.consumed);
            EXPECT_EQ(run.failure, c.failure);
        }
    }
}

TEST(ResponseBody, LimitHoldsForEveryFraming) {
    using F = ResponseBody::Failure;
    // A stated length over the limit fails before a byte is read; at the limit it is whole.
    EXPECT_EQ(readBody("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n", "", 0, false, 8).failure,
              F::TooLarge);
    EXPECT_EQ(
        readBody("HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n", "12345678", 3, false, 8).state,
        ResponseBody::State::Done);
    // Each chunk fits the limit of 8 alone, but 5 + 4 makes 9: the sum is what counts.
    EXPECT_EQ(readBody("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                       "5\r\n12345\r\n4\r\n6789\r\n0\r\n\r\n", 0, false, 8)
                  .failure,
              F::TooLarge);
    // No size is known ahead here, so the limit is met while reading: four pieces of 2 fill it and
    // the ninth byte goes over.
    EXPECT_EQ(readBody("HTTP/1.1 200 OK\r\n\r\n", "123456789", 2, true, 8).failure, F::TooLarge);
    EXPECT_EQ(readBody("HTTP/1.1 200 OK\r\n\r\n", "12345678", 2, true, 8).state,
              ResponseBody::State::Done);
}

} // namespace
} // namespace upstream
