// Extension lookups, the host database files (read from fixtures) and sniffing of real files.
#include "web/static/content_type.h"

#include "tests/support/server_process.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

namespace web {
namespace {

using testsupport::TempDir;

// One path and the extension expected from it, dot included; an empty extension means that the
// last part of the path has no dot.
struct ExtensionCase {
    const char* name;
    std::string_view path;
    std::string_view extension;
};

// Only the part after the last slash is searched, so the dot in /a.b/c does not count. A leading
// dot does: .env is all extension, and a trailing dot gives "." alone.
constexpr ExtensionCase kExtensionCases[] = {
    {"plain name", "/assets/app.js", ".js"},
    {"last dot counts", "/a/archive.tar.gz", ".gz"},
    {"no dot", "/a/README", ""},
    {"dot in a directory only", "/a.b/c", ""},
    {"dotfile", "/.env", ".env"},
    {"trailing dot", "/a/name.", "."},
    {"bare name", "index.html", ".html"},
};

TEST(FileExtension, Cases) {
    for (const ExtensionCase& c : kExtensionCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fileExtension(c.path), c.extension);
    }
}

// A table with no host files is the built-in table alone.
TypeTable builtinOnly() {
    // Both path lists are empty, so the result does not depend on the database files of the
    // machine.
    return buildTypeTable({});
}

// The extension is passed with its dot, and an empty type means that lookup() has nothing for it.
struct LookupCase {
    const char* name;
    std::string_view extension;
    std::string_view type;
};

// Text types carry the charset in the result, while JSON and SVG do not. ".JpEg" is found through
// its lower-case form.
constexpr LookupCase kBuiltinCases[] = {
    {"javascript", ".js", "text/javascript; charset=utf-8"},
    {"module javascript", ".mjs", "text/javascript; charset=utf-8"},
    {"css", ".css", "text/css; charset=utf-8"},
    {"html", ".html", "text/html; charset=utf-8"},
    {"htm", ".htm", "text/html; charset=utf-8"},
    {"json has no charset", ".json", "application/json"},
    {"svg", ".svg", "image/svg+xml"},
    {"wasm", ".wasm", "application/wasm"},
    {"xml", ".xml", "text/xml; charset=utf-8"},
    {"avif", ".avif", "image/avif"},
    {"capitals fall back to lower case", ".PNG", "image/png"},
    {"mixed case", ".JpEg", "image/jpeg"},
    {"unknown", ".unknownext", ""},
    {"no extension", "", ""},
    {"dot alone", ".", ""},
};

TEST(TypeTable, BuiltinEntries) {
    const TypeTable table = builtinOnly();
    for (const LookupCase& c : kBuiltinCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(table.lookup(c.extension), c.type);
    }
}

// lookup() tries the spelling it is given before the lower-case form. If it lowered first, ".C"
// would come back with the type set for ".c".
TEST(TypeTable, ExactSpellingWinsOverLowerCase) {
    TypeTable table;
    table.set(".c", "text/x-csrc");
    table.set(".C", "text/x-c++src");
    EXPECT_EQ(table.lookup(".C"), "text/x-c++src");
    EXPECT_EQ(table.lookup(".c"), "text/x-csrc");
}

class HostDatabase : public ::testing::Test {
  protected:
    // Returns the full path, because buildTypeTable() takes paths and not contents.
    std::string write(std::string_view name, std::string_view content) {
        dir_.write(name, content);
        return dir_.file(name);
    }
    TempDir dir_;
};

TEST_F(HostDatabase, Globs2Lines) {
    // Lines have the form weight:type:pattern, with further fields allowed. A pattern is used only
    // when it is "*." plus a plain suffix, so those with ?, * or [ in the suffix are passed over.
    // The last two lines end in CR LF, and the CR must not become part of the suffix.
    const std::string globs = write("globs2", "# comment line: 50:text/x-comment:*.cmt\n"
                                              "50:text/x-first:*.dup\n"
                                              "40:text/x-second:*.dup\n"
                                              "50:image/x-other-png:*.png\n"
                                              "50:application/x-flagged:*.flg:cs\n"
                                              ":application/x-noweight:*.nw\n"
                                              "50:application/x-short:*.\n"
                                              "50:application/x-twofields\n"
                                              "50:application/x-glob:*.a?c\n"
                                              "50:application/x-star:*.b*\n"
                                              "50:application/x-bracket:*.[ch]\n"
                                              "50:application/x-noprefix:x.mk\n"
                                              "50:text/plain;charset=latin1:*.lat\r\n"
                                              "50:application/x-crlf:*.crlf\r\n");
    // The array holds a view of the path, so the string behind it must live until the table is
    // built.
    const std::array<std::string_view, 1> globsPaths = {globs};
    const TypeTable table = buildTypeTable({globsPaths, {}});

    // Entries from globs2 only fill gaps: .png keeps its built-in type, and the second .dup line
    // does not displace the first. The charset is added to a text type that names none, as .dup
    // shows, and .lat keeps its own.
    const LookupCase cases[] = {
        {"first line for an extension counts", ".dup", "text/x-first; charset=utf-8"},
        {"built-in entry keeps its type", ".png", "image/png"},
        {"extra fields after the pattern are allowed", ".flg", "application/x-flagged"},
        {"comment skipped", ".cmt", ""},
        {"empty weight skipped", ".nw", ""},
        {"pattern shorter than three skipped", ".", ""},
        {"pattern without *. skipped", ".mk", ""},
        {"fewer than three fields skipped", ".twofields", ""},
        {"question mark skipped", ".a?c", ""},
        {"star skipped", ".b*", ""},
        {"bracket skipped", ".[ch]", ""},
        {"a type with a charset keeps it", ".lat", "text/plain;charset=latin1"},
        {"carriage return is not part of the pattern", ".crlf", "application/x-crlf"},
    };
    for (const LookupCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(table.lookup(c.extension), c.type);
    }
}

TEST_F(HostDatabase, MimeTypesLines) {
    // Here the type comes first and its extensions follow without dots, separated by a tab or
    // spaces. A field starting with # ends the line, so of "one #two three" only .one is mapped.
    const std::string first = write("mime.types", "# type ext\n"
                                                  "text/x-script\tqsh qsh2\n"
                                                  "image/x-png-override png\n"
                                                  "application/x-alone\n"
                                                  "application/x-cut one #two three\n"
                                                  "application/x-later later\n");
    const std::string second = write("apache.types", "application/x-replaced later\n");
    const std::string missing = dir_.file("missing");
    // The missing file stands between the other two, so the test also shows that it is skipped and
    // reading goes on to the next.
    const std::array<std::string_view, 3> mimePaths = {first, missing, second};
    const TypeTable table = buildTypeTable({{}, mimePaths});

    // Unlike globs2, these files overwrite: .png loses its built-in type, and .later, listed in
    // both files, ends with the type from the second.
    const LookupCase cases[] = {
        {"text type gets the charset", ".qsh", "text/x-script; charset=utf-8"},
        {"every listed extension", ".qsh2", "text/x-script; charset=utf-8"},
        {"built-in entry is replaced", ".png", "image/x-png-override"},
        {"a field beginning with # ends the line", ".one", "application/x-cut"},
        {"after the # nothing counts", ".three", ""},
        {"a later file replaces an earlier one", ".later", "application/x-replaced"},
        {"untouched built-in stays", ".js", "text/javascript; charset=utf-8"},
    };
    for (const LookupCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(table.lookup(c.extension), c.type);
    }
}

TEST_F(HostDatabase, Globs2ShutsOutMimeTypesAndTheFirstOpenableGlobs2Wins) {
    const std::string globsA = write("a/globs2", "50:application/x-from-a:*.aaa\n");
    const std::string globsB = write("b/globs2", "50:application/x-from-b:*.bbb\n");
    const std::string mime = write("mime.types", "application/x-from-mime-types mtt\n");
    const std::string missing = dir_.file("none/globs2");
    // The first path cannot be opened, so the second is used and the third adds nothing, which
    // leaves .bbb unknown. Because a globs2 file was found, mime.types is left out as well and
    // .mtt stays unknown; it counts only in the last check, where no globs2 file opens.
    const std::array<std::string_view, 3> globs = {missing, globsA, globsB};
    const std::array<std::string_view, 1> mimeTypes = {mime};
    const TypeTable table = buildTypeTable({globs, mimeTypes});
    EXPECT_EQ(table.lookup(".aaa"), "application/x-from-a");
    EXPECT_EQ(table.lookup(".bbb"), "");
    EXPECT_EQ(table.lookup(".mtt"), "");

    const std::array<std::string_view, 1> noGlobs = {missing};
    EXPECT_EQ(buildTypeTable({noGlobs, mimeTypes}).lookup(".mtt"), "application/x-from-mime-types");
}

TEST(HostTypeTable, LoadedOnceAndHoldsTheBuiltins) {
    const TypeTable& table = hostTypeTable();
    // Comparing addresses shows that both calls give the same object; comparing contents could not
    // tell it from a rebuilt copy.
    EXPECT_EQ(&table, &hostTypeTable());
    EXPECT_EQ(table.lookup(".js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(table.lookup(".PNG"), "image/png");
}

// Keeps the descriptors that a test opens and closes them afterwards, and holds a table of
// built-in types alone for contentTypeOf() to consult.
class ContentTypeOf : public ::testing::Test {
  protected:
    int open(std::string_view name, std::string_view content) {
        dir_.write(name, content);
        const int fd = ::open(dir_.file(name).c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        fds_.push_back(fd);
        return fd;
    }
    // gtest calls this even when an ASSERT has left the test early, so the tests need not close
    // descriptors themselves.
    void TearDown() override {
        for (int fd : fds_)
            ::close(fd);
    }
    TempDir dir_;
    std::vector<int> fds_;
    const TypeTable table_ = buildTypeTable({});
};

TEST_F(ContentTypeOf, ExtensionFirstThenSniffing) {
    struct Case {
        const char* name;
        std::string_view file;
        std::string_view content;
        std::string_view type;
    };
    // The .PNG row holds plain words, which shows that a known extension settles the type whatever
    // the content. For .env the whole name is the extension and has no entry, so the content
    // decides. An empty file counts as text.
    const Case cases[] = {
        {"known extension, content ignored", "logo.PNG", "plain words", "image/png"},
        {"no extension, plain text", "README", "hello\n", "text/plain; charset=utf-8"},
        {"unknown extension, binary", "blob.zzq", std::string_view("\x01\x02\x03", 3),
         "application/octet-stream"},
        {"unknown extension, png signature", "image.zzq", "\x89PNG\r\n\x1A\n", "image/png"},
        {"dotfile sniffed", ".env", "KEY=value\n", "text/plain; charset=utf-8"},
        {"html without extension", "page", "<!doctype html><title>x</title>",
         "text/html; charset=utf-8"},
        {"empty file", "empty", "", "text/plain; charset=utf-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = open(c.file, c.content);
        // The path supplies the extension; the bytes to sniff come from fd, so /dir/ need not
        // exist.
        const auto type = contentTypeOf(table_, "/dir/" + std::string(c.file), fd);
        ASSERT_TRUE(type.has_value());
        EXPECT_EQ(type.value(), c.type);
    }
}

TEST_F(ContentTypeOf, SniffingLeavesTheFilePositionAlone) {
    const int fd = open("data", "0123456789");
    // An ordinary read from here would move the position from 3 to 10, the end of the file. It has
    // to stay at 3, so that sniffing does not disturb whoever reads the descriptor next.
    ASSERT_EQ(::lseek(fd, 3, SEEK_SET), 3);
    ASSERT_TRUE(contentTypeOf(table_, "data", fd).has_value());
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 3);
}

TEST_F(ContentTypeOf, ByteAfterTheFirst512IsNotRead) {
    // The NUL at offset 520 would make the content look binary if it were seen, but the sniffed
    // bytes end at offset 511.
    std::string content(600, 'x');
    content[520] = '\0';
    const int fd = open("long", content);
    const auto type = contentTypeOf(table_, "long", fd);
    ASSERT_TRUE(type.has_value());
    EXPECT_EQ(type.value(), "text/plain; charset=utf-8");
}

TEST_F(ContentTypeOf, UnreadableFileFails) {
    // A directory can be opened read-only, but reading it as a file fails. The name "dir" has no
    // extension, which is what forces the attempt to read.
    const int fd = ::open(dir_.path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    fds_.push_back(fd);
    EXPECT_FALSE(contentTypeOf(table_, "dir", fd).has_value());
}

} // namespace
} // namespace web
