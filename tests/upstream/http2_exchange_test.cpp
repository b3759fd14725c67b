/*
 * Runs the client side of HTTP/2 against two kinds of peer, both in memory and without sockets.
 * The first is a real nghttp2 server session whose answer is set before the exchange starts; a
 * pump carries bytes between it and the client until both fall silent. The second is a table of
 * hand-built frames, for input that a correct server library would not send. Both check the final
 * state and, on failure, look for a piece of the failure text.
 */
#include "upstream/http2_exchange.h"

#include "tests/support/http2_frames.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <nghttp2/nghttp2.h>

namespace upstream {
namespace {

using testsupport::be32;
using testsupport::frame;
using testsupport::literal;

using Field = std::pair<std::string, std::string>;

// An HTTP/2 server in memory that answers the one request with scripted heads and a body, or
// resets the stream; it records the request's header fields.
class MemoryServer {
  public:
    std::vector<std::vector<Field>> heads; // sent in order; all but the last are interim
    std::string body;
    // Takes precedence over the heads: when set, the request is answered by a stream reset alone.
    bool reset = false;
    std::vector<Field> request;

    // The session keeps its own copy of the callbacks, so the set is freed at once. It also keeps
    // `this` as user data, so the server must stay at one address. SETTINGS is queued here because
    // it has to be the first frame a server sends.
    MemoryServer() {
        nghttp2_session_callbacks* c = nullptr;
        nghttp2_session_callbacks_new(&c);
        nghttp2_session_callbacks_set_on_header_callback(c, &onHeader);
        nghttp2_session_callbacks_set_on_frame_recv_callback(c, &onFrame);
        nghttp2_session_server_new(&session_, c, this);
        nghttp2_session_callbacks_del(c);
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    }
    ~MemoryServer() { nghttp2_session_del(session_); }

    // The callbacks run inside this call, so an answer to a completed request is already queued
    // when it returns; output then fetches it.
    void receive(std::string_view bytes) {
        nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                 bytes.size());
    }
    std::string output() {
        std::string out;
        const std::uint8_t* data = nullptr;
        // Each call hands out a chunk that is valid only until the next call, hence the copy. Zero
        // means nothing is left to send now, and a negative error code ends the loop as well.
        for (ssize_t n; (n = nghttp2_session_mem_send(session_, &data)) > 0;)
            out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        return out;
    }

