// The static files of ./dist as a client sees them, against the real binary: headers,
// conditional requests, directories, pass-on to the endpoints, and streaming of a large file.
#include "core/http_date.h"
#include "tests/support/server_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

// Compared byte for byte and by its 39-byte length, which the tests take from size(), so the text
// may change. It must stay longer than the four bytes the range request asks for.
constexpr std::string_view kAppJs = "export function start() { return 42; }\n";
// The top index holds a template action, so a rendered answer and the raw file differ.
constexpr std::string_view kTopIndex = "<!doctype html><p>top {{\"rendered\"}}</p>\n";

// Whole seconds only, since an HTTP date carries no fraction. EXPECT is used because ASSERT cannot
// return from a non-void function; when stat fails, the zeroed struct yields 0.
std::time_t mtimeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mtim.tv_sec;
}

// Sets access and modification time alike, with zero nanoseconds. A failed ASSERT leaves only this
// helper, so the calling test runs on with the failure recorded.
void setMtime(const std::string& path, std::time_t t) {
    const struct timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// One directory and one server process serve the whole suite. Files a test adds stay for the tests
// after it, so each test needs names of its own.
class StaticFiles : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        work_ = new TempDir();
        work_->write("dist/index.html", kTopIndex);
        work_->write("dist/assets/app.js", kAppJs);
        work_->write("dist/assets/index.html", "<p>assets</p>");
        work_->write("dist/noindex/file.txt", "x");
        work_->write("dist/.env", "KEY=value\n");
        ServerOptions options;
        options.workdir = work_->path();
        // release() hands the process to the raw static pointer; TearDownTestSuite deletes it.
        server_ = ServerProcess::start(options).release();
        ASSERT_NE(server_->port(), 0) << server_->stderrText();
    }
    static void TearDownTestSuite() {
        // The server goes before the directory it works in.
        delete server_;
        server_ = nullptr;
        delete work_;
        work_ = nullptr;
    }
    static int port() { return server_->port(); }
    static std::string dist(std::string_view relative) {
        return work_->file("dist/" + std::string(relative));
    }
    // Sends the target exactly as given, so dot segments, escapes and control bytes reach the
    // server unaltered. Each line in fields must bring its own CRLF, because only the blank line
    // that ends the head is added here. The last argument of fetch marks a HEAD answer, whose
    // Content-Length is followed by no body.
    static std::optional<Answer> request(std::string_view method, std::string_view target,
                                         std::string_view fields = {}) {
        std::string text(method);
        text.append(" ").append(target).append(" HTTP/1.1\r\nHost: localhost\r\n");
        text.append(fields).append("\r\n");
        return fetch(port(), text, method == "HEAD");
    }

    static TempDir* work_;
    static ServerProcess* server_;
};

TempDir* StaticFiles::work_ = nullptr;
ServerProcess* StaticFiles::server_ = nullptr;

