// The HTML, script and style state machine over static text. It only recognises as much of
// each language as decides where an action's output lands; within attribute values it follows
// the code without changing it, inside script and style elements it also applies the comment
// and "<" rewrites that the page as sent must show.
#include "web/template_escape.h"

#include <array>

namespace web::tmpl {
namespace {

constexpr std::string_view kHex = "0123456789ABCDEF";      // percent-encoding
constexpr std::string_view kLowerHex = "0123456789abcdef"; // script and style escapes

// Comparing ASCII ranges directly keeps the answer independent of the locale, and a byte of a
// multi-byte UTF-8 sequence is no letter here.
bool isAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isAsciiAlnum(char c) {
    return isAsciiLetter(c) || (c >= '0' && c <= '9');
}
bool isHtmlSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}
// Bytes outside A to Z come back unchanged, so lowering a name byte by byte cannot damage UTF-8
// text in it.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether text[i..] begins with lit (lit in lower case), ASCII letters compared in any case.
bool startsWithNoCase(std::string_view text, std::size_t i, std::string_view lit) {
    // The first test keeps the unsigned subtraction from wrapping when i lies past the end, as it
    // can when endTagAt asks at i + 2.
    if (i > text.size() || text.size() - i < lit.size())
        return false;
    for (std::size_t k = 0; k < lit.size(); ++k)
        if (lower(text[i + k]) != lit[k])
            return false;
    return true;
}

bool startsWith(std::string_view text, std::size_t i, std::string_view lit) {
    // The bound on i must come first, because substr throws for a start past the end. Near the end
    // substr yields a shorter piece, which then compares unequal.
    return i <= text.size() && text.substr(i, lit.size()) == lit;
}

// "</name" followed by white space, "/" or ">": the end tag of a raw text or RCDATA element.
bool endTagAt(std::string_view text, std::size_t i, std::string_view name) {
    if (!startsWith(text, i, "</") || !startsWithNoCase(text, i + 2, name))
        return false;
    // The byte after the name decides: "</script >" and "</SCRIPT/" are end tags, while
    // "</scripts>" is not. A name that runs up to the end of the text does not count, since its
    // terminator cannot be seen.
    const std::size_t after = i + 2 + name.size();
    return after < text.size() &&
           (isHtmlSpace(text[after]) || text[after] == '/' || text[after] == '>');
}

// The names are in lower case because endTagAt hands them to startsWithNoCase, which lowers only
// the text side.
std::string_view elementName(Element e) {
    switch (e) {
    case Element::Script:
        return "script";
    case Element::Style:
        return "style";
    case Element::Title:
        return "title";
    case Element::Textarea:
        return "textarea";
    case Element::None:
        break;
    }
    return "";
}

// Only elements whose content is not ordinary markup get a value of their own. For all others None
// is enough, since enterContent then goes back to State::Text.
Element classifyElement(std::string_view name) {
    std::string lowered;
    for (char ch : name)
        lowered.push_back(lower(ch));
    if (lowered == "script")
        return Element::Script;
    if (lowered == "style")
        return Element::Style;
    if (lowered == "title")
        return Element::Title;
    if (lowered == "textarea")
        return Element::Textarea;
    return Element::None;
}

// Expects a name already in lower case and without its "data-" or namespace prefix, as
// classifyAttr prepares it.
bool isUrlAttrName(std::string_view n) {
    static constexpr std::string_view kNames[] = {
        "action",     "archive", "background", "cite",     "classid",  "codebase", "data",
        "formaction", "href",    "icon",       "longdesc", "manifest", "ping",     "poster",
        "profile",    "src",     "srcset",     "usemap",   "xmlns",
    };
    for (std::string_view k : kNames)
        if (n == k)
            return true;
    // Custom names are judged by their parts: "imgsrc" or "thumburl" counts as a URL. A false hit
    // costs stricter escaping of the value.
    return n.find("src") != std::string_view::npos || n.find("uri") != std::string_view::npos ||
           n.find("url") != std::string_view::npos;
}

// Decides how text and actions in the attribute's value are treated. The order of the tests
// matters: the script type, handler and style tests see the whole name, the URL test only the part
// left after prefixes are cut.
AttrType classifyAttr(std::string_view name, Element element) {
    std::string n;
    for (char ch : name)
        n.push_back(lower(ch));
    // Only on a script element does "type" decide whether the content is code, so elsewhere the
    // name falls through and ends up Plain.
    if (element == Element::Script && n == "type")
        return AttrType::ScriptType;
    if (n.starts_with("on"))
        return AttrType::Js;
    if (n == "style")
        return AttrType::Css;
    // Traced: "data-src" loses "data-" and is looked up as "src", giving Url; "xlink:href" loses
    // everything up to the colon and is looked up as "href", also Url. "data-onclick" was not
    // caught by the "on" test above and ends as Plain.
    std::string_view local = n;
    if (local.starts_with("data-"))
        local.remove_prefix(5);
    if (const std::size_t colon = local.find(':'); colon != std::string_view::npos)
        local.remove_prefix(colon + 1);
    return isUrlAttrName(local) ? AttrType::Url : AttrType::Plain;
}

// A script element holds script when its type is empty, a script MIME type, a JSON type or
// "module"; parameters after ";" and surrounding white space do not count.
bool isScriptType(std::string_view type) {
    std::string t;
    for (char ch : type)
        t.push_back(lower(ch));
    // Parameters go before the trimming, so that white space in front of the ";" becomes trailing
    // and is removed too: " Text/JavaScript ; charset=utf-8" ends as "text/javascript".
    if (const std::size_t semi = t.find(';'); semi != std::string::npos)
        t.resize(semi);
    std::string_view v = t;
    while (!v.empty() && isHtmlSpace(v.front()))
        v.remove_prefix(1);
    while (!v.empty() && isHtmlSpace(v.back()))
        v.remove_suffix(1);
    static constexpr std::string_view kTypes[] = {
        "",
        "module",
        "application/ecmascript",
        "application/javascript",
        "application/x-ecmascript",
        "application/x-javascript",
        "text/ecmascript",
        "text/javascript",
        "text/javascript1.0",
        "text/javascript1.1",
        "text/javascript1.2",
        "text/javascript1.3",
        "text/javascript1.4",
        "text/javascript1.5",
        "text/jscript",
        "text/livescript",
        "text/x-ecmascript",
        "text/x-javascript",
        "application/json",
        "application/ld+json",
        "text/json",
    };
    for (std::string_view k : kTypes)
        if (v == k)
            return true;
    // Covers the structured JSON types that the list does not name, such as
    // "application/manifest+json".
    return v.ends_with("+json");
}

// Words after which an operand is expected, so a "/" behind them opens a regular expression
// ("return /x/"), while behind any other word it divides ("total / 2"). The comparison is
// case-sensitive, as script keywords are.
bool isRegexpKeyword(std::string_view w) {
    static constexpr std::string_view kWords[] = {
        "await",      "break", "case",   "continue", "delete", "do",   "else",  "in",
        "instanceof", "new",   "return", "throw",    "typeof", "void", "yield",
    };
    for (std::string_view k : kWords)
        if (w == k)
            return true;
    return false;
}

// Bytes from 0x80 count as identifier characters, so a name with non-ASCII letters is read as one
// word. Digits count as well, which makes a number an operand that a following "/" divides.
bool isJsIdentChar(char c) {
    return isAsciiAlnum(c) || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

// Length of a script line terminator at text[i] (LF, CR, U+2028, U+2029), or 0.
std::size_t jsLineBreak(std::string_view text, std::size_t i) {
    // Reads text[i] without a check, so i must be below text.size(). CR LF is reported as two
    // breaks of one byte each.
    if (text[i] == '\n' || text[i] == '\r')
        return 1;
    if (startsWith(text, i, "\xE2\x80\xA8") || startsWith(text, i, "\xE2\x80\xA9"))
        return 3;
    return 0;
}

void put(std::string* out, std::string_view s) {
    // A null out is how the attribute value walk runs the same code for its state changes alone;
    // its caller has already written the text.
    if (out)
        out->append(s);
}

// Clears what belongs to one attribute value or one stretch of code. The element, the end tag flag
// and the collected script type are left alone, because they must last until the ">" of the tag.
void resetAttr(Context& c) {
    c.attr = AttrType::None;
    c.delim = Delim::None;
    c.inner = Inner::None;
    c.url = UrlPart::Start;
    // At the start of code an operand is expected, so a first "/" opens a regular expression.
    c.slash = JsSlash::Regexp;
    c.regexpClass = false;
    c.commentHasBreak = false;
    c.substitutions = 0;
    c.braces.fill(0);
}

// Runs script code text[i, end) with the state in c. With out (a script element) the text is
// written with comments and "<" rewritten, and the walk stops at the element's end tag;
// without (an attribute value) only the state moves. Returns where it stopped, or npos with
// error set.
std::size_t runJs(Context& c, std::string_view text, std::size_t i, std::size_t end,
                  std::string* out, std::string& error) {
    // Both callers pass the text's size as end, which matters because the look-ahead through
    // startsWith is bounded by the text and not by end.
    const bool element = out != nullptr;
    while (i < end) {
        const char ch = text[i];
        switch (c.inner) {
        case Inner::JsExpr:
            // The end tag is looked for in code and in comments. In strings, templates and regular
            // expressions "</script" is rewritten instead, so the walk goes on there.
            if (element && endTagAt(text, i, "script"))
                return i;
            // These openers are tested before the single "/" below, since "//" is a comment even
            // where a regular expression could start. The HTML-like "<!--" and "-->" also begin
            // line comments in browser scripts.
            if (startsWith(text, i, "<!--") || startsWith(text, i, "-->") ||
                startsWith(text, i, "#!") || startsWith(text, i, "//")) {
                const std::size_t n = ch == '<' ? 4 : ch == '-' ? 3 : 2;
                if (!element)
                    put(out, text.substr(i, n));
                c.inner = Inner::JsLineComment;
                i += n;
                break;
            }
            if (startsWith(text, i, "/*")) {
                c.inner = Inner::JsBlockComment;
                c.commentHasBreak = false;
                i += 2;
                break;
            }
            // A word is taken whole, since its last letters alone could look like a keyword:
            // "myreturn" must not be read as "return".
            if (isJsIdentChar(ch)) {
                std::size_t j = i;
                while (j < end && isJsIdentChar(text[j]))
                    ++j;
                const std::string_view word = text.substr(i, j - i);
                put(out, word);
                c.slash = isRegexpKeyword(word) ? JsSlash::Regexp : JsSlash::Division;
                i = j;
                break;
            }
            put(out, text.substr(i, 1));
            ++i;
            switch (ch) {
            case '/':
                // A "/" after an operand is a division sign and leaves the walk in code. Either
                // way an operand is expected next, so "a / /b/" reads its second "/" as the start
                // of a regular expression.
                if (c.slash == JsSlash::Regexp) {
                    c.inner = Inner::JsRegexp;
                    c.regexpClass = false;
                }
                c.slash = JsSlash::Regexp;
                break;
            case '"':
                c.inner = Inner::JsDqStr;
                break;
            case '\'':
                c.inner = Inner::JsSqStr;
                break;
            case '`':
                c.inner = Inner::JsTemplate;
                break;
            case '{':
                // Braces are counted only inside a "${" substitution, where a "}" may close either
                // an inner block or the substitution itself.
                if (c.substitutions > 0)
                    ++c.braces[c.substitutions - 1];
                c.slash = JsSlash::Regexp;
                break;
            case '}':
                if (c.substitutions > 0) {
                    // Traced on "`a${ {b:1} }c`": "${" opens level 1 with count 0, "{" makes it 1,
                    // the first "}" brings it back to 0, and the second finds 0, drops the level
                    // and returns to the template text.
                    if (c.braces[c.substitutions - 1] == 0) {
                        --c.substitutions;
                        c.inner = Inner::JsTemplate;
                    } else {
                        --c.braces[c.substitutions - 1];
                    }
                }
                c.slash = JsSlash::Regexp;
                break;
            case ')':
            case ']':
                // A closing parenthesis or bracket ends an operand, so the next "/" divides, as in
                // "(a + b) / 2" and "list[0] / 2".
                c.slash = JsSlash::Division;
                break;
            case '+':
            case '-':
                // "x++ / 2" divides; a single sign is followed by an operand.
                if (i < end && text[i] == ch) {
                    put(out, text.substr(i, 1));
                    ++i;
                    c.slash = JsSlash::Division;
                } else {
                    c.slash = JsSlash::Regexp;
                }
                break;
            case ' ':
            case '\t':
            case '\n':
            case '\r':
            case '\f':
            case '\v':
                // White space leaves the slash state alone, so that "a  / b" is judged by the "a".
                break;
            default:
                c.slash = JsSlash::Regexp;
            }
            break;
        case Inner::JsDqStr:
        case Inner::JsSqStr:
        case Inner::JsTemplate:
        case Inner::JsRegexp: {
            const char quote = c.inner == Inner::JsDqStr      ? '"'
                               : c.inner == Inner::JsSqStr    ? '\''
                               : c.inner == Inner::JsTemplate ? '`'
                                                              : '/';
            // The escaped byte is consumed together with the backslash, so an escaped quote or "/"
            // cannot end the literal. The length is 1 when the backslash is the text's last byte.
            if (ch == '\\') {
                const std::size_t n = i + 1 < end ? 2 : 1;
                put(out, text.substr(i, n));
                i += n;
                break;
            }
            if (ch == '<' &&
                (startsWithNoCase(text, i, "<script") || startsWithNoCase(text, i, "</script") ||
                 startsWith(text, i, "<!--"))) {
                // The element would end (or change parsing mode) here in the browser.
                put(out, element ? "\\x3C" : "<");
                // Only the "<" is consumed; what follows it is walked as ordinary literal content.
                // In a script literal "\x3C" stands for the same character, so the value does not
                // change.
                ++i;
                break;
            }
            if (c.inner == Inner::JsTemplate && startsWith(text, i, "${")) {
                // The limit bounds the index used for c.braces below, so this test must stay ahead
                // of the write.
                if (c.substitutions >= kMaxTemplateNesting) {
                    error = "template literals nested too deeply";
                    return std::string_view::npos;
                }
                put(out, "${");
                i += 2;
                // Each open substitution has its own brace count, starting at 0, so a template
                // nested inside another does not disturb the outer count.
                c.braces[c.substitutions++] = 0;
                c.inner = Inner::JsExpr;
                c.slash = JsSlash::Regexp;
                break;
            }
            put(out, text.substr(i, 1));
            ++i;
            // Inside a class such as "[/]" a "/" is an ordinary character: in "/[/]x/" the first
            // inner slash is passed over and the last one ends the expression. Leaving the
            // expression makes it an operand, so a following "/" divides.
            if (c.inner == Inner::JsRegexp) {
                if (ch == '[')
                    c.regexpClass = true;
                else if (ch == ']')
                    c.regexpClass = false;
                else if (ch == '/' && !c.regexpClass) {
                    c.inner = Inner::JsExpr;
                    c.slash = JsSlash::Division;
                }
                break;
            }
            if (ch == quote) {
                c.inner = Inner::JsExpr;
                c.slash = JsSlash::Division;
            }
            break;
        }
        case Inner::JsLineComment: {
            if (element && endTagAt(text, i, "script"))
                return i;
            // The line break is kept when the comment is dropped, because script may insert a
            // semicolon there: "a // n" followed by "b" on the next line must not become "a b".
            if (const std::size_t n = jsLineBreak(text, i); n != 0) {
                put(out, text.substr(i, n));
                i += n;
                c.inner = Inner::JsExpr;
                break;
            }
            if (!element)
                put(out, text.substr(i, 1));
            ++i;
            break;
        }
        case Inner::JsBlockComment:
            if (element && endTagAt(text, i, "script"))
                return i;
            if (startsWith(text, i, "*/")) {
                put(out, element ? (c.commentHasBreak ? "\n" : " ") : "*/");
                c.inner = Inner::JsExpr;
                i += 2;
                break;
            }
            if (jsLineBreak(text, i) != 0)
                c.commentHasBreak = true;
            if (!element)
                put(out, text.substr(i, 1));
            ++i;
            break;
        default:
            // Any state that is not a script state starts over as plain code. Nothing is consumed
            // here, and the next turn handles the same byte.
            c.inner = Inner::JsExpr;
            break;
        }
    }
    return i;
}

// Style code, as runJs does for script code.
std::size_t runCss(Context& c, std::string_view text, std::size_t i, std::size_t end,
                   std::string* out) {
    const bool element = out != nullptr;
    while (i < end) {
        const char ch = text[i];
        // The end tag is tested in every style state, strings and comments included, because the
        // browser ends the element there whatever the style syntax says. Strings are not rewritten
        // here as they are in script.
        if (element && ch == '<' && endTagAt(text, i, "style"))
            return i;
        switch (c.inner) {
        case Inner::CssExpr:
            if (startsWith(text, i, "/*")) {
                c.inner = Inner::CssBlockComment;
                i += 2;
                break;
            }
            if (startsWith(text, i, "//")) {
                c.inner = Inner::CssLineComment;
                i += 2;
                break;
            }
            if (ch == '"')
                c.inner = Inner::CssDqStr;
            else if (ch == '\'')
                c.inner = Inner::CssSqStr;
            put(out, text.substr(i, 1));
            ++i;
            break;
        case Inner::CssDqStr:
        case Inner::CssSqStr: {
            const char quote = c.inner == Inner::CssDqStr ? '"' : '\'';
            // Taking the next byte along keeps an escaped quote, or a line break escaped to
            // continue the string, from ending it.
            if (ch == '\\') {
                const std::size_t n = i + 1 < end ? 2 : 1;
                put(out, text.substr(i, n));
                i += n;
                break;
            }
            // A line break ends an unterminated style string.
            if (ch == quote || ch == '\n' || ch == '\r' || ch == '\f')
                c.inner = Inner::CssExpr;
            put(out, text.substr(i, 1));
            ++i;
            break;
        }
        case Inner::CssBlockComment:
            if (startsWith(text, i, "*/")) {
                put(out, " ");
                c.inner = Inner::CssExpr;
                i += 2;
                break;
            }
            ++i;
            break;
        case Inner::CssLineComment:
            // The line break is written, while the rest of the comment is dropped.
            if (ch == '\n' || ch == '\r' || ch == '\f') {
                put(out, text.substr(i, 1));
                c.inner = Inner::CssExpr;
            }
            ++i;
            break;
        default:
            c.inner = Inner::CssExpr;
            break;
        }
    }
    return i;
}

// Reads a tag name at text[i] (just after "<" or "</"), writing it unchanged.
void readTagName(Context& c, std::string_view text, std::size_t& i, std::string& out, bool endTag) {
    // The index is moved through the reference, so the caller goes on at the byte that ended the
    // name, or at the end of the text.
    std::size_t j = i;
    while (j < text.size() && !isHtmlSpace(text[j]) && text[j] != '/' && text[j] != '>')
        ++j;
    out.append(text.substr(i, j - i));
    c.endTag = endTag;
    // An end tag opens no content, so its element is forgotten at once. Callers that need the open
    // element's name must use it before this call.
    c.element = endTag ? Element::None : classifyElement(text.substr(i, j - i));
    // The type gathered from an earlier tag must not decide about this one.
    c.scriptIsText = false;
    c.typeDynamic = false;
    c.typeValue.clear();
    resetAttr(c);
    // When the text ends inside or right after the name, the state stays TagName, and escapingFor
    // refuses an action at that point. With a terminator in sight the tag's attributes come next.
    c.state = j < text.size() ? State::Tag : State::TagName;
    i = j;
}

// After the ">" of a tag: the content that the element opens.
void enterContent(Context& c) {
    resetAttr(c);
    // The ">" of an end tag leads back to ordinary text, whatever c.element holds.
    const Element e = c.endTag ? Element::None : c.element;
    c.endTag = false;
    c.typeValue.clear();
    c.typeDynamic = false;
    switch (e) {
    case Element::Script:
        // Set by endValue when the type attribute names something other than script. The content
        // is then walked as ordinary text and the element is forgotten.
        if (c.scriptIsText) {
            c.state = State::Text;
            c.element = Element::None;
        } else {
            c.state = State::Script;
            c.inner = Inner::JsExpr;
        }
        break;
    case Element::Style:
        c.state = State::Style;
        c.inner = Inner::CssExpr;
        break;
    case Element::Title:
    case Element::Textarea:
        // The element is kept, because processText needs its name to find the matching end tag.
        c.state = State::Rcdata;
        break;
    case Element::None:
        c.state = State::Text;
        c.element = Element::None;
        break;
    }
    c.scriptIsText = false;
}

// Picks the starting state for the value from the attribute's type, so classifyAttr must have set
// c.attr before. The opening quote, if there is one, has been written by the caller.
void beginValue(Context& c, Delim delim) {
    c.state = State::Attr;
    c.delim = delim;
    c.url = UrlPart::Start;
    if (c.attr == AttrType::Js) {
        c.inner = Inner::JsExpr;
        c.slash = JsSlash::Regexp;
    } else if (c.attr == AttrType::Css) {
        c.inner = Inner::CssExpr;
    }
}

void endValue(Context& c) {
    // A type that is partly written by an action is unknown here, so the content is still treated
    // as script and its actions get script escaping. Only a fully static, foreign type turns the
    // content into text.
    if (c.attr == AttrType::ScriptType)
        c.scriptIsText = !c.typeDynamic && !isScriptType(c.typeValue);
    // Must come after the type is judged, because it clears c.attr.
    resetAttr(c);
    c.state = State::Tag;
}

// Moves the state through an attribute value's text (written unchanged by the caller).
bool runValue(Context& c, std::string_view chunk, std::string& error) {
    switch (c.attr) {
    case AttrType::Url:
        // Traced on "/a?x=": "/" moves Start to BeforeQuery, "?" moves to QueryOrFragment, and the
        // remaining bytes leave it there. A later action in the same value is thus escaped as a
        // query part.
        for (char ch : chunk) {
            if (ch == '?' || ch == '#')
                c.url = UrlPart::QueryOrFragment;
            else if (c.url == UrlPart::Start)
                c.url = UrlPart::BeforeQuery;
        }
        return true;
    case AttrType::Js:
        return runJs(c, chunk, 0, chunk.size(), nullptr, error) != std::string_view::npos;
    case AttrType::Css:
        runCss(c, chunk, 0, chunk.size(), nullptr);
        return true;
    case AttrType::ScriptType:
        // Gathered over several calls, since an action can split the value; endValue judges the
        // whole.
        c.typeValue.append(chunk);
        return true;
    default:
        return true;
    }
}

} // namespace

// Gives words that read on after "inside", chosen from the same state that escapingFor works with.
// Script is split by its inner state, while a style element is named as a whole.
std::string describeContext(const Context& c) {
    switch (c.state) {
    case State::Text:
        return "text";
    case State::TagName:
    case State::Tag:
    case State::AfterName:
    case State::BeforeValue:
        return "a tag";
    case State::AttrName:
        return "an attribute name";
    case State::Attr:
        return "an attribute value";
    case State::Comment:
        return "an HTML comment";
    case State::Rcdata:
        return std::string("a ") + std::string(elementName(c.element)) + " element";
    case State::Script:
        switch (c.inner) {
        case Inner::JsDqStr:
        case Inner::JsSqStr:
            return "a string in a script element";
        case Inner::JsTemplate:
            return "a template literal in a script element";
        case Inner::JsRegexp:
            return "a regular expression in a script element";
        case Inner::JsBlockComment:
            return "a comment in a script element";
        default:
            return "a script element";
        }
    case State::Style:
        return "a style element";
    }
    return "text";
}

// Walks one piece of static text, writing it to out and moving the state in c. The state carries
// over to the next call, so text around an action must be passed in template order. On false,
// error is set and out may already hold part of the piece.
bool processText(Context& c, std::string_view text, std::string& out, std::string& error) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const char ch = text[i];
        switch (c.state) {
        case State::Text: {
            const std::size_t lt = text.find('<', i);
            if (lt == std::string_view::npos) {
                out.append(text.substr(i));
                i = n;
                break;
            }
            out.append(text.substr(i, lt - i));
            i = lt;
            if (startsWith(text, i, "<!--")) {
                c.state = State::Comment;
                // Neither the opener nor anything up to "-->" is written, so HTML comments vanish
                // from the page.
                i += 4;
            } else if (i + 1 < n && isAsciiLetter(text[i + 1])) {
                out.push_back('<');
                ++i;
                readTagName(c, text, i, out, false);
            } else if (i + 2 < n && text[i + 1] == '/' && isAsciiLetter(text[i + 2])) {
                out.append("</");
                i += 2;
                readTagName(c, text, i, out, true);
            } else if (startsWithNoCase(text, i, "<!doctype")) {
                // The doctype is the one "<!" form passed through with its "<". The state stays
                // Text, and the rest up to ">" is copied as text.
                out.append(text.substr(i, 9));
                i += 9;
            } else {
                // A "<" that starts no tag is made explicit, so "a < b" is written as "a &lt; b".
                // Otherwise an action's output right behind it could complete a tag.
                out.append("&lt;");
                ++i;
            }
            break;
        }
        case State::Comment: {
            const std::size_t close = text.find("-->", i);
            if (close == std::string_view::npos) {
                // The comment is still open at the end of the piece; the state stays Comment and
                // escapingFor drops the output of an action there.
                i = n;
                break;
            }
            i = close + 3;
            c.state = State::Text;
            break;
        }
        case State::TagName: {
            std::size_t j = i;
            while (j < n && !isHtmlSpace(text[j]) && text[j] != '/' && text[j] != '>')
                ++j;
            // Reached when the previous piece ended in a tag name. If this one starts with a
            // terminator, nothing is written and the loop comes back with the state Tag for the
            // same byte.
            out.append(text.substr(i, j - i));
            i = j;
            if (i < n)
                c.state = State::Tag;
            break;
        }
        case State::Tag:
        case State::AfterName:
            // White space keeps AfterName, so "href = x" still finds its "=". A "/" ends that wait
            // and the next byte begins a new attribute.
            if (isHtmlSpace(ch) || ch == '/') {
                out.push_back(ch);
                ++i;
                if (ch == '/')
                    c.state = State::Tag;
                break;
            }
            if (ch == '>') {
                out.push_back(ch);
                ++i;
                enterContent(c);
                break;
            }
            if (ch == '=' && c.state == State::AfterName) {
                out.push_back(ch);
                ++i;
                c.state = State::BeforeValue;
                break;
            }
            {
                // The first byte always belongs to the name, even a "=".
                std::size_t j = i + 1;
                while (j < n && !isHtmlSpace(text[j]) && text[j] != '=' && text[j] != '>' &&
                       text[j] != '/')
                    ++j;
                out.append(text.substr(i, j - i));
                // The type is fixed here, before any value is seen, and stays in c for beginValue
                // and endValue.
                c.attr = classifyAttr(text.substr(i, j - i), c.element);
                // A name that reaches the end of the piece may not be complete, so AttrName is
                // kept and escapingFor rejects an action there.
                c.state = j < n ? State::AfterName : State::AttrName;
                i = j;
            }
            break;
        case State::AttrName: {
            std::size_t j = i;
            while (j < n && !isHtmlSpace(text[j]) && text[j] != '=' && text[j] != '>' &&
                   text[j] != '/')
                ++j;
            out.append(text.substr(i, j - i));
            i = j;
            if (i < n)
                c.state = State::AfterName;
            break;
        }
        case State::BeforeValue:
            if (isHtmlSpace(ch)) {
                out.push_back(ch);
                ++i;
            } else if (ch == '>') {
                // "<a href=>" has an empty value. The attribute is cleared and the tag closed as
                // usual.
                out.push_back(ch);
                ++i;
                resetAttr(c);
                enterContent(c);
            } else if (ch == '"' || ch == '\'') {
                out.push_back(ch);
                ++i;
                beginValue(c, ch == '"' ? Delim::Double : Delim::Single);
            } else {
                // The byte belongs to the unquoted value and is not consumed; the Attr state reads
                // it on the next turn.
                beginValue(c, Delim::Space);
            }
            break;
        case State::Attr: {
            std::size_t end = n;
            if (c.delim == Delim::Double)
                end = text.find('"', i);
            else if (c.delim == Delim::Single)
                end = text.find('\'', i);
            else
                for (end = i; end < n && !isHtmlSpace(text[end]) && text[end] != '>'; ++end) {
                }
            if (end == std::string_view::npos)
                end = n;
            const std::string_view chunk = text.substr(i, end - i);
            // The chunk is written as it stands and then walked for its state alone, so comments
            // in handler and style attributes stay on the page.
            out.append(chunk);
            if (!runValue(c, chunk, error))
                return false;
            i = end;
            if (i < n) {
                // A closing quote is part of the value and is written here. The white space or ">"
                // that ends an unquoted value is left for the Tag state, which must see the ">" to
                // open the element's content.
                if (c.delim != Delim::Space) {
                    out.push_back(text[i]);
                    ++i;
                }
                endValue(c);
            }
            break;
        }
        case State::Rcdata: {
            const std::size_t lt = text.find('<', i);
            if (lt == std::string_view::npos) {
                out.append(text.substr(i));
                i = n;
                break;
            }
            out.append(text.substr(i, lt - i));
            i = lt;
            // The name must be read from c.element before readTagName clears it. Any other "<" in
            // a title or textarea is text and is written as "&lt;".
            if (endTagAt(text, i, elementName(c.element))) {
                out.append("</");
                i += 2;
                readTagName(c, text, i, out, true);
            } else {
                out.append("&lt;");
                ++i;
            }
            break;
        }
        case State::Script:
        case State::Style: {
            const std::size_t stop = c.state == State::Script ? runJs(c, text, i, n, &out, error)
                                                              : runCss(c, text, i, n, &out);
            if (stop == std::string_view::npos)
                return false;
            // Stopping before the end of the piece means that the walk met the element's end tag;
            // in all other cases the code goes on into the next piece.
            i = stop;
            if (i < n) {
                // At the element's end tag; an open block comment is cut off here.
                if (c.inner == Inner::JsBlockComment)
                    out.append(c.commentHasBreak ? "\n" : " ");
                else if (c.inner == Inner::CssBlockComment)
                    out.append(" ");
                out.append("</");
                i += 2;
                readTagName(c, text, i, out, true);
            }
            break;
        }
        }
    }
    return true;
}

