// The two train endpoints against the real binary and a fake departure board over TLS: log
// lines, pass-through, decoding into the next-train answer, redirects and upstream errors.
#include "tests/support/fake_upstream.h"
#include "tests/support/server_process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace testsupport;

// Runs the server binary against a scripted TLS upstream and checks what comes out on three sides:
// the client's answer, the log lines on stderr and the request heads the upstream received. The
// fixture tests share one server and one upstream, so requests and log text are measured from a
// mark instead of from zero, and scripted replies go under station codes of their own. Paths
// without a scripted reply fall back to the board fixtures. The last three tests start their own
// processes because they need a different environment or a different upstream.
constexpr const char* kGuid = "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d";
// Same length as kGuid, 32 hex digits and 4 dashes, because the log masks the token character for
// character.
const std::string kMaskedToken(36, '*');
const std::regex kLogPrefix(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
// The fraction may be absent, but when present it has one to nine digits and may not end in zero:
// ".12" matches and ".120" does not. The figure after "m=" has nine decimals, zeros included.
const std::regex
    kTimeText(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{0,8}[1-9])? [+-]\d{4} \S+ m=\+\d+\.\d{9})");

// Holds one server and one upstream for the whole suite. A reply scripted with on() by one test is
// still there for later ones, so a new test needs unused station codes rather than a new script
// for KGX to CBG, which several tests expect from the fallback.
class TrainEndpoints : public ::testing::Test {
  protected:
    // The upstream has to start first, since its CA file and its port go into the server's
    // environment. release() hands both objects to raw static pointers, which TearDownTestSuite
    // deletes.
    static void SetUpTestSuite() {
        fake_ = FakeUpstream::start().release();
        ASSERT_NE(fake_, nullptr);
        fake_->setFallback(fixtureBoards(sourceDir() + "/tests/fixtures/upstream"));
        ServerOptions options;
        // The base URL is given a trailing slash on purpose. The log and redirect tests expect
        // baseUrl() followed by a single slash, so the server has to drop this one when it joins
        // the path.
        options.env = {{"SSL_CERT_FILE", fake_->caFile()},
                       {"UPSTREAM_BASE_URL", fake_->baseUrl() + "/"},
                       {"ACCESS_TOKEN", kGuid}};
        server_ = ServerProcess::start(options).release();
        ASSERT_NE(server_->port(), 0) << server_->stderrText();
    }
    // The server goes first, so it never runs on after its upstream is gone.
    static void TearDownTestSuite() {
        delete server_;
        delete fake_;
    }
    // stderrText() holds the output since the server started, so its present length marks where
    // this test's lines begin. Tests that loop over cases move the mark themselves.
    void SetUp() override { logMark_ = server_->stderrText().size(); }

    // The log lines written since the test began, each checked for and cut of its prefix.
    std::vector<std::string> newLogLines() const {
        // Works on one snapshot of the text, so lines written during the loop cannot shift the
        // offsets.
        const std::string text = server_->stderrText().substr(logMark_);
        std::vector<std::string> lines;
        std::size_t at = 0;
        while (at < text.size()) {
            const std::size_t end = text.find('\n', at);
            // With no newline left, npos as the length takes the rest of the text. Text that ends
            // in a newline yields no empty last line, because the loop stops once at equals the
            // size.
            const std::string line = text.substr(at, end == std::string::npos ? end : end - at);
            std::smatch m;
            EXPECT_TRUE(std::regex_search(line, m, kLogPrefix)) << line;
            // A line without the date prefix fails the check above but is still kept whole, so the
            // line counts stay true and the other checks can report too.
            lines.push_back(m.empty() ? line : m.suffix().str());
            if (end == std::string::npos)
                break;
            at = end + 1;
        }
        return lines;
    }
    // The HEAD flag matters because an answer to HEAD ends after its header, even if a
    // Content-Length names a body. The 40 s wait is longer than the 30 s the server's upstream
    // client may take, so a slow upstream shows up as the server's answer.
    static std::optional<Answer> request(std::string_view method, std::string_view target) {
        const std::string req = std::string(method) + " " + std::string(target) +
                                " HTTP/1.1\r\nHost: localhost\r\n\r\n";
        return fetch(server_->port(), req, method == "HEAD", 40s);
    }
    // Asks the running server for a plain placeholder answer and takes its type as the reference.
    // The "?" for a failed request or an absent header cannot equal a real type. The train list
    // test calls this before it counts its log lines, so it also relies on /getroute logging
    // nothing.
    static std::string defaultContentType() {
        const auto placeholder = get(server_->port(), "/getroute");
        return placeholder ? placeholder->header("Content-Type").value_or("?") : "?";
    }

