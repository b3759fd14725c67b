/*
 * Drives fetchBoard from end to end over real TLS against local fake upstreams, checking both the
 * outcome and what went over the wire. useUpstream puts the base URL and CA file in the
 * environment and calls initUpstream, which must come before a fetch and again after a change of
 * base URL. fetchAll and fetchOne run their fetches on a fresh io_context, while Loop keeps one so
 * that TLS sessions carry over. An error status such as 401 or 500 is still a result; a transport
 * fault, a broken limit or a timeout is a FetchFailure with a kind and a text. The fake's
 * requestHeads and handshakes show how many requests and connections a call took.
 */
#include "upstream/fetch_board.h"

#include "tests/support/fake_upstream.h"
#include "tests/support/server_process.h"
#include "upstream/board_path.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace upstream {
namespace {

using testsupport::FakeUpstream;
using testsupport::UpstreamReply;
using Outcome = core::Result<FetchResult, FetchFailure>;
using namespace std::chrono_literals;

// 36 characters long, which the masking check further down counts on when it expects as many
// asterisks in an error text.
constexpr const char* kGuid = "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d";

// Points the client at a base URL trusting a CA file, as the server's start-up does.
// Names go to a name server of the test's own, so that no lookup leaves the machine: it knows
// no name (the hosts file comes first) and answers names under .invalid as unknown.
const std::string& nameServer() {
    // Both statics are made on the first call and kept for the rest of the process, so the
    // reference returned stays valid and one name server serves all the tests. If it could not
    // start, the address is empty.
    static const auto server = testsupport::FakeNameServer::start({});
    static const std::string address = server != nullptr ? server->address() : "";
    return address;
}

// Changes the environment of the whole process, so it holds for every later fetch, on any loop,
// until it is called again. The fixtures call it in SetUp, which undoes what an earlier test left
// in these variables.
void useUpstream(const std::string& baseUrl, const std::string& caFile) {
    setenv("QUORVANE_TEST_NAME_SERVER", nameServer().c_str(), 1);
    setenv("UPSTREAM_BASE_URL", baseUrl.c_str(), 1);
    setenv("SSL_CERT_FILE", caFile.c_str(), 1);
    setenv("ACCESS_TOKEN", kGuid, 1);
    // Comes last because it takes up the values set above; the first FetchBoard test shows this
    // for the base URL.
    initUpstream();
}

// Runs the fetches at once on one loop and gives their outcomes in the order of the paths.
std::vector<std::optional<Outcome>> fetchAll(const std::vector<std::string>& paths) {
    asio::io_context io;
    // Sized before any coroutine is started: each one writes its own slot through a reference, so
    // the vector must not grow meanwhile. A slot stays empty if its coroutine ended by an
    // exception, which asio::detached drops.
    std::vector<std::optional<Outcome>> outcomes(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        asio::co_spawn(
            io,
            [&outcomes, &paths, i]() -> asio::awaitable<void> {
                // i is captured by value because the loop above has moved on by the time io.run()
                // gets to this body.
                outcomes[i].emplace(co_await fetchBoard(paths[i]));
            },
            asio::detached);
    }
    // Returns once no work is left, so each coroutine has ended before the locals it refers to go
    // away.
    io.run();
    return outcomes;
}

Outcome fetchOne(const std::string& path) {
    // The outcome is moved out before the temporary vector dies at the end of the statement. It is
    // taken to be there: a fetch that threw would have left the slot empty.
    return std::move(*fetchAll({path}).front());
}

// One loop kept across fetches, as a loop thread of the server is: what the client keeps per
// loop (its sessions) carries from one fetch to the next.
class Loop {
  public:
    Outcome fetch(const std::string& path) {
        std::optional<Outcome> outcome;
        asio::co_spawn(
            io_, [&]() -> asio::awaitable<void> { outcome.emplace(co_await fetchBoard(path)); },
            asio::detached);
        // An io_context that has run out of work is stopped, and a second run() would return at
        // once without doing the new fetch. restart() clears that state.
        io_.restart();
        io_.run();
        return std::move(*outcome);
    }