// Chooses the escaping for an action at the current place and moves c past it as if its output had
// been written. It must therefore be called once for each action, between the texts around it. On
// false, error says why no action may stand there.
bool escapingFor(Context& c, Escaping& e, std::string& error) {
    e = Escaping{};
    const auto jsInner = [&c]() {
        switch (c.inner) {
        case Inner::JsDqStr:
        case Inner::JsSqStr:
            return InnerEscape::JsString;
        case Inner::JsTemplate:
            return InnerEscape::JsTemplate;
        case Inner::JsRegexp:
            return InnerEscape::JsRegexp;
        case Inner::JsLineComment:
        case Inner::JsBlockComment:
            // Output inside a comment is dropped, because the comment itself is not kept in a
            // script element and no escaping would give it meaning.
            return InnerEscape::Drop;
        default:
            // The written value is an operand, so a "/" after the action divides. This is a change
            // to c, made while the escaping is chosen.
            c.slash = JsSlash::Division;
            return InnerEscape::JsValue;
        }
    };
    const auto cssInner = [&c]() {
        switch (c.inner) {
        case Inner::CssDqStr:
        case Inner::CssSqStr:
            return InnerEscape::CssString;
        case Inner::CssLineComment:
        case Inner::CssBlockComment:
            return InnerEscape::Drop;
        default:
            return InnerEscape::CssValue;
        }
    };
    switch (c.state) {
    case State::Text:
    // Text and the content of title and textarea use the escaping that a fresh Escaping describes.
    case State::Rcdata:
        return true;
    case State::Comment:
        e.inner = InnerEscape::Drop;
        return true;
    case State::TagName:
        error = "an action cannot stand inside a tag name";
        return false;
    case State::AttrName:
        error = "an action cannot stand inside an attribute name";
        return false;
    case State::Tag:
    case State::AfterName:
        e.inner = InnerEscape::AttrName;
        e.outer = OuterEscape::None;
        // The action's output counts as an attribute name, so an "=" after it starts a value.
        // Plain is right for that value because escapeAttrName replaces every name that would be
        // classified otherwise.
        c.state = State::AfterName;
        c.attr = AttrType::Plain;
        return true;
    case State::BeforeValue:
        // In "<a href={{x}}>" the action itself begins the value, without quotes, and is then
        // handled like any action in a value.
        beginValue(c, Delim::Space);
        [[fallthrough]];
    case State::Attr:
        // Without quotes, white space in the output would end the value, so the unquoted escaper
        // has to cover more characters.
        e.outer = c.delim == Delim::Space ? OuterEscape::Unquoted : OuterEscape::Html;
        switch (c.attr) {
        case AttrType::ScriptType:
            // endValue then keeps the element's content as script, since the final type cannot be
            // known from the static text.
            c.typeDynamic = true;
            break;
        case AttrType::Url:
            e.inner = c.url == UrlPart::Start         ? InnerEscape::UrlStart
                      : c.url == UrlPart::BeforeQuery ? InnerEscape::UrlPath
                                                      : InnerEscape::UrlQuery;
            // Only the output at the very start can bring a scheme. In href="{{a}}{{b}}" the first
            // action gets UrlStart and the second UrlPath.
            if (c.url == UrlPart::Start)
                c.url = UrlPart::BeforeQuery;
            break;
        case AttrType::Js:
            e.inner = jsInner();
            break;
        case AttrType::Css:
            e.inner = cssInner();
            break;
        default:
            break;
        }
        return true;
    case State::Script:
        e.inner = jsInner();
        e.outer = OuterEscape::None;
        return true;
    case State::Style:
        e.inner = cssInner();
        e.outer = OuterEscape::None;
        return true;
    }
    return true;
}