    // Static because gtest builds a new fixture object for each test, while the processes must
    // outlive them. Only logMark_ belongs to the single test.
    static FakeUpstream* fake_;
    static ServerProcess* server_;
    std::size_t logMark_ = 0;
};

FakeUpstream* TrainEndpoints::fake_ = nullptr;
ServerProcess* TrainEndpoints::server_ = nullptr;

TEST_F(TrainEndpoints, TrainListPassesTheBodyThroughAndLogsEightLines) {
    // The upstream's list of heads grows over the whole suite, so tests compare it with the count
    // at their own start.
    const std::size_t asked = fake_->requestHeads().size();
    const auto a = request("GET", "/gettrains?from=KGX&to=CBG");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, upstreamFixture("all-KGX-CBG.json"));
    EXPECT_EQ(a->header("Content-Type"), defaultContentType());
    EXPECT_EQ(a->header("Content-Type"), "text/plain; charset=utf-8");

    const std::vector<std::string> lines = newLogLines();
    ASSERT_EQ(lines.size(), 8u) << server_->stderrText();
    EXPECT_EQ(lines[0], "$$:getTrains");
    EXPECT_EQ(lines[1], "-- map[from:KGX to:CBG]");
    EXPECT_EQ(lines[2].substr(0, 3), "-- ");
    // substr(3) cuts the "-- " in front, leaving the bare time text for the full match.
    EXPECT_TRUE(std::regex_match(lines[2].substr(3), kTimeText)) << lines[2];
    EXPECT_EQ(lines[3], "-- From: KGX");
    EXPECT_EQ(lines[4], "-- To: CBG");
    EXPECT_EQ(lines[5], "-- Got something to search for");
    EXPECT_EQ(lines[6], "-- url: /all/KGX/to/CBG/10?accessToken=" + kMaskedToken);
    EXPECT_EQ(lines[7], "-- full url: " + fake_->baseUrl() +
                            "/all/KGX/to/CBG/10?accessToken=" + kMaskedToken);
    // Searches the whole log, start-up included, and not just this test's lines: the token may not
    // appear in clear anywhere.
    EXPECT_EQ(server_->stderrText().find(kGuid), std::string::npos);

    const std::vector<std::string> heads = fake_->requestHeads();
    ASSERT_EQ(heads.size(), asked + 1);
    // rfind with position 0 can match only at the start, so a result of 0 means "starts with". The
    // upstream must get the real token, although the log shows asterisks.
    EXPECT_EQ(heads.back().rfind(
                  std::string("GET /all/KGX/to/CBG/10?accessToken=") + kGuid + " HTTP/1.1\r\n", 0),
              0u);
    EXPECT_EQ(heads.back().find("Accept-Encoding"), std::string::npos) << heads.back();
    // Also covers Accept-Encoding, which begins with the same word. Were an encoding offered, an
    // upstream could answer compressed and the body passed through would no longer be the
    // fixture's bytes.
    EXPECT_EQ(heads.back().find("Accept"), std::string::npos) << heads.back();
}

