// JSON string escaping. Text from the upstream and from clients passes through here, so the
// output is always valid UTF-8 and safe to embed in HTML, whatever bytes came in.
#include "core/json_writer.h"

#include "core/text.h"

namespace core {

void appendJsonString(std::string& out, std::string_view text) {
    out.push_back('"');
    appendJsonStringBody(out, text);
    out.push_back('"');
}

void appendJsonStringBody(std::string& out, std::string_view text, bool escapeDelete) {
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
                    appendHexByte(out, b);
                } else {
                    out.push_back(static_cast<char>(b));
                }
            }
            ++i;
            continue;
        }
        const std::size_t n = decodeUtf8(text, i).length;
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
