/*
 * Pins down how the JSON of a departure board becomes an AllDepartures record: which bodies are
 * refused, what null, repeated, unknown and differently cased members do, and how texts, dates and
 * deep nesting are treated. Most tests walk a table; withService wraps a fragment of JSON into a
 * whole board, decodeAllDepartures reads it, and firstService reaches the one service inside.
 * SCOPED_TRACE names the row in a failure. A refused body is a result without a value, so the
 * tests look at fields only after checking has_value.
 */
#include "upstream/departures.h"

#include "tests/support/server_process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>

namespace upstream {
namespace {

// A board with one departure whose service members are given.
std::string withService(std::string_view members) {
    // The members are pasted in as they stand, so the caller supplies valid JSON with its own
    // commas, or broken JSON on purpose. Passing "sta":"14:05" gives
    // {"departures":[{"service":{"sta":"14:05"},"crs":"CBG"}]}.
    return R"({"departures":[{"service":{)" + std::string(members) + R"(},"crs":"CBG"}]})";
}

// Neither the list nor its first element is checked here, so call it only for a board whose
// departures list is present and not empty. The reference points into the board and lives no
// longer than it.
const ServiceDetails& firstService(const AllDepartures& b) {
    return b.Departures->front().Service;
}

struct FailCase {
    const char* name;
    std::string body;
};

// Integers are judged by how they are written, not by their value: 2.0 and 1e3 are whole numbers
// and still fail. The two 64-bit rows lie one step outside the range whose exact ends kShapeCases
// accepts. A member the decoder does not know must still be well-formed JSON, so [1,] or nul under
// an unknown key fails the whole body.
const FailCase kFailCases[] = {
    {"empty body", ""},
    {"only white space", " \r\n\t"},
    {"cut short", R"({"departures":[{"service":{"sta":"14:05")"},
    {"second value", "{} {}"},
    {"second null", "null null"},
    {"byte-order mark", "\xEF\xBB\xBF{}"},
    {"raw tab inside a string", "{\"crs\":\"a\tb\"}"},
    {"raw line feed inside a string", "{\"crs\":\"a\nb\"}"},
    {"trailing comma in an object", R"({"crs":"KGX",})"},
    {"trailing comma in a list", R"({"departures":[{},]})"},
    {"missing colon", R"({"crs" "KGX"})"},
    {"single quotes", R"({'crs':'KGX'})"},
    {"unknown escape", R"({"crs":"\x41"})"},
    {"short unicode escape", R"({"crs":"\u004"})"},
    {"top-level array", "[]"},
    {"top-level string", R"("board")"},
    {"top-level number", "2"},
    {"top-level truth value", "true"},
    {"integer written with a fraction", withService(R"("serviceType":2.0)")},
    {"integer given as a string", withService(R"("serviceType":"2")")},
    {"integer with an exponent", withService(R"("length":1e3)")},
    {"integer past 64 bits", withService(R"("length":9223372036854775808)")},
    {"integer below 64 bits", withService(R"("length":-9223372036854775809)")},
    {"integer with a leading zero", R"({"filterType":01})"},
    {"bare minus", R"({"filterType":-})"},
    {"number for a text", withService(R"("sta":1405)")},
    {"string for a truth value", R"({"platformAvailable":"true"})"},
    {"object for a list", R"({"departures":{}})"},
    {"string element in a list", R"({"departures":["x"]})"},
    {"array for a record", R"({"departures":[{"service":[]}]})"},
    {"number element in origin", withService(R"("origin":[1])")},
    {"mismatch deep in a later departure", R"({"departures":[{},{"service":{"isCancelled":0}}]})"},
    {"broken value of an unknown member", R"({"trainServices":[1,]})"},
    {"bad literal in an unknown member", R"({"x":nul})"},
    {"generatedAt with a space and no zone", R"({"generatedAt":"2024-05-01 14:03:07"})"},
    {"generatedAt as a number", R"({"generatedAt":20240501})"},
};

TEST(DecodeAllDepartures, RejectsBrokenOrMismatchedBodies) {
    for (const FailCase& c : kFailCases) {
        SCOPED_TRACE(c.name);
        // One bad value anywhere refuses the whole board, even when the departures before it were
        // good; there is no partly filled result.
        EXPECT_FALSE(decodeAllDepartures(c.body).has_value());
    }
}

TEST(DecodeAllDepartures, NullBodyLeavesDefaults) {
    // Null is the one top-level value besides an object that is accepted, here with white space
    // around it. It leaves the lists absent, while a field of any type reads as the text null
    // rather than as an empty text.
    const auto board = decodeAllDepartures(" null\n");
    ASSERT_TRUE(board.has_value());
    EXPECT_FALSE(board->Departures.has_value());
    EXPECT_FALSE(board->GeneratedAt.has_value());
    EXPECT_EQ(board->Filtercrs.raw, "null");
}

TEST(DecodeAllDepartures, FixtureBoard) {
    const auto board = decodeAllDepartures(testsupport::upstreamFixture("next-KGX-CBG.json"));
    ASSERT_TRUE(board.has_value());
    ASSERT_TRUE(board->Departures.has_value());
    ASSERT_EQ(board->Departures->size(), 1u);
    const DepartureEntry& d = board->Departures->front();
    EXPECT_EQ(d.Crs, "CBG");
    ASSERT_TRUE(d.Service.Origin.has_value());
    ASSERT_EQ(d.Service.Origin->size(), 1u);
    EXPECT_EQ(d.Service.Origin->front().LocationName, "London Kings Cross");
    // Compared with an empty text, not with an absent value: unlike the lists, a text field
    // without content comes out empty.
    EXPECT_EQ(d.Service.Sta, "");
    EXPECT_EQ(d.Service.Eta, "");
    EXPECT_EQ(d.Service.Std, "14:44");
    EXPECT_EQ(d.Service.Etd, "On time");
    EXPECT_EQ(d.Service.Length, 8);
    // The raw text of an any-value field keeps the quotes of a JSON string, hence the raw literal
    // with quotes inside.
    EXPECT_EQ(d.Service.Rsid.raw, R"("GN412600")");
    // The time stays the text that was sent, with its fraction and offset, and is not turned into
    // a clock value.
    EXPECT_EQ(board->GeneratedAt, "2025-03-14T14:37:22.51+00:00");
    EXPECT_EQ(board->LocationName, "London Kings Cross");
    EXPECT_TRUE(board->PlatformAvailable);
    EXPECT_FALSE(board->NrccMessages.has_value());
}

TEST(DecodeAllDepartures, EveryNextFixtureDecodes) {
    for (const char* name : {"next-KGX-CBG.json", "next-empty.json", "next-no-origin.json",
                             "next-null-departures.json", "next-null-service.json"}) {
        SCOPED_TRACE(name);
        const std::string body = testsupport::upstreamFixture(name);
        // An empty body would be refused by the decoder as well, so this check tells an empty
        // fixture apart from a decoding failure.
        ASSERT_FALSE(body.empty());
        EXPECT_TRUE(decodeAllDepartures(body).has_value());
    }
}

// A body that must decode, with the check to run on its board. An ASSERT inside check leaves only
// that lambda, so the later rows still run.
struct ShapeCase {
    const char* name;
    std::string body;
    std::function<void(const AllDepartures&)> check;
};

const ShapeCase kShapeCases[] = {
    {"origin absent", withService(R"("sta":"14:05")"),
     [](const AllDepartures& b) { EXPECT_FALSE(firstService(b).Origin.has_value()); }},
    {"origin null", withService(R"("origin":null,"sta":"14:05")"),
     [](const AllDepartures& b) { EXPECT_FALSE(firstService(b).Origin.has_value()); }},
    {"origin empty", withService(R"("origin":[])"),
     [](const AllDepartures& b) {
         // A list that is present but empty differs from an absent one, and the assertion guards
         // the dereference on the next line.
         ASSERT_TRUE(firstService(b).Origin.has_value());
         EXPECT_TRUE(firstService(b).Origin->empty());
     }},
    {"origin null after a list makes it absent", withService(R"("origin":[{}],"origin":null)"),
     [](const AllDepartures& b) { EXPECT_FALSE(firstService(b).Origin.has_value()); }},
    {"departures empty", R"({"departures":[]})",
     [](const AllDepartures& b) {
         // As with origin, [] yields a present, empty list, while null or a missing member yields
         // none.
         ASSERT_TRUE(b.Departures.has_value());
         EXPECT_TRUE(b.Departures->empty());
     }},
    {"departures null", R"({"departures":null})",
     [](const AllDepartures& b) { EXPECT_FALSE(b.Departures.has_value()); }},
    {"departures missing", R"({"crs":"KGX"})",
     [](const AllDepartures& b) { EXPECT_FALSE(b.Departures.has_value()); }},
    {"null departure has defaults", R"({"departures":[null]})",
     [](const AllDepartures& b) {
         // A null element is not dropped: it still takes its place in the list, as an entry with
         // default fields.
         ASSERT_EQ(b.Departures->size(), 1u);
         EXPECT_FALSE(firstService(b).Origin.has_value());
         EXPECT_EQ(b.Departures->front().Crs, "");
     }},
    {"null service has defaults", R"({"departures":[{"service":null,"crs":"CBG"}]})",
     [](const AllDepartures& b) {
         // The null uses up only the service member; crs, which follows it, is still read into the
         // same departure.
         EXPECT_FALSE(firstService(b).Origin.has_value());
         EXPECT_EQ(firstService(b).Formation.raw, "null");
         EXPECT_EQ(b.Departures->front().Crs, "CBG");
     }},
    {"key in capitals", withService(R"("STA":"14:05","Etd":"On time")"),
     [](const AllDepartures& b) {
         // Member names match without regard to case, so STA and Etd fill the same fields as sta
         // and etd. The rows after this one show that escapes in a key are decoded before the
         // match, and that long s counts as s.
         EXPECT_EQ(firstService(b).Sta, "14:05");
         EXPECT_EQ(firstService(b).Etd, "On time");
     }},
    {"escaped key", withService(R"("\u0073ta":"14:05")"),
     [](const AllDepartures& b) { EXPECT_EQ(firstService(b).Sta, "14:05"); }},
    {"long s folds to s", withService("\"\xC5\xBFta\":\"14:05\""),
     [](const AllDepartures& b) { EXPECT_EQ(firstService(b).Sta, "14:05"); }},
    {"dotless i does not fold to i", R"({"\u0131sCancelled":"not a truth value"})",
     [](const AllDepartures& b) { EXPECT_FALSE(b.Departures.has_value()); }},
    {"unknown members skipped whatever they hold",
     withService(R"("newField":{"a":[1,2.5e3,{"b":null}]},"sta":"14:05","x":true)"),
     [](const AllDepartures& b) { EXPECT_EQ(firstService(b).Sta, "14:05"); }},
    {"later duplicate wins", withService(R"("sta":"14:05","sta":"14:06","Sta":"14:07")"),
     [](const AllDepartures& b) { EXPECT_EQ(firstService(b).Sta, "14:07"); }},
    {"null keeps a text", withService(R"("sta":"14:05","sta":null)"),
     [](const AllDepartures& b) { EXPECT_EQ(firstService(b).Sta, "14:05"); }},
    {"null keeps an integer and a truth value",
     withService(R"("length":4,"length":null,"isCancelled":true,"isCancelled":null)"),
     [](const AllDepartures& b) {
         // What null does depends on the kind of field. Texts, integers and truth values keep what
         // an earlier duplicate gave them, a list becomes absent, and an any value becomes the raw
         // text null.
         EXPECT_EQ(firstService(b).Length, 4);
         EXPECT_TRUE(firstService(b).IsCancelled);
     }},
    {"a second service merges into the record",
     R"({"departures":[{"service":{"sta":"1"},"service":{"eta":"2"},"service":null}]})",
     [](const AllDepartures& b) {
         // A repeated object does not start afresh: sta from the first service survives, eta comes
         // from the second, and the final null changes neither.
         EXPECT_EQ(firstService(b).Sta, "1");
         EXPECT_EQ(firstService(b).Eta, "2");
     }},
    {"serviceType whole number", withService(R"("serviceType":2)"),
     [](const AllDepartures& b) { EXPECT_EQ(firstService(b).ServiceType, 2); }},
    {"64-bit bounds",
     withService(R"("length":9223372036854775807,"serviceType":-9223372036854775808)"),
     [](const AllDepartures& b) {
         // The last values that fit. One further in either direction is a refusal in kFailCases,
         // so nothing wraps or is clamped.
         EXPECT_EQ(firstService(b).Length, INT64_MAX);
         EXPECT_EQ(firstService(b).ServiceType, INT64_MIN);
     }},
    {"minus zero", R"({"filterType":-0})",
     [](const AllDepartures& b) { EXPECT_EQ(b.FilterType, 0); }},
    {"any value keeps its raw text", withService(R"("formation": {"a" : [1, 2]} ,"rsid":null)"),
     [](const AllDepartures& b) {
         // The raw text runs from the first to the last byte of the value: spaces inside it are
         // kept, those between it and the colon or comma are not.
         EXPECT_EQ(firstService(b).Formation.raw, R"({"a" : [1, 2]})");
         EXPECT_EQ(firstService(b).Rsid.raw, "null");
     }},
    {"null makes an any value null", withService(R"("rsid":"X","rsid":null)"),
     [](const AllDepartures& b) { EXPECT_EQ(firstService(b).Rsid.raw, "null"); }},
    {"messages list", R"({"nrccMessages":[{"Value":"<a href=\"x\">&</a>"},null]})",
     [](const AllDepartures& b) {
         // The null message counts as an element with an empty Value, and markup inside a message
         // is passed on untouched.
         ASSERT_EQ(b.NrccMessages->size(), 2u);
         EXPECT_EQ(b.NrccMessages->front().Value, "<a href=\"x\">&</a>");
         EXPECT_EQ(b.NrccMessages->back().Value, "");
     }},
    {"several departures kept in order", R"({"departures":[{"crs":"A"},{"crs":"B"}]})",
     [](const AllDepartures& b) {
         ASSERT_EQ(b.Departures->size(), 2u);
         EXPECT_EQ(b.Departures->back().Crs, "B");
     }},
};

