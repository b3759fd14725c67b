// The escapers that make an action's output safe for the place in a page it lands in, and the
// escaping (inner, then outer) that the context machine picks for each action.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace web::tmpl {

enum class Element : std::uint8_t { None, Script, Style, Title, Textarea };
enum class AttrType : std::uint8_t { None, Plain, Url, Js, Css, ScriptType };

// What an attribute's value holds, by the attribute's name (any case) and its element: the
// machine follows code, URLs and script types in the values so named.
AttrType classifyAttr(std::string_view name, Element element);

// Length of a script line terminator at text[i] (LF, CR, U+2028, U+2029), or 0.
std::size_t jsLineBreak(std::string_view text, std::size_t i);

// How an action's output is escaped: an inner escaper for the code or URL it lands in, then
// the HTML encoding of the attribute value around it, if any.
enum class InnerEscape : std::uint8_t {
    None,       // HTML text or attribute text: only the outer encoding
    Drop,       // inside a comment: nothing is written
    AttrName,   // a whole attribute name
    UrlStart,   // a URL from its start: the scheme is checked, then normalised
    UrlPath,    // inside a URL before "?" or "#": normalised
    UrlQuery,   // inside a query or fragment: percent-encoded
    JsValue,    // a script expression: a JSON value
    JsString,   // inside a quoted string
    JsTemplate, // inside a template literal
    JsRegexp,   // inside a regular expression
    CssValue,   // a style value: filtered
    CssString,  // inside a quoted style string
};
enum class OuterEscape : std::uint8_t { None, Html, Unquoted };

struct Escaping {
    InnerEscape inner = InnerEscape::None;
    OuterEscape outer = OuterEscape::Html;
};

// The neutral values written in place of unsafe output.
inline constexpr std::string_view kUnsafeUrl = "about:invalid#unsafe";
inline constexpr std::string_view kUnsafeCss = "unsafe";
inline constexpr std::string_view kUnsafeAttrName = "data-unsafe";

// The escapers: each appends the escaped form of text to out.
void escapeHtml(std::string& out, std::string_view text);
void escapeUnquotedAttr(std::string& out, std::string_view text);
void escapeAttrName(std::string& out, std::string_view text);
void escapeUrl(std::string& out, std::string_view text, bool checkScheme);
void escapeUrlQuery(std::string& out, std::string_view text);
// Inside a JS string, template literal or regular expression.
void escapeJsString(std::string& out, std::string_view text, InnerEscape kind);
void escapeCssValue(std::string& out, std::string_view text);
void escapeCssString(std::string& out, std::string_view text);

} // namespace web::tmpl
