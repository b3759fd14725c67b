// Strict reading of one JSON text, pulled token by token by the caller: no tree is built.
// Nesting is tracked in a fixed bit stack (no recursion), so any depth up to kMaxDepth costs
// no call stack. After the first syntax error every call fails and failed() is true.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace upstream {

enum class JsonType { Object, Array, String, Number, True, False, Null };

// Appends the code point as UTF-8 (U+FFFD for a surrogate or a value past U+10FFFF).
void appendUtf8(std::string& out, char32_t cp);

class JsonReader {
  public:
    static constexpr int kMaxDepth = 10000;

    // The text must outlive the reader; views it returns point into it (or into the reader).
    explicit JsonReader(std::string_view text) : text_(text) {}

    // The type of the next value, after white space; none at the end or on a byte that starts
    // no value (the reader has then failed).
    std::optional<JsonType> peek();

    // Consumes "{" / "[" (fails past kMaxDepth levels).
    bool enterObject();
    bool enterArray();
    // Moves to the next member: true with its key (decoded; the view lives until the next
    // call) and the colon consumed; false at "}" (consumed) or on failure (see failed()).
    bool nextMember(std::string_view& key);
    // Moves to the next element: true when a value follows; false at "]" or on failure.
    bool nextElement();

    // Reads a string with its escapes decoded into out (replacing its content); each byte
    // that is not valid UTF-8, and each escaped lone surrogate, becomes U+FFFD.
    bool readString(std::string& out);
    // Reads a string and gives its characters as written, escapes undecoded.
    bool readRawString(std::string_view& raw);
    // Reads a number written as a whole number within the 64-bit range; false for a fraction,
    // an exponent, a number out of range or anything else.
    bool readInt64(std::int64_t& out);
    bool readBool(bool& out);
    bool readNull();
    // Reads any value, checking its syntax, and gives its text as written.
    bool skipValue(std::string_view* raw = nullptr);

    // True when only white space is left (and nothing has failed).
    bool finish();
    bool failed() const { return failed_; }

  private:
    bool fail();
    // One step of skipValue: a value ended (a scalar, an empty container, or the last
    // container it closes), or a member or element value comes next, or the text failed.
    enum class SkipStep { Failed, NextValue, ValueEnded };
    SkipStep skipFailed() {
        fail();
        return SkipStep::Failed;
    }
    SkipStep skipValueStart();       // the value at pos_, or the opening of a container
    SkipStep skipValueEnd(int base); // after a value: the closings down to base, or a comma
    void skipSpace();
    bool push(bool isObject);
    void pop() { --depth_; }
    bool scanString();                  // validates a string; pos_ at its opening quote
    bool scanNumber(bool& wholeNumber); // validates a number
    bool scanLiteral(std::string_view word);
    bool readKey(std::string_view& key);
    bool decodeString(std::string& out); // pos_ at its opening quote

    std::string_view text_;
    std::size_t pos_ = 0;
    int depth_ = 0;
    bool failed_ = false;
    bool first_ = false;                  // the container just entered has had no item yet
    std::bitset<kMaxDepth + 1> isObject_; // per level: object (1) or array (0)
    std::string keyBuffer_;               // decoded keys that held escapes or non-ASCII bytes
};

} // namespace upstream
