// AllDepartures: the decoded next-departure board and its nested records, and the strict
// decoding of a board body into it.
#pragma once

#include "core/error.h"
#include "core/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace upstream {

// Any JSON value, kept as its raw text ("null" when absent or null).
struct JsonValue {
    std::string raw = "null";
};

struct ServiceLocation {
    std::string LocationName;
    std::string Crs;
    JsonValue Via;
    JsonValue FutureChangeTo;
    bool AssocIsCancelled = false;
};

struct ServiceDetails {
    JsonValue Formation;
    std::optional<std::vector<ServiceLocation>> Origin; // none: absent or null
    std::optional<std::vector<ServiceLocation>> Destination;
    JsonValue CurrentOrigins;
    JsonValue CurrentDestinations;
    JsonValue Rsid;
    std::string ServiceIDPercentEncoded;
    std::string ServiceIDGUID;
    std::string ServiceIDURLSafe;
    std::string Sta;
    std::string Eta;
    std::string Std;
    std::string Etd;
    std::string Platform;
    std::string Operator;
    std::string OperatorCode;
    bool IsCircularRoute = false;
    bool IsCancelled = false;
    bool FilterLocationCancelled = false;
    std::int64_t ServiceType = 0;
    std::int64_t Length = 0;
    bool DetachFront = false;
    bool IsReverseFormation = false;
    JsonValue CancelReason;
    JsonValue DelayReason;
    std::string ServiceID;
    JsonValue AdhocAlerts;
};

struct DepartureEntry {
    ServiceDetails Service;
    std::string Crs;
};

struct NrccMessage {
    std::string Value;
};

struct AllDepartures {
    std::optional<std::vector<DepartureEntry>> Departures;
    std::optional<std::string> GeneratedAt; // the raw RFC 3339 text when given
    std::string LocationName;
    std::string Crs;
    JsonValue FilterLocationName;
    JsonValue Filtercrs;
    std::int64_t FilterType = 0;
    std::optional<std::vector<NrccMessage>> NrccMessages;
    bool PlatformAvailable = false;
    bool AreServicesAvailable = false;
};

// Decodes a whole body into a fresh record ("null" gives one at its defaults). Fails on any
// syntax error or mismatch, with no position: the reader keeps none.
[[nodiscard]] core::Result<AllDepartures, core::Error> decodeAllDepartures(std::string_view body);

// Whether the text, taken as written, is a date-time as a board's generatedAt must be: date,
// "T", hour (one or two digits), minutes, seconds, an optional fraction after "." or ",", then
// "Z" or an offset "+hh:mm"/"-hh:mm"; the date must exist and every field be in range.
[[nodiscard]] bool isRfc3339DateTime(std::string_view text);

} // namespace upstream