// A pipelined batch in which a train query, which waits for the upstream, sits between requests
// answered at once: the answers come in the order asked, the ones after the query held back
// until its answer is out.
TEST_F(TrainEndpoints, PipelinedBatchAroundATrainQueryIsAnsweredInOrder) {
    // All four requests leave in one send, so the last two are already at the server while the
    // train query waits. A server that answered them as they became ready would put the 404 where
    // the board is expected.
    Client c(server_->port());
    ASSERT_TRUE(c.send("GET /getroute HTTP/1.1\r\nHost: x\r\n\r\n"
                       "GET /gettrains?from=KGX&to=CBG HTTP/1.1\r\nHost: x\r\n\r\n"
                       "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"
                       "GET /getnews HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto first = c.readAnswer(false, 40s);
    const auto trains = c.readAnswer(false, 40s);
    const auto missing = c.readAnswer(false, 40s);
    const auto news = c.readAnswer(false, 40s);
    ASSERT_TRUE(first && trains && missing && news);
    EXPECT_EQ(first->body, "{}");
    EXPECT_EQ(trains->status, 200);
    EXPECT_EQ(trains->body, upstreamFixture("all-KGX-CBG.json"));
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(news->body, "{}");
    // Neither the 404 nor the upstream wait may end the connection; it has to stay open for
    // further requests.
    EXPECT_FALSE(c.waitClosed(200ms));
}

// Unlike the train list, this endpoint builds its own JSON from the board, hence the exact body
// and the JSON content type. The log has the same eight-line shape, but the upstream path starts
// with /next and carries no row count.
TEST_F(TrainEndpoints, NextTrainAnswersTheFirstDepartureAndLogsEightLines) {
    const auto a = request("GET", "/getnexttraintimes?from=KGX&to=CBG");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, R"({"sta":"14:44","eta":"On time"})");
    EXPECT_EQ(a->header("Content-Type"), "application/json");
    const std::vector<std::string> lines = newLogLines();
    ASSERT_EQ(lines.size(), 8u) << server_->stderrText();
    EXPECT_EQ(lines[0], "$$:GetNextTrainTimes");
    EXPECT_EQ(lines[1], "-- map[from:KGX to:CBG]");
    EXPECT_TRUE(std::regex_match(lines[2].substr(3), kTimeText)) << lines[2];
    EXPECT_EQ(lines[3], "-- From: KGX");
    EXPECT_EQ(lines[4], "-- To: CBG");
    EXPECT_EQ(lines[5], "-- Got something to search for");
    EXPECT_EQ(lines[6], "-- url: /next/KGX/to/CBG?accessToken=" + kMaskedToken);
    EXPECT_EQ(lines[7],
              "-- full url: " + fake_->baseUrl() + "/next/KGX/to/CBG?accessToken=" + kMaskedToken);
}

// Five lines are logged instead of eight: the search line and the two url lines appear only when
// both stations are given. The last case shows that the first value of a repeated key decides:
// "from=&from=KGX" counts as empty although the logged map shows KGX.
TEST_F(TrainEndpoints, WithoutBothStationsTheTimestampAnswersAndNothingIsFetched) {
    struct Case {
        const char* name;
        std::string target;
        std::string marker;
        std::string map, from, to;
    };
    const Case cases[] = {
        {"train list without a query", "/gettrains", "$$:getTrains", "map[]", "", ""},
        {"train list with only from", "/gettrains?from=KGX", "$$:getTrains", "map[from:KGX]", "KGX",
         ""},
        {"next train without to", "/getnexttraintimes?from=KGX", "$$:GetNextTrainTimes",
         "map[from:KGX]", "KGX", ""},
        {"first from empty, later one not", "/getnexttraintimes?from=&from=KGX&to=CBG",
         "$$:GetNextTrainTimes", "map[from:KGX to:CBG]", "", "CBG"},
    };
    const std::size_t asked = fake_->requestHeads().size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // newLogLines() counts from the mark, so without this the second case would see ten lines
        // instead of five.
        logMark_ = server_->stderrText().size();
        const auto a = request("GET", c.target);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 200);
        EXPECT_EQ(a->header("Content-Type"), "text/plain; charset=utf-8");
        const std::vector<std::string> lines = newLogLines();
        ASSERT_EQ(lines.size(), 5u);
        EXPECT_EQ(lines[0], c.marker);
        EXPECT_EQ(lines[1], "-- " + c.map);
        EXPECT_EQ(lines[3], "-- From: " + c.from);
        EXPECT_EQ(lines[4], "-- To: " + c.to);
        // The answer's time is the one the log shows.
        EXPECT_EQ(a->body, "{\"ts\":\"" + lines[2].substr(3) + "\"}");
    }
    // Compared after the loop, so one request caused by any of the four cases is enough to fail.
    EXPECT_EQ(fake_->requestHeads().size(), asked);
}