  private:
    asio::io_context io_;
};

class FetchBoard : public ::testing::Test {
  protected:
    // Each test gets a fake of its own, so the request heads and handshakes it counts start from
    // nothing.
    void SetUp() override {
        fake_ = FakeUpstream::start();
        ASSERT_NE(fake_, nullptr);
        useUpstream(fake_->baseUrl(), fake_->caFile());
    }
    std::unique_ptr<FakeUpstream> fake_;
};

TEST_F(FetchBoard, InitReadsBaseUrlWithoutTrailingSlash) {
    // Two slashes, to show that all trailing ones are dropped and not just the last. Paths begin
    // with a slash, so one left here would be doubled.
    setenv("UPSTREAM_BASE_URL", "https://example.test//", 1);
    initUpstream();
    EXPECT_EQ(upstreamBaseUrl(), "https://example.test");
    unsetenv("UPSTREAM_BASE_URL");
    // With the variable gone the client falls back to its built-in public host, so this test only
    // reads the URL and fetches nothing.
    initUpstream();
    EXPECT_EQ(upstreamBaseUrl(), "https://huxley2.azurewebsites.net");
}

TEST_F(FetchBoard, ReturnsBodyAndStatusAsSent) {
    const std::string body = testsupport::upstreamFixture("all-KGX-CBG.json");
    UpstreamReply reply = UpstreamReply::answer(200, body);
    reply.contentType = "text/html"; // not looked at
    fake_->on("/all/KGX/to/CBG/10", reply);
    const Outcome r = fetchOne(boardPath(BoardKind::DepartureList, "KGX", "CBG"));
    ASSERT_TRUE(r.has_value()) << r.error().error.text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, body);
    // The major version only: HTTP/1.1 reads as 1, and the HTTP/2 test at the end expects 2.
    EXPECT_EQ(r->httpVersion, 1);
}

TEST_F(FetchBoard, ChunkedAndEmptyBodies) {
    // A TLS record carries at most 16384 bytes, so this body needs at least 13 of them and has to
    // be put together from several reads.
    UpstreamReply chunked = UpstreamReply::answer(200, std::string(200000, 'x'));
    chunked.mode = UpstreamReply::Mode::Chunked;
    fake_->on("/chunked", chunked);
    fake_->on("/empty", UpstreamReply::answer(200, ""));
    auto outcomes = fetchAll({"/chunked", "/empty"});
    ASSERT_TRUE(outcomes[0]->has_value()) << outcomes[0]->error().error.text();
    EXPECT_EQ((*outcomes[0])->body, std::string(200000, 'x'));
    ASSERT_TRUE(outcomes[1]->has_value());
    // An empty body is a good answer, not a failure.
    EXPECT_EQ((*outcomes[1])->body, "");
}

TEST_F(FetchBoard, RequestCarriesOnlyHostAndUserAgent) {
    // Registered without a query string: the request also carries the access token, and the fake
    // finds the answer by the path alone.
    fake_->on("/next/KGX/to/CBG", UpstreamReply::answer(200, "{}"));
    // A client that honoured these variables would go to port 9 instead of the fake, and the head
    // expected below would not be recorded there.
    setenv("https_proxy", "http://127.0.0.1:9", 1);
    setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
    setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
    const Outcome r = fetchOne(boardPath(BoardKind::NextDeparture, "KGX", "CBG"));
    // Cleared before the first assertion, since a failing ASSERT returns from the test and would
    // leave the proxies set for the tests after it.
    unsetenv("https_proxy");
    unsetenv("HTTPS_PROXY");
    unsetenv("ALL_PROXY");
    ASSERT_TRUE(r.has_value()) << r.error().error.text();
    const std::vector<std::string> heads = fake_->requestHeads();
    ASSERT_EQ(heads.size(), 1u);
    const std::string expected = std::string("GET /next/KGX/to/CBG?accessToken=") + kGuid +
                                 " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(fake_->port()) +
                                 "\r\nUser-Agent: Quorvane/" QUORVANE_VERSION "\r\n\r\n";
    // The whole head is compared, so an added field such as Accept, or another order of the
    // fields, fails the test.
    EXPECT_EQ(heads.front(), expected);
}

TEST_F(FetchBoard, ErrorStatusesAreAnswersNotFailures) {
    fake_->on("/unauthorized",
              UpstreamReply::answer(401, testsupport::upstreamFixture("error-401.json")));
    fake_->on("/broken", UpstreamReply::answer(500, ""));
    auto outcomes = fetchAll({"/unauthorized", "/broken"});
    ASSERT_TRUE(outcomes[0]->has_value());
    EXPECT_EQ((*outcomes[0])->status, 401);
    // The body of an error answer is handed on too, for the caller to read.
    EXPECT_EQ((*outcomes[0])->body, testsupport::upstreamFixture("error-401.json"));
    ASSERT_TRUE(outcomes[1]->has_value());
    EXPECT_EQ((*outcomes[1])->status, 500);
    EXPECT_EQ((*outcomes[1])->body, "");
}

