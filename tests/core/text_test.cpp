// The byte-level text helpers against independent oracles, over every byte (and every pair of
// bytes where two take part), so that no locale or sign-extension slip can hide.
#include "core/text.h"

#include "tests/support/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace core {
namespace {

// Searches a written-out alphabet instead of comparing ranges or asking the C library, so it
// shares no logic with a range check. Bytes from 0x80 up match nothing in the list, whether char
// is signed or not.
bool oracleLetter(int b) {
    return std::string_view("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ")
               .find(static_cast<char>(b)) != std::string_view::npos;
}

// Stays in int from 0 to 255, so no sign can creep in: 65 ('A') becomes 97 ('a'), and 192 stays
// 192.
int oracleLower(int b) {
    return b >= 'A' && b <= 'Z' ? b + 32 : b;
}

// The counter is an int because an eight-bit one would wrap before reaching 256 and the loop would
// not end.
TEST(AsciiCase, EveryByte) {
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        EXPECT_EQ(isAsciiLetter(c), oracleLetter(b)) << "byte " << b;
        EXPECT_EQ(isAsciiDigit(c), b >= '0' && b <= '9') << "byte " << b;
        EXPECT_EQ(isAsciiAlnum(c), oracleLetter(b) || (b >= '0' && b <= '9')) << "byte " << b;
        // Without the cast, byte 0xC0 would come back as -64 where char is signed and could not
        // equal the oracle's 192.
        EXPECT_EQ(static_cast<unsigned char>(asciiLower(c)), oracleLower(b)) << "byte " << b;
    }
}

// Only ASCII letters meet their other case; bytes from 0x80 up match only themselves, which
// a compare through the locale's tolower does not promise.
TEST(EqualsNoCase, EveryPairOfBytes) {
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            const char x = static_cast<char>(a);
            const char y = static_cast<char>(b);
            // Folding both sides catches a compare that merely ignores the bit worth 32: 'A' and
            // 'a' must match, but '@' (64) and '`' (96) must not, although they too differ by 32.
            const bool want = oracleLower(a) == oracleLower(b);
            ASSERT_EQ(equalsNoCase(std::string_view(&x, 1), std::string_view(&y, 1)), want)
                << "bytes " << a << " and " << b;
        }
    }
}

// Single bytes cannot show how lengths are treated. A text one character short must not equal the
// longer one, a text shorter than the prefix does not start with it, and the empty prefix fits any
// text.
TEST(EqualsNoCase, WholeTextsAndPrefixes) {
    EXPECT_TRUE(equalsNoCase("Multipart/Form-Data", "multipart/form-data"));
    EXPECT_FALSE(equalsNoCase("multipart/form-dat", "multipart/form-data"));
    EXPECT_TRUE(equalsNoCase("", ""));
    EXPECT_TRUE(startsWithNoCase("<SCRIPT>", "<script"));
    EXPECT_FALSE(startsWithNoCase("<scrip", "<script"));
    EXPECT_TRUE(startsWithNoCase("x", ""));
    // A Latin-1 locale would turn 0xC0 into 0xE0, so this byte must come through unchanged beside
    // a Z that is lowered. The escape ends before the Z because Z is no hex digit.
    EXPECT_EQ(asciiLowered("ÄbC-\xC0Z"), "Äbc-\xC0z");
}

TEST(AsciiCase, UpperEveryByte) {
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        const char want = b >= 'a' && b <= 'z' ? static_cast<char>(b - 32) : c;
        EXPECT_EQ(asciiUpper(c), want) << "byte " << b;
    }
}

TEST(TokenChar, EveryByteAgainstTheDelimiters) {
    // A token is any visible ASCII byte that is not one of the delimiters.
    const std::string_view delimiters = "\"(),/:;<=>?@[\\]{}";
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        // The bounds shut out controls, space, DEL and the high bytes before the delimiters are
        // consulted. Of the 94 visible characters 17 are delimiters, which leaves 77 token
        // characters.
        const bool want = b > 0x20 && b < 0x7f && delimiters.find(c) == std::string_view::npos;
        EXPECT_EQ(isTokenChar(c), want) << "byte " << b;
    }
}

