// Strict JSON reading: RFC 8259 syntax, with invalid UTF-8 inside strings tolerated and
// replaced when a string is decoded.
#include "upstream/json_reader.h"

#include "core/text.h"

#include <charconv>

namespace upstream {
namespace {

// Reads JSON in one forward pass over the text, pulled by the caller: peek tells the type of the
// next value, the enter and next methods walk containers, and the read methods or skipValue
// consume values. They share the cursor pos_, the stack of open containers and a failure flag that
// makes later calls return at once, so a caller may check for failure late. Each value has to be
// consumed before the next member or element is asked for, and finish confirms that nothing
// follows. Free functions beside the reader write UTF-8 and compare text without regard to case.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Four hex digits at text[at..]; -1 when they are not there.
long hex4(std::string_view text, std::size_t at) {
    // The digits may be cut off by the end of the text. A valid result lies in 0..65535, which
    // keeps -1 free for failure; "00e9" gives 233.
    if (at + 4 > text.size())
        return -1;
    long v = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const int d = core::hexValue(text[i]);
        if (d < 0)
            return -1;
        v = v * 16 + d;
    }
    return v;
}

// The bytes that can be copied from a string without a closer look. Those from 0x80 up are left
// out because their UTF-8 has to be checked first.
bool isPlainStringByte(unsigned char c) {
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

} // namespace

void appendUtf8(std::string& out, char32_t cp) {
    // Surrogates and values above U+10FFFF have no UTF-8 form, so they are written as the
    // replacement character.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
        out.append(kReplacement);
        return;
    }
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        // U+00E9 gives 0xC0 | 3 = C3 and 0x80 | 0x29 = A9.
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        // U+20AC gives E2 82 AC: the top 4 bits, then two groups of 6.
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        // U+1F682 gives F0 9F 9A 82: the top 3 bits, then three groups of 6.
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Returns false so that a caller can write return fail(). The cursor stays where the fault was
// found.
bool JsonReader::fail() {
    failed_ = true;
    return false;
}

void JsonReader::skipSpace() {
    while (pos_ < text_.size()) {
        const char c = text_[pos_];
        // The four whitespace characters JSON allows, and no others.
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
            return;
        ++pos_;
    }
}

// The limit is tested before the increment, so isObject_ is written at index kMaxDepth at the
// highest. first_ tells the next call that no comma is due yet.
bool JsonReader::push(bool isObject) {
    if (depth_ >= kMaxDepth)
        return fail();
    ++depth_;
    isObject_[static_cast<std::size_t>(depth_)] = isObject;
    first_ = true;
    return true;
}

// Consumes whitespace only and decides by the first byte: "txt" is reported as True, and readBool
// then refuses it. The end of the text is a failure, because a value is expected.
std::optional<JsonType> JsonReader::peek() {
    if (failed_)
        return std::nullopt;
    skipSpace();
    if (pos_ >= text_.size()) {
        fail();
        return std::nullopt;
    }
    switch (text_[pos_]) {
    case '{':
        return JsonType::Object;
    case '[':
        return JsonType::Array;
    case '"':
        return JsonType::String;
    case 't':
        return JsonType::True;
    case 'f':
        return JsonType::False;
    case 'n':
        return JsonType::Null;
    default:
        break;
    }
    if (text_[pos_] == '-' || isDigit(text_[pos_]))
        return JsonType::Number;
    fail();
    return std::nullopt;
}

// A value of another type puts the whole reader into failure, so peek first where the type may
// vary.
bool JsonReader::enterObject() {
    if (failed_)
        return false;
    skipSpace();
    if (pos_ >= text_.size() || text_[pos_] != '{')
        return fail();
    ++pos_;
    return push(true);
}

bool JsonReader::enterArray() {
    if (failed_)
        return false;
    skipSpace();
    if (pos_ >= text_.size() || text_[pos_] != '[')
        return fail();
    ++pos_;
    return push(false);
}

// False means either the end of the object, with its brace consumed, or a failure.
bool JsonReader::nextMember(std::string_view& key) {
    if (failed_)
        return false;
    skipSpace();
    if (pos_ >= text_.size())
        return fail();
    const bool first = first_;
    // Cleared before the brace is looked at, so it is off both for the next member and after an
    // empty object.
    first_ = false;
    if (text_[pos_] == '}') {
        ++pos_;
        pop();
        return false;
    }
    if (!first) {
        if (text_[pos_] != ',')
            return fail();
        ++pos_;
        skipSpace();
    }
    // After a comma a key must follow, so the trailing comma in {"a":1,} fails here at the brace.
    return readKey(key);
}

// As nextMember, but on true the cursor stands before the element. In "[1,]" the second call
// returns true, and reading the value then fails at the bracket.
bool JsonReader::nextElement() {
    if (failed_)
        return false;
    skipSpace();
    if (pos_ >= text_.size())
        return fail();
    const bool first = first_;
    first_ = false;
    if (text_[pos_] == ']') {
        ++pos_;
        pop();
        return false;
    }
    if (first)
        return true;
    if (text_[pos_] != ',')
        return fail();
    ++pos_;
    return true;
}

bool JsonReader::readKey(std::string_view& key) {
    if (pos_ >= text_.size() || text_[pos_] != '"')
        return fail();
    // Keys are nearly always plain ASCII: those are viewed in place, the rest decoded.
    std::size_t end = pos_ + 1;
    while (end < text_.size() && isPlainStringByte(static_cast<unsigned char>(text_[end])))
        ++end;
    // When the scan stopped at anything but a quote, decodeString starts again from the opening
    // quote, as pos_ has not moved.
    if (end < text_.size() && text_[end] == '"') {
        key = text_.substr(pos_ + 1, end - pos_ - 1);
        pos_ = end + 1;
    } else {
        if (!decodeString(keyBuffer_))
            return false;
        // This view lasts only until the next key that needs decoding, since keyBuffer_ is reused.
        key = keyBuffer_;
    }
    skipSpace();
    if (pos_ >= text_.size() || text_[pos_] != ':')
        return fail();
    ++pos_;
    return true;
}

// Checks a string without building it, from the opening quote to just past the closing one. UTF-8
// and the pairing of surrogates are not checked here.
bool JsonReader::scanString() {
    if (pos_ >= text_.size() || text_[pos_] != '"')
        return fail();
    ++pos_;
    while (pos_ < text_.size()) {
        const auto c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"') {
            ++pos_;
            return true;
        }
        if (c < 0x20)
            return fail();
        if (c != '\\') {
            ++pos_;
            continue;
        }
        if (pos_ + 1 >= text_.size())
            return fail();
        switch (text_[pos_ + 1]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
            // Both bytes are passed together, so an escaped quote does not end the string.
            pos_ += 2;
            break;
        case 'u':
            if (hex4(text_, pos_ + 2) < 0)
                return fail();
            // Backslash, "u" and four digits.
            pos_ += 6;
            break;
        default:
            return fail();
        }
    }
    return fail();
}

