/*
 * Checks the splitting and decoding of query strings, the lookups on the parsed result and its
 * printed map form. A Query keeps its pairs in the order of the text, duplicates included, while
 * its map view is sorted by name and holds the last value of a repeated name. Tables fix the
 * single rules. Beyond them, the parser is compared with a slow split written from the rules, and
 * the map with std::map. Several tests parse into one Query again and again, to show that nothing
 * of earlier input remains.
 */
#include "core/query.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Copies the entries into strings of its own, so the result can be compared as a plain vector and
// stays valid when the query is parsed again.
Pairs copyOf(const Query::Entries& entries) {
    Pairs out;
    for (const Query::Entry e : entries)
        out.emplace_back(e.name, e.value);
    return out;
}

struct DecodeCase {
    const char* name;
    std::string_view raw;
    std::string_view decoded;
};

// A percent sign without two hex digits stays as it is, and decoding goes on with the next byte:
// in "%2+b" the "%" and "2" are copied and the plus still becomes a space. In "%%41" the first
// percent is kept and the second starts an escape for "A". With fewer than two bytes left, the
// rest is taken over unchanged, as in "a+%4".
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
        // The high four bits come first: byte 0x4a is written "%4A" here and "%4a" below.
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
    // The expected log form. It is made from the map, so it shows sorted names and one value for
    // each.
    std::string_view printed;
};

// A pair is dropped only if name and value are both empty: "=" goes, while "=v" and "flag" stay.
// The first "=" ends the name and later ones belong to the value. Byte order puts "From" before
// "from", as capitals have smaller codes. Decoded control bytes are kept in the pairs and escaped
// only in the printed form, so a "%0A" in a request cannot begin a new log line.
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
        EXPECT_EQ(copyOf(query.pairs()), c.pairs);
        EXPECT_EQ(printQueryMap(query), c.printed);
    }
}

TEST(Query, LookupTakesFirstValueWhileMapKeepsLast) {
    const Query query = parseQuery("from=&from=KGX&to=CBG&to=EUS");
    // first gives an empty value both for a name that is absent and for one set to nothing. last
    // can tell them apart, as it returns nullopt for an absent name.
    EXPECT_EQ(query.first("from"), "");
    EXPECT_EQ(query.first("to"), "CBG");
    EXPECT_EQ(query.last("from"), "KGX");
    EXPECT_EQ(query.last("to"), "EUS");
    EXPECT_EQ(query.last("absent"), std::nullopt);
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
    // The old pairs, the map and the lookups must all be replaced, not added to.
    parseQueryInto("c=3", query);
    EXPECT_EQ(copyOf(query.pairs()), (Pairs{{"c", "3"}}));
    EXPECT_EQ(query.map().size(), 1u);
    EXPECT_EQ(query.first("a"), "");
    query.clear();
    EXPECT_TRUE(query.pairs().empty());
    EXPECT_EQ(printQueryMap(query), "map[]");
}

// The split by its plain rules: pairs at "&", the name up to the first "=", each part decoded
// on its own, pairs empty on both sides dropped.
Pairs splitByTheRules(std::string_view raw) {
    Pairs out;
    while (true) {
        const std::size_t amp = raw.find('&');
        // Without a further "&", amp is npos and substr takes all that is left. The same holds for
        // eq below: a part with no "=" is all name.
        const std::string_view part = raw.substr(0, amp);
        const std::size_t eq = part.find('=');
        std::string name = decodeQueryPart(part.substr(0, eq));
        std::string value =
            eq == std::string_view::npos ? std::string() : decodeQueryPart(part.substr(eq + 1));
        // Tested after decoding, so an escape such as "%00" counts as content.
        if (!name.empty() || !value.empty())
            out.emplace_back(std::move(name), std::move(value));
        if (amp == std::string_view::npos)
            return out;
        raw.remove_prefix(amp + 1);
    }
}