TEST(Trim, EveryByteAtEitherEnd) {
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        // Two copies at each end show that trimming goes on past the first one, and the copy
        // between the letters must survive even when it is white space.
        const std::string padded = std::string(2, c) + "a" + c + "b" + std::string(2, c);
        const std::string inner = std::string("a") + c + "b";
        const bool ows = b == ' ' || b == '\t';
        // HTML space adds line feed, form feed and carriage return to the two OWS bytes. Vertical
        // tab (0x0B) belongs to neither set.
        const bool html = ows || b == '\n' || b == '\f' || b == '\r';
        EXPECT_EQ(isOws(c), ows) << "byte " << b;
        EXPECT_EQ(isHtmlSpace(c), html) << "byte " << b;
        EXPECT_EQ(trimOws(padded), ows ? inner : padded) << "byte " << b;
        EXPECT_EQ(trimHtmlSpace(padded), html ? inner : padded) << "byte " << b;
    }
    EXPECT_EQ(trimOws(" \t "), "");
    EXPECT_EQ(trimHtmlSpace(""), "");
}

TEST(Hex, EveryByteAndRoundTrip) {
    const std::string_view lower = "0123456789abcdef";
    const std::string_view upper = "0123456789ABCDEF";
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        // Stays -1 for a byte in neither alphabet. Digits are found in the lower-case one, so only
        // 'A' to 'F' reach the second search, where 'A' gives 10.
        int want = -1;
        if (lower.find(c) != std::string_view::npos)
            want = static_cast<int>(lower.find(c));
        else if (upper.find(c) != std::string_view::npos)
            want = static_cast<int>(upper.find(c));
        EXPECT_EQ(hexValue(c), want) << "byte " << b;

        std::string low;
        std::string up;
        appendHexByte(low, static_cast<unsigned char>(b));
        appendHexByte(up, static_cast<unsigned char>(b), HexCase::Upper);
        // Both digits must be there before they are indexed, and a small byte keeps its leading
        // zero: 10 is written "0a".
        ASSERT_EQ(low.size(), 2u);
        EXPECT_EQ(low[0], lower[static_cast<std::size_t>(b >> 4)]);
        EXPECT_EQ(low[1], lower[static_cast<std::size_t>(b & 15)]);
        EXPECT_EQ(up[0], upper[static_cast<std::size_t>(b >> 4)]);
        // Reads the written digits back: 175 becomes "AF", and 10 * 16 + 15 is 175 again.
        EXPECT_EQ(hexValue(up[0]) * 16 + hexValue(up[1]), b);
    }
}

// An oracle written the other way round: take the lead byte's length, gather the code point,
// then reject what Unicode forbids.
Utf8Sequence oracleDecode(std::string_view s) {
    // The text must not be empty, since its first byte is read before any length check.
    const auto b0 = static_cast<unsigned char>(s[0]);
    // Shifting away the payload bits leaves the marker: 110 is 6, 1110 is 14 and 11110 is 30.
    // Continuation bytes and leads from 0xF8 up fit none of them and get length 0.
    std::size_t n = b0 < 0x80         ? 1
                    : (b0 >> 5) == 6  ? 2
                    : (b0 >> 4) == 14 ? 3
                    : (b0 >> 3) == 30 ? 4
                                      : 0;
    if (n == 0 || s.size() < n)
        return {};
    // The mask keeps the lead's payload: 0x1F, 0x0F or 0x07 for two, three or four bytes. For C3
    // A9 that is 3, then 3 * 64 + 0x29 gives U+00E9.
    char32_t cp = n == 1 ? b0 : b0 & (0x7fu >> n);
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[k]);
        if ((b & 0xc0) != 0x80)
            return {};
        cp = (cp << 6) | (b & 0x3fu);
    }
    // The smallest code point that needs each length, indexed by that length. C0 AF gathers to
    // 0x2F, which is below 0x80 and so overlong.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
        return {};
    return {n, cp};
}