TEST_F(FetchBoard, FollowsNineRedirectsAndStopsAtTheTenth) {
    // The number in the path counts down, so /nine/9 takes nine redirects and a tenth request that
    // gets the final answer.
    fake_->redirectChain("/nine", 9, UpstreamReply::answer(200, "final"));
    fake_->redirectChain("/ten", 10, UpstreamReply::answer(200, "never"));
    const Outcome nine = fetchOne("/nine/9?accessToken=secret");
    ASSERT_TRUE(nine.has_value()) << nine.error().error.text();
    EXPECT_EQ(nine->body, "final"); // no redirect answer's body leaks in
    EXPECT_EQ(fake_->requestHeads().size(), 10u);

    const Outcome ten = fetchOne("/ten/10?accessToken=secret");
    ASSERT_FALSE(ten.has_value());
    EXPECT_EQ(ten.error().kind, FetchFailureKind::Failed);
    // The error names the last URL asked for, /ten/1, and not the first. Its answer is the tenth
    // redirect and is not followed, so the chain costs ten requests, which together with the ten
    // before make twenty.
    EXPECT_EQ(ten.error().error.text(),
              "Get \"" + fake_->baseUrl() + "/ten/1\": stopped after 10 redirects");
    EXPECT_EQ(fake_->requestHeads().size(), 20u);
}

TEST_F(FetchBoard, OnlyTheFiveRedirectStatusesWithALocationAreFollowed) {
    fake_->on("/dir/target", UpstreamReply::answer(200, "followed"));
    UpstreamReply longBody = UpstreamReply::redirect("/dir/target", 307);
    longBody.body.assign(1 << 20, 'l'); // over 2048 bytes by its length: not read
    fake_->on("/long", longBody);
    UpstreamReply chunkedBody = UpstreamReply::redirect("/dir/target", 308);
    chunkedBody.body.assign(100000, 'c'); // length unstated: 2048 bytes read, the rest not
    chunkedBody.mode = UpstreamReply::Mode::Chunked;
    fake_->on("/chunked", chunkedBody);
    fake_->on("/no-location", UpstreamReply::answer(302, "no location"));
    // Each body carries its status, so a redirect's body turning up in place of the target's would
    // show, and so would one final answer taken for another.
    const auto redirect = [](int status, std::string location) {
        UpstreamReply r = UpstreamReply::redirect(std::move(location), status);
        r.body = "redirect body " + std::to_string(status);
        return r;
    };
    const std::string absolute = fake_->baseUrl() + "/dir/target";
    const std::string networkPath = "//127.0.0.1:" + std::to_string(fake_->port()) + "/dir/target";
    fake_->on("/dir/a301", redirect(301, absolute));
    fake_->on("/dir/a302", redirect(302, "/dir/target"));
    // Resolved against the directory of the request path, so "target" from /dir/a303 becomes
    // /dir/target.
    fake_->on("/dir/a303", redirect(303, "target"));
    // From /dir/sub/ the two dots lead up to /dir/, giving /dir/target again. The fragment must
    // not be sent, which the check of the request line below would catch.
    fake_->on("/dir/sub/a307", redirect(307, "../target#frag"));
    // A location that starts with two slashes gives host and port but no scheme, so it keeps https
    // from the request.
    fake_->on("/dir/a308", redirect(308, networkPath));
    for (const int status : {300, 304, 305, 306, 399})
        fake_->on("/final/" + std::to_string(status), redirect(status, absolute));

    struct Case {
        const char* name;
        std::string path;
        int status;       // of the answer returned
        std::string body; // of the answer returned
        // Requests the row causes in all: 2 when the redirect is followed, 1 when the first answer
        // is final.
        std::size_t requests;
    };
    const Case cases[] = {
        {"301 absolute", "/dir/a301", 200, "followed", 2},
        {"302 absolute path", "/dir/a302", 200, "followed", 2},
        {"303 relative", "/dir/a303", 200, "followed", 2},
        {"307 dot segments and a fragment", "/dir/sub/a307", 200, "followed", 2},
        {"308 network path", "/dir/a308", 200, "followed", 2},
        {"307 with a long body", "/long", 200, "followed", 2},
        {"308 with a chunked body", "/chunked", 200, "followed", 2},
        {"302 without Location", "/no-location", 302, "no location", 1},
        // Passed on like any other status, with its own body (a 304 has none).
        {"300", "/final/300", 300, "redirect body 300", 1},
        {"304", "/final/304", 304, "", 1},
        {"305", "/final/305", 305, "redirect body 305", 1},
        {"306", "/final/306", 306, "redirect body 306", 1},
        {"399", "/final/399", 399, "redirect body 399", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fake is shared by the rows and its list of heads only grows, so each row counts from
        // here.
        const std::size_t before = fake_->requestHeads().size();
        const Outcome r = fetchOne(c.path);
        ASSERT_TRUE(r.has_value()) << r.error().error.text();
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body, c.body);
        const std::vector<std::string> heads = fake_->requestHeads();
        ASSERT_EQ(heads.size(), before + c.requests);
        if (c.requests == 2) {
            // rfind with position 0 tests for a prefix. The space right after the path proves that
            // neither a fragment nor a query was added.
            EXPECT_EQ(heads.back().rfind("GET /dir/target HTTP/1.1\r\n", 0), 0u) << heads.back();
        }
    }
}

