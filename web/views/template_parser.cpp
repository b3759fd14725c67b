// The lexer cuts the text into static runs and action tokens in one pass (applying the "{{- "
// and " -}}" trims as it goes); the parser is a recursive descent over the tokens that checks
// function names and variables as it builds the trees.
#include "web/views/template_parser.h"

#include "core/error.h"
#include "core/text.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace web::tmpl {
namespace {

// Limit for depth_, which list() and pipeline() share. The top-level list takes the first level; a
// block body and a parenthesised pipeline each take one more while they are open.
constexpr int kMaxDepth = 100;

// Keywords and the literals true, false and nil have no kind of their own: they arrive as Ident,
// and the parser tells them apart by text and position.
enum class Tok {
    Text,
    Left,
    Right,
    Ident,
    Field,
    Dot,
    Variable,
    String,
    Number,
    Pipe,
    LParen,
    RParen,
    Declare,
    Assign,
    Comma,
    Eof,
};

// Owns its text, so the token list does not depend on the lexer that made it.
struct Token {
    Tok kind;
    std::string text; // Text bytes, identifier, field or variable name, unquoted string
    // Meaningful for Number only, whose text keeps the literal as written for error messages.
    double number = 0;
    int line = 0;
    // Tells ".A.B", one field chain, from ".A .B", two operands, and lets command() demand a blank
    // before each argument.
    bool spaceBefore = false;
};

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
// ASCII only: a name that starts with another letter ends in the "unexpected character" error.
bool isIdentStart(char c) {
    return core::isAsciiLetter(c) || c == '_';
}
bool isIdentChar(char c) {
    return isIdentStart(c) || core::isAsciiDigit(c);
}
bool isDigit(char c) {
    return core::isAsciiDigit(c);
}

// Control and non-ASCII bytes are shown as hex, a tab as "\x09", so that the message stays
// printable.
std::string quoteChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F)
        return std::string("\"") + c + "\"";
    std::string s = "\"\\x";
    core::appendHexByte(s, u);
    s.push_back('"');
    return s;
}

// Holds views of the name, source and delimiters, which must outlive it. run() moves the token
// list out, so one lexer serves one call.
class Lexer {
  public:
    Lexer(std::string_view name, std::string_view src, const ParseOptions& options)
        : name_(name), src_(src), left_(options.left), right_(options.right) {}

    // Each round takes the static text up to the next left delimiter and then the action behind
    // it. "a {{- .X -}} b" gives Text "a", Left, Field "X", Right, Text "b" and Eof.
    core::Result<std::vector<Token>, core::Error> run() {
        std::size_t pos = 0;
        bool trimNext = false;
        // pos may equal the size after an action that ends the source; that round finds no
        // delimiter and no text, and leaves through the break.
        while (pos <= src_.size()) {
            std::size_t open = src_.find(left_, pos);
            std::string_view text = src_.substr(
                pos, open == std::string_view::npos ? std::string_view::npos : open - pos);
            // The right trim marker was read with the previous action, so its effect is carried
            // here in trimNext.
            if (trimNext) {
                while (!text.empty() && isSpace(text.front()))
                    text.remove_prefix(1);
                trimNext = false;
            }
            std::size_t after = open == std::string_view::npos ? src_.size() : open + left_.size();
            bool trimLeft = false;
            // The "-" is a trim marker only when a blank follows it; "{{-3}}" is the number -3.
            if (open != std::string_view::npos && after + 1 < src_.size() && src_[after] == '-' &&
                isSpace(src_[after + 1])) {
                trimLeft = true;
                while (!text.empty() && isSpace(text.back()))
                    text.remove_suffix(1);
            }
            // The offset is taken after trimming, so the token's line is that of the first byte
            // kept. Text trimmed to nothing makes no token.
            if (!text.empty())
                push(Tok::Text, std::string(text), text.data() - src_.data());
            if (open == std::string_view::npos)
                break;
            // Skips the "-" but stays on the blank after it, which action() needs to recognise a
            // comment behind a trim marker.
            pos = trimLeft ? after + 1 : after;
            if (auto lexed = action(open, pos, trimNext); !lexed)
                return core::unexpected(std::move(lexed.error()));
        }
        // The parser relies on this token: its look-ahead stops at the last one and needs the list
        // not to be empty.
        push(Tok::Eof, {}, static_cast<std::ptrdiff_t>(src_.size()));
        return std::move(tokens_);
    }