// Every lead byte with every second byte, followed by continuation bytes or cut off: the
// overlong, surrogate and past-U+10FFFF edges all sit in the second byte.
TEST(DecodeUtf8, EveryLeadAndSecondByteAgainstAnOracle) {
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            // The empty tail completes two-byte sequences and cuts longer ones off; one or two
            // continuation bytes complete the others. The last tail puts 'A' where a fourth byte
            // belongs, and after a complete shorter sequence it must not be counted.
            for (const std::string_view tail : {"", "\x80", "\x80\xbf", "\xbf\xbf", "\x80\x41"}) {
                // Built from two characters rather than a C string, so a NUL in either place is
                // kept.
                std::string s{static_cast<char>(a), static_cast<char>(b)};
                s.append(tail);
                const Utf8Sequence got = decodeUtf8(s, 0);
                const Utf8Sequence want = oracleDecode(s);
                ASSERT_EQ(got.length, want.length) << "bytes " << a << " " << b;
                // The code point is compared only when a sequence was decoded.
                if (got.length != 0) {
                    ASSERT_EQ(got.codePoint, want.codePoint) << "bytes " << a << " " << b;
                }
            }
        }
    }
}

TEST(DecodeUtf8, EveryScalarValueRoundTrips) {
    // With the 2048 surrogates skipped, this covers 1112064 values.
    for (char32_t cp = 0; cp <= 0x10ffff; ++cp) {
        if (cp >= 0xd800 && cp <= 0xdfff)
            continue;
        // The leading letter makes decoding start at offset 1, which the test above never does; it
        // is taken off again in the expected length.
        const std::string s = "a" + testsupport::encodeUtf8(cp);
        const Utf8Sequence got = decodeUtf8(s, 1);
        ASSERT_EQ(got.length, s.size() - 1) << "U+" << std::hex << static_cast<unsigned>(cp);
        ASSERT_EQ(got.codePoint, cp);
    }
}

TEST(IsValidUtf8, WholeTexts) {
    EXPECT_TRUE(isValidUtf8(""));
    EXPECT_TRUE(isValidUtf8("caf\xC3\xA9 \xF0\x9F\x9A\x86"));
    EXPECT_FALSE(isValidUtf8("caf\xC3"));          // cut off at the end
    EXPECT_FALSE(isValidUtf8("\xED\xA0\x80"));     // a surrogate
    EXPECT_FALSE(isValidUtf8("\xC0\xAF"));         // overlong "/"
    EXPECT_FALSE(isValidUtf8("\xF4\x90\x80\x80")); // past U+10FFFF
}

TEST(AppendHtmlEscaped, EveryByte) {
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        std::string want(1, c);
        if (c == '&')
            want = "&amp;";
        else if (c == '\'')
            want = "&#39;";
        else if (c == '<')
            want = "&lt;";
        else if (c == '>')
            want = "&gt;";
        else if (c == '"')
            want = "&#34;";
        // The text already there must survive, which shows that the function appends.
        std::string out = "x";
        appendHtmlEscaped(out, std::string_view(&c, 1));
        EXPECT_EQ(out, "x" + want) << "byte " << b;
    }
    std::string out;
    // Each input character is escaped once: '<' becomes "&lt;", and the ampersand this brings in
    // is not escaped again.
    appendHtmlEscaped(out, "/a<b>&'\"c");
    EXPECT_EQ(out, "/a&lt;b&gt;&amp;&#39;&#34;c");
}

TEST(QuoteBytes, EveryByte) {
    for (int b = 0; b < 256; ++b) {
        SCOPED_TRACE(b);
        const char c = static_cast<char>(b);
        std::string expected;
        // The quote and the backslash are printable, so they have to be picked out before the
        // range test below, which would expect them unescaped. DEL (0x7F) falls outside that range
        // and is expected as \x7f.
        if (c == '"')
            expected = "\\\"";
        else if (c == '\\')
            expected = "\\\\";
        else if (c == '\n')
            expected = "\\n";
        else if (c == '\r')
            expected = "\\r";
        else if (c == '\t')
            expected = "\\t";
        else if (b >= 0x20 && b < 0x7f)
            expected = std::string(1, c);
        else {
            static constexpr char kHex[] = "0123456789abcdef";
            expected = {'\\', 'x', kHex[b >> 4], kHex[b & 15]};
        }
        // A string built with a count keeps a NUL byte, which a C string would lose.
        EXPECT_EQ(quoteBytes(std::string(1, c)), "\"" + expected + "\"");
    }
    EXPECT_EQ(quoteBytes(""), "\"\"");
}

} // namespace
} // namespace core
