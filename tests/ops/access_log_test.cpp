/*
 * Checks the access log at two levels: the text of a single line, built in memory by
 * appendAccessLine, and whole logs sent to files, a pipe and a device that refuses writes. The
 * line cases start from one shared record and change just what they test. The file tests hand
 * records to write() and call close() before reading the contents back, because a writer working
 * in turns moves the lines to their destination. Where lines may be lost, those read back plus
 * droppedLines() must equal the number written.
 */
#include "ops/access_log.h"

#include "tests/support/server_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using ops::AccessRecord;
using testsupport::readFile;
using testsupport::splitLines;

// The duration of 1500 us is chosen to tell truncation from rounding: the cases expect 0.001,
// while rounding to milliseconds would give 0.002. Changing a value here changes the expected text
// of nearly every case below.
AccessRecord plain() {
    AccessRecord r;
    r.peer = "127.0.0.1";
    r.method = "GET";
    r.target = "/app.js";
    r.protocol = "HTTP/1.1";
    r.status = 200;
    r.bytes = 1234;
    r.referer = "http://localhost:8100/";
    r.userAgent = "curl/7.88.1";
    r.duration = 1500us;
    return r;
}

// edit is a plain function pointer, so the lambdas in the table cannot capture. expectedAfterTime
// starts right after the bracket that closes the time and leaves out the final newline.
struct LineCase {
    const char* name;
    void (*edit)(AccessRecord&);
    std::string_view expectedAfterTime;
};

const LineCase kLineCases[] = {
    {"combined fields, then the request time and two dashes", [](AccessRecord&) {},
     R"( "GET /app.js HTTP/1.1" 200 1234 "http://localhost:8100/" "curl/7.88.1" 0.001 - -)"},
    {"a train query adds the upstream status and time",
     [](AccessRecord& r) {
         // The status sent to the client (502) and the upstream's (401) differ, so swapping the
         // two columns would fail. 345678 us becomes 0.345, cut and not rounded.
         r.target = "/gettrains?from=KGX&to=CBG";
         r.upstreamStatus = 401;
         r.upstreamDuration = 345678us;
         r.status = 502;
     },
     R"( "GET /gettrains?from=KGX&to=CBG HTTP/1.1" 502 1234 "http://localhost:8100/" "curl/7.88.1" 0.001 401 0.345)"},
    {"missing referer and agent are dashes",
     [](AccessRecord& r) {
         r.referer = {};
         r.userAgent = {};
     },
     R"( "GET /app.js HTTP/1.1" 200 1234 "-" "-" 0.001 - -)"},
    {"control bytes, quotes and backslashes are escaped",
     [](AccessRecord& r) {
         // The input holds real control bytes, while the expected text is a raw literal, so there
         // \x22 or \n stands for the visible characters. Newline, carriage return and tab get
         // their short forms, the other escaped bytes two lowercase hex digits.
         r.target = "/a\"b\\c\nd\re\tf\x01\x7f";
         r.userAgent = "x\" \"y";
     },
     R"( "GET /a\x22b\x5cc\nd\re\tf\x01\x7f HTTP/1.1" 200 1234 "http://localhost:8100/" "x\x22 \x22y" 0.001 - -)"},
    {"UTF-8 stays as it is", [](AccessRecord& r) { r.target = "/caf\xC3\xA9"; },
     " \"GET /caf\xC3\xA9 HTTP/1.1\" 200 1234 \"http://localhost:8100/\" \"curl/7.88.1\" 0.001 - "
     "-"},
    {"a request line that did not parse is a dash",
     [](AccessRecord& r) {
         // With all three parts empty the quoted request is one dash, not three dashes separated
         // by spaces.
         r.method = {};
         r.target = {};
         r.protocol = {};
         r.status = 400;
     },
     R"( "-" 400 1234 "http://localhost:8100/" "curl/7.88.1" 0.001 - -)"},
};

TEST(AppendAccessLine, Cases) {
    for (const LineCase& c : kLineCases) {
        SCOPED_TRACE(c.name);
        AccessRecord r = plain();
        c.edit(r);
        std::string line;
        // The last argument is the time of the request in epoch terms. Lookup finds the function
        // through the namespace of its AccessRecord argument.
        appendAccessLine(line, r, 0);
        ASSERT_FALSE(line.empty());
        EXPECT_EQ(line.back(), '\n');
        // The first newline must also be the last character: a raw newline from a request target
        // would otherwise split one record into two lines.
        EXPECT_EQ(line.find('\n'), line.size() - 1);
        // "127.0.0.1 - - [01/Jan/1970:00:00:00 +0000]" in whatever zone the machine has.
        const std::size_t close = line.find(']');
        ASSERT_NE(close, std::string::npos);
        EXPECT_EQ(line.substr(0, 15), "127.0.0.1 - - [");
        // The length drops the bracket and everything before it (close + 1 characters) and the
        // trailing newline (1), hence size - close - 2.
        EXPECT_EQ(line.substr(close + 1, line.size() - close - 2), c.expectedAfterTime);
    }
}

// path_ is initialised from dir_, so dir_ has to stay declared before it.
class AccessLogFile : public ::testing::Test {
  protected:
    testsupport::TempDir dir_;
    std::string path_ = dir_.file("access.log");
};

// Several threads write far more than their small rings and overflows hold between two turns
// of the writer: each thread's lines arrive in their order, and every line that did not is
// counted as dropped.
TEST_F(AccessLogFile, EveryLineOfEveryThreadArrivesInOrder) {
    auto log = ops::AccessLog::open(path_, 4096);
    ASSERT_TRUE(log.has_value()) << log.error().text();
    constexpr int kThreads = 4;
    constexpr int kLines = 20000;
    // The padding makes each line longer than 180 bytes, so the 80000 lines come to more than 14
    // MB.
    const std::string padding(180, 'p');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                const std::string target = "/t" + std::to_string(t) + "/" + std::to_string(i);
                AccessRecord r = plain();
                r.target = target;
                r.userAgent = padding;
                (*log)->write(r);
            }
        });
    }
    // All producers finish before close(), so no write can race with it and the counts compared
    // below are final.
    for (auto& t : threads)
        t.join();
    (*log)->close();

    // next[t] is the lowest line number still acceptable from thread t.
    std::vector<int> next(kThreads, 0);
    std::uint64_t total = 0;
    for (const std::string& line : splitLines(readFile(path_))) {
        const std::size_t at = line.find("\"GET /t");
        ASSERT_NE(at, std::string::npos) << line;
        // The searched text is 7 characters long, so at + 7 is the thread digit and at + 9 the
        // line number after the slash; stoi stops at the space. In "GET /t2/17 HTTP/1.1" that
        // gives 2 and 17. One digit per thread limits kThreads to 10.
        const int t = line[at + 7] - '0';
        const int i = std::stoi(line.substr(at + 9));
        ASSERT_GE(i, next[static_cast<std::size_t>(t)]) << "thread " << t;
        next[static_cast<std::size_t>(t)] = i + 1;
        ++total;
    }
    EXPECT_GT(total, 0u);
    EXPECT_EQ(total + (*log)->droppedLines(), std::uint64_t{kThreads} * kLines);
}

