// Hostile and broken upstreams against the real binary, one row each: the answer the train
// query gets, the cause its log line names, and a bound on how long it took. Every row runs at
// once on a server with one loop thread, so a row that stalls would hold up the others; the
// rows reach their fakes through redirects from the first one (HTTP/2 speakers, certificates
// of their own, names that only the test's name server knows, or that it never answers).
#include "tests/support/fake_upstream.h"
#include "tests/support/http2_frames.h"
#include "tests/support/server_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>

namespace {

using namespace testsupport;
using Clock = std::chrono::steady_clock;

constexpr const char* kGuid = "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d";

// --- HTTP/2 frames as a hostile server writes them ------------------------------------------

constexpr std::uint8_t kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kPing = 6,
                       kGoaway = 7;
constexpr std::uint8_t kEndStream = 1, kEndHeaders = 4;

const std::string kServerSettings = frame(kSettings, 0, 0);

std::string h2Head(std::string_view status, std::uint32_t stream = 1) {
    return frame(kHeaders, kEndHeaders, stream, literal(":status", status));
}

// The server's frames, then the connection held open: only the client can end the call.
UpstreamReply h2Script(std::string frames) {
    UpstreamReply r;
    r.mode = UpstreamReply::Mode::Raw;
    r.body = std::move(frames);
    r.holdOpen = true;
    return r;
}

UpstreamReply raw(std::string bytes) {
    UpstreamReply r;
    r.mode = UpstreamReply::Mode::Raw;
    r.body = std::move(bytes);
    return r;
}

std::string interimHeads(int n, std::size_t pad = 0) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += pad == 0 ? std::string("HTTP/1.1 100 Continue\r\n\r\n")
                        : "HTTP/1.1 103 Early Hints\r\nLink: " + std::string(pad, 'l') + "\r\n\r\n";
    return out;
}

// The first CPU this process may run on, for a server with one loop thread.
int firstCpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int i = 0; i < CPU_SETSIZE; ++i)
            if (CPU_ISSET(i, &set))
                return i;
    return 0;
}

// The log line of the failed fetch whose URL holds marker, or empty.
// Whether a count line names the cause: a failure whose cause its loop had written in full
// within the second is counted instead, in a line that follows within the second.
bool countedFailure(const ServerProcess& server, const std::string& cause) {
    return eventually(
        [&] {
            for (const std::string& line : splitLines(server.stderrText()))
                if (line.find(" failed in the last 1 s: ") != std::string::npos &&
                    line.find(cause) != std::string::npos)
                    return true;
            return false;
        },
        3s);
}

struct Row {
    const char* name;
    std::string code;  // the station code: the path /all/CODE/to/CBG/10 names the row
    int status;        // the answer to the train query
    std::string cause; // in the log line of a failure
    std::chrono::milliseconds atLeast{0};
    std::chrono::milliseconds within{5000};
};

