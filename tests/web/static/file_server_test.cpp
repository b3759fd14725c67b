// Path normalising, and serveFile over a scratch tree: headers, directories, 304, and what
// happens when a cached file changes or goes.
#include "web/static/file_server.h"

#include "core/dispatch.h"
#include "core/http_date.h"
#include "tests/support/server_process.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace web {
namespace {

using namespace std::chrono_literals;
using namespace std::string_view_literals;
using testsupport::TempDir;

// Checks path normalising and file serving against real files in temporary directories. A table of
// received and expected paths drives normalizeRequestPath, then a walk over short paths checks its
// invariants. The fixture writes a small tree, puts a FileServer over it whose cache reads its
// time from now_, and gives each request a fresh context whose status, headers and file bytes the
// tests inspect. Cache tests serve once to fill an entry, change the file on disk, move now_ and
// serve again, so the order of these steps decides the result. Tests of a replaced or missing root
// build their own servers without that clock.
struct NormalizeCase {
    const char* name;
    std::string_view received;
    // A view rather than a C string, so that an expected path can hold a NUL: "/a\0b"sv keeps its
    // four bytes, where a plain literal would end at "/a".
    std::string_view normalised;
};

// Escapes are decoded first, and once, then segments are resolved. "/a%2F..%2F..%2Fx" turns into
// "/a/../../x": the first dot-dot removes a, the second finds nothing left to remove, and "/x"
// remains. "%252e" ends as the text "%2e" and no longer counts as a dot. A final dot-dot is
// resolved and leaves the slash, while a final single dot is kept.
const NormalizeCase kNormalizeCases[] = {
    {"empty path (a target with a control byte)", "", "/"},
    {"top", "/", "/"},
    {"double slash", "//", "/"},
    {"runs of slashes inside and at the end", "/a//b///", "/a/b/"},
    {"missing leading slash", "a/b", "/a/b"},
    {"dot segment", "/a/./b", "/a/b"},
    {"repeated dot segments", "/a/././b", "/a/b"},
    {"lone dot segment with slash", "/./", "/"},
    {"final dot stays", "/a/.", "/a/."},
    {"dot-dot removes the segment before", "/a/b/../c", "/a/c"},
    {"dot-dot never goes above the top", "/../x", "/x"},
    {"passwd attempt", "/../../etc/passwd", "/etc/passwd"},
    {"more dot-dots than segments", "/a/b/../../../c", "/c"},
    {"final dot-dot leaves the slash", "/a/b/..", "/a/"},
    {"final dot-dot of one segment", "/a/..", "/"},
    {"lone final dot-dot", "/..", "/"},
    {"dot-dot after dot", "/a/./..", "/"},
    {"dot-dot then final dot", "/a/../.", "/."},
    {"three dots are a name", "/.../x", "/.../x"},
    {"dot-dot prefix is a name", "/a/..b", "/a/..b"},
    {"dotfile", "/.env", "/.env"},
    {"encoded slash takes part", "/a%2fb", "/a/b"},
    {"encoded slash in capitals", "/a%2Fb", "/a/b"},
    {"encoded dots take part", "/%2e%2e/%2E%2E/etc/passwd", "/etc/passwd"},
    {"encoded slash and dots climb", "/a%2F..%2F..%2Fx", "/x"},
    {"encoded dot segment", "/a/%2e/b", "/a/b"},
    {"plus stays", "/a+b", "/a+b"},
    {"bad escape stays", "/50%zz", "/50%zz"},
    {"short escape at the end stays", "/a%4", "/a%4"},
    {"lone percent at the end stays", "/a%", "/a%"},
    {"escape decodes once", "/%252e%252e/x", "/%2e%2e/x"},
    {"NUL byte decoded", "/a%00b", "/a\0b"sv},
    {"high bytes decoded", "/caf%C3%A9", "/caf\xC3\xA9"},
};

TEST(NormalizeRequestPath, Cases) {
    // One string takes the result of each row in turn, so a normalizeRequestPath that appended to
    // its output instead of replacing it would fail from the second row on.
    std::string out;
    for (const NormalizeCase& c : kNormalizeCases) {
        SCOPED_TRACE(c.name);
        normalizeRequestPath(c.received, out);
        EXPECT_EQ(out, c.normalised);
    }
}

// Every path over a small alphabet that can spell slashes, dots and their escapes: the
// result starts with "/", has no empty, "." (except last) or ".." segment, so below the root
// it cannot climb out.
TEST(NormalizeRequestPath, NeverLeavesTheTopForAnyShortPath) {
    // Seven characters give 7^n paths of length n, so lengths 0 to 6 make 137,257 paths. Six
    // characters are enough for two whole escapes, such as "%2e%2e" or "%2F%2e".
    constexpr std::string_view kAlphabet = "/.a%2eF";
    std::string path;
    std::string out;
    // A counter in base 7 with its lowest digit first; each digit picks one character of
    // kAlphabet.
    std::array<std::size_t, 6> digits{};
    for (std::size_t length = 0; length <= digits.size(); ++length) {
        digits.fill(0);
        while (true) {
            path.clear();
            for (std::size_t i = 0; i < length; ++i)
                path.push_back(kAlphabet[digits[i]]);
            normalizeRequestPath(path, out);
            ASSERT_TRUE(out.starts_with('/')) << path;
            ASSERT_EQ(out.find("//"), std::string::npos) << path;
            ASSERT_EQ(out.find("/../"), std::string::npos) << path;
            // A closing ".." has no slash after it, so the search for "/../" would miss it. A
            // closing "/." is allowed and therefore has no check of its own.
            ASSERT_FALSE(out.ends_with("/..")) << path;
            ASSERT_EQ(out.find("/./"), std::string::npos) << path;
            // Adds one to the counter: a digit that reaches 7 returns to 0 and carries into the
            // next. At length 2, {6, 0} spells "F/" and becomes {0, 1}, which spells "/.". A carry
            // out of the last digit means that this length is done. At length 0 the loop ends
            // after testing the empty path once.
            std::size_t i = 0;
            while (i < length && ++digits[i] == kAlphabet.size())
                digits[i++] = 0;
            if (i == length)
                break;
        }
    }
}

TEST(ResolveRoot, WorkingDirectoryThenRootWithoutTrailingSlash) {
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    // The root is joined to the working directory as text: the dot segment stays, and only slashes
    // at the end are cut.
    EXPECT_EQ(resolveRoot("./dist"), std::string(cwd) + "/./dist");
    EXPECT_EQ(resolveRoot("dist//"), std::string(cwd) + "/dist");
}

// A scratch tree and a file server over it with a fake cache clock. Each request gets a
// fresh context; its file body is released when the context goes.
class FileServerTest : public ::testing::Test {
  protected:
    // Each directory stands for one index case: assets has an index file, noindex has none, and
    // dirindex has a directory by that name. README has no extension, so its type has to come from
    // its content.
    FileServerTest() {
        dir_.write("assets/app.js", kAppJs);
        dir_.write("assets/index.html", "<p>assets</p>");
        dir_.write("index.html", "<p>top</p>");
        dir_.write("noindex/file.txt", "x");
        dir_.write("dirindex/index.html/inner.txt", "x");
        dir_.write("README", "plain words\n");
    }