// A destination that refuses every write (a full disk) and one that takes nothing more (a pipe
// whose reader stopped): the lines are counted as dropped, and closing never waits on them.
TEST_F(AccessLogFile, RefusedAndStalledWritesAreCountedAndNeverBlock) {
    // /dev/full can be opened like any file, but every write to it fails with ENOSPC, so all 500
    // lines must end up in the dropped count.
    auto full = ops::AccessLog::open("/dev/full", 4096);
    ASSERT_TRUE(full.has_value()) << full.error().text();
    for (int i = 0; i < 500; ++i)
        (*full)->write(plain());
    (*full)->close();
    EXPECT_EQ((*full)->droppedLines(), 500u);

    const std::string fifo = dir_.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The read end is opened first, since opening a FIFO for writing only would block or fail with
    // ENXIO without a reader. O_NONBLOCK lets this open return before there is a writer.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    auto stalled = ops::AccessLog::open(fifo, 4096);
    ASSERT_TRUE(stalled.has_value()) << stalled.error().text();
    constexpr int kLines = 5000; // about 650 KB, ten times what the pipe holds
    for (int i = 0; i < kLines; ++i) {
        (*stalled)->write(plain());
        if (i % 500 == 0)
            std::this_thread::sleep_for(5ms); // turns of the writer in between
    }
    (*stalled)->close();
    const std::uint64_t dropped = (*stalled)->droppedLines();
    EXPECT_GT(dropped, 0u);
    // What was not dropped is in the pipe, whole lines only.
    std::string got;
    char buf[65536];
    // The loop ends at end of file or, if a write end were still open, at EAGAIN, so it cannot
    // hang.
    for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;)
        got.append(buf, static_cast<std::size_t>(n));
    ::close(reader);
    EXPECT_EQ(splitLines(got).size() + dropped, std::uint64_t{kLines});
    EXPECT_TRUE(got.empty() || got.back() == '\n');
}

TEST_F(AccessLogFile, SignalReopensTheFileAfterRotation) {
    // Must come before the kill() below: the default action of SIGUSR1 ends the process.
    ops::installReopenSignal();
    auto log = ops::AccessLog::open(path_);
    ASSERT_TRUE(log.has_value());
    AccessRecord r = plain();
    r.target = "/before";
    (*log)->write(r);
    // Renaming does not affect a descriptor that is already open, so the log goes on writing to
    // the renamed file until it reopens the path. A "/before" line still queued at this moment
    // belongs there too.
    std::filesystem::rename(path_, path_ + ".1");
    ::kill(::getpid(), SIGUSR1);
    // The writer reopens at its next turn, which creates the file again.
    for (int i = 0; i < 500 && !std::filesystem::exists(path_); ++i)
        std::this_thread::sleep_for(10ms);
    // The wait above is capped at 500 rounds of 10 ms, about five seconds. Writing "/after" sooner
    // could put it in the old file.
    ASSERT_TRUE(std::filesystem::exists(path_));
    r.target = "/after";
    (*log)->write(r);
    (*log)->close();
    EXPECT_NE(readFile(path_ + ".1").find("/before"), std::string::npos);
    EXPECT_EQ(readFile(path_ + ".1").find("/after"), std::string::npos);
    EXPECT_NE(readFile(path_).find("/after"), std::string::npos);
    EXPECT_EQ(readFile(path_).find("/before"), std::string::npos);
}

// The parent directories do not exist and are not created by open(), so the failure is ENOENT. The
// error carries the setting's name, the full path and the system's reason.
TEST_F(AccessLogFile, UnopenableFileIsNamedInTheError) {
    auto log = ops::AccessLog::open(dir_.file("missing/dir/access.log"));
    ASSERT_FALSE(log.has_value());
    EXPECT_EQ(log.error().text(), "ACCESS_LOG: cannot open " + dir_.file("missing/dir/access.log") +
                                      ": No such file or directory");
}

} // namespace