  private:
    // Counts line feeds from the last position asked about, so positions asked in order cost one
    // pass over the source. An earlier position, such as the start of an unclosed action, restarts
    // the count from the top.
    int lineAt(std::size_t pos) {
        pos = std::min(pos, src_.size());
        if (pos < linePos_) {
            linePos_ = 0;
            line_ = 1;
        }
        line_ +=
            static_cast<int>(std::count(src_.begin() + static_cast<std::ptrdiff_t>(linePos_),
                                        src_.begin() + static_cast<std::ptrdiff_t>(pos), '\n'));
        linePos_ = pos;
        return line_;
    }

    void push(Tok kind, std::string text, std::ptrdiff_t at, bool space = false) {
        Token t{kind, std::move(text), 0, lineAt(static_cast<std::size_t>(at)), space};
        tokens_.push_back(std::move(t));
    }

    core::Unexpected<core::Error> fail(std::size_t at, std::string_view what) {
        return core::unexpected(core::Error(errorText(name_, lineAt(at), what)));
    }

    // Whether a right delimiter (with or without its trim marker) starts at pos.
    std::size_t rightAt(std::size_t pos, bool& trim) const {
        // The trim form has to be tried first: otherwise its blank would be skipped as a separator
        // and its "-" reported as an unexpected character. For "}}" the whole marker " -}}" is 4
        // bytes long.
        if (pos + 2 + right_.size() <= src_.size() && isSpace(src_[pos]) && src_[pos + 1] == '-' &&
            src_.compare(pos + 2, right_.size(), right_) == 0) {
            trim = true;
            return 2 + right_.size();
        }
        // pos may equal the source size but not exceed it, or compare throws. When neither form
        // matches, trim is left as it was.
        if (src_.compare(pos, right_.size(), right_) == 0) {
            trim = false;
            return right_.size();
        }
        return 0;
    }

    // Lexes one action or comment starting after its left delimiter.
    core::Result<void, core::Error> action(std::size_t open, std::size_t& pos, bool& trimNext) {
        if (src_.compare(pos, 2, "/*") == 0 ||
            (pos > open + left_.size() && src_.compare(pos + 1, 2, "/*") == 0 &&
             isSpace(src_[pos])))
            return comment(open, pos, trimNext);
        push(Tok::Left, {}, static_cast<std::ptrdiff_t>(open));
        std::size_t p = pos;
        bool space = false;
        while (true) {
            // Reports the line where the action opened, since the end of the source says little
            // about which one was left open.
            if (p >= src_.size())
                return fail(open, "action is never closed");
            bool trim = false;
            // Tested before blanks are skipped, because the trim form begins with one.
            if (const std::size_t n = rightAt(p, trim); n != 0) {
                push(Tok::Right, {}, static_cast<std::ptrdiff_t>(p));
                pos = p + n;
                trimNext = trim;
                return {};
            }
            if (isSpace(src_[p])) {
                space = true;
                ++p;
                continue;
            }
            // A token is consumed whole, so a "}}" inside a quoted string does not close the
            // action.
            if (auto lexed = token(p, space); !lexed)
                return lexed;
            space = false;
        }
    }

    // A comment takes the whole action: "/*" right after the delimiter (or after one blank
    // that trims) to "*/" right before the closing one.
    core::Result<void, core::Error> comment(std::size_t open, std::size_t& pos, bool& trimNext) {
        const std::size_t start = src_.compare(pos, 2, "/*") == 0 ? pos : pos + 1;
        const std::size_t close = src_.find("*/", start + 2);
        if (close == std::string_view::npos)
            return fail(open, "comment is never closed");
        bool trim = false;
        const std::size_t n = rightAt(close + 2, trim);
        if (n == 0)
            return fail(close, "comment ends before closing delimiter");
        pos = close + 2 + n;
        trimNext = trim;
        return {};
    }

