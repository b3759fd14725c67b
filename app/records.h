// The records the train endpoints answer and their compact JSON, and the reduction of the
// next-departure board to the next-train answer.
#pragma once

#include "upstream/departures.h"

#include <string>

namespace app {

// The timestamp answer of both train endpoints when a station is missing.
struct DummyRecord {
    std::string Ts;
};

// The next-train answer.
struct NextTrain {
    std::string Sta;
    std::string Eta;
};

// {"ts":"..."} and {"sta":"...","eta":"..."}, compact, with the server's string escapes.
[[nodiscard]] std::string encodeDummyRecord(const DummyRecord& record);
[[nodiscard]] std::string encodeNextTrain(const NextTrain& record);

// The first departure's times: "No Service" twice when its service has no origin list, else
// sta (or std when empty) and eta (or etd when empty). The board must hold a departure.
[[nodiscard]] NextTrain reduceNextTrainTimes(const upstream::AllDepartures& departData);

} // namespace app