// HEAD runs the same work as GET and only leaves out the body, so status and type still depend on
// the board. The upstream sees GET both times, in the order asked, and the log gets 2 x 8 = 16
// lines.
TEST_F(TrainEndpoints, HeadRequestsStillAskTheUpstream) {
    const std::size_t asked = fake_->requestHeads().size();
    const auto next = request("HEAD", "/getnexttraintimes?from=KGX&to=CBG");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
    EXPECT_EQ(next->header("Content-Type"), "application/json");
    EXPECT_EQ(next->body, "");
    const auto list = request("HEAD", "/gettrains?from=KGX&to=CBG");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->status, 200);
    EXPECT_EQ(list->body, "");
    EXPECT_EQ(newLogLines().size(), 16u);
    const std::vector<std::string> heads = fake_->requestHeads();
    ASSERT_EQ(heads.size(), asked + 2);
    EXPECT_EQ(heads[asked].rfind("GET /next/KGX/to/CBG?", 0), 0u);
    EXPECT_EQ(heads[asked + 1].rfind("GET /all/KGX/to/CBG/10?", 0), 0u);
}

// A board without a usable departure is an ordinary answer: status 200 with "No Service" in both
// fields, not an error.
TEST_F(TrainEndpoints, NextTrainAnswerForEveryBoardFixture) {
    struct Case {
        const char* file;
        const char* answer;
    };
    const Case cases[] = {
        {"next-KGX-CBG.json", R"({"sta":"14:44","eta":"On time"})"},
        {"next-no-origin.json", R"({"sta":"No Service","eta":"No Service"})"},
        {"next-null-service.json", R"({"sta":"No Service","eta":"No Service"})"},
        {"next-empty.json", R"({"sta":"No Service","eta":"No Service"})"},
        {"next-null-departures.json", R"({"sta":"No Service","eta":"No Service"})"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // Gives the cases the codes F0 to F4, so no case can be served by another one's scripted
        // reply. The path is registered without a query, although the server's request adds the
        // token to it.
        const std::string from = "F" + std::to_string(n++);
        fake_->on("/next/" + from + "/to/CBG", UpstreamReply::answer(200, upstreamFixture(c.file)));
        const auto a = request("GET", "/getnexttraintimes?from=" + from + "&to=CBG");
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 200);
        EXPECT_EQ(a->header("Content-Type"), "application/json");
        EXPECT_EQ(a->body, c.answer);
    }
}

TEST_F(TrainEndpoints, NextTrainEscapesTimesAndFallsBackFieldByField) {
    fake_->on("/next/ESC/to/CBG",
              UpstreamReply::answer(200, R"({"departures":[{"service":{"origin":[],"sta":"",)"
                                         R"("std":"<14:05>","eta":"a&b","etd":"x"}},)"
                                         R"({"service":{"origin":[],"sta":"later"}}]})"));
    const auto a = request("GET", "/getnexttraintimes?from=ESC&to=CBG");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, R"({"sta":"\u003c14:05\u003e","eta":"a\u0026b"})");
}