TEST_F(StaticFiles, FileWithTypeLengthAndLastModifiedOnly) {
    const auto a = request("GET", "/assets/app.js");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->header("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(a->header("Content-Length"), std::to_string(kAppJs.size()));
    EXPECT_EQ(a->header("Last-Modified"), core::httpDate(mtimeOf(dist("assets/app.js"))));
    EXPECT_EQ(a->body, kAppJs);
    // Both spellings of the entity tag header are asked for, so the check does not depend on
    // whether the lookup heeds case.
    for (const char* absent :
         {"Accept-Ranges", "Cache-Control", "Etag", "ETag", "Content-Disposition", "Server"}) {
        SCOPED_TRACE(absent);
        EXPECT_FALSE(a->header(absent));
    }
}

TEST_F(StaticFiles, IfModifiedSinceAndRange) {
    const auto first = request("GET", "/assets/app.js");
    ASSERT_TRUE(first);
    // The date is echoed back from the server's own answer, as a caching client would do it. It
    // must not be empty, since the parsed value is dereferenced further down.
    const std::string lastModified = first->header("Last-Modified").value_or("");
    ASSERT_FALSE(lastModified.empty());

    const auto notModified =
        request("GET", "/assets/app.js", "If-Modified-Since: " + lastModified + "\r\n");
    ASSERT_TRUE(notModified);
    EXPECT_EQ(notModified->status, 304);
    EXPECT_TRUE(notModified->body.empty());
    EXPECT_FALSE(notModified->header("Last-Modified"));
    EXPECT_FALSE(notModified->header("Content-Length"));

    // One second before the file's date, so the file counts as changed: with a file dated 1000,
    // asking since 1000 gives 304 and since 999 gives 200 with the full body.
    const auto earlier = request(
        "GET", "/assets/app.js",
        "If-Modified-Since: " + core::httpDate(*core::parseHttpDate(lastModified) - 1) + "\r\n");
    ASSERT_TRUE(earlier);
    EXPECT_EQ(earlier->status, 200);
    EXPECT_EQ(earlier->body, kAppJs);

    // Ranges are not honoured: the answer is 200 with all 39 bytes, not 206 with the first four.
    const auto ranged = request("GET", "/assets/app.js", "Range: bytes=0-3\r\n");
    ASSERT_TRUE(ranged);
    EXPECT_EQ(ranged->status, 200);
    EXPECT_EQ(ranged->body, kAppJs);
    EXPECT_FALSE(ranged->header("Content-Range"));
}

TEST_F(StaticFiles, HeadSendsTheHeadOnly) {
    Client c(port());
    ASSERT_TRUE(c.send("HEAD /assets/app.js HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The true tells the client to stop after the head; otherwise it would wait for the 39 bytes
    // that Content-Length announces.
    const auto head = c.readAnswer(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->header("Content-Length"), std::to_string(kAppJs.size()));
    EXPECT_TRUE(head->header("Last-Modified"));
    // The connection goes on with the next answer right after the head: no body came.
    ASSERT_TRUE(c.send("GET /assets/app.js HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto get = c.readAnswer();
    ASSERT_TRUE(get);
    EXPECT_EQ(get->body, kAppJs);
    EXPECT_TRUE(c.pending().empty());
}

TEST_F(StaticFiles, PathsAndDirectories) {
    struct Case {
        const char* name;
        std::string_view target;
        int status;
        std::string_view body;
    };
    // The 404 bodies repeat the target as it was sent, with escapes undecoded. The rows expecting
    // kTopIndex get its template braces unrendered, which shows that the raw file was sent and not
    // the rendered page.
    const Case cases[] = {
        {"trailing slash after a file", "/assets/app.js/", 200, kAppJs},
        {"directory", "/assets", 200, "<p>assets</p>"},
        {"directory with slash", "/assets/", 200, "<p>assets</p>"},
        {"directory without index", "/noindex", 404, "Cannot GET /noindex"},
        {"directory without index, slash", "/noindex/", 404, "Cannot GET /noindex/"},
        {"dotfile", "/.env", 200, "KEY=value\n"},
        {"double slash is the top index as a file", "//", 200, kTopIndex},
        {"climbing back to the top", "/a/..", 200, kTopIndex},
        {"control byte in the target", "/\x01", 200, kTopIndex},
        {"climbing out is passed on", "/../../etc/passwd", 404, "Cannot GET /../../etc/passwd"},
        {"encoded climbing is passed on", "/%2e%2e/%2e%2e/etc/passwd", 404,
         "Cannot GET /%2e%2e/%2e%2e/etc/passwd"},
        {"decoded NUL", "/a%00b", 400, "Are you a hacker?"},
        {"nothing there", "/nothing", 404, "Cannot GET /nothing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto a = request("GET", c.target);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, c.status);
        EXPECT_EQ(a->body, c.body);
        // Directories are answered in place: /assets gives its index without a redirect to
        // /assets/.
        EXPECT_FALSE(a->header("Location"));
        if (c.status != 200) {
            EXPECT_EQ(a->header("Content-Type"), "text/plain; charset=utf-8");
        }
    }
}

TEST_F(StaticFiles, FileShadowsTheEndpointAndNewFilesAreFoundAtOnce) {
    // Has to come before the file is written. It also makes the server look for the file and miss,
    // so the next request shows that a miss is not remembered.
    const auto endpoint = request("GET", "/gettrains");
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->status, 200);
    EXPECT_TRUE(endpoint->body.starts_with("{")) << endpoint->body;

    // The file stays in the shared directory, so from here on this suite cannot reach the endpoint
    // under its lower-case path.
    work_->write("dist/gettrains", "shadowing file");
    const auto shadowed = request("GET", "/gettrains");
    ASSERT_TRUE(shadowed);
    EXPECT_EQ(shadowed->body, "shadowing file");
    EXPECT_EQ(shadowed->header("Content-Type"), "text/plain; charset=utf-8");

    // Looked up under its own letters: no such file, so the case-blind route answers.
    const auto otherCase = request("GET", "/GetTrains");
    ASSERT_TRUE(otherCase);
    EXPECT_TRUE(otherCase->body.starts_with("{")) << otherCase->body;
}

TEST_F(StaticFiles, ModifiedFileShowsItsNewDateWithinTheCacheWindow) {
    const std::string path = dist("changing.txt");
    work_->write("dist/changing.txt", "version 1");
    // Set after the write, which would itself renew the time. Fixed dates far apart keep the two
    // versions distinct; two quick writes could fall within the same second.
    setMtime(path, 1600000000);
    // Taken before the first request, so the cache entry is never older than the time measured
    // from here, and 16 seconds outlast its longest life of 15.
    const auto start = std::chrono::steady_clock::now();
    const auto first = request("GET", "/changing.txt");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->header("Last-Modified"), core::httpDate(1600000000));

    work_->write("dist/changing.txt", "version 2");
    setMtime(path, 1700000000);
    // The entry made by the first request answers until it leaves the cache, 10 to 15
    // seconds after it was made.
    const auto cached = request("GET", "/changing.txt");
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->header("Last-Modified"), core::httpDate(1600000000));
    std::optional<Answer> fresh;
    // Polls every half second and stops at the first date that differs from the old one. The
    // checks after the loop then decide whether it is the right one.
    while (std::chrono::steady_clock::now() - start < 16s) {
        std::this_thread::sleep_for(500ms);
        fresh = request("GET", "/changing.txt");
        ASSERT_TRUE(fresh);
        if (fresh->header("Last-Modified") != core::httpDate(1600000000))
            break;
    }
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->header("Last-Modified"), core::httpDate(1700000000));
    EXPECT_EQ(fresh->body, "version 2");
}

// A large sparse file streams byte for byte on one connection while another connection on
// the same loop thread keeps getting its small answers.
TEST(StaticLargeFile, StreamsWhileOtherConnectionsAreServed) {
    // Uses a directory and server of its own, because the server must start under a narrowed CPU
    // set.
    TempDir work;
    work.write("dist/small.txt", "small");
    // 52428800 bytes, far more than socket buffers usually hold, so the server cannot hand over
    // the file in one go.
    constexpr off_t kSize = off_t{50} * 1024 * 1024;
    const std::string big = work.file("dist/big.bin");
    {
        const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // Extends the file without writing data; the gaps read back as zeros. The middle marker
        // starts at 26214397, three bytes before the 25 MiB mark, and so straddles it.
        ASSERT_EQ(::ftruncate(fd, kSize), 0);
        // Markers at the ends and in the middle catch a wrong offset or a short copy.
        for (off_t at : {off_t{0}, kSize / 2 - 3, kSize - 8})
            ASSERT_EQ(::pwrite(fd, "MARKER!!", 8, at), 8);
        ::close(fd);
    }

    // One loop thread for the server: it inherits this thread's CPU set.
    cpu_set_t saved;
    ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    // Picks the first CPU this thread may use, not CPU 0, which a container may have ruled out.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &saved)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    ServerOptions options;
    options.workdir = work.path();
    const auto server = ServerProcess::start(options);
    // Restored once the server has started, and before its port is checked, so the test's own
    // threads are not held to one CPU.
    ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
    ASSERT_NE(server->port(), 0) << server->stderrText();

    Client download(server->port());
    ASSERT_TRUE(download.send("GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Waits for the first bytes, so the download is known to be under way before the small
    // requests begin.
    ASSERT_TRUE(download.readSome(5s));

    // The downloader reads nothing for now, so the server's writes to it back up.
    Client other(server->port());
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(other.send("GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
        const auto a = other.readAnswer(false, 5s);
        ASSERT_TRUE(a) << "small request " << i << " stalled behind the download";
        EXPECT_EQ(a->body, "small");
    }

    // Now both at once: the download drains while small requests go on.
    std::atomic<bool> downloaded{false};
    std::optional<Answer> whole;
    // Until the join, only this thread touches download and whole; the main thread watches just
    // the atomic flag.
    std::thread reader([&] {
        whole = download.readAnswer(false, 120s);
        downloaded = true;
    });
    int answered = 0;
    // Ends when the download is done or after 200 answers, whichever comes first; the join then
    // waits for the rest.
    while (!downloaded && answered < 200) {
        ASSERT_TRUE(other.send("GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
        const auto a = other.readAnswer(false, 5s);
        ASSERT_TRUE(a) << "small request stalled while the download ran";
        ++answered;
    }
    reader.join();
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(whole->header("Content-Type"), "application/octet-stream");
    ASSERT_EQ(whole->body.size(), static_cast<std::size_t>(kSize));
    // Rebuilds the file in memory: zeros with the markers at the same three offsets as above,
    // which must be changed together.
    std::string expected(static_cast<std::size_t>(kSize), '\0');
    for (off_t at : {off_t{0}, kSize / 2 - 3, kSize - 8})
        expected.replace(static_cast<std::size_t>(at), 8, "MARKER!!");
    // A plain comparison inside EXPECT_TRUE, since EXPECT_EQ would print both 50 MiB strings on a
    // mismatch.
    EXPECT_TRUE(whole->body == expected) << "the download differs from the file";
}

} // namespace
