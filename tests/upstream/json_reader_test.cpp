/*
 * Checks a pull reader for JSON: the caller enters an object or array, steps through it with
 * nextMember() or nextElement(), and reads or skips each value before the next step. A false from
 * a step can mean the end or an error, and failed() tells them apart. finish() comes last and
 * confirms that the whole text was one valid value.
 */
#include "upstream/json_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace upstream {
namespace {

// skipValue() covers the first value and finish() what follows it, so "1 2" is refused while
// trailing white space is accepted.
bool wellFormed(std::string_view text) {
    JsonReader r(text);
    return r.skipValue() && r.finish();
}

struct SyntaxCase {
    const char* name;
    // A std::string and not a char pointer, so that the case with a NUL keeps both its bytes; cut
    // at the NUL it would be a valid "1".
    std::string text;
    bool valid;
};

// Skipping checks grammar and not meaning: a 30-digit number passes though it fits no 64-bit
// integer, and so do bytes in a string that are not UTF-8.
const SyntaxCase kSyntaxCases[] = {
    {"literals", "[true,false,null]", true},
    {"numbers", "[0,-0,1.5,-2e10,3E+2,4e-1,123456789012345678901234567890]", true},
    {"white space everywhere", " \t\r\n{ \"a\" : [ 1 , 2 ] }\r\n", true},
    {"empty containers", "{\"a\":{},\"b\":[]}", true},
    {"nested mixed", R"({"a":[{"b":[[],{"c":"d"}]}]})", true},
    {"invalid UTF-8 inside a string", "\"\xFF\xFE\"", true},
    {"all short escapes", R"("\"\\\/\b\f\n\r\t\u00AFx")", true},
    {"leading zero", "01", false},
    {"fraction without digits", "1.", false},
    {"exponent without digits", "1e", false},
    {"plus sign", "+1", false},
    {"bare minus", "-", false},
    {"hex number", "0x1", false},
    {"infinity", "Infinity", false},
    {"unterminated string", "\"abc", false},
    {"control byte in a string", std::string("\"a\x01\""), false},
    {"unknown escape", R"("\a")", false},
    {"bad unicode escape", R"("\u12G4")", false},
    {"non-ASCII outside a string", "[\xC3\xA9]", false},
    {"trailing comma in an array", "[1,]", false},
    {"leading comma", "[,1]", false},
    {"missing comma", "[1 2]", false},
    {"object key not a string", "{1:2}", false},
    {"member without a value", "{\"a\":}", false},
    {"mismatched brackets", "[}", false},
    {"unclosed object", "{\"a\":1", false},
    {"truncated literal", "tru", false},
    {"literal with extra letters", "nulls", false},
    {"two values", "1 2", false},
    {"NUL after the value", std::string("1\0", 2), false},
    {"form feed is not white space", "\f1", false},
    {"empty text", "", false},
};

TEST(JsonReader, SyntaxOfSkippedValues) {
    for (const SyntaxCase& c : kSyntaxCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wellFormed(c.text), c.valid);
    }
}

TEST(JsonReader, DepthLimitCountsEveryLevel) {
    const auto arrays = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
    EXPECT_TRUE(wellFormed(arrays(JsonReader::kMaxDepth)));
    EXPECT_FALSE(wellFormed(arrays(JsonReader::kMaxDepth + 1)));
    std::string objects;
    for (int i = 0; i < JsonReader::kMaxDepth; ++i)
        objects += "{\"a\":";
    objects += "1" + std::string(JsonReader::kMaxDepth, '}');
    EXPECT_TRUE(wellFormed(objects));
    // The objects alone are exactly at the limit, so one array around them goes over it: arrays
    // and objects share one count.
    EXPECT_FALSE(wellFormed("[" + objects + "]"));
}

TEST(JsonReader, SkippedValueGivesItsRawText) {
    JsonReader r(R"({"a": [1, {"b" : "c\"d"}] , "e":null})");
    ASSERT_TRUE(r.enterObject());
    std::string_view key;
    std::string_view raw;
    ASSERT_TRUE(r.nextMember(key));
    EXPECT_EQ(key, "a");
    ASSERT_TRUE(r.skipValue(&raw));
    // The raw text keeps its inner spaces and its escape undecoded, but not the space before the
    // comma.
    EXPECT_EQ(raw, R"([1, {"b" : "c\"d"}])");
    ASSERT_TRUE(r.nextMember(key));
    EXPECT_EQ(key, "e");
    ASSERT_TRUE(r.skipValue(&raw));
    EXPECT_EQ(raw, "null");
    // False here is the closing brace and not an error, which the next check confirms.
    EXPECT_FALSE(r.nextMember(key));
    EXPECT_FALSE(r.failed());
    EXPECT_TRUE(r.finish());
}

TEST(JsonReader, KeysWithEscapesAreDecoded) {
    JsonReader r(R"({"\u0041b":1,"plain":2})");
    ASSERT_TRUE(r.enterObject());
    std::string_view key;
    std::int64_t v = 0;
    ASSERT_TRUE(r.nextMember(key));
    EXPECT_EQ(key, "Ab");
    ASSERT_TRUE(r.readInt64(v));
    ASSERT_TRUE(r.nextMember(key));
    EXPECT_EQ(key, "plain");
    ASSERT_TRUE(r.readInt64(v));
    EXPECT_EQ(v, 2);
    EXPECT_FALSE(r.nextMember(key));
    EXPECT_TRUE(r.finish());
}

TEST(JsonReader, FailureSticks) {
    JsonReader r("[1,]");
    ASSERT_TRUE(r.enterArray());
    std::int64_t v = 0;
    ASSERT_TRUE(r.nextElement());
    ASSERT_TRUE(r.readInt64(v));
    // The comma promises another element, so this still succeeds; the error shows only when the
    // read meets the bracket.
    ASSERT_TRUE(r.nextElement());
    EXPECT_FALSE(r.readInt64(v));
    EXPECT_TRUE(r.failed());
    EXPECT_FALSE(r.nextElement());
    EXPECT_FALSE(r.finish());
}

} // namespace
} // namespace upstream