    // Lexes the token at p (not a blank) and moves past it.
    core::Result<void, core::Error> token(std::size_t& p, bool space) {
        const char c = src_[p];
        // Kept because p moves on before some tokens are pushed, and the token's line must be that
        // of its start.
        const auto at = static_cast<std::ptrdiff_t>(p);
        // Pushes a one-byte token and returns success, so the cases below can return its result
        // directly.
        const auto single = [&](Tok kind) {
            push(kind, {}, at, space);
            ++p;
            return core::Result<void, core::Error>();
        };
        switch (c) {
        case '|':
            return single(Tok::Pipe);
        case '(':
            return single(Tok::LParen);
        case ')':
            return single(Tok::RParen);
        case ',':
            return single(Tok::Comma);
        case '=':
            return single(Tok::Assign);
        case ':':
            if (p + 1 >= src_.size() || src_[p + 1] != '=')
                return fail(p, "\":\" must be followed by \"=\"");
            push(Tok::Declare, {}, at, space);
            p += 2;
            return {};
        case '"':
        case '`': {
            std::string value;
            auto lexed = quoted(p, value);
            if (lexed)
                push(Tok::String, std::move(value), at, space);
            return lexed;
        }
        case '$': {
            // The "$" stays part of the name, and with no identifier after it the name is "$"
            // alone, which the parser declares in every template body.
            const std::size_t e = identEnd(p + 1);
            push(Tok::Variable, std::string(src_.substr(p, e - p)), at, space);
            p = e;
            return {};
        }
        case '.':
            return dot(p, space);
        default:
            break;
        }
        // A sign belongs to a number only with a digit or "." behind it. "+." is let through as
        // well, and number() then rejects it as malformed.
        if (isDigit(c) || ((c == '-' || c == '+') && p + 1 < src_.size() &&
                           (isDigit(src_[p + 1]) || src_[p + 1] == '.')))
            return number(p, space);
        if (isIdentStart(c)) {
            const std::size_t e = identEnd(p);
            push(Tok::Ident, std::string(src_.substr(p, e - p)), at, space);
            p = e;
            return {};
        }
        return fail(p, "unexpected character " + quoteChar(c) + " in action");
    }

    std::size_t identEnd(std::size_t from) const {
        while (from < src_.size() && isIdentChar(src_[from]))
            ++from;
        return from;
    }

    // "." alone is dot; followed by a name, a field; followed by a digit, a number.
    core::Result<void, core::Error> dot(std::size_t& p, bool space) {
        const auto at = static_cast<std::ptrdiff_t>(p);
        if (p + 1 < src_.size() && isIdentStart(src_[p + 1])) {
            const std::size_t e = identEnd(p + 1);
            // The name is stored without its dot. ".A.B" gives two Field tokens, which operand()
            // joins because the second has no blank before it.
            push(Tok::Field, std::string(src_.substr(p + 1, e - p - 1)), at, space);
            p = e;
            return {};
        }
        if (p + 1 < src_.size() && isDigit(src_[p + 1]))
            return number(p, space);
        push(Tok::Dot, {}, at, space);
        ++p;
        return {};
    }

    // The end of a number's digits from e (after any sign): hexadecimal after "0x", else
    // decimal with an optional fraction and exponent.
    std::size_t numberEnd(std::size_t e, bool& hex) const {
        // Returns from unchanged when no digit stands there. Missing digits are accepted at this
        // stage: "1e" is taken whole and fails later, when from_chars stops before the "e".
        const auto digits = [this](std::size_t from) {
            while (from < src_.size() && isDigit(src_[from]))
                ++from;
            return from;
        };
        hex = e + 1 < src_.size() && src_[e] == '0' && (src_[e + 1] == 'x' || src_[e + 1] == 'X');
        if (hex) {
            e += 2;
            while (e < src_.size() && core::hexValue(src_[e]) >= 0)
                ++e;
            return e;
        }
        e = digits(e);
        if (e < src_.size() && src_[e] == '.')
            e = digits(e + 1);
        if (e < src_.size() && (src_[e] == 'e' || src_[e] == 'E')) {
            ++e;
            if (e < src_.size() && (src_[e] == '+' || src_[e] == '-'))
                ++e;
            e = digits(e);
        }
        return e;
    }

