// The escapers: each makes an action's output safe for one kind of place in a page. They hold
// no state; which one applies is the context machine's choice (escapingFor).
#include "web/views/template_escape.h"

#include "core/text.h"

namespace web::tmpl {

using core::isAsciiAlnum;

namespace {

// Expects a lower-case name, which classifyAttr provides. The known names must match whole; for
// others, a name that merely contains "src", "uri" or "url" counts as a URL, so "thumb-src" gets
// URL escaping.
bool isUrlAttrName(std::string_view n) {
    static constexpr std::string_view kNames[] = {
        "action",     "archive", "background", "cite",     "classid",  "codebase", "data",
        "formaction", "href",    "icon",       "longdesc", "manifest", "ping",     "poster",
        "profile",    "src",     "srcset",     "usemap",   "xmlns",
    };
    for (std::string_view k : kNames)
        if (n == k)
            return true;
    return n.find("src") != std::string_view::npos || n.find("uri") != std::string_view::npos ||
           n.find("url") != std::string_view::npos;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD"; // U+FFFD

} // namespace

// The caller must keep i inside text, because text[i] is read unchecked. A three-byte separator
// cut short at the end of text compares unequal and gives 0.
std::size_t jsLineBreak(std::string_view text, std::size_t i) {
    if (text[i] == '\n' || text[i] == '\r')
        return 1;
    if (text.substr(i, 3) == "\xE2\x80\xA8" || text.substr(i, 3) == "\xE2\x80\xA9")
        return 3;
    return 0;
}

// The order of the tests decides the result. The "on" and "style" tests see the full name, so
// "data-onclick" is not code; only the URL test looks past a "data-" prefix and then a namespace.
// "xlink:href" is reduced to "href" and gives Url.
AttrType classifyAttr(std::string_view name, Element element) {
    const std::string n = core::asciiLowered(name);
    if (element == Element::Script && n == "type")
        return AttrType::ScriptType;
    if (n.starts_with("on"))
        return AttrType::Js;
    if (n == "style")
        return AttrType::Css;
    std::string_view local = n;
    if (local.starts_with("data-"))
        local.remove_prefix(5);
    if (const std::size_t colon = local.find(':'); colon != std::string_view::npos)
        local.remove_prefix(colon + 1);
    return isUrlAttrName(local) ? AttrType::Url : AttrType::Plain;
}

void escapeHtml(std::string& out, std::string_view text) {
    // NUL has no safe reading in a page: it becomes U+FFFD.
    for (;;) {
        const std::size_t nul = text.find('\0');
        // With no NUL left, nul is npos and substr takes the whole rest, so the last piece is
        // written before the loop returns.
        core::appendHtmlEscaped(out, text.substr(0, nul));
        if (nul == std::string_view::npos)
            return;
        out.append(kReplacement);
        text.remove_prefix(nul + 1);
    }
}

// Works byte by byte, so bytes of a multi-byte character reach the default case and are copied as
// they are.
void escapeUnquotedAttr(std::string& out, std::string_view text) {
    // Besides what escapeHtml escapes, every byte that would end an unquoted value.
    for (const char ch : text) {
        switch (ch) {
        case '&':
        case '<':
        case '>':
        case '"':
        case '\'':
            core::appendHtmlEscaped(out, std::string_view(&ch, 1));
            break;
        case '\0':
            out.append(kReplacement);
            break;
        case '\t':
            out.append("&#9;");
            break;
        case '\n':
            out.append("&#10;");
            break;
        case '\f':
            out.append("&#12;");
            break;
        case '\r':
            out.append("&#13;");
            break;
        case ' ':
            out.append("&#32;");
            break;
        case '=':
            out.append("&#61;");
            break;
        case '`':
            out.append("&#96;");
            break;
        default:
            out.push_back(ch);
        }
    }
}

// The name is taken or refused as a whole: one byte outside letters, digits, "-" and "_" replaces
// all of it. "title" passes, while "onclick" and "href" become kUnsafeAttrName. The element is not
// known here, so classifyAttr would call "type" plain, and it has to be refused by name.
void escapeAttrName(std::string& out, std::string_view text) {
    if (text.empty())
        return;
    bool ok = true;
    for (const char ch : text)
        if (!isAsciiAlnum(ch) && ch != '-' && ch != '_')
            ok = false;
    // A written name must not turn the value after it into code, a URL or a script type.
    if (ok)
        ok = classifyAttr(text, Element::None) == AttrType::Plain &&
             !core::equalsNoCase(text, "type");
    out.append(ok ? text : kUnsafeAttrName);
}

void escapeUrl(std::string& out, std::string_view text, bool checkScheme) {
    if (checkScheme) {
        // A colon names a scheme only when it comes before any "/", "?" or "#". "javascript:x"
        // stops at its colon and is replaced whole, while "/a:b" stops at the slash and goes on as
        // a relative URL.
        const std::size_t stop = text.find_first_of(":/?#");
        if (stop != std::string_view::npos && text[stop] == ':') {
            const std::string_view scheme = text.substr(0, stop);
            if (!core::equalsNoCase(scheme, "http") && !core::equalsNoCase(scheme, "https") &&
                !core::equalsNoCase(scheme, "mailto")) {
                out.append(kUnsafeUrl);
                return;
            }
        }
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        // An escape already in the text stays as it is.
        if (ch == '%' && i + 2 < text.size() && core::hexValue(text[i + 1]) >= 0 &&
            core::hexValue(text[i + 2]) >= 0) {
            // Only the "%" is written here; its two hex digits pass as alphanumerics in the next
            // rounds. "%2F" stays "%2F", but "100%" becomes "100%25".
            out.push_back('%');
            continue;
        }
        // URL delimiters are kept so that the address keeps its structure. Blanks, quotes and
        // non-ASCII bytes are not in the set and are encoded byte by byte.
        if (isAsciiAlnum(ch) ||
            std::string_view("-._~!#$&*+,/:;=?@[]()").find(ch) != std::string_view::npos) {
            out.push_back(ch);
            continue;
        }
        out.push_back('%');
        core::appendHexByte(out, static_cast<unsigned char>(ch), core::HexCase::Upper);
    }
}

// Delimiters and "%" are encoded too, so the text stays one piece of data: "a&b" becomes "a%26b"
// and cannot start another parameter, and "%20" becomes "%2520".
void escapeUrlQuery(std::string& out, std::string_view text) {
    for (const char ch : text) {
        if (isAsciiAlnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
            out.push_back(ch);
            continue;
        }
        out.push_back('%');
        core::appendHexByte(out, static_cast<unsigned char>(ch), core::HexCase::Upper);
    }
}

void escapeJsString(std::string& out, std::string_view text, InnerEscape kind) {
    const bool regexp = kind == InnerEscape::JsRegexp;
    if (regexp && text.empty()) {
        // An empty pattern would turn "/" "/" into a line comment.
        out.append("(?:)");
        return;
    }
    // Characters with a meaning in a pattern, such as "." and "*", are missing from the regexp
    // set, so they are escaped and match themselves. Neither set holds quotes, backticks, "$",
    // "<", "/" or the backslash, so output can neither close the literal nor open a "${"
    // substitution.
    const std::string_view plain = regexp ? " _,:;!@~#%" : " _,.:;!?@~#%^*()[]|-";
    std::size_t i = 0;
    while (i < text.size()) {
        const char ch = text[i];
        const auto b = static_cast<unsigned char>(ch);
        if (b >= 0x80) {
            const std::size_t len = core::decodeUtf8(text, i).length;
            // A length of 0 means malformed UTF-8. One byte is replaced and decoding resumes at
            // the next, so the loop still advances.
            if (len == 0) {
                out.append("\\ufffd");
                ++i;
                continue;
            }
            // The bytes here are 0x80 or above, so a break can only be U+2028 or U+2029, and the
            // third byte tells them apart.
            if (jsLineBreak(text, i) != 0)
                out.append(text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
            else
                out.append(text.substr(i, len));
            i += len;
            continue;
        }
        if (isAsciiAlnum(ch) || plain.find(ch) != std::string_view::npos) {
            out.push_back(ch);
        } else {
            out.append("\\u00");
            core::appendHexByte(out, b);
        }
        ++i;
    }
}

// Nothing is written until the whole text has been checked, so out receives all of it or
// kUnsafeCss alone. "10px" passes; "red;x" fails at the semicolon.
void escapeCssValue(std::string& out, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        if (isAsciiAlnum(ch) || std::string_view(" #%+-.,_!").find(ch) != std::string_view::npos)
            continue;
        if (static_cast<unsigned char>(ch) >= 0x80) {
            const std::size_t len = core::decodeUtf8(text, i).length;
            if (len != 0) {
                // The loop adds the last step itself, hence one less than the length.
                i += len - 1;
                continue;
            }
        }
        out.append(kUnsafeCss);
        return;
    }
    out.append(text);
}

void escapeCssString(std::string& out, std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const char ch = text[i];
        const auto b = static_cast<unsigned char>(ch);
        if (b >= 0x80) {
            const std::size_t len = core::decodeUtf8(text, i).length;
            out.append(len == 0 ? std::string_view("\\fffd ") : text.substr(i, len));
            i += len == 0 ? 1 : len;
            continue;
        }
        if (isAsciiAlnum(ch)) {
            out.push_back(ch);
        } else {
            // A short escape: one digit when it is enough, and a blank to end it.
            out.push_back('\\');
            if (b >= 0x10)
                out.push_back(core::hexDigit(b >> 4u));
            out.push_back(core::hexDigit(b & 15u));
            // Without the blank, a hex digit that follows would be read as part of the escape: a
            // double quote before "a" gives "\22 a", where "\22a" would name another character.
            out.push_back(' ');
        }
        ++i;
    }
}

} // namespace web::tmpl
