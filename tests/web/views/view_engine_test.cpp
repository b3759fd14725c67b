// Loading a template directory (order, names, links, failures) and rendering by name.
#include "web/views/view_engine.h"

#include "tests/support/server_process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace web {
namespace {

using testsupport::TempDir;

// Loads dir (relative paths are taken from the working directory) and returns the error text,
// or "" on success.
std::string load(ViewEngine& engine) {
    const auto loaded = loadViews(engine);
    return loaded ? "" : loaded.error().text();
}

// The rendered template, or "ERROR: " and the error text.
std::string render(const ViewEngine& engine, std::string_view name) {
    std::string out = "stale";
    if (auto rendered = renderView(engine, out, name); !rendered)
        return "ERROR: " + rendered.error().text();
    return out;
}

// Runs a test body with the working directory set to dir, so that "./dist" is dir/dist.
class InDirectory {
  public:
    // saved_ is filled before the body changes directory. If dir cannot be entered, current_path
    // throws out of the constructor and the working directory stays as it was.
    explicit InDirectory(const std::string& dir) : saved_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    // The working directory belongs to the whole process, so it has to be put back for later
    // tests. The tests declare this object after their TempDir, so it is destroyed first and the
    // process leaves the directory while tmp still exists.
    ~InDirectory() { std::filesystem::current_path(saved_); }

  private:
    std::filesystem::path saved_;
};

TEST(LoadViews, NamesAreRelativePathsWithoutExtension) {
    TempDir tmp;
    tmp.write("dist/index.html", "top");
    tmp.write("dist/sub/index.html", "sub");
    tmp.write("dist/help/deep/page.html", "deep");
    tmp.write("dist/.hidden.html", "hidden");
    // The three files holding {{ bad }} would fail the load with an undefined function if they
    // were parsed. An empty error text from load therefore shows that ".HTML", ".htm" and ".css"
    // do not match ".html".
    tmp.write("dist/Upper.HTML", "{{ bad }}");
    tmp.write("dist/short.htm", "{{ bad }}");
    tmp.write("dist/style.css", "{{ bad }}");
    InDirectory in(tmp.path());
    auto engine = newViewEngine("./dist", ".html");
    ASSERT_EQ(load(*engine), "");
    EXPECT_EQ(render(*engine, "index"), "top");
    EXPECT_EQ(render(*engine, "sub/index"), "sub");
    EXPECT_EQ(render(*engine, "help/deep/page"), "deep");
    EXPECT_EQ(render(*engine, ".hidden"), "hidden");
    // Lookup is by exact name: case counts, and the extension is not part of the name.
    EXPECT_EQ(render(*engine, "Index"), "ERROR: render: template Index does not exist");
    EXPECT_EQ(render(*engine, "Upper"), "ERROR: render: template Upper does not exist");
    EXPECT_EQ(render(*engine, "sub/index.html"),
              "ERROR: render: template sub/index.html does not exist");
}

// badFile is relative to dist, error is the text load must return, and indexLoaded says whether
// the walk reached index.html before it stopped at the bad file.
struct OrderCase {
    const char* name;
    const char* badFile;
    const char* error;
    bool indexLoaded;
};

// Names are compared by character code, so "Z.html" comes before "index.html" although "z.html"
// comes after it. A directory takes its turn by its own name among the files: b comes before
// index.html and j after it.
constexpr OrderCase kOrder[] = {
    {"bad file before index stops the walk first", "a.html",
     "template: a:2: function \"message\" not defined", false},
    {"bad file after index leaves index", "z.html",
     "template: z:2: function \"message\" not defined", true},
    {"capital letters sort before lower case", "Z.html",
     "template: Z:2: function \"message\" not defined", false},
    {"subdirectory walked before later names", "b/x.html",
     "template: b/x:2: function \"message\" not defined", false},
    {"subdirectory walked after earlier names", "j/x.html",
     "template: j/x:2: function \"message\" not defined", true},
};

TEST(LoadViews, WalkOrderDecidesWhatIsLoaded) {
    for (const OrderCase& c : kOrder) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        tmp.write("dist/index.html", "<!-- x -->ok");
        // The unknown function sits on the second line, which is the 2 in the expected errors.
        tmp.write(std::string("dist/") + c.badFile, "<p>\n{{ message }}</p>");
        auto engine = newViewEngine(tmp.path() + "/dist", ".html");
        EXPECT_EQ(load(*engine), c.error);
        // A failed load does not empty the engine: templates read before the failure still render.
        EXPECT_EQ(render(*engine, "index"),
                  c.indexLoaded ? "ok" : "ERROR: render: template index does not exist");
        // Loading is never retried.
        EXPECT_EQ(load(*engine), "");
    }
}

TEST(LoadViews, MissingDirectory) {
    TempDir tmp;
    InDirectory in(tmp.path());
    auto engine = newViewEngine("./dist", ".html");
    // The error repeats the directory as it was given, not as an absolute path. The engine stays
    // usable and simply knows no templates.
    EXPECT_EQ(load(*engine), "lstat ./dist: no such file or directory");
    EXPECT_EQ(render(*engine, "index"), "ERROR: render: template index does not exist");
}