    // Finds the end of the literal, converts it without its sign, and applies the sign last:
    // "-0x10" is converted as 16 and stored as -16. p moves only on success.
    core::Result<void, core::Error> number(std::size_t& p, bool space) {
        const std::size_t start = p;
        std::size_t e = p;
        if (src_[e] == '+' || src_[e] == '-')
            ++e;
        bool hex = false;
        e = numberEnd(e, hex);
        const std::string_view lit = src_.substr(start, e - start);
        // A letter, digit, underscore or dot right behind the literal makes it malformed rather
        // than starting a new token: "12ab" is reported as "12a", and "1.2.3" fails at its second
        // dot.
        if (e < src_.size() && (isIdentChar(src_[e]) || src_[e] == '.'))
            return fail(start, "malformed number \"" +
                                   std::string(src_.substr(start, e - start + 1)) + "\"");
        double value = 0;
        std::string_view digits = lit;
        const bool negative = digits.front() == '-';
        // from_chars accepts no "+", and its unsigned form no "-", so the sign is taken off for
        // both bases.
        if (digits.front() == '-' || digits.front() == '+')
            digits.remove_prefix(1);
        std::from_chars_result r{};
        if (hex) {
            std::uint64_t u = 0;
            // Skips the "0x", which from_chars does not accept. A value beyond 64 bits sets r.ec
            // and is rejected below; large values that fit may be rounded on conversion to double.
            r = std::from_chars(digits.data() + 2, digits.data() + digits.size(), u, 16);
            value = static_cast<double>(u);
            if (digits.size() == 2)
                r.ec = std::errc::invalid_argument;
        } else {
            r = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        }
        // The pointer check catches a literal that was converted only in part.
        if (r.ec != std::errc() || r.ptr != digits.data() + digits.size())
            return fail(start, "malformed number \"" + std::string(lit) + "\"");
        Token t{Tok::Number, std::string(lit), negative ? -value : value, lineAt(start), space};
        tokens_.push_back(std::move(t));
        p = e;
        return {};
    }

    // Appends the unquoted bytes to value and moves p past the closing quote on success. On
    // failure p still marks the opening quote, whose line the error gives.
    core::Result<void, core::Error> quoted(std::size_t& p, std::string& value) {
        const char q = src_[p];
        std::size_t i = p + 1;
        while (true) {
            // A double-quoted string must end on its own line, while a backquoted one may span
            // several.
            if (i >= src_.size() || (q == '"' && src_[i] == '\n'))
                return fail(p, "quoted string is never closed");
            const char c = src_[i];
            if (c == q) {
                p = i + 1;
                return {};
            }
            // Between backquotes a backslash is an ordinary byte, so no escape is read there.
            if (c != '\\' || q == '`') {
                value.push_back(c);
                ++i;
                continue;
            }
            if (i + 1 >= src_.size())
                return fail(p, "quoted string is never closed");
            const char e = src_[i + 1];
            // Steps over the backslash and its letter first, so in the "x" case i is already at
            // the first hex digit.
            i += 2;
            switch (e) {
            case 'n':
                value.push_back('\n');
                break;
            case 't':
                value.push_back('\t');
                break;
            case 'r':
                value.push_back('\r');
                break;
            case '\\':
            case '"':
            case '\'':
                value.push_back(e);
                break;
            case 'x': {
                // The bound covers both digits, so reading src_[i + 1] for the second needs no
                // check of its own. "\x41" gives 4 * 16 + 1 = 65, the letter "A".
                const int hi = i + 2 <= src_.size() ? core::hexValue(src_[i]) : -1;
                const int lo = hi >= 0 ? core::hexValue(src_[i + 1]) : -1;
                if (lo < 0)
                    return fail(p, "malformed \\x escape in quoted string");
                value.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                break;
            }
            default:
                return fail(p, "unknown escape in quoted string");
            }
        }
    }

    std::string_view name_;
    std::string_view src_;
    std::string_view left_;
    std::string_view right_;
    std::vector<Token> tokens_;
    // Together with line_ a cache for lineAt(): line_ is the line number at offset linePos_, and
    // the two must change together.
    std::size_t linePos_ = 0;
    int line_ = 1;
};

struct FuncName {
    std::string_view name;
    Func func;
};

// Searched before the caller's functions, so a built-in name wins over an external function of the
// same name.
constexpr FuncName kFuncs[] = {
    {"and", Func::And},     {"or", Func::Or},       {"not", Func::Not}, {"len", Func::Len},
    {"index", Func::Index}, {"print", Func::Print}, {"eq", Func::Eq},   {"ne", Func::Ne},
    {"lt", Func::Lt},       {"le", Func::Le},       {"gt", Func::Gt},   {"ge", Func::Ge},
};

// command() asks this before it looks up a function, so a caller's function with one of these
// names cannot be called.
bool isKeyword(std::string_view s) {
    return s == "if" || s == "else" || s == "end" || s == "range" || s == "with" || s == "define" ||
           s == "template" || s == "block";
}

// Methods return false on failure with the message in error_. The parse is then abandoned: depth_
// and the variables are not restored on most of those paths, so the object must not be used
// further.
class Parser {
  public:
    Parser(std::string_view name, std::vector<Token> tokens, const ParseOptions& options)
        : name_(name), toks_(std::move(tokens)), options_(options) {}