TEST_F(FetchBoard, ResponseHeadLimitIsTenMiBExactly) {
    // 10 * 1024 * 1024 bytes, the same bound the error text calls 10 MiB.
    constexpr std::size_t kLimit = 10485760;
    // The reply's head made exactly `total` bytes long, by many 1 KiB lines or by one line.
    const auto padded = [](std::size_t total, bool oneLine) {
        UpstreamReply r = UpstreamReply::answer(200, "small body");
        std::size_t size = FakeUpstream::headSize(r);
        // "X-Pad-N: " + value + CRLF
        const auto lineSize = [](const std::string& name, std::size_t value) {
            return name.size() + 2 + value + 2;
        };
        // Adds lines of about 1 KiB while more than 4096 bytes are missing. The longest such line
        // takes 1015 bytes, so over 3000 bytes are always left for X-Last and the unsigned
        // subtraction below cannot wrap.
        for (int i = 0; !oneLine && total - size > 4096; ++i) {
            const std::string name = "X-Pad-" + std::to_string(i);
            r.fields.emplace_back(name, std::string(1000, 'p'));
            size += lineSize(name, 1000);
        }
        // An empty X-Last line costs 6 + 2 + 0 + 2 = 10 bytes, so with 4000 bytes missing its
        // value gets 3990. With oneLine the value takes up nearly the whole 10 MiB.
        const std::size_t rest = total - size - lineSize("X-Last", 0);
        r.fields.emplace_back("X-Last", std::string(rest, 'q'));
        // Confirms by the fake's own count that the head has the wanted size; the rows differ by a
        // single byte, so an error in the sum would test the wrong side of the limit.
        EXPECT_EQ(FakeUpstream::headSize(r), total);
        return r;
    };
    struct Case {
        const char* name;
        std::size_t size;
        bool oneLine;
    };
    const Case cases[] = {
        {"many lines at the limit", kLimit, false},
        {"many lines, one byte over", kLimit + 1, false},
        {"one line at the limit", kLimit, true},
        {"one line, one byte over", kLimit + 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row registers the same path again and relies on the new reply taking the place of
        // the last.
        fake_->on("/head", padded(c.size, c.oneLine));
        const Outcome r = fetchOne("/head");
        // A head of exactly the limit is accepted, whether its size comes from many fields or from
        // one.
        if (c.size <= kLimit) {
            ASSERT_TRUE(r.has_value()) << r.error().error.text();
            EXPECT_EQ(r->body, "small body");
            continue;
        }
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, FetchFailureKind::Failed);
        EXPECT_EQ(r.error().error.text(),
                  "Get \"" + fake_->baseUrl() + "/head\": response head over 10 MiB");
    }
}

class FetchBoardResumption : public ::testing::Test {
  protected:
    void SetUp() override {
        // Resumption has to be asked for; the plain fake in the first test below only ever sees
        // full handshakes.
        fake_ = FakeUpstream::start(0, testsupport::Resumption::On);
        ASSERT_NE(fake_, nullptr);
        fake_->on("/next/A/to/B", UpstreamReply::answer(200, "{}"));
        useUpstream(fake_->baseUrl(), fake_->caFile());
    }
    std::unique_ptr<FakeUpstream> fake_;
};

TEST_F(FetchBoardResumption, SecondCallResumesOnItsOwnNewConnection) {
    Loop loop;
    for (int i = 0; i < 3; ++i) {
        const Outcome r = loop.fetch("/next/A/to/B");
        ASSERT_TRUE(r.has_value()) << r.error().error.text();
    }
    // One entry per completed handshake, true when it resumed a session. The first call has none
    // to offer; the second and third each resume.
    EXPECT_EQ(fake_->handshakes(), (std::vector<bool>{false, true, true}));
    EXPECT_EQ(fake_->requestHeads().size(), 3u); // one connection per call
    // A fake without resumption: full handshakes every time, and every call succeeds.
    auto plain = FakeUpstream::start();
    ASSERT_NE(plain, nullptr);
    plain->on("/next/A/to/B", UpstreamReply::answer(200, "{}"));
    // The same loop goes on with another upstream, which has its own address and CA, so a session
    // kept from the first fake must not get in the way here.
    useUpstream(plain->baseUrl(), plain->caFile());
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(loop.fetch("/next/A/to/B").has_value());
    EXPECT_EQ(plain->handshakes(), (std::vector<bool>{false, false}));
}

