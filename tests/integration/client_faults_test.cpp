// Client faults against the real binary: request smuggling shapes, garbage and NUL bytes, bursts
// of connections that come and go, and clients that vanish in the middle of a large answer.
// Every case ends with the server still answering, its sockets given back and its console quiet.
#include "tests/support/server_process.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace testsupport;
using namespace std::string_literals;

constexpr std::size_t kBigFile = std::size_t{8} * 1024 * 1024;

// The server's open sockets (the listener included), from /proc.
int socketCount(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr)
        return -1;
    int count = 0;
    while (const dirent* e = ::readdir(d)) {
        char target[64] = {};
        const std::string path = dir + "/" + e->d_name;
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)).starts_with("socket:"))
            ++count;
    }
    ::closedir(d);
    return count;
}

// The soft open-file limit of a process, from /proc; 0 when unreadable.
long openFileLimit(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Max open files", 0) == 0)
            return std::atol(line.c_str() + std::strlen("Max open files"));
    }
    return 0;
}

class ClientFaults : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        dir_->write("dist/big.bin", patternedBytes(kBigFile));
        dir_->write("dist/small.txt", "small\n");
        ServerOptions o;
        o.workdir = dir_->path();
        server_ = ServerProcess::start(o).release();
        ASSERT_NE(server_->port(), 0) << server_->stderrText();
        ASSERT_TRUE(get(server_->port(), "/getroute"));
        baselineSockets_ = socketCount(server_->pid());
        ASSERT_GE(baselineSockets_, 1) << "the listening socket is not visible in /proc";
        startupStderr_ = server_->stderrText();
    }
    static void TearDownTestSuite() {
        delete server_;
        delete dir_;
        server_ = nullptr;
        dir_ = nullptr;
    }
    static int port() { return server_->port(); }

    // What every case ends with: an answer on a new connection, every socket of the faults
    // closed by the server, and nothing written to the console.
    static void expectRecovered() {
        ASSERT_TRUE(server_->alive());
        const auto a = get(port(), "/getroute");
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 200);
        int sockets = -1;
        for (int i = 0; i < 100; ++i) {
            sockets = socketCount(server_->pid());
            if (sockets <= baselineSockets_)
                break;
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_LE(sockets, baselineSockets_) << "connections left open by the server";
        EXPECT_EQ(server_->stderrText(), startupStderr_);
    }

    static TempDir* dir_;
    static ServerProcess* server_;
    static int baselineSockets_;
    static std::string startupStderr_;
};

TempDir* ClientFaults::dir_ = nullptr;
ServerProcess* ClientFaults::server_ = nullptr;
int ClientFaults::baselineSockets_ = 0;
std::string ClientFaults::startupStderr_;

// A request hidden after each shape: if the server ever dispatches it, the placeholder prints
// its query to standard output, where the test looks for it.
const std::string kSmuggled = "GET /getservice?smuggled=1 HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string kPost = "POST /x HTTP/1.1\r\nHost: x\r\n";
const std::string kChunked = kPost + "Transfer-Encoding: chunked\r\n\r\n";

struct FramingCase {
    const char* name;
    std::string bytes;
    int status;
    bool closes; // true: kSmuggled follows and must never be answered; false: kept alive
};