    core::Result<std::vector<Tree>, core::Error> run() {
        // The main template takes index 0 before any definition is parsed, so the trees of define
        // and block come after it. Its root is built in a local and stored by index at the end,
        // because trees_ may reallocate as definitions are added.
        trees_.emplace_back();
        trees_[0].name.assign(name_);
        vars_.push_back("$");
        std::vector<Node> root;
        std::string stop;
        if (!list(root, stop, true))
            return core::unexpected(core::Error(std::move(error_)));
        // At the top level list() should stop at Eof with stop empty; a name left in it is an
        // "end" or "else" that no block claimed.
        if (!stop.empty())
            return core::unexpected(core::Error(fail(line_, "{{" + stop + "}} outside any block")));
        trees_[0].root = std::move(root);
        return std::move(trees_);
    }

  private:
    const Token& peek(std::size_t ahead = 0) const {
        // Looking past the end yields the final Eof token, so callers may look several tokens
        // ahead without a check.
        return toks_[std::min(pos_ + ahead, toks_.size() - 1)];
    }
    // Stays on Eof once it gets there. It also sets line_, the line that setError() reports, so an
    // error found by peek() alone carries the line of the last token taken. The reference stays
    // valid because toks_ does not change during the parse.
    const Token& next() {
        const Token& t = toks_[std::min(pos_, toks_.size() - 1)];
        if (pos_ < toks_.size() - 1)
            ++pos_;
        line_ = t.line;
        return t;
    }

    std::string fail(int line, std::string_view what) const { return errorText(name_, line, what); }
    // The first message is kept and later ones are ignored. Returning false lets a caller report
    // and fail in one statement.
    bool setError(std::string what) {
        if (error_.empty())
            error_ = fail(line_, what);
        return false;
    }

    static std::string describe(const Token& t) {
        switch (t.kind) {
        case Tok::Eof:
            return "EOF";
        case Tok::Right:
            return "}}";
        case Tok::Pipe:
            return "|";
        case Tok::LParen:
            return "(";
        case Tok::RParen:
            return ")";
        case Tok::Comma:
            return ",";
        case Tok::Declare:
            return ":=";
        case Tok::Assign:
            return "=";
        case Tok::Dot:
            return ".";
        case Tok::Field:
            return "." + t.text;
        case Tok::String:
            return "quoted string";
        // Identifiers, variables and numbers are shown as written, since their text keeps the
        // source form.
        default:
            return t.text;
        }
    }

    // Parses nodes until EOF (top level only) or a {{end}} / {{else}}; `stop` names which.
    bool list(std::vector<Node>& out, std::string& stop, bool top) {
        // Counts one level for the whole list; the exits that succeed take it off again.
        if (++depth_ > kMaxDepth)
            return setError("nesting too deep");
        while (true) {
            const Token& t = next();
            if (t.kind == Tok::Eof) {
                --depth_;
                if (!top)
                    return setError("template ends before {{end}}");
                stop.clear();
                return true;
            }
            if (t.kind == Tok::Text) {
                Node n;
                n.kind = NodeKind::Text;
                n.line = t.line;
                n.text = t.text;
                out.push_back(std::move(n));
                continue;
            }
            // t is a left delimiter
            const Token& k = peek();
            // Only an "end" or "else" right after the left delimiter closes the list; the keyword
            // is returned in stop for the caller to judge.
            if (k.kind == Tok::Ident && (k.text == "end" || k.text == "else")) {
                next();
                stop = k.text;
                // After "else" the right delimiter is left unread, because control() must first
                // see whether "if" or "with" follows.
                if (stop == "end" && !expectRight())
                    return false;
                --depth_;
                return true;
            }
            if (!action(out, top))
                return false;
        }
    }

    // Takes the closing delimiter where nothing may stand before it: after "end", after a plain
    // "else" and after the name in a define.
    bool expectRight() {
        const Token& t = next();
        if (t.kind != Tok::Right)
            return setError("{{end}} takes nothing, found " + describe(t));
        return true;
    }