TEST_F(FetchBoardResumption, RefusedSessionFallsBackToAFullHandshake) {
    Loop loop;
    ASSERT_TRUE(loop.fetch("/next/A/to/B").has_value());
    fake_->setRefuseSessions(true);
    // The client offers the session it holds and the fake turns it down. The call must still
    // succeed, within the one connection.
    const Outcome refused = loop.fetch("/next/A/to/B");
    ASSERT_TRUE(refused.has_value()) << refused.error().error.text();
    EXPECT_EQ(refused->body, "{}");
    fake_->setRefuseSessions(false);
    // The full handshake brought a new session, which the next call offers.
    ASSERT_TRUE(loop.fetch("/next/A/to/B").has_value());
    // The refused call appears as a second full handshake, and the last entry shows that the
    // session it brought was used.
    EXPECT_EQ(fake_->handshakes(), (std::vector<bool>{false, false, true}));
}

TEST_F(FetchBoardResumption, UpstreamRestartedWithAnUntrustedCertificateFails) {
    Loop loop;
    ASSERT_TRUE(loop.fetch("/next/A/to/B").has_value());
    // Read before the reset below destroys the fake; the reset also frees the port for the next
    // server to take.
    const int port = fake_->port();
    fake_.reset();
    // Same port, a certificate from a CA the client does not trust, no memory of the session.
    auto impostor = FakeUpstream::start(port, testsupport::Resumption::On);
    ASSERT_NE(impostor, nullptr);
    impostor->on("/next/A/to/B", UpstreamReply::answer(200, "{}"));
    // This loop still holds a session for the same host and port, which the new server does not
    // know.
    const Outcome offered = loop.fetch("/next/A/to/B");
    const Outcome fresh = fetchOne("/next/A/to/B"); // a loop that holds no session
    ASSERT_FALSE(offered.has_value());
    ASSERT_FALSE(fresh.has_value());
    EXPECT_EQ(offered.error().kind, FetchFailureKind::Failed);
    // Holding a session must make no difference: the certificate is checked as on a first contact,
    // and the failure reads the same.
    EXPECT_EQ(offered.error().error.text(), fresh.error().error.text());
    EXPECT_NE(offered.error().error.text().find("certificate"), std::string::npos)
        << offered.error().error.text();
    // The client gave up during the handshake, so the server saw no request, and a handshake that
    // was not completed is not counted.
    EXPECT_TRUE(impostor->requestHeads().empty());
    EXPECT_TRUE(impostor->handshakes().empty());
}

