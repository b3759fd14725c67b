// JSON string escaping. Text from the upstream and from clients passes through here, so the
// output is always valid UTF-8 and safe to embed in HTML, whatever bytes came in.
#include "core/json_writer.h"

namespace core {
namespace {

// Length of the valid UTF-8 sequence that starts text[i], or 0 when the byte there begins
// none (overlong forms, surrogates, code points past U+10FFFF and cut-off sequences included).
std::size_t validSequenceLength(std::string_view text, std::size_t i) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b = at(i);
    std::size_t n = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xbf;
    if (b >= 0xc2 && b <= 0xdf) {
        n = 2;
    } else if (b >= 0xe0 && b <= 0xef) {
        n = 3;
        if (b == 0xe0)
            lo = 0xa0; // overlong below U+0800
        if (b == 0xed)
            hi = 0x9f; // U+D800..DFFF are surrogates
    } else if (b >= 0xf0 && b <= 0xf4) {
        n = 4;
        if (b == 0xf0)
            lo = 0x90; // overlong below U+10000
        if (b == 0xf4)
            hi = 0x8f; // past U+10FFFF
    } else {
        return 0;
    }
    if (text.size() - i < n)
        return 0;
    if (at(i + 1) < lo || at(i + 1) > hi)
        return 0;
    for (std::size_t k = 2; k < n; ++k) {
        if (at(i + k) < 0x80 || at(i + k) > 0xbf)
            return 0;
    }
    return n;
}

} // namespace

void appendJsonString(std::string& out, std::string_view text) {
    out.push_back('"');
    appendJsonStringBody(out, text);
    out.push_back('"');
}

void appendJsonStringBody(std::string& out, std::string_view text, bool escapeDelete) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            switch (b) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\b':
                out.append("\\b");
                break;
            case '\f':
                out.append("\\f");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\t':
                out.append("\\t");
                break;
            case '<':
                out.append("\\u003c");
                break;
            case '>':
                out.append("\\u003e");
                break;
            case '&':
                out.append("\\u0026");
                break;
            default:
                if (b < 0x20 || (escapeDelete && b == 0x7f)) {
                    out.append("\\u00");
                    out.push_back(kHex[b >> 4]);
                    out.push_back(kHex[b & 0xf]);
                } else {
                    out.push_back(static_cast<char>(b));
                }
            }
            ++i;
            continue;
        }
        const std::size_t n = validSequenceLength(text, i);
        if (n == 0) {
            out.append("\\ufffd");
            ++i;
            continue;
        }
        // U+2028 and U+2029 end a line in JavaScript source, so they never appear raw.
        if (n == 3 && b == 0xe2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(text[i + 2]) & 0xfe) == 0xa8) {
            out.append(static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029");
        } else {
            out.append(text.substr(i, n));
        }
        i += n;
    }
}

} // namespace core