TEST(DecodeAllDepartures, ShapesAndFieldRules) {
    for (const ShapeCase& c : kShapeCases) {
        SCOPED_TRACE(c.name);
        // Each row here must decode, so a shape that came to be refused stops the test at this row
        // instead of running its check on no board.
        const auto board = decodeAllDepartures(c.body);
        ASSERT_TRUE(board.has_value());
        c.check(*board);
    }
}

// The expected text is given as UTF-8 bytes, after escapes are decoded and broken input is
// replaced.
struct TextCase {
    const char* name;
    std::string json; // the JSON string, quotes included
    std::string text;
};

// A surrogate pair joins into one character: d83d and de86 give 0x10000 + (0x3d << 10) + 0x286 =
// U+1F686, the bytes F0 9F 9A 86. A surrogate without its partner becomes one U+FFFD (EF BF BD),
// and what follows it is still read. Broken raw UTF-8 gets one U+FFFD per byte, so ED A0 80 gives
// three. Some literals are split because a following A or b would be taken as another hex digit,
// and the NUL row passes a length because a plain literal would end at the NUL.
const TextCase kTextCases[] = {
    {"plain", R"("On time")", "On time"},
    {"short escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
    {"unicode escapes", R"("\u0026\u00e9\u20AC")", "&\xC3\xA9\xE2\x82\xAC"},
    {"escaped NUL", R"("a\u0000b")", std::string("a\0b", 3)},
    {"surrogate pair", R"("\ud83d\ude86")", "\xF0\x9F\x9A\x86"},
    {"lone high surrogate", R"("\ud83dx")", "\xEF\xBF\xBDx"},
    {"high surrogate before another escape", R"("\ud83d\u0041")",
     "\xEF\xBF\xBD"
     "A"},
    {"two high surrogates", R"("\ud83d\ud83d\ude86")", "\xEF\xBF\xBD\xF0\x9F\x9A\x86"},
    {"lone low surrogate", R"("\ude86")", "\xEF\xBF\xBD"},
    {"raw UTF-8 kept", "\"K\xC3\xB6ln \xF0\x9F\x9A\x86\"", "K\xC3\xB6ln \xF0\x9F\x9A\x86"},
    {"invalid byte",
     "\"a\xFF"
     "b\"",
     "a\xEF\xBF\xBD"
     "b"},
    {"cut sequence: one replacement per byte", "\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"overlong form", "\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"encoded surrogate", "\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"past U+10FFFF", "\"\xF4\x90\x80\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"DEL is an ordinary byte", "\"\x7F\"", "\x7F"},
};

TEST(DecodeAllDepartures, TextFieldDecoding) {
    for (const TextCase& c : kTextCases) {
        SCOPED_TRACE(c.name);
        // The fragment already has its quotes, so only the key is added; etd stands for any text
        // field.
        const auto board = decodeAllDepartures(withService("\"etd\":" + c.json));
        ASSERT_TRUE(board.has_value());
        EXPECT_EQ(firstService(*board).Etd, c.text);
    }
}

struct DateCase {
    const char* name;
    std::string_view text;
    bool valid;
};

// The accepted form is not quite the grammar of RFC 3339: a one-digit hour and a comma before the
// fraction pass, while second 60 and lower-case t or z fail. Days follow the calendar: 2000 is a
// leap year because 400 divides it, 1900 is not because only 100 does.
constexpr DateCase kDateCases[] = {
    {"fraction and offset", "2024-05-01T14:03:07.1234567+01:00", true},
    {"Z", "2024-05-01T14:03:07Z", true},
    {"comma fraction", "2024-05-01T14:03:07,5Z", true},
    {"one-digit hour", "2024-05-01T4:03:07Z", true},
    {"leap day", "2024-02-29T00:00:00-05:30", true},
    {"leap day of a 400 year", "2000-02-29T00:00:00Z", true},
    {"end of range", "9999-12-31T23:59:59+23:59", true},
    {"space for T, no zone", "2024-05-01 14:03:07", false},
    {"no zone", "2024-05-01T14:03:07", false},
    {"lower-case t", "2024-05-01t14:03:07Z", false},
    {"lower-case z", "2024-05-01T14:03:07z", false},
    {"no leap day", "2023-02-29T00:00:00Z", false},
    {"no leap day in 1900", "1900-02-29T00:00:00Z", false},
    {"day 31 of April", "2024-04-31T00:00:00Z", false},
    {"month 13", "2024-13-01T00:00:00Z", false},
    {"day 0", "2024-01-00T00:00:00Z", false},
    {"hour 24", "2024-05-01T24:00:00Z", false},
    {"minute 60", "2024-05-01T14:60:00Z", false},
    {"second 60", "2024-05-01T14:03:60Z", false},
    {"three-digit hour", "2024-05-01T014:03:07Z", false},
    {"one-digit minutes", "2024-05-01T14:3:07Z", false},
    {"fraction without digits", "2024-05-01T14:03:07.Z", false},
    {"offset without colon", "2024-05-01T14:03:07+0100", false},
    {"offset hour 24", "2024-05-01T14:03:07+24:00", false},
    {"two-digit year", "24-05-01T14:03:07Z", false},
    {"text after the zone", "2024-05-01T14:03:07Zx", false},
    {"empty", "", false},
};

TEST(IsRfc3339DateTime, Cases) {
    for (const DateCase& c : kDateCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isRfc3339DateTime(c.text), c.valid);
    }
}

