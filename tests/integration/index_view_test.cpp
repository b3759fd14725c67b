// "/" through the real server: the rendered page, HEAD, no reloading, and the start-up warning
// and 500 answers of a broken template directory.
#include "tests/support/server_process.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

using namespace testsupport;

// The server looks for ./dist in its working directory, so a test writes its templates before
// calling this. The directory must outlive the process; declaring TempDir first ensures that,
// since locals are destroyed in reverse order.
std::unique_ptr<ServerProcess> startIn(const TempDir& dir) {
    ServerOptions options;
    options.workdir = dir.path();
    return ServerProcess::start(options);
}

// Holds one of each thing that rendering changes: a CSS comment, an HTML comment, a bare < in
// text, and a line and a block comment in a script.
constexpr std::string_view kPage = "<!DOCTYPE html>\n<html><head><title>Trains</title>\n"
                                   "<style>/* theme */ body { margin: 0 }</style></head>\n"
                                   "<body><!-- build 42 --><p>1 < 2</p>\n"
                                   "<script>// boot\nstart(/* now */);</script></body></html>\n";
constexpr std::string_view kRendered = "<!DOCTYPE html>\n<html><head><title>Trains</title>\n"
                                       "<style>  body { margin: 0 }</style></head>\n"
                                       "<body><p>1 &lt; 2</p>\n"
                                       "<script>\nstart( );</script></body></html>\n";

TEST(IndexView, RendersThePage) {
    TempDir dir;
    dir.write("dist/index.html", kPage);
    auto server = startIn(dir);
    ASSERT_TRUE(server);
    auto answer = get(server->port(), "/");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(answer->body, kRendered);
    // A successful load writes nothing.
    EXPECT_EQ(server->stderrText().find("[Warn] failed to load views"), std::string::npos);

    // The query plays no part in choosing or rendering the page.
    auto query = get(server->port(), "/?x=1");
    ASSERT_TRUE(query);
    EXPECT_EQ(query->body, kRendered);
}

TEST(IndexView, HeadRendersWithoutBody) {
    TempDir dir;
    dir.write("dist/index.html", kPage);
    auto server = startIn(dir);
    ASSERT_TRUE(server);
    auto answer = fetch(server->port(), "HEAD / HTTP/1.1\r\nHost: localhost\r\n\r\n", true);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->header("Content-Type"), "text/html; charset=utf-8");
    // The length is that of the rendered page, not of the file, so HEAD must give the size GET
    // would have sent.
    EXPECT_EQ(answer->header("Content-Length"), std::to_string(kRendered.size()));
    EXPECT_EQ(answer->body, "");
}

TEST(IndexView, ChangedFileIsNotSeenUntilRestart) {
    TempDir dir;
    dir.write("dist/index.html", kPage);
    auto server = startIn(dir);
    ASSERT_TRUE(server);
    // This first request proves that the old page was being served before the file is overwritten.
    ASSERT_EQ(get(server->port(), "/")->body, kRendered);
    dir.write("dist/index.html", "<p>changed</p>");
    auto answer = get(server->port(), "/");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, kRendered);
}

TEST(IndexView, MissingDirectoryWarnsAndAnswers500) {
    TempDir dir;
    auto server = startIn(dir);
    ASSERT_TRUE(server);
    // Output is captured while the server runs, so wait for the warning before taking the copy of
    // stderr that is searched below.
    ASSERT_TRUE(server->waitForStderr("failed to load views"));
    const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} [A-Za-z0-9_.]+\.cpp:\d+: )"
                          R"(\[Warn\] failed to load views: lstat \./dist: no such file or )"
                          R"(directory\n)");
    const std::string err = server->stderrText();
    std::smatch m;
    EXPECT_TRUE(std::regex_search(err, m, line)) << err;
    // Equal first and last positions mean a single occurrence.
    EXPECT_EQ(err.find("[Warn] failed"), err.rfind("[Warn] failed")) << "one warning line only";

    auto answer = get(server->port(), "/");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 500);
    EXPECT_EQ(answer->header("Content-Type"), "text/plain; charset=utf-8");
    // A failed load does not stop the server from starting; it shows up only when the page is
    // asked for.
    EXPECT_EQ(answer->body, "failed to render: render: template index does not exist");
}

TEST(IndexView, BrokenTemplatesAnswer500WithTheReason) {
    struct Case {
        const char* name;
        const char* file;
        const char* content;
        const char* warning; // empty: no warning expected
        const char* body;
    };
    // In the first row a.html is loaded before index.html and its error ends the loading, so index
    // never exists even though its file is good. The other two rows load without a warning and
    // fail only when rendered.
    const Case cases[] = {
        {"parse error before index", "a.html", "<p>\n{{ message }}</p>",
         "[Warn] failed to load views: template: a:2: function \"message\" not defined\n",
         "failed to render: render: template index does not exist"},
        {"index ends inside a tag", "index.html", "<p class=\"x\"", "",
         "failed to render: template: index: ends inside a tag"},
        {"index calls embed", "index.html", "<main>{{embed}}</main>", "",
         "failed to render: template: index:1: embed: no layout is in use, so "
         "there is no page to embed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // A row about another file still needs a good index, to show that the index is not at
        // fault; the other rows bring their own.
        if (std::string_view(c.file) != "index.html")
            dir.write("dist/index.html", "<p>ok</p>");
        dir.write(std::string("dist/") + c.file, c.content);
        auto server = startIn(dir);
        ASSERT_TRUE(server);
        auto answer = get(server->port(), "/");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 500);
        EXPECT_EQ(answer->body, c.body);
        // Without an admin port or an access log, a 500 is still logged with its reason.
        EXPECT_TRUE(server->waitForStderr(std::string("[Error] 500 for GET /: ") + c.body))
            << server->stderrText();
        const std::string err = server->stderrText();
        // An empty warning asserts the opposite: that loading reported nothing.
        if (*c.warning != '\0')
            EXPECT_NE(err.find(c.warning), std::string::npos) << err;
        else
            EXPECT_EQ(err.find("[Warn] failed to load views"), std::string::npos) << err;
    }
}

TEST(IndexView, LaterBadTemplateLeavesIndexAndStaticFileIsRaw) {
    TempDir dir;
    dir.write("dist/index.html", kPage);
    // Being after index.html in order, this file fails when index is already loaded, unlike a.html
    // in the test above.
    dir.write("dist/z.html", "{{ broken }}");
    // An index.html in a subdirectory must not take the place of the top one; its text would show
    // up in the body compared below.
    dir.write("dist/sub/index.html", "<p>sub</p>");
    auto server = startIn(dir);
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->waitForStderr("failed to load views: template: z:1: function \"broken\" "
                                      "not defined"));
    auto answer = get(server->port(), "/");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, kRendered);
    // The file itself is served as it is, comments included.
    auto raw = get(server->port(), "/index.html");
    ASSERT_TRUE(raw);
    // The comparison is with the source page, so static serving must bypass the rendering that "/"
    // goes through.
    EXPECT_EQ(raw->body, kPage);
}

} // namespace
