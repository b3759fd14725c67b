#include "app/records.h"

#include <gtest/gtest.h>

#include <string>

namespace app {
namespace {

TEST(EncodeRecords, CompactWithTheServerEscapes) {
    EXPECT_EQ(encodeDummyRecord({"2026-12-25 09:58:52 +0000 UTC m=+0.000000001"}),
              R"({"ts":"2026-12-25 09:58:52 +0000 UTC m=+0.000000001"})");
    EXPECT_EQ(encodeDummyRecord({""}), R"({"ts":""})");
    struct Case {
        const char* name;
        NextTrain record;
        const char* json;
    };
    const Case cases[] = {
        {"plain times", {"14:05", "On time"}, R"({"sta":"14:05","eta":"On time"})"},
        {"empty fields stay members", {"", ""}, R"({"sta":"","eta":""})"},
        {"html characters as unicode escapes",
         {"<14:05>", "a&b"},
         R"({"sta":"\u003c14:05\u003e","eta":"a\u0026b"})"},
        {"quote, backslash and controls", {"\"\\", "\n\x01"}, R"({"sta":"\"\\","eta":"\n\u0001"})"},
        {"invalid UTF-8 replaced",
         {"\xff", "caf\xC3\xA9"},
         "{\"sta\":\"\\ufffd\",\"eta\":\"caf\xC3\xA9\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encodeNextTrain(c.record), c.json);
    }
}

// A board whose first departure's service has the members given; a later departure is there
// to show that it is never read.
upstream::AllDepartures boardWith(std::string_view service) {
    const std::string body = R"({"departures":[{"service":{)" + std::string(service) +
                             R"(}},{"service":{"origin":[],"sta":"99:99","eta":"later"}}]})";
    auto board = upstream::decodeAllDepartures(body);
    EXPECT_TRUE(board.has_value()) << body;
    return board ? std::move(board.value()) : upstream::AllDepartures();
}

TEST(ReduceNextTrainTimes, Cases) {
    struct Case {
        const char* name;
        const char* service;
        const char* sta;
        const char* eta;
    };
    const Case cases[] = {
        {"origin absent", R"("sta":"14:05","eta":"14:07")", "No Service", "No Service"},
        {"origin null", R"("origin":null,"sta":"14:05","eta":"14:07")", "No Service", "No Service"},
        {"empty origin list counts as present", R"("origin":[],"sta":"14:05","eta":"14:07")",
         "14:05", "14:07"},
        {"departure times where arrival ones are empty",
         R"("origin":[],"sta":"","std":"14:05","eta":"","etd":"On time")", "14:05", "On time"},
        {"chosen field by field", R"("origin":[],"std":"14:05","eta":"14:09","etd":"On time")",
         "14:05", "14:09"},
        {"all four empty", R"("origin":[])", "", ""},
        {"texts copied unchanged", R"("origin":[],"sta":" 14:05 ","eta":"Delayed")", " 14:05 ",
         "Delayed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const NextTrain next = reduceNextTrainTimes(boardWith(c.service));
        EXPECT_EQ(next.Sta, c.sta);
        EXPECT_EQ(next.Eta, c.eta);
    }
}

} // namespace
} // namespace app