    // Parses one action whose left delimiter is already taken, up to and including its right one,
    // and for a block up to its {{end}}. top is passed on to tell whether a define may stand here.
    bool action(std::vector<Node>& out, bool top) {
        const Token& k = peek();
        const int line = k.line;
        if (k.kind == Tok::Ident) {
            if (k.text == "if" || k.text == "with" || k.text == "range") {
                const std::string kw = next().text;
                Node n;
                if (!control(n, kw, line))
                    return false;
                out.push_back(std::move(n));
                return true;
            }
            if (k.text == "define") {
                next();
                // The bodies of blocks and definitions are parsed with top false, so a define
                // nested in any of them ends here. A block has no such limit.
                if (!top)
                    return setError("define is allowed only at the top level");
                return define(false, out, line);
            }
            if (k.text == "block") {
                next();
                return define(true, out, line);
            }
            if (k.text == "template") {
                next();
                Node n;
                if (!templateCall(n, line, "template"))
                    return false;
                out.push_back(std::move(n));
                return true;
            }
        }
        // Anything else is a pipeline, including a bare declaration such as "{{$x := 1}}".
        // Misplaced keywords also come this way and are rejected in command().
        Node n;
        n.kind = NodeKind::Action;
        n.line = line;
        if (!pipeline(n.pipe, "command", false))
            return false;
        out.push_back(std::move(n));
        return true;
    }

    bool templateCall(Node& n, int line, std::string_view what) {
        const Token& t = next();
        if (t.kind != Tok::String)
            return setError(std::string(what) + " needs a quoted template name, found " +
                            describe(t));
        n.kind = NodeKind::Template;
        n.line = line;
        n.text = t.text;
        // Without an argument n.pipe keeps no commands, which tells such a call from one that
        // passes a value.
        if (peek().kind == Tok::Right) {
            next();
            return true;
        }
        return pipeline(n.pipe, what, false);
    }

    // Parses both forms into a tree of their own. A block also leaves a call where it stands:
    // {{block "x" .A}}hi{{end}} adds tree "x" with the text "hi" and puts a Template node for "x"
    // with the pipeline .A into out.
    bool define(bool block, std::vector<Node>& out, int line) {
        Node call;
        std::string name;
        if (block) {
            // Read before the variables are swapped out, so the argument of a block may still use
            // those around it.
            if (!templateCall(call, line, "block"))
                return false;
            name = call.text;
        } else {
            const Token& t = next();
            if (t.kind != Tok::String)
                return setError("define needs a quoted template name, found " + describe(t));
            name = t.text;
            if (!expectRight())
                return false;
        }
        // A defined body sees only its own dot and "$", never the caller's variables.
        std::vector<std::string> saved;
        saved.swap(vars_);
        vars_.push_back("$");
        Tree tree;
        tree.name = name;
        std::string stop;
        const bool ok = list(tree.root, stop, false);
        // The outer variables come back before the result is examined, so parsing goes on with the
        // scope it had before the body.
        vars_.swap(saved);
        if (!ok)
            return false;
        if (stop != "end")
            return setError("{{else}} cannot stand in " + std::string(block ? "block" : "define"));
        // Added once the body is complete, so a block nested in this body has its tree earlier in
        // the list. Names are not compared here: two definitions of one name give two trees.
        trees_.push_back(std::move(tree));
        if (block)
            out.push_back(std::move(call));
        return true;
    }

    bool control(Node& n, const std::string& kw, int line) {
        n.kind = kw == "if" ? NodeKind::If : kw == "with" ? NodeKind::With : NodeKind::Range;
        n.line = line;
        // Variables declared from here on, in the head or in the bodies, are dropped when the
        // block ends. In {{if $x := .A}} the name $x is known in both branches and unknown after
        // {{end}}.
        const std::size_t mark = vars_.size();
        if (!pipeline(n.pipe, kw, kw == "range"))
            return false;
        std::string stop;
        if (!list(n.list, stop, false))
            return false;
        if (stop == "else") {
            // "else if" and "else with" chain: the nested node shares the outer {{end}}.
            const Token& k = peek();
            // Only the block's own keyword chains: "else with" after "if" goes on to expectRight()
            // and fails, as does "else range".
            if ((kw == "if" || kw == "with") && k.kind == Tok::Ident && k.text == kw) {
                const int elseLine = k.line;
                next();
                Node inner;
                if (!control(inner, kw, elseLine))
                    return false;
                // The nested call has already consumed the shared {{end}}, so this level returns
                // without reading another.
                n.elseList.push_back(std::move(inner));
                vars_.resize(mark);
                return true;
            }
            if (!expectRight())
                return false;
            // Reuses stop, which now tells how the else branch ended; another "else" there is an
            // error.
            if (!list(n.elseList, stop, false))
                return false;
            if (stop != "end")
                return setError("a second {{else}} in one block");
        }
        vars_.resize(mark);
        return true;
    }

