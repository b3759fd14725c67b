// A dead, slow or broken upstream against the real binary: each fault is a 502 or 504 with
// the client's error text in the log (token masked), and the server keeps serving.
#include "tests/support/fake_upstream.h"
#include "tests/support/server_process.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace testsupport;

// Puts the server in front of upstreams that reset, stall, send too much, refuse or show an
// untrusted certificate, and checks that the client gets a 502 or 504 with a fixed body. The first
// test runs its cases in parallel against one server while ordinary queries go on; the second
// starts a server per bad base URL. Both then look up the failure line in the log by the URL it
// names, and check that the server is alive and still answers.
constexpr const char* kGuid = "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d";
// The query as the log shows it, with one asterisk for each of the token's 36 characters.
const std::string kMasked = "?accessToken=" + std::string(36, '*');

std::unique_ptr<ServerProcess> serverFor(const std::string& baseUrl, const std::string& caFile) {
    ServerOptions options;
    options.env = {
        {"SSL_CERT_FILE", caFile}, {"UPSTREAM_BASE_URL", baseUrl}, {"ACCESS_TOKEN", kGuid}};
    return ServerProcess::start(options);
}

// 45 s is more than the 30 s bound of the server's upstream client, so a stalled case ends with
// the server's 504 and not with the test giving up first.
std::optional<Answer> slowGet(int port, const std::string& target) {
    return fetch(port, "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n", false, 45s);
}

// The log line of a failed fetch for the board path, or empty.
void expectGatewayAnswer(const std::optional<Answer>& a, int status) {
    // A fatal check in a helper returns from the helper only, so the caller carries on with its
    // next case.
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, status);
    EXPECT_EQ(a->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(a->body, status == 504 ? "Gateway Timeout" : "Bad Gateway");
}

TEST(TrainFaults, BrokenAndStalledUpstreamsAnswerGatewayErrors) {
    auto fake = FakeUpstream::start();
    auto silent = FakeUpstream::start(); // accepts and never shakes hands
    ASSERT_TRUE(fake && silent);
    // Accepting without a handshake stalls the server before any HTTP is exchanged, which the Hang
    // mode, set for a single path, cannot do.
    silent->setHangOnAccept(true);
    fake->setFallback(fixtureBoards(sourceDir() + "/tests/fixtures/upstream"));

    UpstreamReply reset = UpstreamReply::answer(200, std::string(200000, 'r'));
    reset.mode = UpstreamReply::Mode::ResetMidBody;
    UpstreamReply truncated = UpstreamReply::answer(200, R"({"departures":[]})");
    truncated.mode = UpstreamReply::Mode::Truncate;
    UpstreamReply hang;
    hang.mode = UpstreamReply::Mode::Hang;
    // 400 bytes over 80 s is about 5 bytes a second. Data keeps coming, so only a bound on the
    // whole exchange ends it, not one on idle time.
    UpstreamReply trickle = UpstreamReply::answer(200, std::string(400, 't'));
    trickle.mode = UpstreamReply::Mode::Trickle; // 80 s for the whole body
    fake->on("/all/RST/to/CBG/10", reset);
    fake->on("/next/TRU/to/CBG", truncated);
    // 20 << 20 is 20,971,520 bytes, above the 16 MiB limit of 16,777,216.
    fake->on("/next/BIG/to/CBG", UpstreamReply::answer(200, std::string(20u << 20, 'b')));
    fake->on("/next/HNG/to/CBG", hang);
    fake->on("/all/TRK/to/CBG/10", trickle);
    // The server has a single base URL, so the silent upstream is reached through a redirect. The
    // new URL has no query, which is why its failure line is looked up without the masked token.
    fake->on("/next/SIL/to/CBG", UpstreamReply::redirect(silent->baseUrl() + "/next/SIL/to/CBG"));
    UpstreamReply bigHead = UpstreamReply::answer(200, "{}");
    bigHead.fields.emplace_back("X-Pad", "");
    // The field is added empty first so that headSize() already counts its name and separators,
    // and each 'p' then adds exactly one byte. With a head of 100 bytes the padding would be
    // 10,485,761 - 100 = 10,485,661.
    bigHead.fields.back().second.assign((10u << 20) + 1 - FakeUpstream::headSize(bigHead), 'p');
    fake->on("/all/HDR/to/CBG/10", bigHead); // one byte over the 10 MiB head limit

    auto server = serverFor(fake->baseUrl(), fake->caFile());
    ASSERT_NE(server->port(), 0) << server->stderrText();
    const int port = server->port();

    struct Case {
        const char* name;
        std::string target;
        std::string path; // as the failure line names it
        int status;
    };
    const std::vector<Case> cases = {
        {"reset mid-body", "/gettrains?from=RST&to=CBG", "/all/RST/to/CBG/10" + kMasked, 502},
        {"body cut short", "/getnexttraintimes?from=TRU&to=CBG", "/next/TRU/to/CBG" + kMasked, 502},
        {"body over 16 MiB", "/getnexttraintimes?from=BIG&to=CBG", "/next/BIG/to/CBG" + kMasked,
         502},
        {"no answer", "/getnexttraintimes?from=HNG&to=CBG", "/next/HNG/to/CBG" + kMasked, 504},
        {"body trickling", "/gettrains?from=TRK&to=CBG", "/all/TRK/to/CBG/10" + kMasked, 504},
        {"no handshake", "/getnexttraintimes?from=SIL&to=CBG", silent->baseUrl() + "/next/SIL",
         504},
        {"head over 10 MiB", "/gettrains?from=HDR&to=CBG", "/all/HDR/to/CBG/10" + kMasked, 502},
    };
    // The stalled cases take the client's 10 s and 30 s bounds, so all run at once while
    // ordinary queries go on being answered.
    std::vector<std::optional<Answer>> answers(cases.size());
    // The answers vector has its full size before the threads start, so each thread writes only
    // its own element and no lock is needed.
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < cases.size(); ++i)
        clients.emplace_back([&, i] { answers[i] = slowGet(port, cases[i].target); });
    // Waits until all seven cases have reached the upstream, the silent one by its redirect
    // request, so the queries below really run beside them.
    ASSERT_TRUE(fake->waitForRequests(cases.size(), 10s));
    for (int i = 0; i < 5; ++i) {
        const auto ok = get(port, "/getnexttraintimes?from=KGX&to=CBG");
        ASSERT_TRUE(ok);
        EXPECT_EQ(ok->status, 200);
        EXPECT_EQ(ok->body, R"({"sta":"14:44","eta":"On time"})");
    }
    // The answers may be read only after the joins; until then a thread may still be writing one.
    for (std::thread& t : clients)
        t.join();

    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        expectGatewayAnswer(answers[i], cases[i].status);
        const std::string line = failureLine(server->stderrText(), cases[i].path);
        EXPECT_FALSE(line.empty()) << server->stderrText();
        // The quote, colon and space end the quoted URL, so finding them shows that a reason
        // follows it.
        EXPECT_NE(line.find("\": "), std::string::npos) << line;
    }
    // Checked after the failures because their lines quote whole URLs, the place where the token
    // could slip out.
    EXPECT_EQ(server->stderrText().find(kGuid), std::string::npos);
    EXPECT_TRUE(server->alive());
    const auto after = get(port, "/gettrains?from=KGX&to=CBG");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
}