// A port nothing listens on: bound, never listening, so connecting is refused.
class RefusingPort {
  public:
    RefusingPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port is left at zero, so bind lets the system pick a free one, and getsockname then
        // reads back which it was.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    // Holding the socket open keeps the port from being given to anyone else, so the object must
    // outlive the fetch that is to be refused.
    ~RefusingPort() { ::close(fd_); }
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

TEST_F(FetchBoard, TransportFailuresAreValuesWithTheMaskedUrl) {
    // Large enough that the reset comes while the body is still on its way.
    UpstreamReply reset = UpstreamReply::answer(200, std::string(100000, 'r'));
    reset.mode = UpstreamReply::Mode::ResetMidBody;
    UpstreamReply truncated = UpstreamReply::answer(200, "{\"departures\":[]}");
    truncated.mode = UpstreamReply::Mode::Truncate;
    // 20 MiB, over the 16 MiB allowed. This reply states its length up front; the chunked copy
    // below does not, so there the bound must be noticed while reading.
    UpstreamReply huge = UpstreamReply::answer(200, std::string(20u << 20, 'h'));
    UpstreamReply hugeChunked = huge;
    hugeChunked.mode = UpstreamReply::Mode::Chunked;
    fake_->on("/reset", reset);
    fake_->on("/truncated", truncated);
    fake_->on("/huge", huge);
    fake_->on("/huge-chunked", hugeChunked);
    fake_->on("/to-plain-http", UpstreamReply::redirect("http://127.0.0.1:9/x"));
    UpstreamReply bigHead = UpstreamReply::answer(200, "{}");
    for (int i = 0; i < 11 * 1024; ++i) // 11 MiB of header fields, 1 KiB each
        bigHead.fields.emplace_back("X-Pad-" + std::to_string(i), std::string(1010, 'p'));
    fake_->on("/big-head", bigHead);

    struct Case {
        const char* name;
        std::string path;
        std::string causePart; // empty: any cause
    };
    const Case cases[] = {
        {"reset mid-body", "/reset", ""},
        {"body cut short", "/truncated", ""},
        {"body over the bound by its length", "/huge", "response body over 16 MiB"},
        {"body over the bound, chunked", "/huge-chunked", "response body over 16 MiB"},
        {"headers over the bound", "/big-head", "response head over 10 MiB"},
        {"redirect to plain HTTP", "/to-plain-http", ""},
    };
    std::vector<std::string> paths;
    // The token goes into each path, so that the error texts can be searched for it.
    for (const Case& c : cases)
        paths.push_back(c.path + "?accessToken=" + kGuid);
    // All six run together on one loop, so the failures must also leave one another alone.
    const auto outcomes = fetchAll(paths);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_TRUE(outcomes[i].has_value());
        ASSERT_FALSE(outcomes[i]->has_value());
        const FetchFailure& f = outcomes[i]->error();
        EXPECT_EQ(f.kind, FetchFailureKind::Failed);
        // The prefix stops at http so that it fits both the https URLs and the plain one of the
        // redirect case.
        EXPECT_EQ(f.error.text().rfind("Get \"http", 0), 0u) << f.error.text();
        EXPECT_EQ(f.error.text().find(kGuid), std::string::npos) << f.error.text();
        if (i < 5) { // the redirect case names the location it was sent to instead
            // One asterisk for each of the token's 36 characters, with the path and the
            // parameter's name left readable. The closing quote and colon show that the cause
            // follows directly.
            const std::string masked =
                cases[i].path + "?accessToken=" + std::string(36, '*') + "\": ";
            EXPECT_NE(f.error.text().find(masked), std::string::npos) << f.error.text();
        }
        if (!cases[i].causePart.empty()) {
            EXPECT_NE(f.error.text().find(cases[i].causePart), std::string::npos) << f.error.text();
        }
    }
}

// A bundle of many roots, the upstream's among them as a production bundle has it: the one
// asked for is found by its subject, on every loop, and the others never get in the way.
TEST_F(FetchBoard, TheUpstreamsRootIsFoundInABundleOfMany) {
    const std::string bundle = ::testing::TempDir() + "many-roots.pem";
    {
        std::ifstream system("/etc/ssl/certs/ca-certificates.crt");
        std::ifstream ours(fake_->caFile());
        std::ofstream out(bundle);
        // The line break keeps the next BEGIN line on a line of its own even if the system bundle
        // does not end with one. Leaving the block closes the file, so the bundle is fully written
        // before useUpstream names it.
        out << system.rdbuf() << "\n" << ours.rdbuf();
    }
    useUpstream(fake_->baseUrl(), bundle);
    fake_->on("/next/A/to/B", UpstreamReply::answer(200, "{}"));
    const auto outcomes = fetchAll({"/next/A/to/B", "/next/A/to/B"});
    for (const auto& r : outcomes) {
        ASSERT_TRUE(r->has_value()) << r->error().error.text();
        EXPECT_EQ(r->value().status, 200);
    }
    // A second thread with an io_context of its own, since finding the root must also work away
    // from the thread that called initUpstream.
    std::thread other([] {
        const Outcome r = fetchOne("/next/A/to/B");
        EXPECT_TRUE(r.has_value()) << r.error().error.text();
    });
    // The join comes first so that the bundle is not removed while a fetch may still need it.
    other.join();
    std::remove(bundle.c_str());
}

TEST_F(FetchBoard, RefusedConnectionAndUntrustedCertificateFail) {
    // Lives to the end of the test, which keeps its port taken and silent during the fetch.
    RefusingPort refusing;
    auto stranger = FakeUpstream::start(); // its own CA, which the client does not trust
    ASSERT_NE(stranger, nullptr);
    stranger->on("/next/A/to/B", UpstreamReply::answer(200, "{}"));

    setenv("UPSTREAM_BASE_URL", ("https://127.0.0.1:" + std::to_string(refusing.port())).c_str(),
           1);
    initUpstream();
    const Outcome refused = fetchOne("/next/A/to/B");
    // Only the base URL changes; SSL_CERT_FILE still names the fixture's CA, which did not sign
    // this server's certificate.
    setenv("UPSTREAM_BASE_URL", stranger->baseUrl().c_str(), 1);
    initUpstream();
    const Outcome untrusted = fetchOne("/next/A/to/B");

    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, FetchFailureKind::Failed);
    // Checks the start of the text only, up to the colon, and leaves open how the cause is worded.
    EXPECT_EQ(
        refused.error().error.text().rfind(
            "Get \"https://127.0.0.1:" + std::to_string(refusing.port()) + "/next/A/to/B\": ", 0),
        0u)
        << refused.error().error.text();
    ASSERT_FALSE(untrusted.has_value());
    EXPECT_EQ(untrusted.error().kind, FetchFailureKind::Failed);
    EXPECT_TRUE(stranger->requestHeads().empty()); // nothing was sent to it
}

