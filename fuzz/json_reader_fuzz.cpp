// Fuzz target: any bytes through the board decoder. A decoded board must come from a
// well-formed text, hold only valid UTF-8 in its text fields, and keep any-value fields that
// read back as JSON on their own.
#include "fuzz/check.h"
#include "upstream/departures.h"
#include "upstream/json_reader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

using fuzz::check;

// Strict UTF-8: shortest forms only, no surrogates, nothing past U+10FFFF.
bool validUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        std::size_t len = 1;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        if (b0 >= 0xC2 && b0 <= 0xDF)
            len = 2;
        else if (b0 >= 0xE0 && b0 <= 0xEF)
            len = 3, lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
        else if (b0 >= 0xF0 && b0 <= 0xF4)
            len = 4, lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
        else
            return false;
        if (i + len > s.size())
            return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if (b < lo || b > hi)
                return false;
            lo = 0x80, hi = 0xBF;
        }
        i += len;
    }
    return true;
}

bool readsBack(const upstream::JsonValue& v) {
    upstream::JsonReader r(v.raw);
    return r.skipValue() && r.finish();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    upstream::JsonReader syntax(body);
    const bool wellFormed = syntax.skipValue() && syntax.finish();

    upstream::AllDepartures board;
    if (!upstream::decodeAllDepartures(body, board))
        return 0;
    check(wellFormed);
    check(validUtf8(board.LocationName) && validUtf8(board.Crs));
    check(readsBack(board.FilterLocationName) && readsBack(board.Filtercrs));
    if (board.GeneratedAt)
        check(upstream::isRfc3339DateTime(*board.GeneratedAt));
    if (board.Departures) {
        for (const upstream::DepartureEntry& d : *board.Departures) {
            const upstream::ServiceDetails& s = d.Service;
            check(validUtf8(d.Crs) && validUtf8(s.Sta) && validUtf8(s.Eta) && validUtf8(s.Std) &&
                  validUtf8(s.Etd) && validUtf8(s.ServiceID) && validUtf8(s.Operator));
            check(readsBack(s.Formation) && readsBack(s.Rsid) && readsBack(s.CancelReason) &&
                  readsBack(s.DelayReason) && readsBack(s.AdhocAlerts));
            if (s.Origin)
                for (const upstream::ServiceLocation& l : *s.Origin)
                    check(validUtf8(l.LocationName) && readsBack(l.Via));
        }
    }
    return 0;
}