// out is cleared first and filled along the way, so after a failure it holds the part decoded so
// far.
bool JsonReader::decodeString(std::string& out) {
    out.clear();
    if (pos_ >= text_.size() || text_[pos_] != '"')
        return fail();
    ++pos_;
    while (pos_ < text_.size()) {
        // Plain bytes are copied a run at a time; the code below handles the byte that ended the
        // run.
        std::size_t run = pos_;
        while (run < text_.size() && isPlainStringByte(static_cast<unsigned char>(text_[run])))
            ++run;
        out.append(text_.substr(pos_, run - pos_));
        pos_ = run;
        if (pos_ >= text_.size())
            break;
        const auto c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"') {
            ++pos_;
            return true;
        }
        if (c < 0x20)
            return fail();
        if (c >= 0x80) {
            const std::size_t len = core::decodeUtf8(text_, pos_).length;
            if (len == 0) {
                // One replacement per invalid byte, the same count as nextRune gives.
                out.append(kReplacement);
                ++pos_;
            } else {
                out.append(text_.substr(pos_, len));
                pos_ += len;
            }
            continue;
        }
        // A backslash.
        if (pos_ + 1 >= text_.size())
            return fail();
        const char e = text_[pos_ + 1];
        // The cursor passes the escape before the switch, so for "u" it already stands on the
        // first digit. The simple escapes continue the outer loop, and only "u" leaves the switch
        // for the code below.
        pos_ += 2;
        switch (e) {
        case '"':
            out.push_back('"');
            continue;
        case '\\':
            out.push_back('\\');
            continue;
        case '/':
            out.push_back('/');
            continue;
        case 'b':
            out.push_back('\b');
            continue;
        case 'f':
            out.push_back('\f');
            continue;
        case 'n':
            out.push_back('\n');
            continue;
        case 'r':
            out.push_back('\r');
            continue;
        case 't':
            out.push_back('\t');
            continue;
        case 'u':
            break;
        default:
            return fail();
        }
        const long unit = hex4(text_, pos_);
        if (unit < 0)
            return fail();
        pos_ += 4;
        auto cp = static_cast<char32_t>(unit);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate counts only with a low one escaped right after it; otherwise it
            // alone is replaced and what follows is read on its own.
            const long low =
                pos_ + 1 < text_.size() && text_[pos_] == '\\' && text_[pos_ + 1] == 'u'
                    ? hex4(text_, pos_ + 2)
                    : -1;
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // D83D and DE82 give 0x10000 + (0x3D << 10) + 0x282 = 0x1F682.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
                pos_ += 6;
            } else {
                cp = 0xFFFD;
            }
        }
        appendUtf8(out, cp); // a lone low surrogate becomes U+FFFD here
    }
    return fail();
}

