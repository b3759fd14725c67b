// The connection layer and dispatch as a client sees them, against the real binary.
#include "tests/support/server_process.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace testsupport;

// One server process, started with default options, is shared by the whole suite, so a test here
// must not depend on settings of its own; tests that need an environment, a directory or limits
// start their own server through plain TEST. Each test makes its own connections, so one that ends
// closed does not disturb the next, but the captured stdout is common to them all.
class HttpCore : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Ownership leaves the smart pointer here and is given back by the delete in
        // TearDownTestSuite. A port of 0 is taken as a failed start, and the captured stderr is
        // shown as the reason.
        server_ = ServerProcess::start({}).release();
        ASSERT_NE(server_->port(), 0) << server_->stderrText();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    static int port() { return server_->port(); }
    static ServerProcess* server_;
};

ServerProcess* HttpCore::server_ = nullptr;

// The pattern takes in the closing CRLF, so cutting the match out leaves the head as if the header
// had never been sent.
const std::regex kDate(
    R"(Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT\r\n)");

// Drops the one part of a head that changes from run to run, so the rest can be compared byte for
// byte. A date in another form is left in place and makes that comparison fail.
std::string withoutDate(const std::string& head) {
    return std::regex_replace(head, kDate, "");
}

TEST_F(HttpCore, GetRouteHeadIsExact) {
    Client c(port());
    ASSERT_TRUE(c.send("GET /getroute HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto a = c.readAnswer();
    ASSERT_TRUE(a);
    EXPECT_TRUE(std::regex_search(a->head, kDate));
    EXPECT_EQ(withoutDate(a->head), "HTTP/1.1 200 OK\r\nContent-Type: text/plain; "
                                    "charset=utf-8\r\nContent-Length: 2\r\n\r\n");
    // The comparison above cannot show where Date stood, since it was cut out; this pins it
    // directly after the status line.
    EXPECT_EQ(a->head.find("HTTP/1.1 200 OK\r\nDate: "), 0u);
    EXPECT_EQ(a->body, "{}");
    // The connection stays open for the next request.
    ASSERT_TRUE(c.send("HEAD /getroute HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The true marks the answer to a HEAD: its head still declares Content-Length: 2, and a reader
    // going by that would wait for two bytes that never come.
    const auto h = c.readAnswer(true);
    ASSERT_TRUE(h);
    EXPECT_EQ(withoutDate(h->head), withoutDate(a->head));
    // The order matters: the 200 ms spent seeing that the connection stays open also give a
    // wrongly sent body time to arrive before pending() is checked.
    EXPECT_FALSE(c.waitClosed(200ms));
    EXPECT_TRUE(c.pending().empty()) << "HEAD answer carried a body";
}

// HTTP/1.0 closes unless the client asks for keep-alive, and HTTP/1.1 stays open unless the client
// asks for close. Each block uses a new connection, as the first and the last end with the server
// closing theirs.
TEST_F(HttpCore, Http10KeepAliveRules) {
    {
        Client c(port());
        ASSERT_TRUE(c.send("GET /getroute HTTP/1.0\r\n\r\n"));
        const auto a = c.readAnswer();
        ASSERT_TRUE(a);
        // The status line says HTTP/1.1 even to a 1.0 client. Calling rfind with position 0 tests
        // for a prefix: it yields 0 only when the text starts there.
        EXPECT_EQ(a->head.rfind("HTTP/1.1 200 OK", 0), 0u);
        EXPECT_EQ(a->header("Connection"), "close");
        EXPECT_TRUE(c.waitClosed());
    }
    {
        Client c(port());
        ASSERT_TRUE(c.send("GET /getroute HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n"));
        const auto a = c.readAnswer();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->header("Connection"), "keep-alive");
        EXPECT_FALSE(c.waitClosed(200ms));
    }
    {
        Client c(port());
        ASSERT_TRUE(c.send("GET /getroute HTTP/1.1\r\nConnection: close\r\n\r\n"));
        const auto a = c.readAnswer();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->header("Connection"), "close");
        EXPECT_TRUE(c.waitClosed());
    }
}

TEST_F(HttpCore, PipelinedAnswersComeInOrderTogether) {
    Client c(port());
    // All three requests leave in one send before any answer is read. The 404 sits between two
    // equal "{}" answers, so a swapped order would show, and the third answer proves that an error
    // in the middle does not end the connection.
    ASSERT_TRUE(c.send("GET /getroute HTTP/1.1\r\nHost: x\r\n\r\nGET /nothing HTTP/1.1\r\n"
                       "Host: x\r\n\r\nGET /getnews HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto a = c.readAnswer();
    const auto b = c.readAnswer();
    const auto d = c.readAnswer();
    ASSERT_TRUE(a && b && d);
    EXPECT_EQ(a->body, "{}");
    EXPECT_EQ(b->status, 404);
    EXPECT_EQ(b->body, "Cannot GET /nothing");
    EXPECT_EQ(d->body, "{}");
}

// A request whose body comes after its head waits for it, unanswered, and the connection serves
// the next request as before once the body is in.
TEST_F(HttpCore, BodyAfterItsHeadIsWaitedForThenTheNextRequestIsServed) {
    Client c(port());
    // Five body bytes are declared and only "he" is sent, which leaves the request three bytes
    // short.
    ASSERT_TRUE(c.send("POST /getroute HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhe"));
    c.readSome(300ms);
    EXPECT_EQ(c.pending(), "") << "answered before the body was in";
    ASSERT_TRUE(c.send("llo"));
    // The pause keeps the GET from arriving together with the end of the body. The POST's answer
    // may already come in during it and is then picked up by the first readAnswer.
    c.readSome(300ms);
    ASSERT_TRUE(c.send("GET /getroute HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto a = c.readAnswer();
    const auto b = c.readAnswer();
    ASSERT_TRUE(a && b);
    // The 405 is for the POST. Its body has to be consumed all the same: left in the stream,
    // "hello" would be taken for the start of the GET's request line and the second answer would
    // not be 200.
    EXPECT_EQ(a->status, 405);
    EXPECT_EQ(b->status, 200);
    EXPECT_EQ(b->body, "{}");
    EXPECT_FALSE(c.waitClosed(200ms));
}

// A client that stops reading while its pipelined answers are written: the send that the
// socket does not take waits, and every answer comes whole and in order once it reads again,
// cached bytes larger than the output buffer, streamed files and small answers alike.
TEST(HttpCoreSlowReader, AnswersWaitForAClientThatStoppedReading) {
    TempDir work;
    const std::string cached = patternedBytes(std::size_t{12} * 1024);
    const std::string streamed = patternedBytes(std::size_t{300} * 1024);
    work.write("dist/cached.txt", cached);
    work.write("dist/streamed.txt", streamed);
    ServerOptions options;
    options.workdir = work.path();
    // The files are in place before the server starts in their directory.
    auto server = ServerProcess::start(options);
    ASSERT_NE(server->port(), 0) << server->stderrText();

    Client c(server->port());
    const int kRounds = 40;
    std::string batch;
    for (int i = 0; i < kRounds; ++i) {
        batch += "GET /cached.txt HTTP/1.1\r\nHost: x\r\n\r\n";
        batch += "GET /getroute HTTP/1.1\r\nHost: x\r\n\r\n";
        // True for i = 0, 8, 16, 24 and 32, so the bodies add up to 40 x 12 KiB + 5 x 300 KiB =
        // 1980 KiB, plus the small answers. The reading loop below must use the same condition to
        // stay in step.
        if (i % 8 == 0)
            batch += "GET /streamed.txt HTTP/1.1\r\nHost: x\r\n\r\n";
    }
    ASSERT_TRUE(c.send(batch));
    // Several megabytes of answers: far more than the sockets hold while nobody reads.
    std::this_thread::sleep_for(500ms);
    for (int i = 0; i < kRounds; ++i) {
        SCOPED_TRACE("round " + std::to_string(i));
        // The longer limit leaves time for the backlog to drain through the sockets.
        const auto a = c.readAnswer(false, 20s);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 200);
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing kilobytes of file content,
        // as EXPECT_EQ would.
        EXPECT_TRUE(a->body == cached) << "the cached file came wrong";
        const auto b = c.readAnswer(false, 20s);
        ASSERT_TRUE(b);
        EXPECT_EQ(b->body, "{}");
        if (i % 8 == 0) {
            const auto d = c.readAnswer(false, 20s);
            ASSERT_TRUE(d);
            EXPECT_TRUE(d->body == streamed) << "the streamed file came wrong";
        }
    }
    // All 85 answers (40 cached, 40 small, 5 streamed) have been taken, so any byte left over
    // would be a duplicate or a stray.
    EXPECT_EQ(c.pending(), "");
    // The connection is served on as before.
    ASSERT_TRUE(c.send("GET /getroute HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto last = c.readAnswer();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->body, "{}");
}

TEST_F(HttpCore, ErrorAnswers) {
    struct Case {
        const char* name;
        std::string request;
        int status;
        // Compared as a prefix, so an empty string accepts any body, as in the bad chunk size row.
        std::string bodyStart;
        // When false, the connection's fate is simply not checked; it does not assert that the
        // connection stays open.
        bool closes;
    };
    // Longer than a whole 4096-byte head, the size HeadFillingTheBufferCanStillCarryAChunkedBody
    // shows still fits.
    const std::string big(5000, 'a');
    // The length 4194305 is one byte over 4 MiB. That row sends no body at all, so the refusal has
    // to come from the declared length alone.
    const Case cases[] = {
        {"unknown route", "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n", 404, "Cannot GET /nothing",
         false},
        {"not allowed", "POST /gettrains?from=X&to=Y HTTP/1.1\r\nHost: x\r\n\r\n", 405,
         "Method Not Allowed", false},
        {"lower-case method", "get / HTTP/1.1\r\nHost: x\r\n\r\n", 400, "Invalid http method",
         false},
        {"head over the buffer", "GET /" + big + " HTTP/1.1\r\n\r\n", 431,
         "Request Header Fields Too Large", true},
        {"declared body over the limit",
         "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 4194305\r\n\r\n", 413,
         "Request Entity Too Large", true},
        {"unsupported version", "GET /other HTTP/2.0\r\n\r\n", 400,
         "error when reading request headers: unsupported HTTP version", true},
        // The refusal's text quotes the request, and a refusal that says "timeout" is one.
        {"unsupported version, timeout in the text", "GET /timeout HTTP/2.0\r\n\r\n", 408,
         "Request Timeout", true},
        {"unsupported coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 400,
         "error when reading request headers: unsupported Transfer-Encoding", true},
        {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nab", 400,
         "error when reading request headers: duplicate Content-Length header", true},
        {"bad chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400, "",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(port());
        ASSERT_TRUE(client.send(c.request));
        const auto a = client.readAnswer();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, c.status);
        EXPECT_EQ(a->body.rfind(c.bodyStart, 0), 0u) << a->body;
        // nullopt means that the header is absent, not that it is empty.
        EXPECT_EQ(a->header("Server"), std::nullopt);
        if (c.closes) {
            EXPECT_EQ(a->header("Connection"), "close");
            EXPECT_EQ(a->header("Content-Type"), "text/plain; charset=utf-8");
            EXPECT_TRUE(client.waitClosed());
        }
    }
}

TEST_F(HttpCore, BadHeadIsQuotedInTheAnswer) {
    const auto a = fetch(port(), "GET /\tx\r\nBad line\r\n\r\n");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 400);
    // The size counts the raw bytes: 9 for the request line with its tab and CRLF, 10 for "Bad
    // line" and its CRLF, 2 for the empty line, 21 in all. In the quoted text the control
    // characters appear as escapes, hence the doubled backslashes here.
    EXPECT_NE(a->body.find(". Buffer size=21, contents: \"GET /\\tx\\r\\nBad line\\r\\n\\r\\n\""),
              std::string::npos)
        << a->body;
}

TEST_F(HttpCore, BodyAtTheLimitIsReadAndChunkedOverTheLimitIsRefused) {
    {
        Client c(port());
        // Exactly 4 MiB, the largest length accepted. The 404 is the router's answer for /x, so it
        // shows that the body was let through where one byte more gives 413.
        std::string request = "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 4194304\r\n\r\n";
        request.append(4194304, 'b');
        ASSERT_TRUE(c.send(request));
        const auto a = c.readAnswer(false, 20s);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 404);
    }
    {
        Client c(port());
        std::string request = "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
        // Chunk sizes are hexadecimal: 100000 is 1 MiB, so five chunks carry 5 MiB and pass the
        // limit during the fifth. No final zero chunk is sent, so the refusal cannot wait for the
        // end of the body.
        const std::string chunk = "100000\r\n" + std::string(0x100000, 'c') + "\r\n";
        for (int i = 0; i < 5; ++i)
            request.append(chunk);
        // The result is left unchecked because the server may refuse and close before the whole
        // request has been written.
        c.send(request);
        const auto a = c.readAnswer(false, 20s);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 413);
    }
}

TEST_F(HttpCore, ExpectContinueComesFirst) {
    Client c(port());
    // The body is held back until the interim answer has been seen.
    ASSERT_TRUE(c.send("POST /getroute HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                       "Content-Length: 3\r\n\r\n"));
    c.readSome(2s);
    EXPECT_EQ(c.pending(), "HTTP/1.1 100 Continue\r\n\r\n");
    // The interim answer has to be removed, or readAnswer would start on it instead of the final
    // one.
    c.pending().clear();
    ASSERT_TRUE(c.send("abc"));
    const auto a = c.readAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 405);
}

TEST_F(HttpCore, LengthWithChunkedIsReadByChunksThenClosed) {
    Client c(port());
    // The two framings disagree. By chunks the body ends after "0\r\n\r\n"; by length it would be
    // the three bytes "0\r\n", and the rest would start the next request. Chunks win, and the GET
    // behind them is dropped with the connection.
    ASSERT_TRUE(
        c.send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n"
               "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\nGET /getroute HTTP/1.1\r\n\r\n"));
    const auto a = c.readAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 404);
    EXPECT_EQ(a->header("Connection"), "close");
    EXPECT_TRUE(c.waitClosed());
    EXPECT_TRUE(c.pending().empty()) << "a smuggled second request was answered";
}

TEST_F(HttpCore, HeadFillingTheBufferCanStillCarryAChunkedBody) {
    std::string head = "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\nX-Pad: ";
    // The start of the head is 53 bytes and the closing two CRLFs are 4, so 4039 bytes of padding
    // bring it to exactly 4096.
    head.append(4096 - head.size() - 4, 'p');
    head.append("\r\n\r\n");
    ASSERT_EQ(head.size(), 4096u);
    Client c(port());
    // The chunked body has to be read although the head leaves no room beside it. A 404 rather
    // than a 400 or 431 shows that both were understood.
    ASSERT_TRUE(c.send(head + "3\r\nabc\r\n0\r\n\r\n"));
    const auto a = c.readAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 404);
}

TEST_F(HttpCore, SilentClientGetsNothing) {
    Client c(port());
    // The client leaves without sending a byte; the request on a second connection shows that the
    // server carries on.
    c.close();
    const auto a = get(port(), "/getroute");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
}

// Empty lines before a request line are skipped, so a stray CRLF after a request (older
// clients add one after a POST body) and a close are no request at all: the answers asked for,
// then a silent close.
TEST_F(HttpCore, StrayEmptyLinesBeforeACloseGetNoAnswer) {
    struct Case {
        const char* name;
        std::string bytes;
        int answers;
    };
    const Case cases[] = {
        {"request, CRLF", "GET /getroute HTTP/1.1\r\nHost: x\r\n\r\n\r\n", 1},
        {"POST body, CRLF", "POST /x HTTP/1.1\r\nContent-Length: 2\r\n\r\nab\r\n", 1},
        {"request, lone LFs", "GET /getroute HTTP/1.1\r\n\r\n\n\n", 1},
        {"two requests, CRLF between and after",
         "GET /getroute HTTP/1.1\r\n\r\n\r\nGET /getroute HTTP/1.1\r\n\r\n\r\n", 2},
        {"fresh connection, CRLFs only", "\r\n\r\n\r\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(port());
        // Only the sending half is shut down afterwards, so the server sees the end of input while
        // its answers can still be read.
        ASSERT_TRUE(client.send(c.bytes));
        ::shutdown(client.fd(), SHUT_WR);
        for (int i = 0; i < c.answers; ++i) {
            const auto a = client.readAnswer();
            ASSERT_TRUE(a);
            EXPECT_NE(a->status, 502);
        }
        // With answers at 0 the loop above does nothing, and the silent close is all that is
        // checked.
        EXPECT_TRUE(client.waitClosed());
        EXPECT_EQ(client.pending(), "") << "an answer nobody asked for";
    }
    // The same with the CRLF sent on its own, after the answer was read.
    Client late(port());
    ASSERT_TRUE(late.send("GET /getroute HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(late.readAnswer());
    ASSERT_TRUE(late.send("\r\n"));
    ::shutdown(late.fd(), SHUT_WR);
    EXPECT_TRUE(late.waitClosed());
    EXPECT_EQ(late.pending(), "");
}

TEST_F(HttpCore, PlaceholdersPrintTheirQuery) {
    // The last value of a repeated key wins, so x prints as 2. %0a is decoded to a newline and
    // then printed as the two characters \n, which keeps the map on one line.
    ASSERT_TRUE(get(port(), "/getservice?x=1&x=2&z=%0a"));
    EXPECT_TRUE(server_->waitForStdout("NotImplemented from: getservice\n-- map[x:2 z:\\n]\n"))
        << server_->stdoutText();
    Client c(port());
    ASSERT_TRUE(c.send("HEAD /getnews HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(c.readAnswer(true));
    // A HEAD runs the handler too, and a request without a query prints an empty map.
    EXPECT_TRUE(server_->waitForStdout("NotImplemented from: getnews\n-- map[]\n"));
}

TEST(HttpStartup, StartLineBannerAndPortInUse) {
    auto first = ServerProcess::start({});
    ASSERT_NE(first->port(), 0);
    EXPECT_TRUE(std::regex_search(first->stderrText(),
                                  std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Quorvane\n)")))
        << first->stderrText();
    const std::string out = first->stdoutText();
    // 0x1b starts a terminal colour sequence; captured output must have none.
    EXPECT_EQ(out.find("\x1b"), std::string::npos);
    EXPECT_NE(out.find("Handlers ............ 13"), std::string::npos) << out;
    EXPECT_NE(out.find("(bound on host 0.0.0.0 and port " + std::to_string(first->port()) + ")"),
              std::string::npos);

    ServerOptions second;
    second.env = {{"PORT", std::to_string(first->port())}};
    // This process never gets as far as a banner, so there is none to wait for.
    second.waitForBanner = false;
    auto clash = ServerProcess::start(second);
    EXPECT_EQ(clash->waitExit(), 1);
    EXPECT_TRUE(std::regex_search(
        clash->stderrText(),
        std::regex(
            R"(Quorvane\n(.*\[Warn\].*\n)*\d{4}/\d\d/\d\d \d\d:\d\d:\d\d failed to listen: )")))
        << clash->stderrText();
    // The banner goes out only once listening has succeeded.
    EXPECT_EQ(clash->stdoutText(), "");
}

TEST(HttpStartup, PreforkChildPrintsNoBannerAndIpv6IsRefused) {
    ServerOptions o;
    // Port 0 lets the system choose a free port. With no banner to report it, the test can only
    // check that the process lives and stays silent.
    o.env = {{"PORT", "0"}, {"PREFORK_CHILD", "1"}};
    o.waitForBanner = false;
    auto s = ServerProcess::start(o);
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(s->alive());
    EXPECT_EQ(s->stdoutText(), "");

    auto v4 = ServerProcess::start({});
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(static_cast<std::uint16_t>(v4->port()));
    addr.sin6_addr = in6addr_loopback;
    EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
}

// Connects over IPv6 to the loopback; true when the connection was accepted.
bool connectsOverIpv6(int port) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(static_cast<std::uint16_t>(port));
    addr.sin6_addr = in6addr_loopback;
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

TEST(HttpStartup, BindAddressNarrowsWhereTheServerListens) {
    {
        ServerOptions o;
        o.env = {{"BIND_ADDRESS", "127.0.0.1"}};
        auto s = ServerProcess::start(o);
        ASSERT_NE(s->port(), 0) << s->stderrText();
        EXPECT_NE(s->stdoutText().find("(bound on host 127.0.0.1 and port"), std::string::npos);
        ASSERT_TRUE(get(s->port(), "/getroute"));
        Client other(s->port(), "127.0.0.2");
        EXPECT_FALSE(other.connected()) << "another loopback address was served";
    }
    {
        ServerOptions o;
        o.env = {{"BIND_ADDRESS", "::1"}};
        auto s = ServerProcess::start(o);
        ASSERT_NE(s->port(), 0) << s->stderrText();
        EXPECT_TRUE(connectsOverIpv6(s->port()));
        Client v4(s->port());
        EXPECT_FALSE(v4.connected());
    }
}

TEST(HttpStartup, BadStartSettingsFailWithOneLineNamingTheVariable) {
    struct Case {
        const char* name;
        const char* value;
    };
    // The addresses cover a host name, an added port, a missing part, a bad digit, a leading space
    // and a zone suffix; the seconds cover a word, a negative number and one too large for 32
    // bits.
    const Case cases[] = {
        {"BIND_ADDRESS", "localhost"},    {"BIND_ADDRESS", "127.0.0.1:80"},
        {"BIND_ADDRESS", "1.2.3"},        {"BIND_ADDRESS", "::g"},
        {"BIND_ADDRESS", " 127.0.0.1"},   {"BIND_ADDRESS", "fe80::1%lo"},
        {"DRAIN_SECONDS", "ten"},         {"DRAIN_SECONDS", "-1"},
        {"DRAIN_SECONDS", "99999999999"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        ServerOptions o;
        o.env = {{c.name, c.value}};
        o.waitForBanner = false;
        auto s = ServerProcess::start(o);
        EXPECT_EQ(s->waitExit(), 1);
        const std::string log = s->stderrText();
        // The last line, in the standard log form, and the only one naming the variable.
        EXPECT_TRUE(
            std::regex_search(log, std::regex(R"(\n\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[Fatal\] )" +
                                              std::string(c.name) + R"(: [^\n]+\n$)")))
            << log;
        // The first and last positions are equal only when the name occurs once.
        EXPECT_EQ(log.find(c.name), log.rfind(c.name));
        EXPECT_EQ(s->stdoutText(), "");
    }
}

TEST(HttpStartup, DescriptorExhaustionPausesAcceptingAndRecovers) {
    ServerOptions o;
    // The limit is set in the shell that launches the server, so it binds the server and not the
    // test, which needs 400 sockets itself.
    o.shellPrefix = "ulimit -n 200;";
    auto s = ServerProcess::start(o);
    ASSERT_NE(s->port(), 0) << s->stderrText();
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 400; ++i)
        clients.push_back(std::make_unique<Client>(s->port()));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(s->alive()) << s->stderrText();
    // Letting go of the clients frees the server's descriptors. The wait that follows gives it
    // time to notice the closed connections and accept again.
    clients.clear();
    std::this_thread::sleep_for(1500ms);
    const auto a = get(s->port(), "/getroute");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_TRUE(s->alive());
}

} // namespace