// Each shape is one a front end might frame differently from us. The server either reads it one
// way that every reading agrees on (and keeps the connection), or answers and closes, or refuses
// it with 400 and closes; it never reads a second request out of bytes a peer took as one.
TEST_F(ClientFaults, AmbiguousFramingIsRefusedOrEndsTheConnection) {
    const FramingCase cases[] = {
        // Content-Length together with Transfer-Encoding: chunks win, then the connection ends.
        {"length then chunked",
         kPost + "Content-Length: 6\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "0\r\n\r\n",
         404, true},
        {"chunked then length",
         kPost + "Transfer-Encoding: chunked\r\nContent-Length: 6\r\n\r\n"
                 "0\r\n\r\n",
         404, true},
        {"length 0 with a request inside the chunk",
         kPost + "Content-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n" +
             [] {
                 char size[16];
                 std::snprintf(size, sizeof size, "%zx\r\n", kSmuggled.size());
                 return size + kSmuggled + "\r\n0\r\n\r\n";
             }(),
         404, true},
        // identity is no coding, but a peer may still take the field as framing.
        {"length then identity",
         kPost + "Content-Length: 5\r\nTransfer-Encoding: identity\r\n\r\nhello", 404, true},
        {"identity then length",
         kPost + "Transfer-Encoding: identity\r\nContent-Length: 5\r\n\r\nhello", 404, true},
        {"HTTP/1.0 keep-alive with chunked",
         "POST /x HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
         "0\r\n\r\n",
         404, true},
        // Content-Length that is not one plain number.
        {"two equal lengths", kPost + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello", 400,
         true},
        {"two different lengths", kPost + "Content-Length: 5\r\nContent-Length: 0\r\n\r\nhello",
         400, true},
        {"length list", kPost + "Content-Length: 5, 5\r\n\r\nhello", 400, true},
        {"signed length", kPost + "Content-Length: +5\r\n\r\nhello", 400, true},
        {"negative length", kPost + "Content-Length: -1\r\n\r\n", 400, true},
        {"hex length", kPost + "Content-Length: 0x5\r\n\r\nhello", 400, true},
        {"space inside the length", kPost + "Content-Length: 5 5\r\n\r\nhello", 400, true},
        {"empty length", kPost + "Content-Length: \r\n\r\n", 400, true},
        {"length past 64 bits", kPost + "Content-Length: 99999999999999999999\r\n\r\n", 400, true},
        // Obsolete line folding.
        {"folded field", kPost + "X-A: 1\r\n 2\r\n\r\n", 400, true},
        {"folded with a tab", kPost + "X-A: 1\r\n\t2\r\n\r\n", 400, true},
        {"folded Transfer-Encoding", kPost + "Transfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n", 400,
         true},
        {"folded Content-Length", kPost + "Content-Length:\r\n 5\r\n\r\nhello", 400, true},
        {"fold right after the request line", "GET /getroute HTTP/1.1\r\n Host: x\r\n\r\n", 400,
         true},
        // A CR that does not end a line.
        {"bare CR in a value", kPost + "X-A: a\rb\r\n\r\n", 400, true},
        {"bare CR ending the request line", "GET /getroute HTTP/1.1\rHost: x\r\n\r\n", 400, true},
        {"bare CR as the empty line", kPost + "Content-Length: 0\r\n\r\r\n", 400, true},
        {"bare CR in Transfer-Encoding", kPost + "Transfer-Encoding: chunked\rx\r\n\r\n0\r\n\r\n",
         400, true},
        {"bare CR in a chunk size line", kChunked + "1\rx\r\n", 400, true},
        // White space before the colon.
        {"space before the colon", kPost + "Transfer-Encoding : chunked\r\n\r\n0\r\n\r\n", 400,
         true},
        {"tab before the colon", kPost + "Content-Length\t: 5\r\n\r\nhello", 400, true},
        {"space inside a name", kPost + "Content Length: 5\r\n\r\nhello", 400, true},
        {"space before the colon of Host", "GET /getroute HTTP/1.1\r\nHost : x\r\n\r\n", 400, true},
        // Transfer codings other than a lone chunked.
        {"chunked then gzip", kPost + "Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", 400,
         true},
        {"gzip then chunked", kPost + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 400,
         true},
        {"misspelt chunked", kPost + "Transfer-Encoding: chunkedx\r\n\r\n0\r\n\r\n", 400, true},
        {"quoted chunked", kPost + "Transfer-Encoding: \"chunked\"\r\n\r\n0\r\n\r\n", 400, true},
        // Chunk sizes.
        {"non-hex size", kChunked + "zz\r\nhello\r\n0\r\n\r\n", 400, true},
        {"negative size", kChunked + "-1\r\n\r\n", 400, true},
        {"size with 0x", kChunked + "0x5\r\nhello\r\n0\r\n\r\n", 400, true},
        {"space before the size", kChunked + " 5\r\nhello\r\n0\r\n\r\n", 400, true},
        {"space after the size", kChunked + "5 \r\nhello\r\n0\r\n\r\n", 400, true},
        {"size with a plus", kChunked + "+5\r\nhello\r\n0\r\n\r\n", 400, true},
        {"size past 64 bits", kChunked + "fffffffffffffffff1\r\nhello\r\n0\r\n\r\n", 400, true},
        {"empty size line", kChunked + "\r\nhello\r\n0\r\n\r\n", 400, true},
        {"data longer than its size", kChunked + "3\r\nhello\r\n0\r\n\r\n", 400, true},
        {"data shorter than its size", kChunked + "5\r\nhi\r\n0\r\n\r\n", 400, true},
        {"size line over the line limit", kChunked + std::string(5000, '0') + "5\r\nhello\r\n", 400,
         true},
        // Chunk extensions: skipped when well formed, refused when they hide a line end.
        {"extension", kChunked + "5;name=value\r\nhello\r\n0\r\n\r\n", 404, false},
        {"quoted extension", kChunked + "5;name=\"a;b\"\r\nhello\r\n0\r\n\r\n", 404, false},
        {"extension on the last chunk", kChunked + "5\r\nhello\r\n0;x=y\r\n\r\n", 404, false},
        {"extension without a size", kChunked + ";x\r\nhello\r\n0\r\n\r\n", 400, true},
        {"bare CR in an extension", kChunked + "5;a\rb\r\nhello\r\n0\r\n\r\n", 400, true},
        {"extension over the line limit", kChunked + "5;" + std::string(5000, 'x') + "\r\nhello",
         400, true},
        // Trailers.
        {"trailer field", kChunked + "5\r\nhello\r\n0\r\nX-T: 1\r\n\r\n", 404, false},
        {"folded trailer", kChunked + "0\r\nX-T: 1\r\n 2\r\n\r\n", 400, true},
        {"trailer without a colon", kChunked + "0\r\nbad\r\n\r\n", 400, true},
    };
    for (const FramingCase& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(port());
        ASSERT_TRUE(client.send(c.closes ? c.bytes + kSmuggled : c.bytes));
        const auto a = client.readAnswer();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, c.status) << a->body;
        if (c.closes) {
            EXPECT_EQ(a->header("Connection"), "close");
            EXPECT_TRUE(client.waitClosed(3s));
            EXPECT_EQ(client.pending(), "") << "a second answer followed";
            continue;
        }
        EXPECT_EQ(a->header("Connection"), std::nullopt);
        // The body ended exactly where the chunks did: the next request reads cleanly.
        ASSERT_TRUE(client.send("GET /getroute HTTP/1.1\r\nHost: x\r\n\r\n"));
        const auto next = client.readAnswer();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->status, 200);
        EXPECT_EQ(next->body, "{}");
    }
    // Dispatching any hidden request would have printed its query.
    ASSERT_TRUE(get(port(), "/getservice?marker=end"));
    EXPECT_TRUE(server_->waitForStdout("map[marker:end]"));
    EXPECT_EQ(server_->stdoutText().find("smuggled"), std::string::npos);
    expectRecovered();
}