TEST(LoadViews, LinkedDirectoryIsNotEntered) {
    TempDir tmp;
    tmp.write("real/index.html", "page");
    tmp.write("real/inner/index.html", "inner");
    // Here dist itself is the link. The load then succeeds with nothing loaded, which differs from
    // the error for a missing directory.
    ASSERT_EQ(::symlink((tmp.path() + "/real").c_str(), (tmp.path() + "/dist").c_str()), 0);
    ASSERT_EQ(
        ::symlink((tmp.path() + "/real/inner").c_str(), (tmp.path() + "/real/linked").c_str()), 0);
    InDirectory in(tmp.path());
    auto linked = newViewEngine("./dist", ".html");
    EXPECT_EQ(load(*linked), "");
    EXPECT_EQ(render(*linked, "index"), "ERROR: render: template index does not exist");
    // Loading the same files through their real directory shows that only the link kept them out.
    // The inner link is skipped here as well, without an error.
    auto real = newViewEngine("./real", ".html");
    EXPECT_EQ(load(*real), "");
    EXPECT_EQ(render(*real, "index"), "page");
    EXPECT_EQ(render(*real, "linked/index"), "ERROR: render: template linked/index does not exist");
}

TEST(LoadViews, LinkToAFileIsReadThrough) {
    TempDir tmp;
    tmp.write("elsewhere.txt", "through");
    // This file only brings the dist directory into being, so that a link can be placed in it;
    // without the .html extension it is not a template.
    tmp.write("dist/keep", "");
    ASSERT_EQ(::symlink((tmp.path() + "/elsewhere.txt").c_str(),
                        (tmp.path() + "/dist/index.html").c_str()),
              0);
    auto engine = newViewEngine(tmp.path() + "/dist", ".html");
    EXPECT_EQ(load(*engine), "");
    // The link's own name decides both the match and the template name; the target's .txt
    // extension plays no part.
    EXPECT_EQ(render(*engine, "index"), "through");
}

TEST(LoadViews, SystemErrorsEndTheWalk) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "permissions do not bind root";
    TempDir tmp;
    tmp.write("dist/a.html", "a");
    tmp.write("dist/b.html", "b");
    tmp.write("dist/c/x.html", "x");
    tmp.write("dist/index.html", "i");
    // The walk order is a, b, c, index, so an unreadable b leaves a loaded while c and index are
    // never reached.
    ASSERT_EQ(::chmod((tmp.path() + "/dist/b.html").c_str(), 0), 0);
    InDirectory in(tmp.path());
    auto engine = newViewEngine("./dist", ".html");
    EXPECT_EQ(load(*engine), "open ./dist/b.html: permission denied");
    EXPECT_EQ(render(*engine, "a"), "a");
    EXPECT_EQ(render(*engine, "index"), "ERROR: render: template index does not exist");

    // File b is made readable again so that the second walk gets past it and fails at directory c
    // instead. A new engine is needed because an engine loads only once.
    ASSERT_EQ(::chmod((tmp.path() + "/dist/b.html").c_str(), 0644), 0);
    ASSERT_EQ(::chmod((tmp.path() + "/dist/c").c_str(), 0), 0);
    auto second = newViewEngine("./dist", ".html");
    EXPECT_EQ(load(*second), "open ./dist/c: permission denied");
    // The permissions are restored before tmp is destroyed, since the file inside c could not be
    // removed without them.
    ASSERT_EQ(::chmod((tmp.path() + "/dist/c").c_str(), 0755), 0);
}

// The extension only selects files. A directory is entered whatever it is called, and its full
// name, ".html" included, stays in the template name.
TEST(LoadViews, DirectoryNamedLikeATemplateIsWalked) {
    TempDir tmp;
    tmp.write("dist/d.html/index.html", "inside");
    auto engine = newViewEngine(tmp.path() + "/dist", ".html");
    EXPECT_EQ(load(*engine), "");
    EXPECT_EQ(render(*engine, "d.html/index"), "inside");
}

TEST(LoadViews, FilesChangedAfterLoadingAreNotSeen) {
    TempDir tmp;
    tmp.write("dist/index.html", "before");
    auto engine = newViewEngine(tmp.path() + "/dist", ".html");
    ASSERT_EQ(load(*engine), "");
    EXPECT_EQ(render(*engine, "index"), "before");
    tmp.write("dist/index.html", "after");
    tmp.write("dist/new.html", "new");
    EXPECT_EQ(render(*engine, "index"), "before");
    EXPECT_EQ(render(*engine, "new"), "ERROR: render: template new does not exist");
}

TEST(RenderView, RenderFailuresAndData) {
    TempDir tmp;
    tmp.write("dist/open.html", "<div class=\"x\"");
    tmp.write("dist/embeds.html", "{{embed}}");
    tmp.write("dist/data.html", "<p title=\"{{.T}}\">{{.T}}</p>");
    tmp.write("dist/index.html", "<!DOCTYPE html><!-- gone -->a < b");
    auto engine = newViewEngine(tmp.path() + "/dist", ".html");
    ASSERT_EQ(load(*engine), "");
    EXPECT_EQ(render(*engine, "open"), "ERROR: template: open: ends inside a tag");
    EXPECT_EQ(render(*engine, "embeds"),
              "ERROR: template: embeds:1: embed: no layout is in use, so there is no page to "
              "embed");
    EXPECT_EQ(render(*engine, "index"), "<!DOCTYPE html>a &lt; b");
    std::string out;
    ASSERT_TRUE(renderView(*engine, out, "data", Value::map({{"T", Value::string("<&>")}})));
    EXPECT_EQ(out, "<p title=\"&lt;&amp;&gt;\">&lt;&amp;&gt;</p>");
}

} // namespace
} // namespace web