  private:
    static int onHeader(nghttp2_session*, const nghttp2_frame*, const std::uint8_t* name,
                        std::size_t nameLength, const std::uint8_t* value, std::size_t valueLength,
                        std::uint8_t, void* user) {
        static_cast<MemoryServer*>(user)->request.emplace_back(
            std::string(reinterpret_cast<const char*>(name), nameLength),
            std::string(reinterpret_cast<const char*>(value), valueLength));
        return 0;
    }
    // Called by nghttp2 while it sends, as often as frame size and flow control allow, so one body
    // may take many calls. sent_ holds the offset between them: with 10 bytes left and room for
    // 16, n is 10 and the end flag goes out with those bytes. An empty body gives n = 0 and the
    // flag on the first call.
    static ssize_t readBody(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                            std::uint32_t* flags, nghttp2_data_source*, void* user) {
        auto& self = *static_cast<MemoryServer*>(user);
        const std::size_t n = std::min(length, self.body.size() - self.sent_);
        std::copy_n(self.body.data() + self.sent_, n, buf);
        self.sent_ += n;
        if (self.sent_ == self.body.size())
            *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }
    static int onFrame(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
        auto& self = *static_cast<MemoryServer*>(user);
        // The request has no body, so it is complete when a HEADERS frame carries END_STREAM;
        // other frames, such as SETTINGS, need no answer here.
        if (frame->hd.type != NGHTTP2_HEADERS || (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0)
            return 0;
        const std::int32_t stream = frame->hd.stream_id;
        if (self.reset)
            return nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream,
                                             NGHTTP2_REFUSED_STREAM);
        // With no heads scripted, nothing is submitted and the stream stays open without an
        // answer.
        for (std::size_t i = 0; i < self.heads.size(); ++i) {
            std::vector<nghttp2_nv> nv;
            // nghttp2 copies names and values when no no-copy flag is set, so nv may go away at
            // the end of each pass.
            for (Field& f : self.heads[i])
                nv.push_back({reinterpret_cast<std::uint8_t*>(f.first.data()),
                              reinterpret_cast<std::uint8_t*>(f.second.data()), f.first.size(),
                              f.second.size(), NGHTTP2_NV_FLAG_NONE});
            // Interim heads go out as plain HEADERS without END_STREAM. With a 103 and a 200
            // scripted, the 103 takes this branch and the 200 goes on to be submitted with the
            // body.
            if (i + 1 < self.heads.size()) {
                nghttp2_submit_headers(session, NGHTTP2_FLAG_NONE, stream, nullptr, nv.data(),
                                       nv.size(), nullptr);
                continue;
            }
            nghttp2_data_provider body{};
            body.read_callback = &readBody;
            nghttp2_submit_response(session, stream, nv.data(), nv.size(), &body);
        }
        return 0;
    }
    nghttp2_session* session_ = nullptr;
    // Starts at zero and is not rewound, so one server serves its body once.
    std::size_t sent_ = 0;
};

// Moves bytes both ways until neither side has more to say.
void exchangeAll(Http2Exchange& client, MemoryServer& server) {
    // The cap keeps two sides that never fall silent from hanging the test; the caller's checks
    // then judge the state reached.
    for (int rounds = 0; rounds < 100; ++rounds) {
        std::string out;
        client.takeOutput(out);
        server.receive(out);
        const std::string back = server.output();
        // Both sides must be silent in the same round, since a client with nothing to say may
        // still be owed body data.
        if (out.empty() && back.empty())
            return;
        client.receive(back);
    }
}

const HttpsUrl kUrl = parseHttpsUrl("https://127.0.0.1:8443/next/A/to/B?accessToken=t").value();

// The defaults are 10 MiB for heads and 16 MiB for the body, far above what the ordinary cases
// send; tests of a bound pass their own.
std::unique_ptr<Http2Exchange> startExchange(std::size_t headLimit = 10u << 20,
                                             std::size_t bodyLimit = 16u << 20) {
    auto x = Http2Exchange::start(kUrl, "Quorvane/test", headLimit, bodyLimit);
    EXPECT_NE(x, nullptr);
    return x;
}

TEST(Http2Exchange, SendsTheFiveRequestFieldsAndReadsTheAnswer) {
    MemoryServer server;
    server.heads = {{{":status", "103"}, {"link", "</a>"}},
                    {{":status", "200"}, {"content-type", "application/json"}}};
    server.body = std::string(100000, 'b'); // more than one window's worth by default
    auto x = startExchange();
    exchangeAll(*x, server);
    ASSERT_EQ(x->state(), Http2Exchange::State::Done) << x->failureText();
    EXPECT_EQ(x->status(), 200);
    EXPECT_EQ(x->body(), server.body);
    // Compared as a whole vector, so an extra, missing or reordered field fails the test.
    const std::vector<Field> expected = {{":method", "GET"},
                                         {":scheme", "https"},
                                         {":authority", "127.0.0.1:8443"},
                                         {":path", "/next/A/to/B?accessToken=t"},
                                         {"user-agent", "Quorvane/test"}};
    EXPECT_EQ(server.request, expected);
}

TEST(Http2Exchange, RedirectHeadIsSeenBeforeTheBodyEnds) {
    MemoryServer server;
    // The stated length agrees with the four bytes of the body, as nghttp2 treats a mismatch as a
    // stream error.
    server.heads = {{{":status", "302"}, {"location", "/elsewhere"}, {"content-length", "4"}}};
    server.body = "gone";
    auto x = startExchange();
    exchangeAll(*x, server);
    EXPECT_EQ(x->status(), 302);
    EXPECT_TRUE(x->hasLocation());
    EXPECT_EQ(x->location(), "/elsewhere");
    EXPECT_EQ(x->contentLength(), 4);
}

TEST(Http2Exchange, BoundsAndResetsAreFailures) {
    {
        SCOPED_TRACE("head over its bound");
        MemoryServer server;
        // The padding value alone is twice the limit of 1000 bytes.
        server.heads = {{{":status", "200"}, {"x-pad", std::string(2000, 'p')}}};
        auto x = startExchange(1000);
        exchangeAll(*x, server);
        EXPECT_EQ(x->state(), Http2Exchange::State::Failed);
        EXPECT_NE(x->failureText().find("response head"), std::string::npos) << x->failureText();
    }
    {
        SCOPED_TRACE("body over its bound");
        MemoryServer server;
        server.heads = {{{":status", "200"}}};
        // One byte more than the limit of 10 passed below.
        server.body = std::string(11, 'b');
        auto x = startExchange(10u << 20, 10);
        exchangeAll(*x, server);
        EXPECT_EQ(x->state(), Http2Exchange::State::Failed);
        EXPECT_TRUE(x->bodyTooLarge());
    }
    {
        SCOPED_TRACE("stream reset");
        MemoryServer server;
        server.reset = true;
        auto x = startExchange();
        exchangeAll(*x, server);
        EXPECT_EQ(x->state(), Http2Exchange::State::Failed);
        EXPECT_NE(x->failureText().find("stream error"), std::string::npos) << x->failureText();
    }
    {
        SCOPED_TRACE("connection closed mid-body");
        MemoryServer server;
        // No heads are scripted, so the server's output holds no answer to the request and the
        // stream is still open at the close. Passing false reports an untruncated close, and even
        // that has to count as a failure.
        auto x = startExchange();
        std::string out;
        x->takeOutput(out);
        server.receive(out);
        x->receive(server.output());
        x->peerClosed(false);
        EXPECT_EQ(x->state(), Http2Exchange::State::Failed);
    }
}

// Frame type and flag values as they stand on the wire in HTTP/2.
constexpr std::uint8_t kData = 0, kHeaders = 1, kSettings = 4, kPing = 6, kWindowUpdate = 8;
constexpr std::uint8_t kEndStream = 1, kEndHeaders = 4;

// Uses stream 1, the first a client opens. The stream stays open unless endStream is set, so a
// DATA or trailer frame has to finish the answer.
std::string head(std::string_view status, bool endStream = false) {
    return frame(kHeaders, kEndHeaders | (endStream ? kEndStream : 0), 1,
                 literal(":status", status));
}

TEST(Http2Exchange, HostileServersEndTheExchangeAtOnce) {
    // An empty SETTINGS frame is enough to meet the rule that a server's first frame is SETTINGS.
    const std::string settings = frame(kSettings, 0, 0);
    const std::string interim = head("103");
    std::string sixInterim;
    std::string fiveInterim;
    // Passes 0 to 4 fill the first string and pass 5 puts a single head in the second; joining
    // them afterwards gives six.
    for (int i = 0; i < 6; ++i)
        (i < 5 ? fiveInterim : sixInterim) += interim;
    sixInterim = fiveInterim + sixInterim;
    const std::string body = frame(kData, kEndStream, 1, "{}");
    // One 3000-byte field in the table, then 200 one-byte references to it in the trailers.
    const std::string bomb =
        frame(kHeaders, kEndHeaders | kEndStream, 1,
              literal("x-bomb", std::string(3000, 'b'), true) + std::string(200, '\xbe'));
    struct Case {
        const char* name;
        std::string bytes;
        std::string failure; // empty: the answer is whole
    };
    // Several cases sit just past a rule. A window of 2^31 is one above the largest allowed, and
    // its setting id is built with an explicit length because it starts with a NUL. PING must
    // carry 8 bytes, not 7. Two interim-sharing heads of about 3000 and 1500 bytes each fit in
    // 4096 but not together. Trailers are tried both small and oversized, after a DATA frame that
    // leaves the stream open.
    const Case cases[] = {
        {"initial window of 2^31", frame(kSettings, 0, 0, std::string("\0\4", 2) + be32(1u << 31)),
         "HTTP/2 connection error: FLOW_CONTROL_ERROR"},
        {"HEADERS on an even stream",
         settings + frame(kHeaders, kEndHeaders, 2, literal(":status", "200")),
         "HTTP/2 connection error: PROTOCOL_ERROR"},
        {"connection window overflow",
         settings + frame(kWindowUpdate, 0, 0, be32(0x7fffffff)) +
             frame(kWindowUpdate, 0, 0, be32(0x7fffffff)),
         "HTTP/2 connection error: FLOW_CONTROL_ERROR"},
        {"PING of 7 bytes", settings + frame(kPing, 0, 0, "1234567"),
         "HTTP/2 connection error: FRAME_SIZE_ERROR"},
        {"five interim heads", settings + fiveInterim + head("200") + body, ""},
        {"six interim heads", settings + sixInterim + head("200") + body,
         "more than 5 interim answers"},
        {"interim heads share the head limit",
         settings +
             frame(kHeaders, kEndHeaders, 1,
                   literal(":status", "103") + literal("link", std::string(3000, 'l'))) +
             frame(kHeaders, kEndHeaders, 1,
                   literal(":status", "200") + literal("x-pad", std::string(1500, 'p'))),
         "response head over"},
        {"trailers over the head limit", settings + head("200") + frame(kData, 0, 1, "{}") + bomb,
         "response head over"},
        {"small trailers",
         settings + head("200") + frame(kData, 0, 1, "{}") +
             frame(kHeaders, kEndHeaders | kEndStream, 1, literal("x-sum", "1")),
         ""},
        {"101 without an upgrade", settings + head("101") + head("200") + body, "stream error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto x = startExchange(4096);
        std::string out;
        // The request has to go out first, because sending it opens the stream that the scripted
        // frames answer.
        x->takeOutput(out);
        x->receive(c.bytes);
        out.clear();
        // Output is drained again before the state is judged, so a failure that only shows while
        // sending is counted too.
        x->takeOutput(out);
        if (c.failure.empty()) {
            ASSERT_EQ(x->state(), Http2Exchange::State::Done) << x->failureText();
            EXPECT_EQ(x->body(), "{}");
            continue;
        }
        ASSERT_EQ(x->state(), Http2Exchange::State::Failed);
        EXPECT_NE(x->failureText().find(c.failure), std::string::npos) << x->failureText();
    }
}

} // namespace
} // namespace upstream