// Checks the syntax and leaves the conversion to the caller. wholeNumber tells whether a fraction
// or exponent was written, so it is false for "1.0" and "1e3" although their values are whole.
bool JsonReader::scanNumber(bool& wholeNumber) {
    wholeNumber = true;
    if (pos_ < text_.size() && text_[pos_] == '-')
        ++pos_;
    if (pos_ >= text_.size() || !isDigit(text_[pos_]))
        return fail();
    // Nothing may follow a leading zero: "012" ends after the 0, and the next call fails on the
    // "12" left behind.
    if (text_[pos_] == '0') {
        ++pos_;
    } else {
        while (pos_ < text_.size() && isDigit(text_[pos_]))
            ++pos_;
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
        wholeNumber = false;
        ++pos_;
        // JSON wants a digit after the point, so "1." fails.
        if (pos_ >= text_.size() || !isDigit(text_[pos_]))
            return fail();
        while (pos_ < text_.size() && isDigit(text_[pos_]))
            ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        wholeNumber = false;
        ++pos_;
        if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-'))
            ++pos_;
        if (pos_ >= text_.size() || !isDigit(text_[pos_]))
            return fail();
        while (pos_ < text_.size() && isDigit(text_[pos_]))
            ++pos_;
    }
    return true;
}

bool JsonReader::scanLiteral(std::string_view word) {
    // Near the end of the text substr gives a shorter piece, which then differs from the word.
    if (text_.substr(pos_, word.size()) != word)
        return fail();
    pos_ += word.size();
    return true;
}

bool JsonReader::readString(std::string& out) {
    if (failed_)
        return false;
    skipSpace();
    return decodeString(out);
}

bool JsonReader::readRawString(std::string_view& raw) {
    if (failed_)
        return false;
    skipSpace();
    const std::size_t start = pos_;
    if (!scanString())
        return false;
    // start is at the opening quote and pos_ is past the closing one: for "ab" in quotes at 0,
    // pos_ is 4 and the length 4 - 0 - 2 = 2. Escapes remain as written.
    raw = text_.substr(start + 1, pos_ - start - 2);
    return true;
}

bool JsonReader::readInt64(std::int64_t& out) {
    if (failed_)
        return false;
    skipSpace();
    const std::size_t start = pos_;
    bool whole = false;
    if (!scanNumber(whole))
        return false;
    // "1e3" and "1.0" are refused, not rounded or converted.
    if (!whole)
        return fail();
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(first, last, value);
    // A number outside the 64-bit range, such as 9223372036854775808, fails here. out is set only
    // on success.
    if (ec != std::errc() || end != last)
        return fail();
    out = value;
    return true;
}

bool JsonReader::readBool(bool& out) {
    if (failed_)
        return false;
    skipSpace();
    if (pos_ < text_.size() && text_[pos_] == 't') {
        // out is written before the word is checked, so it means something only when true is
        // returned.
        out = true;
        return scanLiteral("true");
    }
    out = false;
    return scanLiteral("false");
}

