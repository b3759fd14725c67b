// Fuzz target: any bytes through the board decoder. A decoded board must come from a
// well-formed text, hold only valid UTF-8 in its text fields, and keep any-value fields that
// read back as JSON on their own.
#include "core/text.h"
#include "fuzz/check.h"
#include "upstream/departures.h"
#include "upstream/json_reader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

using core::isValidUtf8;
using fuzz::check;

bool readsBack(const upstream::JsonValue& v) {
    upstream::JsonReader r(v.raw);
    return r.skipValue() && r.finish();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    upstream::JsonReader syntax(body);
    const bool wellFormed = syntax.skipValue() && syntax.finish();

    const auto decoded = upstream::decodeAllDepartures(body);
    if (!decoded)
        return 0;
    const upstream::AllDepartures& board = decoded.value();
    check(wellFormed);
    check(isValidUtf8(board.LocationName) && isValidUtf8(board.Crs));
    check(readsBack(board.FilterLocationName) && readsBack(board.Filtercrs));
    if (board.GeneratedAt)
        check(upstream::isRfc3339DateTime(*board.GeneratedAt));
    if (board.Departures) {
        for (const upstream::DepartureEntry& d : *board.Departures) {
            const upstream::ServiceDetails& s = d.Service;
            check(isValidUtf8(d.Crs) && isValidUtf8(s.Sta) && isValidUtf8(s.Eta) &&
                  isValidUtf8(s.Std) && isValidUtf8(s.Etd) && isValidUtf8(s.ServiceID) &&
                  isValidUtf8(s.Operator));
            check(readsBack(s.Formation) && readsBack(s.Rsid) && readsBack(s.CancelReason) &&
                  readsBack(s.DelayReason) && readsBack(s.AdhocAlerts));
            if (s.Origin)
                for (const upstream::ServiceLocation& l : *s.Origin)
                    check(isValidUtf8(l.LocationName) && readsBack(l.Via));
        }
    }
    return 0;
}