// Both 401 and 500 become 502, but the body is the upstream's own, so an empty one stays empty and
// is not replaced by "Bad Gateway". The next-train endpoint answers text/plain here, since it
// passes the body on instead of building JSON.
TEST_F(TrainEndpoints, UpstreamErrorStatusIsABadGatewayWithTheUpstreamBody) {
    fake_->on("/all/BAD/to/CBG/10", UpstreamReply::answer(401, upstreamFixture("error-401.json")));
    fake_->on("/next/BAD/to/CBG", UpstreamReply::answer(401, upstreamFixture("error-401.json")));
    fake_->on("/next/EMP/to/CBG", UpstreamReply::answer(500, ""));
    for (const char* target :
         {"/gettrains?from=BAD&to=CBG", "/getnexttraintimes?from=BAD&to=CBG"}) {
        SCOPED_TRACE(target);
        const auto a = request("GET", target);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 502);
        EXPECT_EQ(a->body, upstreamFixture("error-401.json"));
        EXPECT_EQ(a->header("Content-Type"), "text/plain; charset=utf-8");
    }
    const auto empty = request("GET", "/getnexttraintimes?from=EMP&to=CBG");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 502);
    EXPECT_EQ(empty->body, "");
    // The error bodies were not decoded: no decoding failure was logged.
    EXPECT_EQ(server_->stderrText().substr(logMark_).find("Failed to Unmarshal json"),
              std::string::npos);
}

// The upstream says 200 here, so the failure arises only in decoding: one body is HTML, the other
// JSON with a trailing comma. The client gets the fixed text and not the upstream's body, and the
// log gets one line after the usual eight.
TEST_F(TrainEndpoints, UndecodableBoardLogsAndAnswersBadGateway) {
    fake_->on("/next/HTM/to/CBG",
              UpstreamReply::answer(200, "<html><body>Service Unavailable</body></html>"));
    fake_->on("/next/TRL/to/CBG", UpstreamReply::answer(200, R"({"departures":[],})"));
    for (const char* from : {"HTM", "TRL"}) {
        SCOPED_TRACE(from);
        logMark_ = server_->stderrText().size();
        const auto a = request("GET", std::string("/getnexttraintimes?from=") + from + "&to=CBG");
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 502);
        EXPECT_EQ(a->body, "Bad Gateway");
        EXPECT_EQ(a->header("Content-Type"), "text/plain; charset=utf-8");
        const std::vector<std::string> lines = newLogLines();
        ASSERT_EQ(lines.size(), 9u);
        EXPECT_EQ(lines[8], "Failed to Unmarshal json");
    }
}

// For R9 the board path is request 1 and /r9/8 request 2, so the ninth redirect leads to request
// 10, which is still allowed. R10 needs one more: /r10/1 is request 10, and its redirect is
// refused.
TEST_F(TrainEndpoints, RedirectsAreFollowedUpToTenRequests) {
    // The board path redirects once, then the chain adds 8 (9 in all) or 9 (10 in all).
    fake_->on("/all/R9/to/CBG/10", UpstreamReply::redirect("/r9/8"));
    fake_->redirectChain("/r9", 8, UpstreamReply::answer(200, "after nine"));
    fake_->on("/all/R10/to/CBG/10", UpstreamReply::redirect("/r10/9", 301));
    fake_->redirectChain("/r10", 9, UpstreamReply::answer(200, "never"));

    const auto nine = request("GET", "/gettrains?from=R9&to=CBG");
    ASSERT_TRUE(nine);
    EXPECT_EQ(nine->status, 200);
    EXPECT_EQ(nine->body, "after nine");

    // Leaves out the lines of the R9 query, so the count below is the usual eight plus the error.
    // The hops themselves log nothing.
    logMark_ = server_->stderrText().size();
    const auto ten = request("GET", "/gettrains?from=R10&to=CBG");
    ASSERT_TRUE(ten);
    EXPECT_EQ(ten->status, 502);
    EXPECT_EQ(ten->body, "Bad Gateway");
    EXPECT_EQ(ten->header("Content-Type"), "text/plain; charset=utf-8");
    const std::vector<std::string> lines = newLogLines();
    ASSERT_EQ(lines.size(), 9u);
    // The error names the last URL asked, not the board path the query began with.
    EXPECT_EQ(lines[8],
              "[Error] Get \"" + fake_->baseUrl() + "/r10/1\": stopped after 10 redirects");
}

