/*
 * Checks how ChunkedDecoder turns a chunked body into plain bytes and where it stops reading.
 * Tables of good and malformed inputs run through decode(), which offers pieces until the decoder
 * leaves NeedMore and gathers the outcome for the tests to compare. Decoded bytes are appended to
 * a string the caller owns, so a body builds up over several feeds. After Done, feed() takes
 * nothing until reset() is called.
 */
#include "core/request_body.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace core {
namespace {

using State = ChunkedDecoder::State;

// The failure is copied from the decoder only in state Failed; otherwise it keeps its default with
// an empty text, so check the state first.
struct Decoded {
    State state;
    std::string body;
    std::size_t consumed;
    ReadFailure failure{ReadFailureKind::Malformed, {}};
};

// Feeds the input in pieces of `step` bytes (0: all at once), as a connection would.
Decoded decode(std::string_view input, std::int64_t limit = 1 << 20, std::size_t step = 0) {
    ChunkedDecoder decoder(limit);
    Decoded out{State::NeedMore, {}, 0};
    // One more than the input length lets a single piece cover it all, and keeps the step above
    // zero for an empty input.
    if (step == 0)
        step = input.size() + 1;
    while (out.consumed < input.size() && decoder.state() == State::NeedMore) {
        const std::string_view piece = input.substr(out.consumed, step);
        const std::size_t used = decoder.feed(piece, out.body);
        // EXPECT rather than ASSERT, because the fatal GoogleTest macros return without a value
        // and so work only in void functions.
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

struct GoodCase {
    const char* name;
    std::string_view input;
    std::string_view body;
    // Counts raw input bytes, framing included: "one chunk" takes 3 for the size line, 7 for hello
    // and its line end, 3 for the zero chunk and 2 for the empty line, 15 in all.
    std::size_t consumed;
};

const GoodCase kGoodCases[] = {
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

TEST(ChunkedDecoder, GoodBodies) {
    for (const GoodCase& c : kGoodCases) {
        SCOPED_TRACE(c.name);
        const Decoded d = decode(c.input);
        ASSERT_EQ(d.state, State::Done) << d.failure.text;
        EXPECT_EQ(d.body, c.body);
        EXPECT_EQ(d.consumed, c.consumed);
    }
}

// The connection hands over whatever one read returned: every cut, and byte by byte, must give
// the same body and stop at the same byte.
TEST(ChunkedDecoder, EverySplitGivesTheSameResult) {
    for (const GoodCase& c : kGoodCases) {
        SCOPED_TRACE(c.name);
        for (std::size_t cut = 0; cut <= c.input.size(); ++cut) {
            ChunkedDecoder decoder(1 << 20);
            std::string body;
            std::size_t used = decoder.feed(c.input.substr(0, cut), body);
            if (decoder.state() == State::NeedMore) {
                // The second piece starts at cut, so the sum below is a true offset only if the
                // first feed took everything before it.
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

// The input owns its bytes because some rows are built at run time, and a view of such a temporary
// would dangle. The failure texts are literals, so a view is enough.
struct BadCase {
    const char* name;
    std::string input;
    std::string_view failure;
};

// The overflow row has 17 hex digits and is worth 2^64, one more than 64 bits can hold. The run of
// 5000 zeros is still worth 0, so only the length of the line can refuse it.
const BadCase kBadCases[] = {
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
             // Each line is well formed and 6 bytes long, so it is the trailer as a whole, 12000
             // bytes, that has to be refused.
             std::string s;
             for (int i = 0; i < 2000; ++i)
                 s += "X: 1\r\n";
             return s;
         }() +
         "\r\n",
     "trailer too large"},
};

TEST(ChunkedDecoder, MalformedBodies) {
    for (const BadCase& c : kBadCases) {
        SCOPED_TRACE(c.name);
        // The failure must not depend on where a read happened to end. In sevens, the row "cr
        // without lf after data" is split after "hell", so its bad line end arrives only with the
        // second piece.
        for (const std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
            const Decoded d = decode(c.input, 1 << 20, step);
            ASSERT_EQ(d.state, State::Failed) << "step " << step;
            EXPECT_EQ(d.failure.kind, ReadFailureKind::Malformed);
            EXPECT_EQ(d.failure.text, c.failure) << "step " << step;
        }
    }
}

// The limit covers decoded bytes summed over the chunks, without framing, and may be reached
// exactly: 2 + 2 passes a limit of 4, while 3 + 2 does not.
TEST(ChunkedDecoder, BodyLimit) {
    struct Case {
        const char* name;
        std::string input;
        std::int64_t limit;
        bool accepted;
    };
    // The huge size is 2^63 - 1: it still parses as a number, so the refusal must be BodyTooLarge
    // and not Malformed.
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
        EXPECT_EQ(d.failure.text, "body size exceeds the given limit");
    }
}

// The size line alone refuses a chunk too big for the limit: nothing of it is kept.
TEST(ChunkedDecoder, OversizedChunkIsRefusedBeforeItsData) {
    ChunkedDecoder decoder(10);
    std::string body;
    EXPECT_EQ(decoder.feed("2\r\nab\r\n", body), 7u);
    // With 2 of the 10 bytes used, the 9 declared here would make 11. The refused size line still
    // counts as taken, hence 3.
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
    // A finished decoder returns 0 even for a valid chunk, so these bytes stay with the caller.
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
    EXPECT_EQ(decoder.feed("", body), 0u);
    EXPECT_EQ(decoder.state(), State::NeedMore);
}

} // namespace
} // namespace core
