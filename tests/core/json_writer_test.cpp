/*
 * Checks how text is appended as a quoted JSON string: single bytes and code points are covered
 * exhaustively, longer sequences by a table. Characters special to JSON, HTML or JavaScript line
 * endings are escaped, other valid UTF-8 passes through, and each byte that belongs to no valid
 * sequence becomes one replacement escape. The expected values come from rules written out in the
 * tests, not from the writer.
 */
#include "core/json_writer.h"

#include "tests/support/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace core {
namespace {

// Starts from an empty string, so the result is the whole output with both quotes.
std::string json(std::string_view text) {
    std::string out;
    appendJsonString(out, text);
    return out;
}

// The escape of one byte on its own, written from the rules rather than from the code.
std::string expectedForByte(int b) {
    static constexpr char kHex[] = "0123456789abcdef";
    switch (b) {
    case '"':
        return "\\\"";
    case '\\':
        return "\\\\";
    case 0x08:
        return "\\b";
    case 0x0c:
        return "\\f";
    case '\n':
        return "\\n";
    case '\r':
        return "\\r";
    case '\t':
        return "\\t";
    case '<':
        return "\\u003c";
    case '>':
        return "\\u003e";
    case '&':
        return "\\u0026";
    default:
        break;
    }
    if (b < 0x20)
        return std::string("\\u00") + kHex[b >> 4] + kHex[b & 15];
    if (b >= 0x80) // never valid UTF-8 alone
        return "\\ufffd";
    return std::string(1, static_cast<char>(b));
}

TEST(AppendJsonString, EverySingleByte) {
    for (int b = 0; b < 256; ++b) {
        SCOPED_TRACE(b);
        EXPECT_EQ(json(std::string(1, static_cast<char>(b))), "\"" + expectedForByte(b) + "\"");
    }
}

// Every code point past ASCII that UTF-8 can carry passes unchanged, but the two that end a
// line in JavaScript.
TEST(AppendJsonString, EveryValidCodePoint) {
    // The surrogates are skipped because UTF-8 has no valid encoding for them. The table below
    // covers their bytes as invalid input.
    for (std::uint32_t cp = 0x80; cp <= 0x10ffff; ++cp) {
        if (cp >= 0xd800 && cp <= 0xdfff)
            continue;
        const std::string text = testsupport::encodeUtf8(cp);
        std::string expected = "\"" + text + "\"";
        if (cp == 0x2028)
            expected = "\"\\u2028\"";
        if (cp == 0x2029)
            expected = "\"\\u2029\"";
        const std::string got = json(text);
        // A plain comparison with a return at the first mismatch: over a million code points are
        // tried, and one broken rule could otherwise report a failure for nearly all of them.
        if (got != expected) {
            ADD_FAILURE() << "code point " << cp;
            return;
        }
    }
}

struct Case {
    const char* name;
    std::string_view text;
    std::string_view json;
};

// Invalid input is replaced byte by byte, not sequence by sequence: the three bytes f0 9f 9a
// before "x" give three escapes, and then "x" is read normally. The line separators end in a8 and
// a9, so the neighbour ending in aa checks that the last byte is looked at. Literals are split
// where a following "b" would be read as one more hex digit. The nul row gives its length, since a
// view made from a plain literal would stop at the nul.
constexpr Case kCases[] = {
    {"empty", "", R"("")"},
    {"plain text", "10:42", R"("10:42")"},
    {"html-significant characters", "<a href=\"x\">&</a>",
     R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
    {"slash is not escaped", "a/b", R"("a/b")"},
    {"del is not escaped", "\x7f", "\"\x7f\""},
    {"valid multi-byte text", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x9a\x86",
     "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x9a\x86\""},
    {"line separators inside text",
     "a\xe2\x80\xa8"
     "b\xe2\x80\xa9",
     R"("a\u2028b\u2029")"},
    {"neighbour of the line separators passes", "\xe2\x80\xaa", "\"\xe2\x80\xaa\""},
    {"overlong slash", "\xc0\xaf", R"("\ufffd\ufffd")"},
    {"overlong three-byte", "\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
    {"overlong four-byte", "\xf0\x80\x80\xaf", R"("\ufffd\ufffd\ufffd\ufffd")"},
    {"encoded surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
    {"encoded low surrogate", "\xed\xbf\xbf", R"("\ufffd\ufffd\ufffd")"},
    {"past U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
    {"f5 lead byte", "\xf5\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
    {"truncated at the end", "ok\xe2\x82", R"("ok\ufffd\ufffd")"},
    {"truncated before ascii",
     "\xf0\x9f\x9a"
     "x",
     R"("\ufffd\ufffd\ufffdx")"},
    {"lone continuation bytes", "\x80\xbf", R"("\ufffd\ufffd")"},
    {"valid after invalid", "\xff\xc3\xa9", "\"\\ufffd\xc3\xa9\""},
    {"nul", std::string_view("a\0b", 3), R"("a\u0000b")"},
};

TEST(AppendJsonString, Cases) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(json(c.text), c.json);
    }
}

TEST(AppendJsonString, AppendsToWhatIsThere) {
    // The text already there holds quotes of its own, which must stay unescaped; only the appended
    // part is quoted.
    std::string out = "{\"ts\":";
    appendJsonString(out, "x");
    EXPECT_EQ(out, "{\"ts\":\"x\"");
}

} // namespace
} // namespace core