TEST(TrainFaults, RefusedAndUntrustedUpstreamsAnswerBadGateway) {
    // Bound but never listening: every connection attempt is refused.
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so bind() picks a free one and getsockname() reads it back in network
    // order. Keeping the socket open holds the port, so no other process can start listening there
    // during the test.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string refusedUrl = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

    // Serves only as the source of a CA file; no query is sent to it.
    auto trusted = FakeUpstream::start();
    auto stranger = FakeUpstream::start(); // a certificate from a CA the server does not trust
    ASSERT_TRUE(trusted && stranger);
    // With valid boards behind the wrong certificate, a server that skipped the check would answer
    // 200 and fail the test.
    stranger->setFallback(fixtureBoards(sourceDir() + "/tests/fixtures/upstream"));

    struct Case {
        const char* name;
        std::string baseUrl;
    };
    const Case cases[] = {{"refused", refusedUrl}, {"untrusted certificate", stranger->baseUrl()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = serverFor(c.baseUrl, trusted->caFile());
        ASSERT_NE(server->port(), 0) << server->stderrText();
        for (const char* target :
             {"/gettrains?from=KGX&to=CBG", "/getnexttraintimes?from=KGX&to=CBG"})
            expectGatewayAnswer(get(server->port(), target), 502);
        const std::string line =
            failureLine(server->stderrText(), c.baseUrl + "/next/KGX/to/CBG" + kMasked);
        // The line must begin with the request itself, so the returned text has to come without
        // the log's date prefix.
        EXPECT_EQ(line.rfind("Get \"" + c.baseUrl + "/next/KGX/to/CBG" + kMasked + "\": ", 0), 0u)
            << server->stderrText();
        EXPECT_TRUE(server->alive());
        // The timestamp answer needs no upstream and still works.
        const auto dummy = get(server->port(), "/gettrains");
        ASSERT_TRUE(dummy);
        EXPECT_EQ(dummy->status, 200);
    }
    // The handshake has to fail before a request is written, so the token in the query never
    // reaches an upstream whose certificate was refused.
    EXPECT_TRUE(stranger->requestHeads().empty());
    ::close(holder);
}

} // namespace