// 300 and 399 carry a Location but are neither followed nor treated as errors like 401: the body
// is decoded as if the status were 200. One upstream request per status proves that the Location
// was left alone.
TEST_F(TrainEndpoints, OtherThreeHundredsAreFinalAndTheirBodyIsDecoded) {
    const std::size_t asked = fake_->requestHeads().size();
    for (const int status : {300, 399}) {
        SCOPED_TRACE(status);
        const std::string from = "M" + std::to_string(status);
        UpstreamReply reply = UpstreamReply::redirect("/next/KGX/to/XXX", status);
        reply.body = upstreamFixture("next-KGX-CBG.json");
        reply.contentType = "application/json";
        fake_->on("/next/" + from + "/to/CBG", reply);
        const auto a = request("GET", "/getnexttraintimes?from=" + from + "&to=CBG");
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 200);
        EXPECT_EQ(a->body, R"({"sta":"14:44","eta":"On time"})");
    }
    EXPECT_EQ(fake_->requestHeads().size(), asked + 2); // the Location was never asked for
}

// The values arrive decoded: %0A is a newline and + is a space. The log writes the newline as a
// backslash and an n, so a query cannot forge a line of its own, and the eight-line count would
// break otherwise. In the upstream path both are encoded again, the space as %20 and not as +.
TEST_F(TrainEndpoints, ClientControlledTextStaysOnOneLogLine) {
    const std::size_t asked = fake_->requestHeads().size();
    const auto a = request("GET", "/gettrains?from=%0Ax&to=+");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200); // both values are non-empty: the board is fetched
    const std::vector<std::string> lines = newLogLines();
    ASSERT_EQ(lines.size(), 8u) << server_->stderrText().substr(logMark_);
    EXPECT_EQ(lines[1], "-- map[from:\\nx to: ]");
    EXPECT_EQ(lines[3], "-- From: \\nx");
    EXPECT_EQ(lines[4], "-- To:  ");
    EXPECT_EQ(lines[6], "-- url: /all/%0Ax/to/%20/10?accessToken=" + kMaskedToken);
    const std::vector<std::string> heads = fake_->requestHeads();
    ASSERT_EQ(heads.size(), asked + 1);
    EXPECT_EQ(heads.back().rfind("GET /all/%0Ax/to/%20/10?accessToken=", 0), 0u);
}

// Every proxy variable points at a port other than the upstream's, so a client that obeyed one
// could not fetch the board and the 200 would fail.
TEST(TrainEndpointsEnvironment, ProxyVariablesAreIgnored) {
    auto fake = FakeUpstream::start();
    ASSERT_NE(fake, nullptr);
    fake->setFallback(fixtureBoards(sourceDir() + "/tests/fixtures/upstream"));
    ServerOptions options;
    options.env = {{"SSL_CERT_FILE", fake->caFile()},
                   {"UPSTREAM_BASE_URL", fake->baseUrl()},
                   {"ACCESS_TOKEN", kGuid},
                   {"https_proxy", "http://127.0.0.1:9"},
                   {"HTTPS_PROXY", "http://127.0.0.1:9"},
                   {"ALL_PROXY", "http://127.0.0.1:9"},
                   {"all_proxy", "http://127.0.0.1:9"}};
    // An inherited exemption for local addresses would bypass the proxies and let the test pass
    // even if the variables were obeyed.
    options.unset = {"NO_PROXY", "no_proxy"};
    auto server = ServerProcess::start(options);
    ASSERT_NE(server->port(), 0) << server->stderrText();
    const auto a = get(server->port(), "/getnexttraintimes?from=KGX&to=CBG");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200) << server->stderrText();
    EXPECT_EQ(a->body, R"({"sta":"14:44","eta":"On time"})");
    EXPECT_EQ(fake->requestHeads().size(), 1u);
}