// Names other than IP literals go through the loop's lookups (c-ares on the loop's sockets);
// a name the certificate does not list fails the host check.
TEST_F(FetchBoard, ResolvedNamesAndTheHostNameCheck) {
    fake_->on("/next/A/to/B", UpstreamReply::answer(200, "{}"));
    // The .invalid domain is reserved and has no hosts, so the lookup itself must fail, and the
    // error must still name the full URL.
    setenv("UPSTREAM_BASE_URL", "https://nonexistent.invalid", 1);
    initUpstream();
    const Outcome unknown = fetchOne("/next/A/to/B");
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(
        unknown.error().error.text().rfind("Get \"https://nonexistent.invalid/next/A/to/B\": ", 0),
        0u)
        << unknown.error().error.text();

    // Zero-filled, and one byte less than its size is offered to gethostname, so the name is
    // terminated even if it had to be cut.
    char host[256] = {};
    addrinfo* found = nullptr;
    // Restricting the lookup to IPv4 is what makes the cast to sockaddr_in below valid.
    const addrinfo hints{0, AF_INET, SOCK_STREAM, 0, 0, nullptr, nullptr, nullptr};
    if (::gethostname(host, sizeof host - 1) != 0 ||
        ::getaddrinfo(host, nullptr, &hints, &found) != 0)
        GTEST_SKIP() << "the machine's name does not resolve";
    const bool loopback =
        reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
    ::freeaddrinfo(found);
    if (!loopback || std::string_view(host) == "localhost")
        GTEST_SKIP() << "the machine's name is not another name for 127.0.0.1";
    const std::string url = "https://" + std::string(host) + ":" + std::to_string(fake_->port());
    setenv("UPSTREAM_BASE_URL", url.c_str(), 1);
    initUpstream();
    // The connection reaches the fake and its CA is trusted, so the name in the URL is the one
    // thing that does not fit.
    const Outcome mismatch = fetchOne("/next/A/to/B");
    ASSERT_FALSE(mismatch.has_value());
    EXPECT_EQ(mismatch.error().kind, FetchFailureKind::Failed);
    EXPECT_TRUE(fake_->requestHeads().empty()) << "the request went out despite the name";
}

TEST_F(FetchBoard, ManyFetchesInFlightOnOneLoopAndOnSeveral) {
    for (int i = 0; i < 64; ++i)
        fake_->on("/board/" + std::to_string(i),
                  UpstreamReply::answer(200, "body " + std::to_string(i)));
    std::vector<std::string> paths;
    for (int i = 0; i < 64; ++i)
        paths.push_back("/board/" + std::to_string(i));
    const auto outcomes = fetchAll(paths);
    for (int i = 0; i < 64; ++i) {
        ASSERT_TRUE(outcomes[static_cast<std::size_t>(i)]->has_value());
        // Each path has its own body, so answers mixed up between transfers would show here.
        EXPECT_EQ((*outcomes[static_cast<std::size_t>(i)])->body, "body " + std::to_string(i));
    }
    // Four loop threads at once, each with its own io_context, all sharing the one TLS context.
    std::vector<std::thread> threads;
    // One int per thread, each written by that thread alone, so no lock is needed. A vector<bool>
    // would not do, since it packs neighbours into shared bytes.
    std::vector<int> good(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Sixteen fetches per thread. Failures are counted here and judged after the join, on
            // the main thread.
            for (const auto& o :
                 fetchAll(std::vector<std::string>(paths.begin(), paths.begin() + 16)))
                good[static_cast<std::size_t>(t)] += o && o->has_value() ? 1 : 0;
        });
    for (std::thread& t : threads)
        t.join();
    // The count of all four threads must be full: 4 times 16, so 64 fetches.
    EXPECT_EQ(good, std::vector<int>(4, 16));
}