    // Returns the context, so what the lookup found goes to lookup_ instead. An error counts as
    // Served, because an answer has then been written. The file stays held for as long as the
    // caller keeps the context.
    std::unique_ptr<core::RequestContext> serve(std::string_view mapped,
                                                std::string_view ifModifiedSince = {}) {
        auto ctx = std::make_unique<core::RequestContext>();
        if (!ifModifiedSince.empty()) {
            // Copied into a member so that the text outlives this call along with the returned
            // context. The next conditional request overwrites it.
            since_.assign(ifModifiedSince);
            ctx->head().fields.push_back({"If-Modified-Since", since_});
        }
        // An error is answered as dispatch answers it.
        auto lookup = files_.serveFile(*ctx, mapped);
        if (!lookup.has_value()) {
            core::answerError(*ctx, lookup.error());
            lookup_ = FileLookup::Served;
            return ctx;
        }
        lookup_ = lookup.value();
        return ctx;
    }

    // What serve found; the answer is left untouched unless it is Served.
    FileLookup lookup(std::string_view mapped) {
        const auto ctx = serve(mapped);
        if (lookup_ != FileLookup::Served) {
            // 200 is the status a fresh context starts with, so here it shows that nothing was
            // written, not that a file was found. The route relies on this when it passes a
            // request on to later handlers.
            EXPECT_EQ(ctx->status(), 200);
            EXPECT_FALSE(ctx->answer().hasFile);
            EXPECT_TRUE(ctx->answer().body.empty());
            EXPECT_TRUE(ctx->answer().contentType.empty());
        }
        return lookup_;
    }