struct GarbageCase {
    const char* name;
    std::string bytes;
    bool halfClose; // shut the sending side after the bytes
    int status;
    bool closes;
};

// Bytes of the seeded generator with no line end among them, so the head ends where the case says.
std::string noiseWithoutLineEnds(std::size_t n, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::string s;
    while (s.size() < n) {
        const char c = static_cast<char>(gen() & 0xff);
        if (c != '\n' && c != '\r')
            s.push_back(c);
    }
    return s;
}

TEST_F(ClientFaults, GarbageAndNulBytesAreRefusedCleanly) {
    std::string everyByte;
    for (int b = 0; b < 256; ++b) {
        if (b != '\n')
            everyByte.push_back(static_cast<char>(b));
    }
    const std::string tlsHello =
        "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"s + noiseWithoutLineEnds(500, 7);
    const GarbageCase cases[] = {
        {"noise, then an empty line", noiseWithoutLineEnds(1000, 1) + "\r\n\r\n", false, 400, true},
        {"noise filling the header buffer", noiseWithoutLineEnds(5000, 2), false, 431, true},
        {"every byte value, then an empty line", everyByte + "\r\n\r\n", false, 400, true},
        {"only NUL bytes, then an empty line", std::string(100, '\0') + "\r\n\r\n", false, 400,
         true},
        {"NUL in the method", "GE\0T /getroute HTTP/1.1\r\n\r\n"s, false, 400, true},
        {"NUL in the target", "GET /getroute\0x HTTP/1.1\r\n\r\n"s, false, 400, true},
        {"NUL in the version", "GET /getroute HTTP/1.\0\r\n\r\n"s, false, 400, true},
        {"NUL in a field name", "GET /getroute HTTP/1.1\r\nX\0Y: 1\r\n\r\n"s, false, 400, true},
        {"NUL in a field value", "GET /getroute HTTP/1.1\r\nX: a\0b\r\n\r\n"s, false, 400, true},
        {"NUL bytes in a body are only data",
         "POST /getroute HTTP/1.1\r\nContent-Length: 5\r\n\r\na\0b\0c"s, false, 405, false},
        {"empty lines only, filling the buffer", std::string(6000, '\n'), false, 431, true},
        {"TLS handshake on the plain port, then silence", tlsHello, true, 502, true},
        {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", false, 400, true},
        {"a request line alone, then the client half-closes", "GET /getroute HTTP/1.1\r\n", true,
         502, true},
    };
    for (const GarbageCase& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(port());
        ASSERT_TRUE(client.send(c.bytes));
        if (c.halfClose)
            ::shutdown(client.fd(), SHUT_WR);
        const auto a = client.readAnswer();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, c.status) << a->body;
        EXPECT_EQ(a->header("Server"), std::nullopt);
        if (c.closes) {
            EXPECT_EQ(a->header("Connection"), "close");
            EXPECT_EQ(a->header("Content-Type"), "text/plain; charset=utf-8");
            EXPECT_TRUE(client.waitClosed(3s));
        } else {
            ASSERT_TRUE(client.send("GET /getroute HTTP/1.1\r\n\r\n"));
            const auto next = client.readAnswer();
            ASSERT_TRUE(next);
            EXPECT_EQ(next->status, 200);
        }
    }
    expectRecovered();
}