// The time limits are fixed (10 s to connect, 30 s for the whole call), so the stalled cases
// run together. A quick fetch started alongside them must finish first: the loop never waits
// on a stalled transfer.
TEST_F(FetchBoard, StalledUpstreamsTimeOutWithoutHoldingTheLoop) {
    auto silent = FakeUpstream::start(); // accepts, then never shakes hands
    ASSERT_NE(silent, nullptr);
    silent->setHangOnAccept(true);
    UpstreamReply hang;
    hang.mode = UpstreamReply::Mode::Hang;
    UpstreamReply trickle = UpstreamReply::answer(200, std::string(400, 't'));
    trickle.mode = UpstreamReply::Mode::Trickle;
    trickle.trickleInterval = 200ms; // 80 s for the whole body
    fake_->on("/hang", hang);
    fake_->on("/trickle", trickle);
    // The first hop is answered promptly by the fixture's fake; the stall begins only at the
    // handshake with the second server.
    fake_->on("/to-silent", UpstreamReply::redirect(silent->baseUrl() + "/next/A/to/B"));
    fake_->on("/quick", UpstreamReply::answer(200, "quick"));

    asio::io_context io;
    // The three stalled paths come first, as the loop over the outcomes below takes indexes 0 to
    // 2, and the quick one is last.
    const std::vector<std::string> paths = {"/hang?accessToken=x", "/trickle", "/to-silent",
                                            "/quick"};
    std::vector<std::optional<Outcome>> outcomes(paths.size());
    // Paths in the order their fetches end. Only the thread inside io.run() appends to it, so it
    // needs no lock.
    std::vector<std::string> finished;
    for (std::size_t i = 0; i < paths.size(); ++i)
        asio::co_spawn(
            io,
            [&, i]() -> asio::awaitable<void> {
                outcomes[i].emplace(co_await fetchBoard(paths[i]));
                finished.push_back(paths[i]);
            },
            asio::detached);
    // Returns when the last stalled fetch has given up, so the test lasts about 30 seconds,
    // against some 70 if the three stalls ran one after another.
    io.run();

    // Also guards the indexing below. The order of /hang and /trickle is not checked, as both end
    // at the same 30 second bound.
    ASSERT_EQ(finished.size(), 4u);
    EXPECT_EQ(finished[0], "/quick");
    // The connect bound (10 s) ends the handshake that never comes before the call bound
    // (30 s) ends the other two.
    EXPECT_EQ(finished[1], "/to-silent");
    ASSERT_TRUE(outcomes[3]->has_value());
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(paths[i]);
        ASSERT_FALSE(outcomes[i]->has_value());
        // Both bounds report the same kind, so a caller cannot tell by it whether connecting or
        // the whole call took too long.
        EXPECT_EQ(outcomes[i]->error().kind, FetchFailureKind::Timeout)
            << outcomes[i]->error().error.text();
    }
    // The value x is one character long and is masked by one asterisk: the mask has the length of
    // what it hides.
    EXPECT_EQ(outcomes[0]->error().error.text().rfind(
                  "Get \"" + fake_->baseUrl() + "/hang?accessToken=*\": ", 0),
              0u)
        << outcomes[0]->error().error.text();
}

TEST_F(FetchBoard, NegotiatesHttp2WhenTheUpstreamOffersIt) {
    testsupport::TempDir docs;
    // The server answers from a directory, so the reply is a file whose path is the request path
    // without its query.
    docs.write("next/KGX/to/CBG", testsupport::upstreamFixture("next-KGX-CBG.json"));
    // Started with the fixture's fake as an argument, whose CA file the client goes on trusting
    // below.
    auto h2 = testsupport::Http2Upstream::start(*fake_, docs.path());
    if (h2 == nullptr)
        GTEST_SKIP() << "nghttpd is not installed";
    useUpstream(h2->baseUrl(), fake_->caFile());
    const Outcome r = fetchOne(boardPath(BoardKind::NextDeparture, "KGX", "CBG"));
    ASSERT_TRUE(r.has_value()) << r.error().error.text();
    // Nothing in the test asks for HTTP/2 by hand: the version comes from what the two ends agree
    // on.
    EXPECT_EQ(r->httpVersion, 2);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, testsupport::upstreamFixture("next-KGX-CBG.json"));
    const std::string log = h2->log();
    EXPECT_NE(log.find("user-agent: Quorvane/" QUORVANE_VERSION), std::string::npos) << log;
    // HTTP/2 field names are lower case, so this also rules out accept-encoding and its like. The
    // accessToken in the path does not contain the word.
    EXPECT_EQ(log.find("accept"), std::string::npos) << log;
}

} // namespace
} // namespace upstream
