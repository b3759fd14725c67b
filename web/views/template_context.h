// Where in an HTML document a byte lands (the output context), how static template text moves
// that context along (and the few changes it makes to the text), and which escaping an action
// gets in the context it lands in.
#pragma once

#include "core/error.h"
#include "core/result.h"
#include "web/views/template_escape.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace web::tmpl {

// The HTML-level state.
enum class State : std::uint8_t {
    Text,        // ordinary text (also the content of a script element that holds no script)
    TagName,     // inside the name of a start or end tag
    Tag,         // inside a tag, between attributes
    AttrName,    // inside an attribute name
    AfterName,   // after an attribute name, before "=" or the next name
    BeforeValue, // after "=", before the value
    Attr,        // inside an attribute value
    Comment,     // inside an HTML comment
    Rcdata,      // content of title or textarea
    Script,      // content of a script element
    Style,       // content of a style element
};

// The state inside script or style code (in an element or an attribute value).
enum class Inner : std::uint8_t {
    None,
    JsExpr,
    JsDqStr,
    JsSqStr,
    JsTemplate,
    JsRegexp,
    JsLineComment,
    JsBlockComment,
    CssExpr,
    CssDqStr,
    CssSqStr,
    CssUrlStart, // just after "url(": a quote may still open a string
    CssUrl,      // an unquoted URL, up to ")"
    CssLineComment,
    CssBlockComment,
};

enum class Delim : std::uint8_t { None, Double, Single, Space };
enum class UrlPart : std::uint8_t { Start, BeforeQuery, QueryOrFragment };
// Whether a "/" in script code begins a regular expression or is a division.
enum class JsSlash : std::uint8_t { Regexp, Division };

constexpr int kMaxTemplateNesting = 8;

// A script tag's type attribute, folded as it is read: only what decides whether the element
// holds script is kept, so a context stays small however long the value grows.
struct ScriptType {
    std::string folded;     // lower case, outer blanks dropped, inner runs one blank, cut at ";"
    bool truncated = false; // folded keeps only the last bytes of a longer value
    bool blank = false;     // blanks were read after folded's last byte
    bool cut = false;       // ";" was read: the rest are parameters
    bool dynamic = false;   // an action wrote into the value
    bool seen = false;      // the tag has a type attribute: the browser ignores a second one

    bool operator==(const ScriptType&) const = default;
};

// Every field has a small, bounded range: the analysis makes one program per context that a
// template is called in, so a field that could grow with the text would let one template that
// calls itself make programs without end.
struct Context {
    State state = State::Text;
    Inner inner = Inner::None;
    Element element = Element::None;
    AttrType attr = AttrType::None;
    Delim delim = Delim::None;
    UrlPart url = UrlPart::Start;
    JsSlash slash = JsSlash::Regexp;
    bool regexpClass = false;       // inside [...] of a regular expression
    bool commentHasBreak = false;   // the open script block comment holds a line break
    bool scriptIsText = false;      // the script tag's type names no script
    bool endTag = false;            // the tag being read is an end tag
    std::uint8_t substitutions = 0; // open ${ } of template literals
    std::array<std::uint8_t, kMaxTemplateNesting> braces{}; // open { } in each substitution
    ScriptType type;                                        // the script tag's type, as far as read

    bool operator==(const Context&) const = default;
};

// A few words for error texts: "a tag", "a script element", …
std::string describeContext(const Context& c);

// Runs static text through the state machine, appending the text as it is to be sent (comments
// dropped, stray "<" escaped, …) to out. Fails with a reason when the text cannot be followed;
// c and out are then left part way and must be discarded.
[[nodiscard]] core::Result<void, core::Error> processText(Context& c, std::string_view text,
                                                          std::string& out);

// Chooses the escaping for an action in context c and moves c past it. Fails with a reason
// (c unchanged) when no action may stand there (inside a tag or attribute name).
[[nodiscard]] core::Result<Escaping, core::Error> escapingFor(Context& c);

} // namespace web::tmpl
