// Byte-level text helpers: see text.h.
#include "core/text.h"

namespace core {

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size())
        return false;
    // Stops at the end of the prefix, so an empty prefix matches any text; equalsNoCase() compares
    // the sizes first to turn this into equality.
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (asciiLower(text[i]) != asciiLower(prefix[i]))
            return false;
    }
    return true;
}

std::string asciiLowered(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = asciiLower(c);
    return out;
}

std::string_view trimOws(std::string_view text) {
    // The result is a view into the caller's bytes, valid only as long as they are. Text made of
    // white space alone ends up empty here, and the second loop then does nothing.
    while (!text.empty() && isOws(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isOws(text.back()))
        text.remove_suffix(1);
    return text;
}

std::string_view trimHtmlSpace(std::string_view text) {
    while (!text.empty() && isHtmlSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isHtmlSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

void appendHexByte(std::string& out, unsigned char byte, HexCase letters) {
    // High four bits first: 0x2f gives "2f".
    out.push_back(hexDigit(byte >> 4u, letters));
    out.push_back(hexDigit(byte & 0xfu, letters));
}

Utf8Sequence decodeUtf8(std::string_view text, std::size_t at) {
    // The cast keeps bytes from 0x80 up positive where char is signed; the range tests below rely
    // on it. The caller must pass an at below text.size(), since the first byte is read unchecked.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
    const unsigned char b0 = byte(0);
    if (b0 < 0x80)
        return {1, b0};
    std::size_t length = 0;
    char32_t cp = 0;
    // The range of the second byte narrows where the lead byte alone would allow an overlong
    // form, a surrogate or a code point past U+10FFFF.
    unsigned char lo = 0x80;
    unsigned char hi = 0xbf;
    // 0xc0 and 0xc1 are left out because they could only begin overlong forms of ASCII. They,
    // stray continuation bytes and anything above 0xf4 fall through to the invalid result.
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        length = 2;
        cp = b0 & 0x1fu;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        length = 3;
        cp = b0 & 0x0fu;
        lo = b0 == 0xe0 ? 0xa0 : 0x80;
        hi = b0 == 0xed ? 0x9f : 0xbf;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        length = 4;
        cp = b0 & 0x07u;
        lo = b0 == 0xf0 ? 0x90 : 0x80;
        hi = b0 == 0xf4 ? 0x8f : 0xbf;
    } else {
        return {};
    }
    // Subtracting cannot wrap, as at is inside the text, and it makes sure the loop below reads no
    // byte past the end.
    if (text.size() - at < length)
        return {};
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned char b = byte(k);
        if (b < lo || b > hi)
            return {};
        // The narrowed range holds for the second byte only; later ones may be anything from 0x80
        // to 0xbf.
        lo = 0x80;
        hi = 0xbf;
        // Each continuation byte adds six bits: for e2 82 ac, cp goes from 0x2 to 0x82 to 0x20ac.
        cp = (cp << 6) | (b & 0x3fu);
    }
    return {length, cp};
}

bool isValidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t n = decodeUtf8(text, i).length;
        // A NUL byte is a valid sequence of length 1, so 0 can only mean invalid bytes, and i
        // advances on every other pass.
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

void appendHtmlEscaped(std::string& out, std::string_view text) {
    // Start of the bytes not yet copied. Plain bytes are appended in runs: for a<b, the < at index
    // 1 flushes "a", adds its entity and moves run to 2, and the final append brings "b".
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::string_view entity;
        switch (text[i]) {
        case '&':
            entity = "&amp;";
            break;
        case '\'':
            entity = "&#39;";
            break;
        case '<':
            entity = "&lt;";
            break;
        case '>':
            entity = "&gt;";
            break;
        case '"':
            entity = "&#34;";
            break;
        default:
            continue;
        }
        out.append(text.substr(run, i - run));
        out.append(entity);
        run = i + 1;
    }
    out.append(text.substr(run));
}

std::string quoteBytes(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + 2);
    out.push_back('"');
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            out.append("\\\"");
            continue;
        case '\\':
            out.append("\\\\");
            continue;
        case '\n':
            out.append("\\n");
            continue;
        case '\r':
            out.append("\\r");
            continue;
        case '\t':
            out.append("\\t");
            continue;
        default:
            break;
        }
        // Printable ASCII only: DEL (0x7f) and every byte of a multi-byte UTF-8 sequence are
        // written as \x with two lower-case digits, so c3 a9 becomes \xc3\xa9.
        if (b >= 0x20 && b < 0x7f) {
            out.push_back(c);
            continue;
        }
        out.append("\\x");
        appendHexByte(out, b);
    }
    out.push_back('"');
    return out;
}

} // namespace core
