// Byte-level text helpers shared by the parsers and writers: ASCII letter case, white space and
// trimming, hexadecimal digits, UTF-8 sequences and HTML escaping; also the plain-text content
// type. All of them look at bytes only; none depends on the process locale.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace core {

// The content type of plain UTF-8 text: what an answer that names no type is sent as.
inline constexpr std::string_view kPlainTextType = "text/plain; charset=utf-8";

constexpr bool isAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool isAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}
constexpr bool isAsciiAlnum(char c) {
    return isAsciiLetter(c) || isAsciiDigit(c);
}
// The lower-case form of an ASCII capital; every other byte as it is.
constexpr char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The capital form of an ASCII lower-case letter; every other byte as it is.
constexpr char asciiUpper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
// Whether the byte may stand in an HTTP token (RFC 9110 section 5.6.2): a field name, a method,
// a transfer coding.
constexpr bool isTokenChar(char c) {
    if (isAsciiAlnum(c))
        return true;
    switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
        return true;
    default:
        return false;
    }
}

// Whether text begins with prefix, ASCII letters compared in either case.
[[nodiscard]] bool startsWithNoCase(std::string_view text, std::string_view prefix);
// Whether the two texts are equal with ASCII letters compared in either case. Inline, so that
// a chain of comparisons with names of other lengths costs a size test each.
[[nodiscard]] inline bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && startsWithNoCase(a, b);
}
// The text with its ASCII capitals lowered.
[[nodiscard]] std::string asciiLowered(std::string_view text);

// Optional white space of HTTP fields: space and horizontal tab.
constexpr bool isOws(char c) {
    return c == ' ' || c == '\t';
}
// HTML's white space: space, tab, line feed, form feed and carriage return.
constexpr bool isHtmlSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
// The text without the optional white space at either end.
[[nodiscard]] std::string_view trimOws(std::string_view text);
// The text without HTML white space at either end.
[[nodiscard]] std::string_view trimHtmlSpace(std::string_view text);

// The value of a hexadecimal digit in either letter case, or -1.
constexpr int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
enum class HexCase { Lower, Upper };
// The hexadecimal digit of value, which must be below 16.
constexpr char hexDigit(unsigned value, HexCase letters = HexCase::Lower) {
    const char ten = letters == HexCase::Lower ? 'a' : 'A';
    return static_cast<char>(value < 10 ? '0' + value : ten + (value - 10));
}
// Appends the byte as two hexadecimal digits.
void appendHexByte(std::string& out, unsigned char byte, HexCase letters = HexCase::Lower);

// One UTF-8 sequence: its length in bytes (0 when the bytes begin none) and its code point.
struct Utf8Sequence {
    std::size_t length = 0;
    char32_t codePoint = 0;
};
// The valid UTF-8 sequence at text[at]: shortest form only, no surrogates, at most U+10FFFF.
// A cut-off sequence is invalid. Length 0 when text[at] begins no valid sequence.
[[nodiscard]] Utf8Sequence decodeUtf8(std::string_view text, std::size_t at);
// Whether the whole text is valid UTF-8.
[[nodiscard]] bool isValidUtf8(std::string_view text);

// Appends text with the five characters that are special in HTML escaped: & ' < > " become
// &amp; &#39; &lt; &gt; &#34;. Every other byte is copied.
void appendHtmlEscaped(std::string& out, std::string_view text);

// Quoted form of bytes: double quotes around, \" and \\, \n \r \t, other non-printables \xHH.
std::string quoteBytes(std::string_view bytes);

} // namespace core