// ---- escapers ----

namespace {

// Length of a valid UTF-8 sequence at s[i], or 0.
std::size_t utf8At(std::string_view s, std::size_t i) {
    // The index must be below s.size(). Callers use the result either to copy the sequence whole
    // or, on 0, to treat one byte as broken and go on with the next.
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80)
        return 1;
    std::size_t len = 0;
    unsigned cp = 0;
    unsigned min = 0;
    // The bytes 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, cp = b0 & 0x1Fu, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, cp = b0 & 0x0Fu, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, cp = b0 & 0x07u, min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid; this test also keeps the loop below
    // inside s.
    if (s.size() - i < len)
        return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits. For E2 80 A8 the value goes from 0x2 to 0x80 to
        // 0x2028.
        cp = (cp << 6) | (b & 0x3Fu);
    }
    // Rejects forms longer than needed (E0 80 80 gives 0, below 0x800), surrogates (ED A0 80 gives
    // 0xD800) and values past Unicode's end (F4 90 80 80 gives 0x110000).
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

void appendHexByte(std::string& out, unsigned char b, std::string_view digits = kHex) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
}

} // namespace

void escapeHtml(std::string& out, std::string_view text) {
    // Marks the start of the text not yet written, so plain stretches are appended in one go. For
    // "a<b" the hit at 1 writes "a" and "&lt;" and sets run to 2; the final append adds "b".
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::string_view rep;
        switch (text[i]) {
        case '&':
            rep = "&amp;";
            break;
        case '<':
            rep = "&lt;";
            break;
        case '>':
            rep = "&gt;";
            break;
        case '"':
            rep = "&#34;";
            break;
        case '\'':
            rep = "&#39;";
            break;
        case '\0':
            // A zero byte is not allowed in HTML text, so U+FFFD in UTF-8 takes its place.
            rep = "\xEF\xBF\xBD";
            break;
        default:
            continue;
        }
        out.append(text.substr(run, i - run));
        out.append(rep);
        run = i + 1;
    }
    out.append(text.substr(run));
}

