/*
 * Drives ChunkedDecoder over shared tables of good and malformed chunked bodies and over short
 * hand-written streams. The decode() helper plays the connection: it offers the unread rest of the
 * input in pieces until the decoder leaves NeedMore, then gathers the final state, body, byte
 * count and failure. Body text is appended to a string the caller owns, while the parsing position
 * lives in the decoder between feeds, so one decoder serves one body until reset() is called.
 */
#include "core/request_body.h"

#include "tests/core/request_cases.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace core {
namespace {

using State = ChunkedDecoder::State;

struct Decoded {
    State state;
    std::string body;
    std::size_t consumed;
    // Meaningful when state is Failed; otherwise it keeps this filler value.
    ReadFailure failure{ReadFailureKind::Malformed, {}};
};

// Feeds the input in pieces of `step` bytes (0: all at once), as a connection would.
Decoded decode(std::string_view input, std::int64_t limit = 1 << 20, std::size_t step = 0) {
    ChunkedDecoder decoder(limit);
    Decoded out{State::NeedMore, {}, 0};
    // One more than the size keeps the step above zero even for empty input, and substr clips the
    // piece to what is left.
    if (step == 0)
        step = input.size() + 1;
    // Leaving NeedMore ends the loop with input possibly unread: the row followed by a GET request
    // stops at 11 bytes.
    while (out.consumed < input.size() && decoder.state() == State::NeedMore) {
        const std::string_view piece = input.substr(out.consumed, step);
        const std::size_t used = decoder.feed(piece, out.body);
        EXPECT_LE(used, piece.size());
        // While more is needed, every byte offered is taken.
        if (decoder.state() == State::NeedMore) {
            EXPECT_EQ(used, piece.size());
        }
        out.consumed += used;
    }
    out.state = decoder.state();
    if (out.state == State::Failed)
        out.failure = decoder.failure();
    return out;
}

TEST(ChunkedDecoder, GoodBodies) {
    for (const ChunkedCase& c : kChunkedCases) {
        SCOPED_TRACE(c.name);
        const Decoded d = decode(c.input);
        ASSERT_EQ(d.state, State::Done) << d.failure.error.text();
        EXPECT_EQ(d.body, c.body);
        EXPECT_EQ(d.consumed, c.consumed);
    }
}

// The connection hands over whatever one read returned: every cut, and byte by byte, must give
// the same body and stop at the same byte.
TEST(ChunkedDecoder, EverySplitGivesTheSameResult) {
    for (const ChunkedCase& c : kChunkedCases) {
        SCOPED_TRACE(c.name);
        for (std::size_t cut = 0; cut <= c.input.size(); ++cut) {
            ChunkedDecoder decoder(1 << 20);
            std::string body;
            std::size_t used = decoder.feed(c.input.substr(0, cut), body);
            // A cut at or beyond the end of the body finishes in the first feed, so the rest is
            // not offered and `used` is already the total.
            if (decoder.state() == State::NeedMore) {
                EXPECT_EQ(used, cut);
                used += decoder.feed(c.input.substr(cut), body);
            }
            ASSERT_EQ(decoder.state(), State::Done) << "cut at " << cut;
            EXPECT_EQ(body, c.body) << "cut at " << cut;
            EXPECT_EQ(used, c.consumed) << "cut at " << cut;
        }
        const Decoded oneByOne = decode(c.input, 1 << 20, 1);
        EXPECT_EQ(oneByOne.state, State::Done);
        EXPECT_EQ(oneByOne.body, c.body);
        EXPECT_EQ(oneByOne.consumed, c.consumed);
    }
}

TEST(ChunkedDecoder, MalformedBodies) {
    for (const BadChunkedCase& c : kBadChunkedCases) {
        SCOPED_TRACE(c.name);
        // The message must not depend on where the input was cut, so each row runs whole, byte by
        // byte and in pieces of seven.
        for (const std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
            const Decoded d = decode(c.input, 1 << 20, step);
            ASSERT_EQ(d.state, State::Failed) << "step " << step;
            EXPECT_EQ(d.failure.kind, ReadFailureKind::Malformed);
            EXPECT_EQ(d.failure.error.text(), c.failure) << "step " << step;
        }
    }
}

TEST(ChunkedDecoder, BodyLimit) {
    struct Case {
        const char* name;
        std::string input;
        std::int64_t limit;
        bool accepted;
    };
    // The limit is inclusive and applies to the sum of the chunks: 2 + 2 fits in 4, while 3 + 2
    // does not. The last size is the largest signed 64-bit value, so it parses as a number and is
    // refused for its size, not as malformed.
    const Case cases[] = {
        {"exactly the limit", "4\r\nabcd\r\n0\r\n\r\n", 4, true},
        {"one chunk over", "5\r\nabcde\r\n0\r\n\r\n", 4, false},
        {"joined chunks over", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 4, false},
        {"joined chunks at", "2\r\nab\r\n2\r\ncd\r\n0\r\n\r\n", 4, true},
        {"zero limit, empty body", "0\r\n\r\n", 0, true},
        {"huge declared size", "7fffffffffffffff\r\n", 4194304, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Decoded d = decode(c.input, c.limit);
        if (c.accepted) {
            EXPECT_EQ(d.state, State::Done);
            continue;
        }
        ASSERT_EQ(d.state, State::Failed);
        EXPECT_EQ(d.failure.kind, ReadFailureKind::BodyTooLarge);
        EXPECT_EQ(d.failure.error.text(), "body size exceeds the given limit");
    }
}

// The size line alone refuses a chunk too big for the limit: nothing of it is kept.
TEST(ChunkedDecoder, OversizedChunkIsRefusedBeforeItsData) {
    ChunkedDecoder decoder(10);
    std::string body;
    EXPECT_EQ(decoder.feed("2\r\nab\r\n", body), 7u);
    // 2 bytes are decoded and 9 more would make 11, over the limit of 10. The whole size line
    // still counts as consumed.
    EXPECT_EQ(decoder.feed("9\r\n", body), 3u);
    EXPECT_EQ(decoder.state(), State::Failed);
    EXPECT_EQ(decoder.failure().kind, ReadFailureKind::BodyTooLarge);
    EXPECT_EQ(body, "ab");
}

TEST(ChunkedDecoder, NothingIsTakenAfterTheEnd) {
    ChunkedDecoder decoder(100);
    std::string body;
    EXPECT_EQ(decoder.feed("0\r\n\r\n", body), 5u);
    ASSERT_EQ(decoder.state(), State::Done);
    // Once Done, a feed returns 0 and leaves the body alone, so these bytes remain for the caller.
    EXPECT_EQ(decoder.feed("1\r\nx\r\n", body), 0u);
    EXPECT_EQ(body, "");

    decoder.reset();
    EXPECT_EQ(decoder.state(), State::NeedMore);
    EXPECT_EQ(decoder.feed("1\r\nx\r\n0\r\n\r\n", body), 11u);
    EXPECT_EQ(decoder.state(), State::Done);
    EXPECT_EQ(body, "x");
}

TEST(ChunkedDecoder, EmptyFeedNeedsMore) {
    ChunkedDecoder decoder(100);
    std::string body;
    // An empty piece is neither an end of input nor an error; the cut at 0 in the split test
    // relies on this.
    EXPECT_EQ(decoder.feed("", body), 0u);
    EXPECT_EQ(decoder.state(), State::NeedMore);
}

} // namespace
} // namespace core