// Every query of up to six bytes over the bytes that matter to splitting and decoding: the
// one-pass parser splits and decodes as the rules do part by part, short escapes at the end
// of a name or a value included.
TEST(ParseQuery, EveryShortQueryAgreesWithThePartByPartRules) {
    // Eight bytes, so there are 8^length queries of a given length and 299593 in all up to length
    // 6. "%4F" is a full escape and "%4g" a bad one. An escape may also be short within its part
    // although more bytes follow: in "a%4&F" the "&" ends the part, so "a%4" stays undecoded.
    static constexpr char kAlphabet[] = {'a', '=', '&', '%', '+', '4', 'F', 'g'};
    constexpr std::size_t kSize = std::size(kAlphabet);
    Query reused;
    std::string raw;
    for (std::size_t length = 0; length <= 6; ++length) {
        std::size_t total = 1;
        for (std::size_t i = 0; i < length; ++i)
            total *= kSize;
        for (std::size_t n = 0; n < total; ++n) {
            raw.clear();
            // Reads n as a base-8 number, lowest digit first, so each n gives a different query.
            // With length 2, n = 10 has the digits 2 and 1, which makes "&=".
            for (std::size_t i = 0, rest = n; i < length; ++i, rest /= kSize)
                raw.push_back(kAlphabet[rest % kSize]);
            parseQueryInto(raw, reused);
            const Pairs got = copyOf(reused.pairs());
            if (got != splitByTheRules(raw)) {
                // Reports the first mismatch and stops, so that one broken rule does not print
                // thousands of failures.
                ADD_FAILURE() << "query \"" << raw << "\"";
                return;
            }
        }
    }
}

// One reused query, parsed long, short and long again, reads as a fresh parse each time.
TEST(Query, ReusedQueryReadsAsAFreshParse) {
    std::string longRaw;
    // 7919 and 300 have no common factor, so i * 7919 % 300 hits each number from 0 to 299 once.
    // The 300 names are distinct and arrive unsorted: name0, name119, name238 and so on.
    for (int i = 0; i < 300; ++i)
        longRaw += "name" + std::to_string(i * 7919 % 300) + "=value%20" + std::to_string(i) + "&";
    // The short queries between the long ones would show stale entries if parsing kept any; the
    // empty one must leave no pairs at all.
    const std::string_view raws[] = {longRaw, "b=1&a=2", "", longRaw, "x"};
    Query reused;
    for (const std::string_view raw : raws) {
        parseQueryInto(raw, reused);
        const Query fresh = parseQuery(raw);
        EXPECT_EQ(copyOf(reused.pairs()), copyOf(fresh.pairs()));
        EXPECT_EQ(printQueryMap(reused), printQueryMap(fresh));
    }
}

// The map against an ordered-map oracle, on names chosen to share long beginnings, differ
// only in length or in a nul byte, and repeat: order, last values, both lookups.
TEST(Query, MapAgreesWithAnOrderedMapOracle) {
    const std::string_view names[] = {"",
                                      "a",
                                      "a%00",
                                      "a%00b",
                                      "abcdefgh",
                                      "abcdefghi",
                                      "abcdefgh%00",
                                      "abcdefghij",
                                      "abcdefgi",
                                      "%FF",
                                      "B",
                                      "abcdefghijklmnop",
                                      "abcdefghijklmnoq"};
    std::uint32_t seed = 12345;
    const auto next = [&seed] {
        // A fixed seed and arithmetic that wraps at 32 bits give the same rounds on each run. The
        // low eight bits are shifted away because they repeat after short cycles in this kind of
        // generator.
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    // One query reused throughout, so that its buffer holds earlier rounds' bytes past the
    // names of this one.
    Query query;
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        std::string raw;
        // Up to 39 pairs from 13 names, so names repeat often and the last value matters. A count
        // of 0 covers the empty query.
        const std::uint32_t count = next() % 40;
        for (std::uint32_t i = 0; i < count; ++i) {
            raw += names[next() % std::size(names)];
            raw += "=v" + std::to_string(next() % 5) + "&";
        }
        parseQueryInto(raw, query);
        std::map<std::string, std::string> oracle;
        for (const Query::Entry e : query.pairs())
            oracle.insert_or_assign(std::string(e.name), std::string(e.value));
        Pairs expected(oracle.begin(), oracle.end());
        EXPECT_EQ(copyOf(query.map()), expected);
        for (const auto& [name, value] : oracle) {
            EXPECT_EQ(query.last(name), value);
            std::string_view firstValue;
            // The first value is found by a plain scan in query order, since the oracle map has
            // kept only the last one.
            for (const Query::Entry e : query.pairs()) {
                if (e.name == name) {
                    firstValue = e.value;
                    break;
                }
            }
            EXPECT_EQ(query.first(name), firstValue);
        }
    }
}

} // namespace
} // namespace core