// Ten thousand connections in bursts, each burst held open at once and then dropped in mixed
// ways: closed unused, closed with the answer unread, reset mid-head, or served and closed.
TEST_F(ClientFaults, TenThousandConnectionsInBurstsLeaveNothingBehind) {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    // The server inherited the limit the test started with; each burst stays inside both.
    constexpr int kTotal = 10000;
    const long serverLimit = openFileLimit(server_->pid());
    const long fit = std::min<long>(static_cast<long>(lim.rlim_cur), serverLimit) - 200;
    if (fit < 400)
        GTEST_SKIP() << "open-file limits " << lim.rlim_cur << " / " << serverLimit
                     << " are too low for the bursts";
    const int perBurst = static_cast<int>(std::min<long>(fit, 2000)) / 4 * 4;
    int opened = 0;
    int refused = 0;
    while (opened < kTotal) {
        const int n = std::min(perBurst, kTotal - opened);
        std::vector<std::unique_ptr<Client>> burst;
        burst.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            burst.push_back(std::make_unique<Client>(port()));
            if (!burst.back()->connected())
                ++refused;
        }
        for (int i = 0; i < n; ++i) {
            Client& c = *burst[static_cast<std::size_t>(i)];
            switch (i % 4) {
            case 1:
                c.send("GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n");
                break;
            case 2:
                c.send("GET /getroute HTTP/1.1\r\nHo");
                break;
            case 3:
                c.send("GET /getroute HTTP/1.1\r\nHost: x\r\n\r\n");
                break;
            default:
                break;
            }
        }
        int served = 0;
        for (int i = 3; i < n; i += 4) {
            const auto a = burst[static_cast<std::size_t>(i)]->readAnswer();
            if (a && a->status == 200 && a->body == "{}")
                ++served;
        }
        EXPECT_EQ(served, n / 4);
        for (int i = 2; i < n; i += 4)
            burst[static_cast<std::size_t>(i)]->abort();
        burst.clear();
        opened += n;
        const auto a = get(port(), "/getroute");
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 200);
    }
    EXPECT_EQ(refused, 0);
    expectRecovered();
}

// A large file is streamed; clients that leave mid-stream must not leave the stream, its file
// or its connection behind, and later downloads must still be whole and right.
TEST_F(ClientFaults, ClientsLeavingMidAnswerLeaveNothingBehind) {
    const std::string big = "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n";
    std::string manyBig;
    for (int i = 0; i < 20; ++i)
        manyBig += big;
    {
        // Part of the answer read, then a close with the rest unread (a reset).
        Client c(port());
        ASSERT_TRUE(c.send(big));
        while (c.pending().size() < 65536 && c.readSome(1s)) {
        }
        EXPECT_GE(c.pending().size(), 65536u);
        c.close();
    }
    {
        // Twenty pipelined downloads, none read.
        Client c(port());
        ASSERT_TRUE(c.send(manyBig));
        std::this_thread::sleep_for(100ms);
        c.close();
    }
    {
        // Twenty pipelined downloads, then a half-close and a reset.
        Client c(port());
        ASSERT_TRUE(c.send(manyBig));
        ::shutdown(c.fd(), SHUT_WR);
        c.readSome(100ms);
        c.abort();
    }
    // Many short-lived downloads at once, so the file is shared while its readers vanish.
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                Client c(port());
                c.send(big);
                c.readSome(20ms);
                if (i % 2 == 0)
                    c.abort();
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    Client whole(port());
    ASSERT_TRUE(whole.send(big));
    const auto a = whole.readAnswer(false, 20s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body.size(), kBigFile);
    EXPECT_TRUE(a->body == patternedBytes(kBigFile)) << "the download differs from the file";
    whole.close();
    expectRecovered();
}

} // namespace