TEST(HostileUpstream, EachFaultAnswersAtOnceAndTheRestStillHold) {
    auto main = FakeUpstream::start();
    ASSERT_NE(main, nullptr);
    std::vector<std::unique_ptr<FakeUpstream>> others;
    // A fake of its own for a row, reached by a redirect to url(fake) + the row's path.
    const auto another = [&](FakeUpstreamSetup setup) -> FakeUpstream& {
        others.push_back(FakeUpstream::start(setup));
        EXPECT_NE(others.back(), nullptr);
        return *others.back();
    };
    const auto pathOf = [](const std::string& code) { return "/all/" + code + "/to/CBG/10"; };
    const auto redirectTo = [&](const std::string& code, const std::string& origin) {
        main->on(pathOf(code), UpstreamReply::redirect(origin + pathOf(code)));
    };
    FakeUpstreamSetup h2;
    h2.http2 = true;
    const auto h2Row = [&](const std::string& code, std::string frames) {
        FakeUpstream& fake = another(h2);
        fake.on("*", h2Script(kServerSettings + std::move(frames)));
        redirectTo(code, fake.baseUrl());
    };

    // --- The faults.
    h2Row("H2W", frame(kSettings, 0, 0, std::string("\0\4", 2) + be32(1u << 31)));
    h2Row("H2S", h2Head("200", 2));
    h2Row("H2P", frame(kPing, 0, 0, "1234567"));
    UpstreamReply continues = raw(interimHeads(1));
    continues.repeat = true; // 100 Continue without end
    main->on(pathOf("CON"), continues);
    // Three interim heads of 3.5 MiB each: under the limit one by one, over it together.
    main->on(pathOf("EHT"),
             raw(interimHeads(3, 3670016) + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"));
    std::string sixEarlyHints;
    for (int i = 0; i < 6; ++i)
        sixEarlyHints += h2Head("103");
    h2Row("H2I", sixEarlyHints + h2Head("200") + frame(kData, kEndStream, 1, "{}"));
    // One 4000-byte field in the decoder's table, then 3000 one-byte references to it: 12 MB
    // of trailer fields from 7 KB on the wire.
    h2Row("H2B",
          h2Head("200") + frame(kData, 0, 1, "{}") +
              frame(kHeaders, kEndHeaders | kEndStream, 1,
                    literal("x-bomb", std::string(4000, 'b'), true) + std::string(3000, '\xbe')));
    UpstreamReply cut = raw("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n"
                            "{\"departures\":[{\"crs\":\"CBG\",");
    cut.closeNotify = false;
    main->on(pathOf("CUT"), cut);
    main->on(pathOf("UPG"), raw("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n"
                                "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"));
    main->on(pathOf("GZC"), raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
                                "4\r\n\x1f\x8b\x08\x08\r\n0\r\n\r\n"));
    FakeUpstreamSetup commonNameOnly;
    commonNameOnly.leaf.commonName = "localhost";
    commonNameOnly.leaf.altNames = "";
    FakeUpstream& cnOnly = another(commonNameOnly);
    cnOnly.on(pathOf("CNO"), UpstreamReply::answer(200, "{}"));
    redirectTo("CNO", "https://localhost:" + std::to_string(cnOnly.port()));
    FakeUpstreamSetup partial;
    partial.leaf.altNames = "DNS:b*.example.com";
    FakeUpstream& partialWildcard = another(partial);
    partialWildcard.on(pathOf("PWC"), UpstreamReply::answer(200, "{}"));
    redirectTo("PWC", "https://board.example.com:" + std::to_string(partialWildcard.port()));
    // Never answered by the name server.
    redirectTo("DNS", "https://hang.example.com:" + std::to_string(main->port()));
    main->on(pathOf("ESC"),
             UpstreamReply::redirect("http://127.0.0.1:9/all/ESC/\x1b[2J\x1b]0;x\a"));

    // --- What held before and must still hold.
    UpstreamReply untilClose = raw("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{}");
    main->on(pathOf("RTC"), untilClose);
    main->on(pathOf("FIV"),
             raw(interimHeads(5) + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"));
    UpstreamReply chunked = UpstreamReply::answer(200, "{}");
    chunked.mode = UpstreamReply::Mode::Chunked;
    main->on(pathOf("CHK"), chunked);
    FakeUpstreamSetup whole;
    whole.leaf.altNames = "DNS:*.example.com";
    FakeUpstream& wholeWildcard = another(whole);
    wholeWildcard.on(pathOf("WWC"), UpstreamReply::answer(200, "{}"));
    redirectTo("WWC", "https://board.example.com:" + std::to_string(wholeWildcard.port()));
    h2Row("H2A", h2Head("200") + frame(kData, kEndStream, 1, "{}"));
    h2Row("H2R", frame(kRstStream, 0, 1, be32(7)));
    h2Row("H2G", frame(kGoaway, 0, 0, be32(0) + be32(2)));

    // A session must not outlive its certificate: valid for 8 s, asked for before the rows
    // and again after them (the name server's row alone takes 10 s).
    FakeUpstreamSetup shortLived;
    shortLived.resumption = Resumption::On;
    shortLived.leaf.validFor = std::chrono::seconds(8);
    FakeUpstream& expiring = another(shortLived);
    expiring.on(pathOf("SES"), UpstreamReply::answer(200, "{}"));
    redirectTo("SES", expiring.baseUrl());
    const auto validUntil = Clock::now() + 8s;

    auto names = FakeNameServer::start({{"board.example.com", "127.0.0.1"}});
    ASSERT_NE(names, nullptr);
    TempDir dir;
    std::string bundle = main->caPem();
    for (const auto& fake : others)
        bundle += fake->caPem();
    dir.write("roots.pem", bundle);

    ServerOptions options;
    options.env = {{"SSL_CERT_FILE", dir.file("roots.pem")},
                   {"UPSTREAM_BASE_URL", main->baseUrl()},
                   {"ACCESS_TOKEN", kGuid},
                   {"QUORVANE_TEST_NAME_SERVER", names->address()}};
    options.shellPrefix = "taskset -p -c " + std::to_string(firstCpu()) + " $$ >/dev/null;";
    auto server = ServerProcess::start(options);
    ASSERT_NE(server->port(), 0) << server->stderrText();
    const int port = server->port();
    const auto query = [port](const std::string& code) {
        return fetch(port, "GET /gettrains?from=" + code + "&to=CBG HTTP/1.1\r\nHost: x\r\n\r\n",
                     false, 45s);
    };
    const auto first = query("SES");
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200) << server->stderrText();
    ASSERT_LT(Clock::now(), validUntil) << "too slow to test the session before it expires";

    using std::chrono::milliseconds;
    const std::vector<Row> rows = {
        {"HTTP/2 initial window of 2^31", "H2W", 502,
         "HTTP/2 connection error: FLOW_CONTROL_ERROR"},
        {"HTTP/2 HEADERS on stream 2", "H2S", 502, "HTTP/2 connection error: PROTOCOL_ERROR"},
        {"HTTP/2 PING of 7 bytes", "H2P", 502, "HTTP/2 connection error: FRAME_SIZE_ERROR"},
        {"endless 100 Continue", "CON", 502, "more than 5 interim answers"},
        {"10.5 MiB of interim heads, then 200", "EHT", 502, "response head over 10 MiB"},
        {"HTTP/2 six 103 heads", "H2I", 502, "more than 5 interim answers"},
        {"HTTP/2 HPACK bomb in the trailers", "H2B", 502, "response head over 10 MiB"},
        {"a name server that never answers", "DNS", 504, "timeout: no connection within 10 s",
         milliseconds(9000), milliseconds(15000)},
        {"read-to-close body cut without close_notify", "CUT", 502,
         "closed before the end of the body"},
        {"101 without an upgrade asked for", "UPG", 502, "101 Switching Protocols"},
        {"Transfer-Encoding: gzip, chunked", "GZC", 502, "a transfer coding other than chunked"},
        {"the name only in the subject CN", "CNO", 502, "hostname mismatch"},
        {"a partial wildcard", "PWC", 502, "hostname mismatch"},
        {"a Location with terminal escapes", "ESC", 502, "\\x1b[2J\\x1b]0;x\\x07"},
        {"read-to-close body with close_notify", "RTC", 200, ""},
        {"five 100 Continue, then 200", "FIV", 200, ""},
        {"chunked body", "CHK", 200, ""},
        {"whole-label wildcard, name from the name server", "WWC", 200, ""},
        {"HTTP/2 answer", "H2A", 200, ""},
        {"HTTP/2 RST_STREAM", "H2R", 502, "stream error: REFUSED_STREAM"},
        {"HTTP/2 GOAWAY before the answer", "H2G", 502, "stream error"},
    };
    std::vector<std::optional<Answer>> answers(rows.size());
    std::vector<Clock::duration> took(rows.size());
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < rows.size(); ++i)
        clients.emplace_back([&, i] {
            const auto start = Clock::now();
            answers[i] = query(rows[i].code);
            took[i] = Clock::now() - start;
        });
    for (std::thread& t : clients)
        t.join();

    const std::string log = server->stderrText();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        const auto ms = std::chrono::duration_cast<milliseconds>(took[i]);
        std::printf("%-50s %d in %6lld ms\n", row.name, answers[i] ? answers[i]->status : 0,
                    static_cast<long long>(ms.count()));
        ASSERT_TRUE(answers[i]);
        EXPECT_EQ(answers[i]->status, row.status) << log;
        EXPECT_GE(ms, row.atLeast);
        EXPECT_LT(ms, row.within);
        const std::string line = failureLine(log, "/all/" + row.code + "/");
        if (row.status == 200) {
            EXPECT_EQ(answers[i]->body, "{}");
            EXPECT_EQ(line, "");
        } else if (line.empty()) {
            EXPECT_TRUE(countedFailure(*server, row.cause)) << log;
        } else {
            EXPECT_NE(line.find(row.cause), std::string::npos) << line << "\n" << log;
        }
    }
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << "a terminal escape reached the log";
    EXPECT_EQ(log.find(kGuid), std::string::npos);

    // The ticket the first call got is past its certificate: not offered, and the full
    // handshake finds the certificate expired.
    std::this_thread::sleep_until(validUntil + 1500ms);
    const auto start = Clock::now();
    const auto second = query("SES");
    const auto ms = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    std::printf("%-50s %d in %6lld ms\n", "a session past its certificate",
                second ? second->status : 0, static_cast<long long>(ms.count()));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 502);
    EXPECT_LT(ms, 5000ms);
    EXPECT_NE(failureLine(server->stderrText(), "/all/SES/").find("certificate has expired"),
              std::string::npos)
        << server->stderrText();
    EXPECT_EQ(expiring.handshakes(), std::vector<bool>{false});
    EXPECT_TRUE(server->alive());
}

} // namespace