bool JsonReader::readNull() {
    if (failed_)
        return false;
    skipSpace();
    return scanLiteral("null");
}

// Begins one value. A scalar or an empty container is complete at once (ValueEnded); any other
// container is pushed and the cursor left before its first value (NextValue).
JsonReader::SkipStep JsonReader::skipValueStart() {
    skipSpace();
    if (pos_ >= text_.size())
        return skipFailed();
    bool whole = false;
    bool ok = true;
    switch (text_[pos_]) {
    case '{':
        ++pos_;
        if (!push(true))
            return SkipStep::Failed;
        skipSpace();
        // Emptiness is tested only right after the opening, so a closing brace after a comma is
        // not taken for an end.
        if (pos_ < text_.size() && text_[pos_] == '}') {
            ++pos_;
            pop();
            return SkipStep::ValueEnded;
        }
        if (!scanString())
            return SkipStep::Failed;
        skipSpace();
        if (pos_ >= text_.size() || text_[pos_] != ':')
            return skipFailed();
        ++pos_;
        return SkipStep::NextValue; // the first member's value
    case '[':
        ++pos_;
        if (!push(false))
            return SkipStep::Failed;
        skipSpace();
        if (pos_ < text_.size() && text_[pos_] == ']') {
            ++pos_;
            pop();
            return SkipStep::ValueEnded;
        }
        return SkipStep::NextValue; // the first element
    case '"':
        ok = scanString();
        break;
    case 't':
        ok = scanLiteral("true");
        break;
    case 'f':
        ok = scanLiteral("false");
        break;
    case 'n':
        ok = scanLiteral("null");
        break;
    default:
        // Any other byte comes here as well and fails for want of a digit.
        ok = scanNumber(whole);
        break;
    }
    return ok ? SkipStep::ValueEnded : SkipStep::Failed;
}

// Called after a value is complete: closes containers until one has a further value or the depth
// is back at base. After the 2 in {"a":[1,2]} it takes the bracket and the brace and returns
// ValueEnded.
JsonReader::SkipStep JsonReader::skipValueEnd(int base) {
    while (depth_ > base) {
        skipSpace();
        if (pos_ >= text_.size())
            return skipFailed();
        const char c = text_[pos_++];
        // The type of the innermost container decides which closing byte fits, so "[1}" fails.
        const bool inObject = isObject_[static_cast<std::size_t>(depth_)];
        if (c == (inObject ? '}' : ']')) {
            pop();
            continue;
        }
        if (c != ',')
            return skipFailed();
        if (inObject) {
            skipSpace();
            if (!scanString())
                return SkipStep::Failed;
            skipSpace();
            if (pos_ >= text_.size() || text_[pos_] != ':')
                return skipFailed();
            ++pos_;
        }
        // The comma, and in an object the key and colon, are behind the cursor now.
        return SkipStep::NextValue;
    }
    return SkipStep::ValueEnded;
}

bool JsonReader::skipValue(std::string_view* raw) {
    if (failed_)
        return false;
    skipSpace();
    // Taken after the whitespace, so raw begins at the value; it ends right after it, as
    // skipValueEnd reads nothing more once the depth is back at base.
    const std::size_t start = pos_;
    const int base = depth_;
    // Nested containers are walked with the reader's own depth stack, not by recursion, so a
    // deep text cannot exhaust the thread's stack.
    for (;;) {
        const SkipStep begun = skipValueStart();
        if (begun == SkipStep::Failed)
            return false;
        if (begun == SkipStep::NextValue)
            continue;
        const SkipStep ended = skipValueEnd(base);
        if (ended == SkipStep::Failed)
            return false;
        if (ended == SkipStep::ValueEnded)
            break;
    }
    // Each push set first_, so without this the container around the skipped value would expect no
    // comma before its next entry.
    first_ = false;
    if (raw != nullptr)
        *raw = text_.substr(start, pos_ - start);
    return true;
}

// Call it after the top-level value: only whitespace may remain, so "{} x" fails. It also returns
// false after any earlier failure, which makes it the one check a caller needs at the end.
bool JsonReader::finish() {
    if (failed_)
        return false;
    skipSpace();
    return pos_ == text_.size() || fail();
}

} // namespace upstream
