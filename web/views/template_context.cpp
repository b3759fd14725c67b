// The HTML, script and style state machine over static text. It only recognises as much of
// each language as decides where an action's output lands; within attribute values it follows
// the code without changing it, inside script and style elements it also applies the comment
// and "<" rewrites that the page as sent must show. Each state has a function of its own.
#include "web/views/template_context.h"

#include "core/text.h"

#include <array>

namespace web::tmpl {
namespace {

using core::asciiLower;
using core::isAsciiAlnum;
using core::isAsciiLetter;
using core::isHtmlSpace;

bool startsWith(std::string_view text, std::size_t i, std::string_view lit) {
    return i <= text.size() && text.substr(i, lit.size()) == lit;
}

bool startsWithNoCase(std::string_view text, std::size_t i, std::string_view lit) {
    return i <= text.size() && core::startsWithNoCase(text.substr(i), lit);
}

// "</name" followed by white space, "/" or ">": the end tag of a raw text or RCDATA element.
bool endTagAt(std::string_view text, std::size_t i, std::string_view name) {
    if (!startsWith(text, i, "</") || !startsWithNoCase(text, i + 2, name))
        return false;
    const std::size_t after = i + 2 + name.size();
    return after < text.size() &&
           (isHtmlSpace(text[after]) || text[after] == '/' || text[after] == '>');
}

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

Element classifyElement(std::string_view name) {
    const std::string lowered = core::asciiLowered(name);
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

constexpr std::string_view kJsonSuffix = "+json";
// The longest name in the table below: a longer folded type can only match by its suffix.
constexpr std::size_t kLongestScriptType = 24;

// A script element holds script when its type is empty, a script MIME type, a JSON type or
// "module"; parameters after ";" and surrounding white space do not count.
bool holdsScript(const ScriptType& t) {
    if (t.truncated)
        return t.folded.ends_with(kJsonSuffix);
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
        if (t.folded == k)
            return true;
    return t.folded.ends_with(kJsonSuffix);
}

// Adds type attribute text to the folded type. No name in the table holds a blank, so a run
// of blanks inside the value may stand as one without changing the verdict.
void foldType(ScriptType& t, std::string_view chunk) {
    const auto push = [&t](char ch) {
        t.folded.push_back(ch);
        const std::size_t keep = t.truncated ? kJsonSuffix.size() : kLongestScriptType;
        if (t.folded.size() > keep) {
            t.folded.erase(0, t.folded.size() - kJsonSuffix.size());
            t.truncated = true;
        }
    };
    for (const char ch : chunk) {
        if (t.cut)
            return;
        if (ch == ';') {
            t.cut = true;
            return;
        }
        if (isHtmlSpace(ch)) {
            t.blank = !t.folded.empty() || t.truncated;
            continue;
        }
        if (t.blank)
            push(' ');
        t.blank = false;
        push(asciiLower(ch));
    }
}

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

bool isJsIdentChar(char c) {
    return isAsciiAlnum(c) || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

bool isCssNameChar(char c) {
    return isAsciiAlnum(c) || c == '-' || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

void resetAttr(Context& c) {
    c.attr = AttrType::None;
    c.delim = Delim::None;
    c.inner = Inner::None;
    c.url = UrlPart::Start;
    c.slash = JsSlash::Regexp;
    c.regexpClass = false;
    c.commentHasBreak = false;
    c.substitutions = 0;
    c.braces.fill(0);
}

// One walk over text from i to its end. out receives the text as it is to be sent; it is null
// while the walk follows the code of an attribute value, whose text the caller writes
// unchanged, so that the walk then only moves the context.
struct Walk {
    Context& c;
    std::string_view text;
    std::size_t i;
    std::string* out;
    std::string_view error; // why the walk stopped, when it failed

    bool inElement() const { return out != nullptr; }
    bool done() const { return i >= text.size(); }
    char ch() const { return text[i]; }
    bool at(std::string_view lit) const { return startsWith(text, i, lit); }
    // Sends the next n bytes as they are.
    void keep(std::size_t n) {
        if (out)
            out->append(text.substr(i, n));
        i += n;
    }
    // Sends s in place of the next n bytes.
    void replace(std::size_t n, std::string_view s) {
        if (out)
            out->append(s);
        i += n;
    }
    // Leaves out the next n bytes.
    void drop(std::size_t n) { i += n; }
    bool fail(std::string_view why) {
        error = why;
        return false;
    }
};

// ---- script code ----

bool jsPunctuator(Walk& w, char ch);

// Code between tokens: the only place where comments, literals and template substitutions
// begin, and where the token before a "/" decides whether it starts a regular expression.
bool jsCode(Walk& w) {
    Context& c = w.c;
    const char ch = w.ch();
    if (w.at("<!--") || w.at("-->") || w.at("#!") || w.at("//")) {
        w.drop(ch == '<' ? 4 : ch == '-' ? 3 : 2);
        c.inner = Inner::JsLineComment;
        return true;
    }
    if (w.at("/*")) {
        w.drop(2);
        c.inner = Inner::JsBlockComment;
        c.commentHasBreak = false;
        return true;
    }
    if (isJsIdentChar(ch)) {
        std::size_t j = w.i;
        while (j < w.text.size() && isJsIdentChar(w.text[j]))
            ++j;
        c.slash =
            isRegexpKeyword(w.text.substr(w.i, j - w.i)) ? JsSlash::Regexp : JsSlash::Division;
        w.keep(j - w.i);
        return true;
    }
    w.keep(1);
    return jsPunctuator(w, ch);
}

// After a punctuator or blank of script code (already sent): what it opens, closes, or says
// about a "/" that follows.
bool jsPunctuator(Walk& w, char ch) {
    Context& c = w.c;
    switch (ch) {
    case '/':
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
        if (c.substitutions > 0) {
            // The count must not wrap, or a "}" would seem to close the substitution early.
            std::uint8_t& open = c.braces[c.substitutions - 1];
            if (open == 0xff)
                return w.fail("braces nested too deeply in a template literal");
            ++open;
        }
        c.slash = JsSlash::Regexp;
        break;
    case '}':
        if (c.substitutions > 0) {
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
        c.slash = JsSlash::Division;
        break;
    case '+':
    case '-':
        // "x++ / 2" divides; a single sign is followed by an operand.
        if (!w.done() && w.ch() == ch) {
            w.keep(1);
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
        break;
    default:
        c.slash = JsSlash::Regexp;
    }
    return true;
}

char closingByte(Inner inner) {
    switch (inner) {
    case Inner::JsDqStr:
        return '"';
    case Inner::JsSqStr:
        return '\'';
    case Inner::JsTemplate:
        return '`';
    default:
        return '/';
    }
}

// Inside a string, template or regular-expression literal: what matters is its closing byte,
// backslash escapes, "${" in a template, and the sequences with which the browser would end
// the element (or change how it reads it) even inside a literal.
bool jsLiteral(Walk& w) {
    Context& c = w.c;
    const char ch = w.ch();
    if (ch == '\\') {
        w.keep(w.i + 1 < w.text.size() ? 2 : 1);
        return true;
    }
    if (ch == '<' && (startsWithNoCase(w.text, w.i, "<script") ||
                      startsWithNoCase(w.text, w.i, "</script") || w.at("<!--"))) {
        w.replace(1, "\\x3C");
        return true;
    }
    if (c.inner == Inner::JsTemplate && w.at("${")) {
        if (c.substitutions >= kMaxTemplateNesting)
            return w.fail("template literals nested too deeply");
        w.keep(2);
        c.braces[c.substitutions++] = 0;
        c.inner = Inner::JsExpr;
        c.slash = JsSlash::Regexp;
        return true;
    }
    w.keep(1);
    if (c.inner == Inner::JsRegexp) {
        // A "/" inside [...] does not end the expression.
        if (ch == '[')
            c.regexpClass = true;
        else if (ch == ']')
            c.regexpClass = false;
        else if (ch == '/' && !c.regexpClass) {
            c.inner = Inner::JsExpr;
            c.slash = JsSlash::Division;
        }
        return true;
    }
    if (ch == closingByte(c.inner)) {
        c.inner = Inner::JsExpr;
        c.slash = JsSlash::Division;
    }
    return true;
}

// A line comment is left out up to its line break, which stays: it may end a statement.
void jsLineComment(Walk& w) {
    if (const std::size_t n = jsLineBreak(w.text, w.i); n != 0) {
        w.keep(n);
        w.c.inner = Inner::JsExpr;
        return;
    }
    w.drop(1);
}

// A block comment becomes one newline when it held a line break (which may end a statement),
// else one blank (which keeps the tokens on either side apart).
void jsBlockComment(Walk& w) {
    if (w.at("*/")) {
        w.replace(2, w.c.commentHasBreak ? "\n" : " ");
        w.c.inner = Inner::JsExpr;
        return;
    }
    if (jsLineBreak(w.text, w.i) != 0)
        w.c.commentHasBreak = true;
    w.drop(1);
}

// Walks script code to the end of the text or, in an element, to its end tag (which a literal
// cannot hide: jsLiteral rewrites its "<"). Returns where it stopped, or npos with the error.
std::size_t runJs(Walk& w) {
    while (!w.done()) {
        Context& c = w.c;
        const bool inLiteral = c.inner == Inner::JsDqStr || c.inner == Inner::JsSqStr ||
                               c.inner == Inner::JsTemplate || c.inner == Inner::JsRegexp;
        if (w.inElement() && !inLiteral && endTagAt(w.text, w.i, "script"))
            return w.i;
        bool ok = true;
        switch (c.inner) {
        case Inner::JsDqStr:
        case Inner::JsSqStr:
        case Inner::JsTemplate:
        case Inner::JsRegexp:
            ok = jsLiteral(w);
            break;
        case Inner::JsLineComment:
            jsLineComment(w);
            break;
        case Inner::JsBlockComment:
            jsBlockComment(w);
            break;
        default:
            c.inner = Inner::JsExpr;
            ok = jsCode(w);
            break;
        }
        if (!ok)
            return std::string_view::npos;
    }
    return w.i;
}

// ---- style code ----

// "url" as a whole name just before text[i].
bool urlFunctionBefore(std::string_view text, std::size_t i) {
    return i >= 3 && core::equalsNoCase(text.substr(i - 3, 3), "url") &&
           (i == 3 || !isCssNameChar(text[i - 4]));
}

// Style code between tokens: where comments, strings and url( begin.
void cssCode(Walk& w) {
    Context& c = w.c;
    if (w.at("/*")) {
        w.drop(2);
        c.inner = Inner::CssBlockComment;
        return;
    }
    if (w.at("//")) {
        w.drop(2);
        c.inner = Inner::CssLineComment;
        return;
    }
    const char ch = w.ch();
    if (ch == '"')
        c.inner = Inner::CssDqStr;
    else if (ch == '\'')
        c.inner = Inner::CssSqStr;
    else if (ch == '(' && urlFunctionBefore(w.text, w.i))
        c.inner = Inner::CssUrlStart;
    w.keep(1);
}

// Inside a quoted string; a line break ends an unterminated one, as it does in the browser.
void cssString(Walk& w) {
    const char ch = w.ch();
    if (ch == '\\') {
        w.keep(w.i + 1 < w.text.size() ? 2 : 1);
        return;
    }
    const char quote = w.c.inner == Inner::CssDqStr ? '"' : '\'';
    if (ch == quote || ch == '\n' || ch == '\r' || ch == '\f')
        w.c.inner = Inner::CssExpr;
    w.keep(1);
}

// Just after "url(": blanks may come first; then a quote opens a string, and anything else
// begins an unquoted URL.
void cssUrlStart(Walk& w) {
    const char ch = w.ch();
    if (ch == '"')
        w.c.inner = Inner::CssDqStr;
    else if (ch == '\'')
        w.c.inner = Inner::CssSqStr;
    else if (ch == ')')
        w.c.inner = Inner::CssExpr;
    else if (!isHtmlSpace(ch)) {
        w.c.inner = Inner::CssUrl;
        return;
    }
    w.keep(1);
}

// An unquoted URL runs to ")", so a "//" in it is part of the address, not a comment; a
// backslash escapes the byte after it.
void cssUrl(Walk& w) {
    const char ch = w.ch();
    if (ch == '\\') {
        w.keep(w.i + 1 < w.text.size() ? 2 : 1);
        return;
    }
    if (ch == ')')
        w.c.inner = Inner::CssExpr;
    w.keep(1);
}

// A block comment becomes one blank, which keeps the tokens on either side apart.
void cssBlockComment(Walk& w) {
    if (w.at("*/")) {
        w.replace(2, " ");
        w.c.inner = Inner::CssExpr;
        return;
    }
    w.drop(1);
}

// A "//" comment is left out up to its line break, which stays.
void cssLineComment(Walk& w) {
    const char ch = w.ch();
    if (ch == '\n' || ch == '\r' || ch == '\f') {
        w.keep(1);
        w.c.inner = Inner::CssExpr;
        return;
    }
    w.drop(1);
}

// Walks style code as runJs walks script code; the browser ends a style element at its end
// tag wherever that stands, even inside a string.
std::size_t runCss(Walk& w) {
    while (!w.done()) {
        if (w.inElement() && endTagAt(w.text, w.i, "style"))
            return w.i;
        switch (w.c.inner) {
        case Inner::CssDqStr:
        case Inner::CssSqStr:
            cssString(w);
            break;
        case Inner::CssUrlStart:
            cssUrlStart(w);
            break;
        case Inner::CssUrl:
            cssUrl(w);
            break;
        case Inner::CssBlockComment:
            cssBlockComment(w);
            break;
        case Inner::CssLineComment:
            cssLineComment(w);
            break;
        default:
            w.c.inner = Inner::CssExpr;
            cssCode(w);
            break;
        }
    }
    return w.i;
}

// ---- HTML ----

// Reads a tag name at w.i (just after "<" or "</"), sending it unchanged.
void readTagName(Walk& w, bool endTag) {
    Context& c = w.c;
    std::size_t j = w.i;
    while (j < w.text.size() && !isHtmlSpace(w.text[j]) && w.text[j] != '/' && w.text[j] != '>')
        ++j;
    c.endTag = endTag;
    c.element = endTag ? Element::None : classifyElement(w.text.substr(w.i, j - w.i));
    c.scriptIsText = false;
    c.type = ScriptType{};
    resetAttr(c);
    c.state = j < w.text.size() ? State::Tag : State::TagName;
    w.keep(j - w.i);
}

// After the ">" of a tag: the content that the element opens.
void enterContent(Context& c) {
    resetAttr(c);
    const Element e = c.endTag ? Element::None : c.element;
    c.endTag = false;
    c.type = ScriptType{};
    switch (e) {
    case Element::Script:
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
        c.state = State::Rcdata;
        break;
    case Element::None:
        c.state = State::Text;
        c.element = Element::None;
        break;
    }
    c.scriptIsText = false;
}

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
    if (c.attr == AttrType::ScriptType)
        c.scriptIsText = !c.type.dynamic && !holdsScript(c.type);
    resetAttr(c);
    c.state = State::Tag;
}

// Moves the state through an attribute value's text (written unchanged by the caller); a
// failure is the outer walk's.
bool runValue(Walk& outer, std::string_view chunk) {
    Context& c = outer.c;
    Walk w{c, chunk, 0, nullptr, {}};
    switch (c.attr) {
    case AttrType::Url:
        for (char ch : chunk) {
            if (ch == '?' || ch == '#')
                c.url = UrlPart::QueryOrFragment;
            else if (c.url == UrlPart::Start)
                c.url = UrlPart::BeforeQuery;
        }
        return true;
    case AttrType::Js:
        return runJs(w) != std::string_view::npos || outer.fail(w.error);
    case AttrType::Css:
        runCss(w);
        return true;
    case AttrType::ScriptType:
        foldType(c.type, chunk);
        return true;
    default:
        return true;
    }
}

// Ordinary text: only "<" matters. It begins a tag, an end tag, a comment or a doctype, or
// else is sent as "&lt;" so that the browser cannot read it as markup either.
void textState(Walk& w) {
    const std::string_view text = w.text;
    const std::size_t lt = text.find('<', w.i);
    if (lt == std::string_view::npos) {
        w.keep(text.size() - w.i);
        return;
    }
    w.keep(lt - w.i);
    const std::size_t i = w.i;
    if (w.at("<!--")) {
        w.c.state = State::Comment;
        w.drop(4);
    } else if (i + 1 < text.size() && isAsciiLetter(text[i + 1])) {
        w.keep(1);
        readTagName(w, false);
    } else if (i + 2 < text.size() && text[i + 1] == '/' && isAsciiLetter(text[i + 2])) {
        w.keep(2);
        readTagName(w, true);
    } else if (startsWithNoCase(text, i, "<!doctype")) {
        w.keep(9);
    } else {
        w.replace(1, "&lt;");
    }
}

// An HTML comment is left out of the page, up to and including its "-->".
void commentState(Walk& w) {
    const std::size_t close = w.text.find("-->", w.i);
    if (close == std::string_view::npos) {
        w.drop(w.text.size() - w.i);
        return;
    }
    w.drop(close + 3 - w.i);
    w.c.state = State::Text;
}

// A tag name cut off by an action boundary goes on in the next text.
void tagNameState(Walk& w) {
    std::size_t j = w.i;
    while (j < w.text.size() && !isHtmlSpace(w.text[j]) && w.text[j] != '/' && w.text[j] != '>')
        ++j;
    const bool ended = j < w.text.size();
    w.keep(j - w.i);
    if (ended)
        w.c.state = State::Tag;
}

// Between attributes (Tag) or just after a name (AfterName, where "=" begins a value): the
// next attribute's name decides how its value is followed.
void tagState(Walk& w) {
    Context& c = w.c;
    const char ch = w.ch();
    if (isHtmlSpace(ch) || ch == '/') {
        w.keep(1);
        if (ch == '/')
            c.state = State::Tag;
        return;
    }
    if (ch == '>') {
        w.keep(1);
        enterContent(c);
        return;
    }
    if (ch == '=' && c.state == State::AfterName) {
        w.keep(1);
        c.state = State::BeforeValue;
        return;
    }
    // The first byte always belongs to the name, even a "=".
    std::size_t j = w.i + 1;
    while (j < w.text.size() && !isHtmlSpace(w.text[j]) && w.text[j] != '=' && w.text[j] != '>' &&
           w.text[j] != '/')
        ++j;
    c.attr = classifyAttr(w.text.substr(w.i, j - w.i), c.element);
    if (c.attr == AttrType::ScriptType) {
        if (c.type.seen)
            c.attr = AttrType::Plain;
        c.type.seen = true;
    }
    c.state = j < w.text.size() ? State::AfterName : State::AttrName;
    w.keep(j - w.i);
}

// An attribute name cut off by an action boundary goes on in the next text.
void attrNameState(Walk& w) {
    std::size_t j = w.i;
    while (j < w.text.size() && !isHtmlSpace(w.text[j]) && w.text[j] != '=' && w.text[j] != '>' &&
           w.text[j] != '/')
        ++j;
    const bool ended = j < w.text.size();
    w.keep(j - w.i);
    if (ended)
        w.c.state = State::AfterName;
}

// After "=": blanks, then the value's first byte tells whether it is quoted.
void beforeValueState(Walk& w) {
    Context& c = w.c;
    const char ch = w.ch();
    if (isHtmlSpace(ch)) {
        w.keep(1);
    } else if (ch == '>') {
        w.keep(1);
        resetAttr(c);
        enterContent(c);
    } else if (ch == '"' || ch == '\'') {
        w.keep(1);
        beginValue(c, ch == '"' ? Delim::Double : Delim::Single);
    } else {
        beginValue(c, Delim::Space);
    }
}

// An attribute value is sent unchanged up to its delimiter, while the code or URL in it moves
// the context along.
bool attrValueState(Walk& w) {
    Context& c = w.c;
    const std::string_view text = w.text;
    std::size_t end = text.size();
    if (c.delim == Delim::Double) {
        end = text.find('"', w.i);
    } else if (c.delim == Delim::Single) {
        end = text.find('\'', w.i);
    } else {
        end = w.i;
        while (end < text.size() && !isHtmlSpace(text[end]) && text[end] != '>')
            ++end;
    }
    if (end == std::string_view::npos)
        end = text.size();
    const std::string_view chunk = text.substr(w.i, end - w.i);
    if (!runValue(w, chunk))
        return false;
    w.keep(chunk.size());
    if (w.done())
        return true;
    if (c.delim != Delim::Space)
        w.keep(1);
    endValue(c);
    return true;
}

// Title and textarea content is text without markup: every "<" but the element's end tag
// is sent as "&lt;".
void rcdataState(Walk& w) {
    const std::size_t lt = w.text.find('<', w.i);
    if (lt == std::string_view::npos) {
        w.keep(w.text.size() - w.i);
        return;
    }
    w.keep(lt - w.i);
    if (endTagAt(w.text, w.i, elementName(w.c.element))) {
        w.keep(2);
        readTagName(w, true);
    } else {
        w.replace(1, "&lt;");
    }
}

// Script and style elements hold code, walked up to the element's end tag.
bool codeElementState(Walk& w) {
    Context& c = w.c;
    const std::size_t stop = c.state == State::Script ? runJs(w) : runCss(w);
    if (stop == std::string_view::npos)
        return false;
    if (w.done())
        return true;
    // At the element's end tag; an open block comment is cut off here.
    if (c.inner == Inner::JsBlockComment)
        w.out->append(c.commentHasBreak ? "\n" : " ");
    else if (c.inner == Inner::CssBlockComment)
        w.out->append(" ");
    w.keep(2);
    readTagName(w, true);
    return true;
}

} // namespace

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

core::Result<void, core::Error> processText(Context& c, std::string_view text, std::string& out) {
    Walk w{c, text, 0, &out, {}};
    while (!w.done()) {
        bool ok = true;
        switch (c.state) {
        case State::Text:
            textState(w);
            break;
        case State::Comment:
            commentState(w);
            break;
        case State::TagName:
            tagNameState(w);
            break;
        case State::Tag:
        case State::AfterName:
            tagState(w);
            break;
        case State::AttrName:
            attrNameState(w);
            break;
        case State::BeforeValue:
            beforeValueState(w);
            break;
        case State::Attr:
            ok = attrValueState(w);
            break;
        case State::Rcdata:
            rcdataState(w);
            break;
        case State::Script:
        case State::Style:
            ok = codeElementState(w);
            break;
        }
        if (!ok)
            return core::unexpected(core::Error(std::string(w.error)));
    }
    return {};
}

core::Result<Escaping, core::Error> escapingFor(Context& c) {
    Escaping e;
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
            return InnerEscape::Drop;
        default:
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
        case Inner::CssUrlStart:
            // The filtered value holds no quote, so the URL goes on unquoted.
            c.inner = Inner::CssUrl;
            return InnerEscape::CssValue;
        default:
            return InnerEscape::CssValue;
        }
    };
    switch (c.state) {
    case State::Text:
    case State::Rcdata:
        return e;
    case State::Comment:
        e.inner = InnerEscape::Drop;
        return e;
    case State::TagName:
        return core::unexpected(core::Error("an action cannot stand inside a tag name"));
    case State::AttrName:
        return core::unexpected(core::Error("an action cannot stand inside an attribute name"));
    case State::Tag:
    case State::AfterName:
        e.inner = InnerEscape::AttrName;
        e.outer = OuterEscape::None;
        c.state = State::AfterName;
        c.attr = AttrType::Plain;
        return e;
    case State::BeforeValue:
        beginValue(c, Delim::Space);
        [[fallthrough]];
    case State::Attr:
        e.outer = c.delim == Delim::Space ? OuterEscape::Unquoted : OuterEscape::Html;
        switch (c.attr) {
        case AttrType::ScriptType:
            c.type.dynamic = true;
            break;
        case AttrType::Url:
            e.inner = c.url == UrlPart::Start         ? InnerEscape::UrlStart
                      : c.url == UrlPart::BeforeQuery ? InnerEscape::UrlPath
                                                      : InnerEscape::UrlQuery;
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
        return e;
    case State::Script:
        e.inner = jsInner();
        e.outer = OuterEscape::None;
        return e;
    case State::Style:
        e.inner = cssInner();
        e.outer = OuterEscape::None;
        return e;
    }
    return e;
}

} // namespace web::tmpl