    // The bytes a connection would send for the answer's file body: held in memory for small
    // files, else read from the shared descriptor.
    static std::string fileBytes(const core::RequestContext& ctx) {
        const core::FileBody& file = ctx.answer().file;
        if (file.data != nullptr)
            return std::string(file.data, static_cast<std::size_t>(file.length));
        std::string bytes(static_cast<std::size_t>(file.length), '\0');
        // pread takes its own offset and leaves the position of the shared descriptor alone, so
        // answers on several threads can read the same descriptor at once.
        const ssize_t n = ::pread(file.fd, bytes.data(), bytes.size(), 0);
        // EXPECT, since the ASSERT macros return without a value and do not compile in a function
        // that returns a string. A file now shorter than its recorded length shows up here as a
        // short read.
        EXPECT_EQ(n, static_cast<ssize_t>(bytes.size()));
        return bytes;
    }

    std::time_t mtimeOf(std::string_view relative) const {
        struct stat st {};
        EXPECT_EQ(::stat(dir_.file(relative).c_str(), &st), 0);
        // Whole seconds only, because the dates in HTTP headers carry no fraction.
        return st.st_mtim.tv_sec;
    }

    static constexpr std::string_view kAppJs = "console.log('app');\n";
    TempDir dir_;
    CacheClock::time_point now_{std::chrono::hours(1)};
    const TypeTable types_ = buildTypeTable({});
    // Declared after dir_, now_ and types_, so it is built after them and destroyed before them:
    // it gets a pointer to types_, and its clock reads now_ through this. Adding to now_ moves the
    // cache's time without any waiting.
    FileServer files_{dir_.path(), &types_, [this] { return now_; }};
    std::string since_;
    // Holds the outcome of the latest serve only; read it before serving again.
    FileLookup lookup_ = FileLookup::Served;
};

TEST_F(FileServerTest, FileAnswersWithTypeLengthAndLastModifiedOnly) {
    // The closing slash is the form rewriteStaticPath hands over, and it must not turn a file into
    // a directory lookup.
    const auto ctx = serve("/assets/app.js/");
    EXPECT_EQ(ctx->status(), 200);
    EXPECT_EQ(ctx->answer().contentType, "text/javascript; charset=utf-8");
    ASSERT_TRUE(ctx->answer().hasFile);
    EXPECT_EQ(ctx->answer().file.length, static_cast<std::int64_t>(kAppJs.size()));
    EXPECT_EQ(fileBytes(*ctx), kAppJs);
    // Compared with the time read back from disk, as the moment when the fixture wrote the file is
    // not known beforehand.
    EXPECT_EQ(ctx->answerHeader("Last-Modified"), core::httpDate(mtimeOf("assets/app.js")));
    // No other field: no ETag, Cache-Control, Accept-Ranges or Content-Disposition.
    EXPECT_EQ(ctx->answer().fieldCount, 1u);
    EXPECT_TRUE(ctx->answer().body.empty());
}

TEST_F(FileServerTest, DirectoriesAnswerTheirIndexFile) {
    struct Case {
        const char* name;
        std::string_view mapped;
        std::string_view body;
    };
    // Paths in the form the route passes on. Normalising keeps a final dot, so a request for "/."
    // arrives here as "/./" and must still find the top index.
    const Case cases[] = {
        {"subdirectory", "/assets/", "<p>assets</p>"},
        {"subdirectory, trailing slashes", "/assets///", "<p>assets</p>"},
        {"top", "/", "<p>top</p>"},
        {"top through a final dot", "/./", "<p>top</p>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto ctx = serve(c.mapped);
        EXPECT_EQ(ctx->status(), 200);
        EXPECT_EQ(ctx->answer().contentType, "text/html; charset=utf-8");
        ASSERT_TRUE(ctx->answer().hasFile);
        EXPECT_EQ(fileBytes(*ctx), c.body);
        // The index is answered in place, without a redirect to the path with a slash or to the
        // index file's own name.
        EXPECT_TRUE(ctx->answerHeader("Location").empty());
    }
}

TEST_F(FileServerTest, NothingToAnswerLeavesTheAnswerUntouched) {
    // A relative link target is resolved from the link's own directory, where nothing is called
    // "nowhere".
    ASSERT_EQ(::symlink("nowhere", dir_.file("dangling").c_str()), 0);
    struct Case {
        const char* name;
        std::string_view mapped;
        FileLookup lookup;
    };
    // NoIndex means that the directory is there but holds no index that is a regular file. The
    // other failures are Missing, even where the system reports something else than a missing
    // file, such as a path that runs on through app.js.
    const Case cases[] = {
        {"no such file", "/nothing/", FileLookup::Missing},
        {"path through a file", "/assets/app.js/x/", FileLookup::Missing},
        {"dangling symbolic link", "/dangling/", FileLookup::Missing},
        {"directory without index", "/noindex/", FileLookup::NoIndex},
        {"index that is a directory", "/dirindex/", FileLookup::NoIndex},
        {"case is not folded", "/README/", FileLookup::Served},
        {"case is not folded, other spelling", "/readme/", FileLookup::Missing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lookup(c.mapped), c.lookup);
    }
    // Failed lookups are not remembered: only the README is cached.
    EXPECT_EQ(files_.cache().size(), 1u);
    // now_ has not moved since this path was Missing, so a remembered miss would still hide the
    // new file.
    dir_.write("nothing", "now here");
    EXPECT_EQ(serve("/nothing/")->status(), 200);
}

TEST_F(FileServerTest, DecodedNulIsRefused) {
    // The sv suffix keeps the NUL inside this five-byte path. Handed to a system call as a C
    // string it would end at "/a" and name a different file.
    const auto ctx = serve("/a\0b/"sv);
    EXPECT_EQ(ctx->status(), 400);
    EXPECT_EQ(ctx->answer().contentType, "text/plain; charset=utf-8");
    EXPECT_EQ(ctx->answer().body, "Are you a hacker?");
}

TEST_F(FileServerTest, IfModifiedSinceAtWholeSeconds) {
    // A modification time with a fraction: the comparison cuts it to whole seconds.
    const std::time_t mtime = 1700000000;
    // Access time, then modification time. If the 0.7 seconds were kept in the comparison, the
    // file would count as newer than its own Last-Modified value, and the first row would give 200
    // instead of 304.
    const struct timespec times[2] = {{mtime, 700000000}, {mtime, 700000000}};
    // Set before the first request, because a cached entry keeps the date it was made with.
    ASSERT_EQ(::utimensat(AT_FDCWD, dir_.file("assets/app.js").c_str(), times, 0), 0);
    struct Case {
        const char* name;
        std::string since;
        int status;
    };
    // 1700000000 is Tue, 14 Nov 2023 22:13:20 GMT, the same second that the RFC 850 and asctime
    // rows spell out. Those rows would give 304 if their forms were understood, so their 200 shows
    // that the header was ignored.
    const Case cases[] = {
        {"the Last-Modified value", core::httpDate(mtime), 304},
        {"one second earlier", core::httpDate(mtime - 1), 200},
        {"later", core::httpDate(mtime + 3600), 304},
        {"RFC 850 form is ignored", "Tuesday, 14-Nov-23 22:13:20 GMT", 200},
        {"asctime form is ignored", "Tue Nov 14 22:13:20 2023", 200},
        {"garbage is ignored", "yesterday", 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto ctx = serve("/assets/app.js/", c.since);
        EXPECT_EQ(ctx->status(), c.status);
        if (c.status == 304) {
            EXPECT_FALSE(ctx->answer().hasFile);
            EXPECT_EQ(ctx->answer().fieldCount, 0u);
            EXPECT_TRUE(ctx->answer().contentType.empty());
        } else {
            EXPECT_EQ(fileBytes(*ctx), kAppJs);
        }
    }
    // Entries are keyed without the closing slash. acquire itself adds a reader, so a count of 1
    // is this test alone: each context in the loop was destroyed at the end of its turn.
    FileRef entry = files_.cache().acquire("/assets/app.js");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->readers, 1) << "a 304 or a finished answer leaves no reader behind";
}

TEST_F(FileServerTest, RepeatedRequestUsesTheEntryUntilItExpires) {
    // Kept to the end of the test, so that its hold on the entry outlasts the sweep.
    const auto first = serve("/assets/app.js/");
    const std::string firstModified(first->answerHeader("Last-Modified"));
    // Grown in place with a later time: the entry keeps its length and date.
    {
        const int fd = ::open(dir_.file("assets/app.js").c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "more();\n", 8), 8);
        // The time is set after the write, since writing moves the modification time itself.
        const struct timespec later[2] = {{2000000000, 0}, {2000000000, 0}};
        ASSERT_EQ(::futimens(fd, later), 0);
        ::close(fd);
    }
    const auto second = serve("/assets/app.js/");
    // now_ has not moved, so the entry is used as it stands: the same descriptor, and the length
    // of 20 bytes although the file now has 28.
    EXPECT_EQ(second->answer().file.fd, first->answer().file.fd);
    EXPECT_EQ(second->answer().file.length, static_cast<std::int64_t>(kAppJs.size()));
    EXPECT_EQ(second->answerHeader("Last-Modified"), firstModified);

    // Past its lifetime and a sweep, the next request sees the file as it is now.
    now_ += 11s;
    (void)files_.cache().sweep();
    // The sweep takes the expired entry out of the cache while first and second still hold it.
    // This request therefore opens the file anew and finds 20 + 8 = 28 bytes.
    const auto third = serve("/assets/app.js/");
    EXPECT_EQ(third->answer().file.length, static_cast<std::int64_t>(kAppJs.size() + 8));
    EXPECT_EQ(third->answerHeader("Last-Modified"), core::httpDate(2000000000));
    EXPECT_EQ(fileBytes(*first), kAppJs) << "an answer still streaming keeps its descriptor";
}

TEST_F(FileServerTest, CachedFileThatHasGoneIsAnInternalError) {
    (void)serve("/assets/app.js/");
    // The request above has filled the cache, so from here on the entry exists and its file does
    // not.
    ASSERT_EQ(::unlink(dir_.file("assets/app.js").c_str()), 0);
    // Within a second of its last check the entry is trusted; after that the loss shows.
    EXPECT_EQ(serve("/assets/app.js/")->status(), 200);
    now_ += 1s;
    // Exactly one second is already enough for a new check. The cache had promised this file, so
    // its loss is an error and not a Missing that would pass the request on.
    const auto gone = serve("/assets/app.js/");
    EXPECT_EQ(gone->status(), 500);
    EXPECT_EQ(gone->answer().contentType, "text/plain; charset=utf-8");
    EXPECT_EQ(gone->answer().body, "Internal Server Error");
    EXPECT_EQ(gone->answer().fieldCount, 0u);
    // The dead entry is dropped, so the next request finds whatever the path holds now.
    EXPECT_EQ(lookup("/assets/app.js/"), FileLookup::Missing);
    dir_.write("assets/app.js", "again");
    // The temporary context lives until the end of the full expression, so its file is still held
    // while fileBytes reads it.
    EXPECT_EQ(fileBytes(*serve("/assets/app.js/")), "again");
}

TEST_F(FileServerTest, CachedFileCutShorterIsLookedUpAfresh) {
    (void)serve("/assets/app.js/");
    ASSERT_EQ(::truncate(dir_.file("assets/app.js").c_str(), 3), 0);
    now_ += 1s;
    // The entry promises 20 bytes and the file has 3 left. The check drops the entry and looks the
    // path up again within the same request, so the answer is "con" with a matching length, where
    // a file that has gone gives 500.
    const auto ctx = serve("/assets/app.js/");
    EXPECT_EQ(ctx->status(), 200);
    EXPECT_EQ(fileBytes(*ctx), kAppJs.substr(0, 3));
}

TEST_F(FileServerTest, AnswerHoldsAReaderUntilTheConnectionReleasesIt) {
    auto ctx = serve("/README/");
    FileRef probe = files_.cache().acquire("/README");
    ASSERT_TRUE(probe);
    // One reader is the answer and the other is probe, which keeps the entry within reach for the
    // counts below.
    EXPECT_EQ(probe->readers, 2);
    ctx->releaseFile();
    EXPECT_EQ(probe->readers, 1);
    ctx->releaseFile(); // a second call must not count down again
    EXPECT_EQ(probe->readers, 1);
}

TEST_F(FileServerTest, ContentTypeByExtensionOrContent) {
    // The content is plain text, so image/png can only come from the extension, compared without
    // regard to case.
    dir_.write("logo.PNG", "not really a png");
    // The extension is not in the table, so the content decides, and these control bytes do not
    // pass as text.
    dir_.write("data.zzq", std::string("\x01\x02\x03", 3));
    dir_.write(".env", "KEY=value\n");
    struct Case {
        const char* name;
        std::string_view mapped;
        std::string_view type;
    };
    const Case cases[] = {
        {"extension in capitals", "/logo.PNG/", "image/png"},
        {"no extension, plain text", "/README/", "text/plain; charset=utf-8"},
        {"unknown extension, binary", "/data.zzq/", "application/octet-stream"},
        {"dotfile", "/.env/", "text/plain; charset=utf-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(serve(c.mapped)->answer().contentType, c.type);
    }
}

TEST_F(FileServerTest, SymbolicLinksAreFollowedWhereverTheyPoint) {
    // A second scratch directory, so the link leads out of the served root. Normalising limits
    // only the text of the path; what a link inside the root points to is served as if it lay
    // there.
    TempDir outside;
    outside.write("secret.txt", "outside");
    ASSERT_EQ(::symlink(outside.file("secret.txt").c_str(), dir_.file("link.txt").c_str()), 0);
    EXPECT_EQ(fileBytes(*serve("/link.txt/")), "outside");
}

TEST_F(FileServerTest, FifoIsNotServedAndDoesNotBlock) {
    // A plain open for reading on a FIFO waits until a writer comes. There is none here, so a
    // server that opened it that way would hang this test.
    ASSERT_EQ(::mkfifo(dir_.file("pipe").c_str(), 0600), 0);
    EXPECT_EQ(lookup("/pipe/"), FileLookup::Missing);
    dir_.write("fifodir/other", "x");
    // An index that is not a regular file counts as no index, just as the directory of that name
    // does in dirindex.
    ASSERT_EQ(::mkfifo(dir_.file("fifodir/index.html").c_str(), 0600), 0);
    EXPECT_EQ(lookup("/fifodir/"), FileLookup::NoIndex);
}

TEST_F(FileServerTest, LargeFilesAreStreamedFromTheDescriptor) {
    // 102,400 bytes is above the size up to which contents are kept in memory; the 12 bytes of
    // README below are under it.
    std::string large(std::size_t{100} * 1024, 'z');
    // With all bytes alike, a read from a wrong offset would still compare equal.
    large[5] = 'a';
    dir_.write("large.txt", large);
    const auto big = serve("/large.txt/");
    EXPECT_EQ(big->answer().file.data, nullptr);
    EXPECT_EQ(fileBytes(*big), large);
    const auto small = serve("/README/");
    EXPECT_NE(small->answer().file.data, nullptr);
    EXPECT_EQ(fileBytes(*small), "plain words\n");
}

// With the descriptor table full, a file that is there (or a directory's index) is 503, never
// a 404, and a path that is no file still passes on; once descriptors are free it serves.
TEST_F(FileServerTest, FullDescriptorTableIsUnavailableNotMissing) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Every descriptor up to a low soft limit taken, so the next open fails with EMFILE.
    std::vector<int> held;
    rlimit low = saved;
    // Only the soft limit goes down. The hard limit stays, so the process may raise the soft one
    // again without privileges.
    low.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    // dup takes the lowest free descriptor and returns -1 once none is left below the limit, which
    // ends the loop.
    for (int fd = ::dup(0); fd >= 0; fd = ::dup(0))
        held.push_back(fd);
    // Neither file has been served in this test yet, so both need a new descriptor; a cached entry
    // would already have one and hide the failure.
    for (std::string_view mapped : {"/assets/app.js/", "/assets/"}) {
        SCOPED_TRACE(mapped);
        const auto ctx = serve(mapped);
        EXPECT_EQ(ctx->status(), 503);
        EXPECT_FALSE(ctx->answer().hasFile);
    }
    // On Linux, open fails with EMFILE before it looks at the path, so that error alone cannot
    // tell a missing file from one that is there. The server has to find out in a way that needs
    // no descriptor.
    EXPECT_EQ(lookup("/nothing/"), FileLookup::Missing);
    // Descriptors and limits belong to the whole process, so both are given back for the tests
    // that run after this one.
    for (int fd : held)
        ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    // The same path gave 503 above, so this also shows that the failure was not remembered.
    EXPECT_EQ(serve("/assets/app.js/")->status(), 200);
}

// A deploy may swap the whole root (a new directory renamed over it, or its link pointed
// elsewhere): the files of the new root are served within a second, and a root that appears
// after start is found.
TEST(FileServer, RootReplacedOnDiskIsFollowed) {
    TempDir top;
    const std::string root = top.file("dist");
    top.write("dist/old.txt", "old");
    top.write("next/new.txt", "new");
    const TypeTable types = buildTypeTable({});
    // Without a clock argument the server runs on its default one, so the waits below take real
    // time.
    FileServer files(root, &types);
    const auto lookup = [&files](std::string_view mapped) {
        core::RequestContext ctx;
        const auto r = files.serveFile(ctx, mapped);
        EXPECT_TRUE(r.has_value());
        return r.has_value() ? r.value() : FileLookup::Missing;
    };
    EXPECT_EQ(lookup("/old.txt"), FileLookup::Served);
    EXPECT_EQ(lookup("/new.txt"), FileLookup::Missing);
    // The old directory lives on under another name. A server that held on to the directory it
    // first opened would keep finding old.txt and miss new.txt. Two renames are needed because
    // rename cannot replace a directory that has files in it.
    ASSERT_EQ(::rename(root.c_str(), top.file("retired").c_str()), 0);
    ASSERT_EQ(::rename(top.file("next").c_str(), root.c_str()), 0);
    // Polled, since the switch need not show at once; three seconds leave a slow machine some room
    // beyond the one second.
    EXPECT_TRUE(testsupport::eventually([&] { return lookup("/new.txt") == FileLookup::Served; },
                                        std::chrono::seconds(3)));

    TempDir later;
    // The root does not exist yet. Building the server must succeed all the same, and the lookup
    // is a plain Missing.
    FileServer early(later.file("dist"), &types);
    core::RequestContext ctx;
    EXPECT_EQ(early.serveFile(ctx, "/a.txt").value(), FileLookup::Missing);
    later.write("dist/a.txt", "a");
    EXPECT_TRUE(testsupport::eventually(
        [&] {
            // A new context for each try, so that a served file goes into an answer that holds
            // nothing yet.
            core::RequestContext c;
            return early.serveFile(c, "/a.txt").value() == FileLookup::Served;
        },
        std::chrono::seconds(3)));
}

TEST(FileServer, MissingRootPassesEverythingOn) {
    const TypeTable types = buildTypeTable({});
    FileServer files("/nonexistent/quorvane/dist", &types);
    for (std::string_view mapped : {"/", "/index.html/", "/gettrains/"}) {
        SCOPED_TRACE(mapped);
        core::RequestContext ctx;
        const auto lookup = files.serveFile(ctx, mapped);
        ASSERT_TRUE(lookup.has_value());
        // Missing even for "/", not NoIndex, because there is no directory at all. It is no error
        // either, so endpoints keep working without a built site.
        EXPECT_EQ(lookup.value(), FileLookup::Missing);
    }
}

// Answers on several threads share entries; each reads its own copy of the bytes through
// the shared descriptor (run under the sanitizers).
TEST_F(FileServerTest, ConcurrentAnswersShareOneDescriptor) {
    std::vector<std::thread> threads;
    // Mismatches are counted and compared once after the joins, since an ASSERT inside a thread
    // would only leave its lambda. The threads read now_ through the clock, and nothing writes it
    // while they run.
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                // Destroyed at the end of each turn, so readers are added and released 4 * 200 =
                // 800 times while other threads do the same.
                core::RequestContext ctx;
                (void)files_.serveFile(ctx, i % 2 == 0 ? "/assets/app.js/" : "/assets/");
                if (!ctx.answer().hasFile ||
                    fileBytes(ctx) != (i % 2 == 0 ? kAppJs : "<p>assets</p>"sv))
                    ++wrong;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong, 0);
    // One entry each for app.js and the index. Threads that miss on the same path together must
    // still end up with a single entry.
    EXPECT_EQ(files_.cache().size(), 2u);
}

} // namespace
} // namespace web