TEST(DecodeAllDepartures, GeneratedAtIsCheckedOnItsRawText) {
    // Seven fraction digits and the offset come back byte for byte, so the check does not rewrite
    // the text.
    const auto board =
        decodeAllDepartures(R"({"generatedAt":"2024-05-01T14:03:07.1234567+01:00"})");
    ASSERT_TRUE(board.has_value());
    EXPECT_EQ(board->GeneratedAt, "2024-05-01T14:03:07.1234567+01:00");
    // A null time is an absent one, not a text that fails the date check.
    const auto none = decodeAllDepartures(R"({"generatedAt":null})");
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->GeneratedAt.has_value());
    // An escape spelling a valid character still fails: escapes are not decoded here.
    EXPECT_FALSE(decodeAllDepartures(R"({"generatedAt":"2024-05-01T14:03:07\u005a"})").has_value());
}

TEST(DecodeAllDepartures, NestingUpToTheLimit) {
    // The board object is the first level, so an unknown member may add 9999 more.
    const auto nested = [](int levels) {
        // With levels at 2 this gives {"x":[[]]}, which is three levels deep counting the object.
        return R"({"x":)" + std::string(static_cast<std::size_t>(levels), '[') +
               std::string(static_cast<std::size_t>(levels), ']') + "}";
    };
    // 9999 arrays and the object make 10000 levels, the deepest accepted; one more array makes
    // 10001 and is refused.
    EXPECT_TRUE(decodeAllDepartures(nested(9999)).has_value());
    EXPECT_FALSE(decodeAllDepartures(nested(10000)).has_value());
    // Far deeper than any stack would take by recursion: still a plain failure.
    EXPECT_FALSE(decodeAllDepartures(nested(1000000)).has_value());
}

} // namespace
} // namespace upstream
