#include "core/query.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct DecodeCase {
    const char* name;
    std::string_view raw;
    std::string_view decoded;
};

constexpr DecodeCase kDecodeCases[] = {
    {"plain", "KGX", "KGX"},
    {"plus becomes a space", "a+b", "a b"},
    {"escaped plus stays a plus", "a%2Bb", "a+b"},
    {"hex digits in either case", "%4a%4A", "JJ"},
    {"bytes of a UTF-8 character", "caf%C3%A9", "caf\xC3\xA9"},
    {"escaped percent", "100%25", "100%"},
    {"bad hex keeps the percent", "50%zz", "50%zz"},
    {"one bad digit, decoding goes on", "%2+b", "%2 b"},
    {"percent before an escape", "%%41", "%A"},
    {"short escape ends decoding", "a+%4", "a %4"},
    {"short escape leaves the rest undecoded", "a%4", "a%4"},
    {"lone percent at the end", "a+b%", "a b%"},
    {"escaped nul and newline", "%00%0a", std::string_view("\0\n", 2)},
    {"empty", "", ""},
};

TEST(DecodeQueryPart, Cases) {
    for (const DecodeCase& c : kDecodeCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodeQueryPart(c.raw), c.decoded);
    }
}

// Every byte, written as an escape in both letter cases, decodes to itself.
TEST(DecodeQueryPart, EveryEscapedByte) {
    static constexpr char kUpper[] = "0123456789ABCDEF";
    static constexpr char kLower[] = "0123456789abcdef";
    for (int b = 0; b < 256; ++b) {
        SCOPED_TRACE(b);
        const std::string upper = {'%', kUpper[b >> 4], kUpper[b & 15]};
        const std::string lower = {'%', kLower[b >> 4], kLower[b & 15]};
        EXPECT_EQ(decodeQueryPart(upper), std::string(1, static_cast<char>(b)));
        EXPECT_EQ(decodeQueryPart(lower), std::string(1, static_cast<char>(b)));
    }
}

struct ParseCase {
    const char* name;
    std::string_view raw;
    Pairs pairs;
    std::string_view printed;
};

const ParseCase kParseCases[] = {
    {"no query", "", {}, "map[]"},
    {"two stations", "from=KGX&to=CBG", {{"from", "KGX"}, {"to", "CBG"}}, "map[from:KGX to:CBG]"},
    {"map in byte order of names",
     "to=CBG&from=KGX&From=x",
     {{"to", "CBG"}, {"from", "KGX"}, {"From", "x"}},
     "map[From:x from:KGX to:CBG]"},
    {"semicolon is ordinary", "a=1;b=2", {{"a", "1;b=2"}}, "map[a:1;b=2]"},
    {"value keeps further equals signs", "k=a=b=", {{"k", "a=b="}}, "map[k:a=b=]"},
    {"pair without equals has an empty value",
     "flag&x=1",
     {{"flag", ""}, {"x", "1"}},
     "map[flag: x:1]"},
    {"empty pairs dropped", "&&a=1&&", {{"a", "1"}}, "map[a:1]"},
    {"lone equals dropped", "=&a=1", {{"a", "1"}}, "map[a:1]"},
    {"empty name with a value stays", "=v", {{"", "v"}}, "map[:v]"},
    {"name and value decoded",
     "st%61tion=King%27s+Cross",
     {{"station", "King's Cross"}},
     "map[station:King's Cross]"},
    {"a plus alone is a name", "+=", {{" ", ""}}, "map[ :]"},
    {"repeated name: map keeps the last",
     "from=&from=KGX&to=CBG",
     {{"from", ""}, {"from", "KGX"}, {"to", "CBG"}},
     "map[from:KGX to:CBG]"},
    {"control bytes stay on one log line",
     "a=x%0Ay%0D%09%01",
     {{"a", "x\ny\r\t\x01"}},
     "map[a:x\\ny\\r\\t\\x01]"},
};

TEST(ParseQuery, Cases) {
    for (const ParseCase& c : kParseCases) {
        SCOPED_TRACE(c.name);
        const Query query = parseQuery(c.raw);
        EXPECT_EQ(query.pairs(), c.pairs);
        EXPECT_EQ(printQueryMap(query), c.printed);
    }
}

TEST(Query, LookupTakesFirstValueWhileMapKeepsLast) {
    const Query query = parseQuery("from=&from=KGX&to=CBG&to=EUS");
    EXPECT_EQ(query.first("from"), "");
    EXPECT_EQ(query.first("to"), "CBG");
    EXPECT_EQ(query.map().at("from"), "KGX");
    EXPECT_EQ(query.map().at("to"), "EUS");
    EXPECT_EQ(printQueryMap(query), "map[from:KGX to:EUS]");
}

TEST(Query, LookupIsByteForByte) {
    const Query query = parseQuery("From=KGX&to=%20");
    EXPECT_EQ(query.first("from"), "");
    EXPECT_EQ(query.first("From"), "KGX");
    EXPECT_EQ(query.first("to"), " ");
    EXPECT_EQ(query.first("absent"), "");
}

TEST(Query, ParseIntoReplacesWhatWasThere) {
    Query query = parseQuery("a=1&b=2");
    parseQueryInto("c=3", query);
    EXPECT_EQ(query.pairs(), (Pairs{{"c", "3"}}));
    EXPECT_EQ(query.map().size(), 1u);
    EXPECT_EQ(query.first("a"), "");
    query.clear();
    EXPECT_TRUE(query.pairs().empty());
    EXPECT_EQ(printQueryMap(query), "map[]");
}

} // namespace
} // namespace core