// Covers what escapeHtml covers, and also the white space that would end an unquoted value, "="
// and the backquote. "a b" becomes "a&#32;b" and stays one value.
void escapeUnquotedAttr(std::string& out, std::string_view text) {
    for (const char ch : text) {
        switch (ch) {
        case '&':
            out.append("&amp;");
            break;
        case '<':
            out.append("&lt;");
            break;
        case '>':
            out.append("&gt;");
            break;
        case '"':
            out.append("&#34;");
            break;
        case '\'':
            out.append("&#39;");
            break;
        case '\0':
            out.append("\xEF\xBF\xBD");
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

void escapeAttrName(std::string& out, std::string_view text) {
    if (text.empty())
        return;
    // The name is accepted or replaced as a whole; nothing is removed from it, since dropping
    // characters could form a different name.
    bool ok = true;
    for (const char ch : text)
        if (!isAsciiAlnum(ch) && ch != '-' && ch != '_')
            ok = false;
    // A written name must not turn the value after it into code, a URL or a script type.
    if (ok) {
        // No element is passed, so classifyAttr cannot report a script type, and "type" is ruled
        // out by name below. "onclick" gives Js and "data-src" gives Url, so both are replaced;
        // "title" passes.
        const AttrType t = classifyAttr(text, Element::None);
        std::string lowered;
        for (char ch : text)
            lowered.push_back(lower(ch));
        ok = t == AttrType::Plain && lowered != "type";
    }
    out.append(ok ? text : kUnsafeAttrName);
}

void escapeUrl(std::string& out, std::string_view text, bool checkScheme) {
    if (checkScheme) {
        // A colon is a scheme separator only when no "/", "?" or "#" comes before it.
        // "javascript:x" has the scheme "javascript", while "/a:b" stops at the "/" and is a
        // relative address.
        const std::size_t stop = text.find_first_of(":/?#");
        if (stop != std::string_view::npos && text[stop] == ':') {
            std::string scheme;
            for (char ch : text.substr(0, stop))
                scheme.push_back(lower(ch));
            // A list of allowed schemes also catches odd spellings: in " http:x" the leading space
            // becomes part of the scheme, which then matches nothing and the whole URL is
            // replaced.
            if (scheme != "http" && scheme != "https" && scheme != "mailto") {
                out.append(kUnsafeUrl);
                return;
            }
        }
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        const char ch = text[i];
        // An escape that is already there is kept, so "%2F" is not encoded twice; its two digits
        // follow as ordinary characters. The "%" of "100%" has no digits after it and becomes
        // "%25".
        if (ch == '%' && i + 2 < text.size() + 0 &&
            std::string_view("0123456789abcdefABCDEF").find(text[i + 1]) !=
                std::string_view::npos &&
            std::string_view("0123456789abcdefABCDEF").find(text[i + 2]) !=
                std::string_view::npos) {
            out.push_back('%');
            continue;
        }
        // Characters with a role in URL syntax stay as they are, because the text may be a whole
        // address. Quotes, spaces, backslashes and all bytes from 0x80 are encoded byte by byte.
        if (isAsciiAlnum(ch) ||
            std::string_view("-._~!#$&*+,/:;=?@[]()").find(ch) != std::string_view::npos) {
            out.push_back(ch);
            continue;
        }
        out.push_back('%');
        appendHexByte(out, b);
    }
}

void escapeUrlQuery(std::string& out, std::string_view text) {
    for (const char ch : text) {
        // Separators are encoded here too, so the output stays within one query part: "a&b=c"
        // becomes "a%26b%3Dc". A "%" is also encoded, so "%20" becomes "%2520" and decodes back to
        // the same text.
        if (isAsciiAlnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
            out.push_back(ch);
            continue;
        }
        out.push_back('%');
        appendHexByte(out, static_cast<unsigned char>(ch));
    }
}

void escapeJsString(std::string& out, std::string_view text, InnerEscape kind) {
    const bool regexp = kind == InnerEscape::JsRegexp;
    if (regexp && text.empty()) {
        // An empty pattern would turn "/" "/" into a line comment.
        out.append("(?:)");
        return;
    }
    // The shorter list for regular expressions leaves out ".", "*", "(", "[" and other operators,
    // so they are written as escapes and match literally. Quotes, "<", "/", "\", "$" and the
    // backquote are in neither list, so output cannot close a literal, open "${" or spell an end
    // tag.
    const std::string_view plain = regexp ? " _,:;!@~#%" : " _,.:;!?@~#%^*()[]|-";
    std::size_t i = 0;
    while (i < text.size()) {
        const char ch = text[i];
        const auto b = static_cast<unsigned char>(ch);
        if (b >= 0x80) {
            const std::size_t len = utf8At(text, i);
            // One broken byte gives one replacement character, and reading resumes at the next
            // byte.
            if (len == 0) {
                out.append("\\ufffd");
                ++i;
                continue;
            }
            // U+2028 and U+2029 are line terminators in script and could end a literal, so they
            // are written as escapes.
            if (startsWith(text, i, "\xE2\x80\xA8") || startsWith(text, i, "\xE2\x80\xA9"))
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
            appendHexByte(out, b, kLowerHex);
        }
        ++i;
    }
}

void escapeCssValue(std::string& out, std::string_view text) {
    // The text is checked to its end before anything is written. "10px" and "#fff" pass unchanged,
    // while one ";" or "(" makes kUnsafeCss replace the whole value.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        if (isAsciiAlnum(ch) || std::string_view(" #%+-.,_!").find(ch) != std::string_view::npos)
            continue;
        if (static_cast<unsigned char>(ch) >= 0x80) {
            const std::size_t len = utf8At(text, i);
            if (len != 0) {
                // The loop adds the last step itself, so the index moves by len in all.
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
            const std::size_t len = utf8At(text, i);
            // The space after "\fffd" ends the escape and is not part of the string's value.
            out.append(len == 0 ? std::string_view("\\fffd ") : text.substr(i, len));
            i += len == 0 ? 1 : len;
            continue;
        }
        if (isAsciiAlnum(ch)) {
            out.push_back(ch);
        } else {
            out.push_back('\\');
            // The leading digit is left out when it is 0: a line feed becomes "\a " and a double
            // quote "\22 ".
            if (b >= 0x10)
                out.push_back(kLowerHex[b >> 4]);
            out.push_back(kLowerHex[b & 15]);
            // Style escapes take up to six hex digits, so without the space a following "b" would
            // be read as part of the number. The space itself is swallowed by the escape.
            out.push_back(' ');
        }
        ++i;
    }
}

} // namespace web::tmpl
