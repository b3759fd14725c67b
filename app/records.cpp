/*
 * Turns a departure board into the two-field next-train answer and writes the small JSON objects
 * by hand, with keys in a fixed order. appendJsonString() supplies the quotes as well as the
 * escapes, so the literals here hold only keys and punctuation.
 */
#include "app/records.h"

#include "core/json_writer.h"

#include <cassert>

namespace app {

std::string encodeDummyRecord(const DummyRecord& record) {
    std::string out = "{\"ts\":";
    core::appendJsonString(out, record.Ts);
    out.push_back('}');
    return out;
}

std::string encodeNextTrain(const NextTrain& record) {
    std::string out = "{\"sta\":";
    core::appendJsonString(out, record.Sta);
    out.append(",\"eta\":");
    core::appendJsonString(out, record.Eta);
    out.push_back('}');
    return out;
}

NextTrain reduceNextTrainTimes(const upstream::AllDepartures& departData) {
    // The assert vanishes in builds with NDEBUG, and front() on an empty list is undefined, so the
    // caller must test first, as GetNextTrainTimes does.
    assert(departData.Departures.has_value() && !departData.Departures->empty() &&
           "reduceNextTrainTimes needs a board with a departure");
    NextTrain next{"No Service", "No Service"};
    const upstream::ServiceDetails& service = departData.Departures->front().Service;
    if (!service.Origin.has_value())
        return next;
    // Each field falls back on its own: an empty Sta with Std "10:05" gives "10:05", while a
    // filled Eta is still used. If both are empty, the answer is an empty string.
    next.Sta = !service.Sta.empty() ? service.Sta : service.Std;
    next.Eta = !service.Eta.empty() ? service.Eta : service.Etd;
    return next;
}

} // namespace app