TEST(TrainEndpointsEnvironment, Http2IsNegotiatedWhenTheUpstreamOffersIt) {
    auto certs = FakeUpstream::start(); // only its CA and certificate are used
    ASSERT_NE(certs, nullptr);
    // Declared before the HTTP/2 server that reads from it, so the directory is removed only after
    // that server is gone.
    TempDir docs;
    // The document is stored under the request path itself, so the file server answers the board
    // query without a script.
    docs.write("next/KGX/to/CBG", upstreamFixture("next-KGX-CBG.json"));
    auto h2 = Http2Upstream::start(*certs, docs.path());
    if (h2 == nullptr)
        GTEST_SKIP() << "nghttpd is not installed";
    ServerOptions options;
    options.env = {{"SSL_CERT_FILE", certs->caFile()},
                   {"UPSTREAM_BASE_URL", h2->baseUrl()},
                   {"ACCESS_TOKEN", kGuid}};
    auto server = ServerProcess::start(options);
    ASSERT_NE(server->port(), 0) << server->stderrText();
    const auto a = get(server->port(), "/getnexttraintimes?from=KGX&to=CBG");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200) << server->stderrText();
    EXPECT_EQ(a->body, R"({"sta":"14:44","eta":"On time"})");
    const std::string log = h2->log();
    // The frame log shows the request as HTTP/2 header fields.
    EXPECT_NE(log.find(std::string(":path: /next/KGX/to/CBG?accessToken=") + kGuid),
              std::string::npos)
        << log;
    // Searched in lower case because HTTP/2 field names are sent that way, unlike the HTTP/1.1
    // heads checked above.
    EXPECT_EQ(log.find("accept-encoding"), std::string::npos);
}

// Queries on one connection are served by one loop thread, which keeps the session the
// upstream gave the first of them.
TEST(TrainEndpointsEnvironment, LaterQueriesResumeTheUpstreamSession) {
    auto fake = FakeUpstream::start(0, Resumption::On);
    ASSERT_NE(fake, nullptr);
    fake->setFallback(fixtureBoards(sourceDir() + "/tests/fixtures/upstream"));
    ServerOptions options;
    options.env = {{"SSL_CERT_FILE", fake->caFile()},
                   {"UPSTREAM_BASE_URL", fake->baseUrl()},
                   {"ACCESS_TOKEN", kGuid}};
    auto server = ServerProcess::start(options);
    ASSERT_NE(server->port(), 0) << server->stderrText();
    // One connection for all three queries keeps them on the same loop thread; separate
    // connections might land on threads that hold no session yet.
    Client client(server->port());
    ASSERT_TRUE(client.connected());
    for (const char* target : {"/gettrains?from=KGX&to=CBG", "/getnexttraintimes?from=KGX&to=CBG",
                               "/gettrains?from=KGX&to=CBG"}) {
        SCOPED_TRACE(target);
        ASSERT_TRUE(
            client.send(std::string("GET ") + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
        const auto a = client.readAnswer(false, 10s);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 200) << server->stderrText();
    }
    // One entry per handshake, true where the session was resumed: the first is full and the next
    // two reuse it, across both endpoints. Three entries also mean that each query made a new
    // connection to the upstream.
    EXPECT_EQ(fake->handshakes(), (std::vector<bool>{false, true, true}));
    EXPECT_EQ(fake->requestHeads().size(), 3u);
}

} // namespace