    // Compares names only. Redeclaring a name adds a second entry, and cutting vars_ back to its
    // mark removes just that one.
    bool knownVar(std::string_view v) const {
        return std::find(vars_.begin(), vars_.end(), v) != vars_.end();
    }

    // Parses a pipeline up to its closing "}}" (or ")" when `paren`).
    bool pipeline(Pipeline& p, std::string_view context, bool range, bool paren = false) {
        // Counted here too, because parentheses lead back from operand() to this method.
        if (++depth_ > kMaxDepth)
            return setError("nesting too deep");
        p.line = peek().line;
        // Declarations: "$x :=", "$x =", and for range "$i, $v :=".
        if (!paren && peek().kind == Tok::Variable) {
            // Looks ahead without taking tokens, since a leading variable may be a plain operand,
            // as in "{{$x | print}}". ahead is where the operator should stand: 1 after one name,
            // 3 after "$i, $v".
            std::size_t ahead = 1;
            std::vector<std::string> names{peek().text};
            if (range && peek(1).kind == Tok::Comma && peek(2).kind == Tok::Variable) {
                names.push_back(peek(2).text);
                ahead = 3;
            }
            const Tok op = peek(ahead).kind;
            // "=" is accepted for a single name only, while ":=" also works for the two names of a
            // range.
            if (op == Tok::Declare || (op == Tok::Assign && names.size() == 1)) {
                // Takes the names, the comma if there is one, and the operator: for "$i, $v :="
                // ahead is 3, so four tokens go.
                for (std::size_t i = 0; i <= ahead; ++i)
                    next();
                p.assign = op == Tok::Assign;
                if (p.assign && !knownVar(names[0]))
                    return setError("variable \"" + names[0] + "\" is not declared");
                p.decl = std::move(names);
            } else if (peek(1).kind == Tok::Comma && range) {
                return setError("range declares one or two variables");
            }
        }
        while (true) {
            Command cmd;
            if (!command(cmd, context))
                return false;
            p.cmds.push_back(std::move(cmd));
            // The token after a command decides: "|" continues the pipeline, the matching closer
            // ends it, and anything else is an error.
            const Token& t = next();
            if (t.kind == Tok::Pipe) {
                const Token& f = peek();
                // Only the first command may be a plain value. The name is merely looked at here,
                // because command() takes it.
                if (f.kind != Tok::Ident || f.text == "true" || f.text == "false" ||
                    f.text == "nil")
                    return setError("after \"|\" comes a function, not " + describe(f));
                continue;
            }
            if ((!paren && t.kind == Tok::Right) || (paren && t.kind == Tok::RParen))
                break;
            return setError("unexpected " + describe(t) + " in " + std::string(context));
        }
        // New names come into scope after the whole pipeline, so "$x := $x" needs an earlier $x.
        // Assignment adds nothing, as the name is already known.
        if (!p.assign)
            for (const std::string& v : p.decl)
                vars_.push_back(v);
        --depth_;
        return true;
    }

    // A command is either a function name with operands or a single operand. Function names are
    // resolved here, so an unknown one fails the parse instead of waiting until the template runs.
    bool command(Command& cmd, std::string_view context) {
        cmd.line = peek().line;
        const Token& first = peek();
        if (first.kind == Tok::Ident && first.text != "true" && first.text != "false" &&
            first.text != "nil") {
            next();
            if (isKeyword(first.text))
                return setError("keyword " + first.text + " cannot stand in a " +
                                std::string(context));
            cmd.funcName = first.text;
            cmd.func = Func::None;
            for (const FuncName& f : kFuncs)
                if (f.name == first.text)
                    cmd.func = f.func;
            // Asked only when no built-in matched. External marks a function of the caller, and
            // funcName tells which one.
            if (cmd.func == Func::None &&
                std::find(options_.functions.begin(), options_.functions.end(), first.text) !=
                    options_.functions.end())
                cmd.func = Func::External;
            if (cmd.func == Func::None)
                return setError("function \"" + first.text + "\" not defined");
            // Stops at the first token that cannot start an operand. A bare function name is such
            // a token, so "print len .A" fails in pipeline(), and the inner call needs
            // parentheses: "print (len .A)".
            while (startsOperand(peek())) {
                if (!peek().spaceBefore)
                    return setError("missing space before " + describe(peek()));
                Operand o;
                if (!operand(o))
                    return false;
                cmd.args.push_back(std::move(o));
            }
            return true;
        }
        if (!startsOperand(first)) {
            // Takes the offending token so that the error carries its line.
            next();
            if (first.kind == Tok::Right)
                return setError("empty " + std::string(context));
            return setError("unexpected " + describe(first) + " in operand");
        }
        Operand o;
        if (!operand(o))
            return false;
        cmd.args.push_back(std::move(o));
        // A field chain is already consumed by operand(), so an operand left here is an argument
        // given to a value, as in ".A 1".
        if (startsOperand(peek()) || peek().kind == Tok::Ident)
            return setError("only a function takes arguments; found " + describe(peek()));
        return true;
    }

