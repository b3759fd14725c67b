/*
 * Feeds scripted HTTP/1 answers to an exchange in memory and checks the state, status, body and
 * failure text it ends in. An exchange is started by one helper, its answer pushed in with
 * receive, and the end of the connection told by peerClosed or readFailed. The table test leans on
 * a second helper that boils a whole run down to one string, so that the same answer cut at
 * different places can be compared. The remaining tests look at the request bytes, the head limit
 * and the wording of read errors.
 */
#include "upstream/http1_exchange.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

namespace upstream {
namespace {

// The last argument bounds the body at 16 bytes, small enough for the table's 17-byte body to
// break it.
std::unique_ptr<Http1Exchange> started(std::size_t headLimit = kResponseHeadLimit) {
    auto url = parseHttpsUrl("https://board.example:8443/next/A/to/B?accessToken=t");
    return Http1Exchange::start(url.value(), "ua/1", headLimit, 16);
}

// What the exchange came to, fed the answer in pieces of `step` bytes, then the close.
std::string outcome(std::string_view answer, std::size_t step, bool truncated = false) {
    auto x = started();
    // Feeding stops at a final state, so bytes left over after Done or Failed are not pushed in.
    // substr shortens the last piece when fewer than `step` bytes remain.
    for (std::size_t at = 0; at < answer.size() && x->state() != Exchange::State::Done &&
                             x->state() != Exchange::State::Failed;
         at += step)
        x->receive(answer.substr(at, step));
    // The close is reported only while the answer is still open; a finished or failed exchange
    // keeps the result it already has.
    if (x->state() == Exchange::State::AwaitingHead || x->state() == Exchange::State::Body)
        x->peerClosed(truncated);
    if (x->state() == Exchange::State::Failed)
        return std::string("failed: ") + (x->bodyTooLarge() ? "too large " : "") + x->failureText();
    return std::to_string(x->status()) + " [" + x->body() + "]" +
           (x->hasLocation() ? " to " + x->location() : "");
}

TEST(Http1Exchange, SendsTheRequestOnce) {
    auto x = started();
    std::string out;
    ASSERT_TRUE(x->takeOutput(out));
    EXPECT_EQ(out, "GET /next/A/to/B?accessToken=t HTTP/1.1\r\nHost: board.example:8443\r\n"
                   "User-Agent: ua/1\r\n\r\n");
    // Clearing first shows what the second call alone adds: it still returns true but has nothing
    // more to send.
    out.clear();
    ASSERT_TRUE(x->takeOutput(out));
    EXPECT_EQ(out, "");
    EXPECT_EQ(x->httpVersion(), 1);
}

TEST(Http1Exchange, AnswersComeToTheSameHoweverTheyArrive) {
    const std::string continues = "HTTP/1.1 100 Continue\r\n\r\n";
    std::string sixInterim;
    for (int i = 0; i < 6; ++i)
        sixInterim += continues;
    const struct {
        const char* name;
        std::string answer;
        bool truncated;
        std::string outcome;
    } cases[] = {
        {"stated length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false,
         "200 [hello]"},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
         false, "200 [hi]"},
        {"until a clean close", "HTTP/1.0 200 OK\r\n\r\nall of it", false, "200 [all of it]"},
        {"until a close without the closure alert", "HTTP/1.0 200 OK\r\n\r\nall of", true,
         "failed: the connection closed before the end of the body"},
        {"interim heads before the answer",
         continues + "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" +
             "HTTP/1.1 204 No Content\r\n\r\n",
         false, "204 []"},
        {"six interim heads", sixInterim + "HTTP/1.1 200 OK\r\n\r\n", false,
         "failed: more than 5 interim answers"},
        {"an upgrade nobody asked for", "HTTP/1.1 101 Switching Protocols\r\n\r\n", false,
         "failed: 101 Switching Protocols, unasked for"},
        {"a redirect's location",
         "HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n", false,
         "302 [] to /next"},
        {"a malformed head", "HTTP/1.1 2x0 OK\r\n\r\n", false, "failed: malformed HTTP response: "},
        {"the head cut by the close", "HTTP/1.1 200 OK\r\nContent-", false,
         "failed: the connection closed before the end of the head"},
        {"a stated length cut by the close", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc",
         false, "failed: "},
        {"a body over the bound", "HTTP/1.1 200 OK\r\n\r\n" + std::string(17, 'b'), false,
         "failed: too large "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string whole = outcome(c.answer, c.answer.size(), c.truncated);
        // The expected outcome need only be a prefix, so a case may end at "failed: " and leave
        // out the parser's own detail.
        EXPECT_EQ(whole.rfind(c.outcome, 0), 0u) << whole;
        // Piece sizes from one byte up to one less than the whole put a cut at every position,
        // inside line ends and chunk sizes too. These runs must match the unsplit result exactly.
        for (std::size_t step = 1; step < c.answer.size(); ++step)
            ASSERT_EQ(outcome(c.answer, step, c.truncated), whole) << "pieces of " << step;
    }
}

TEST(Http1Exchange, InterimHeadsTakeFromTheOneHeadLimit) {
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    const std::string final = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    // The heads are 25 and 38 bytes, so a limit of 63 just holds both and 62 fails, though either
    // head alone would fit.
    auto fits = started(interim.size() + final.size());
    fits->receive(interim + final);
    EXPECT_EQ(fits->state(), Exchange::State::Done);
    auto over = started(interim.size() + final.size() - 1);
    over->receive(interim + final);
    EXPECT_EQ(over->state(), Exchange::State::Failed);
    EXPECT_EQ(over->failureText(), "response head over 10 MiB");
}

TEST(Http1Exchange, ReadFailuresNameWhatWasBeingRead) {
    auto head = started();
    head->readFailed("reset");
    EXPECT_EQ(head->failureText(), "read response head: reset");
    auto body = started();
    // One of the three stated body bytes has arrived, so the error falls in the body and not in
    // the head.
    body->receive("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\na");
    body->readFailed("reset");
    EXPECT_EQ(body->failureText(), "read response body: reset");
}

} // namespace
} // namespace upstream