    static bool startsOperand(const Token& t) {
        switch (t.kind) {
        case Tok::Field:
        case Tok::Dot:
        case Tok::Variable:
        case Tok::String:
        case Tok::Number:
        case Tok::LParen:
            return true;
        // Of the identifiers only the literals are operands; other names are functions or
        // keywords, which command() handles.
        case Tok::Ident:
            return t.text == "true" || t.text == "false" || t.text == "nil";
        default:
            return false;
        }
    }

    // Fields, variables and parenthesised pipelines leave the switch by break and may go on with a
    // field chain; the dot and the literals return at once.
    bool operand(Operand& o) {
        const Token& t = next();
        switch (t.kind) {
        case Tok::Field:
            o.kind = OperandKind::Field;
            // First link of the chain: ".A.B" ends with fields A and B.
            o.fields.push_back(t.text);
            break;
        case Tok::Dot:
            o.kind = OperandKind::Dot;
            return true;
        case Tok::Variable:
            // Checked while parsing, so the name must have been declared earlier in the text and
            // still be in scope.
            if (!knownVar(t.text))
                return setError("variable \"" + t.text + "\" is not declared");
            o.kind = OperandKind::Variable;
            o.text = t.text;
            break;
        case Tok::String:
            o.kind = OperandKind::String;
            o.text = t.text;
            return true;
        case Tok::Number:
            o.kind = OperandKind::Number;
            o.number = t.number;
            return true;
        case Tok::Ident:
            if (t.text == "nil") {
                o.kind = OperandKind::Nil;
                return true;
            }
            o.kind = OperandKind::Bool;
            o.boolean = t.text == "true";
            return true;
        case Tok::LParen:
            o.kind = OperandKind::Pipe;
            // The operand owns its nested pipeline. Fields behind the ")" apply to its result:
            // "(index .M 1).Name" is a Pipe operand with the field Name.
            o.pipe = std::make_unique<Pipeline>();
            if (!pipeline(*o.pipe, "parenthesized pipeline", false, true))
                return false;
            break;
        default:
            return setError("unexpected " + describe(t) + " in operand");
        }
        // A field chain continues only when no space separates it from its base.
        while (peek().kind == Tok::Field && !peek().spaceBefore)
            o.fields.push_back(next().text);
        return true;
    }

    std::string_view name_;
    std::vector<Token> toks_;
    // A reference to the caller's options, which must outlive the parser.
    const ParseOptions& options_;
    std::size_t pos_ = 0;
    int line_ = 1;
    // Levels open at present in list() and pipeline() together, checked against kMaxDepth.
    int depth_ = 0;
    // Names in scope, used as a stack: declarations push, and the end of a block cuts it back to
    // its earlier size. "$" is at the bottom in each body.
    std::vector<std::string> vars_;
    std::vector<Tree> trees_;
    std::string error_;
};

} // namespace

core::Result<std::vector<Tree>, core::Error>
parseTemplate(std::string_view name, std::string_view text, const ParseOptions& options) {
    // The whole text is lexed before parsing starts, so a lexical error near the end is reported
    // ahead of a syntax error near the beginning.
    auto tokens = Lexer(name, text, options).run();
    if (!tokens)
        return core::unexpected(std::move(tokens.error()));
    return Parser(name, std::move(tokens.value()), options).run();
}

std::string errorText(std::string_view name, int line, std::string_view what) {
    return errorText(std::string(name) + ":" + std::to_string(line), what);
}

std::string errorText(std::string_view name, std::string_view what) {
    std::string s = "template: ";
    s.append(name);
    s.append(": ");
    s.append(what);
    return s;
}

} // namespace web::tmpl
