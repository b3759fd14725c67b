// Decoding a next-departure board: one pass over the text with the strict reader, each member
// matched to its field (exact key first, then case-folded), any mismatch failing the whole.
#include "upstream/departures.h"

#include "upstream/case_fold.h"
#include "upstream/json_reader.h"

#include <array>

namespace upstream {
namespace {

// Turns the JSON text of a departure board into an AllDepartures record in a single forward pass.
// decodeAllDepartures starts one JsonReader and hands it by reference down through board,
// departure, service and location, so the reader's position is the state they all share. At each
// level readRecord loops over the members, matchKey turns a key into its position in that level's
// key table, and a switch on the position picks the field and its read helper. Each helper must
// consume exactly one value, and false from any of them travels straight up and fails the whole
// decode.
template <std::size_t N>
int matchKey(const std::array<std::string_view, N>& keys, std::string_view key) {
    // The exact pass runs over the whole table before any folding, so an exact match later in the
    // table beats a case-folded match earlier in it. "CRS" has no exact match in kLocationKeys and
    // falls through to the second loop, which gives 1.
    for (std::size_t i = 0; i < N; ++i)
        if (keys[i] == key)
            return static_cast<int>(i);
    for (std::size_t i = 0; i < N; ++i)
        if (equalFold(keys[i], key))
            return static_cast<int>(i);
    return -1;
}

// The length test comes first, so a range running past the end gives false instead of an
// out-of-bounds read. Callers rely on this and call number() on the same range only after this has
// returned true.
bool isDigits(std::string_view text, std::size_t at, std::size_t count) {
    if (at + count > text.size())
        return false;
    for (std::size_t i = at; i < at + count; ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

// Nothing is checked here: the range must already have passed isDigits. Callers read at most four
// digits, so the int cannot overflow.
int number(std::string_view text, std::size_t at, std::size_t count) {
    int v = 0;
    for (std::size_t i = at; i < at + count; ++i)
        v = v * 10 + (text[i] - '0');
    return v;
}

// The month must be 1 to 12, because month - 1 indexes the table. Century years are leap only when
// divisible by 400: February has 29 days in 2000 but 28 in 1900.
int daysInMonth(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

// Null keeps a text, integer, truth value or record as it was; a list becomes absent and an
// any-value field null.
bool isNull(JsonReader& r, bool& null) {
    // The return value means success, and the answer itself goes into null. Callers must test the
    // return value first, since null is not set when peek fails.
    const std::optional<JsonType> type = r.peek();
    if (!type)
        return false;
    null = *type == JsonType::Null;
    // A null is consumed here, so the caller must not read again; any other value is left in place
    // for the caller's own read.
    return !null || r.readNull();
}

// readInteger and readTruth follow the same pattern: a null counts as success without touching the
// field, and any other value has to satisfy the typed read.
bool readText(JsonReader& r, std::string& field) {
    bool null = false;
    if (!isNull(r, null))
        return false;
    return null || r.readString(field);
}

bool readInteger(JsonReader& r, std::int64_t& field) {
    bool null = false;
    if (!isNull(r, null))
        return false;
    return null || r.readInt64(field);
}

bool readTruth(JsonReader& r, bool& field) {
    bool null = false;
    if (!isNull(r, null))
        return false;
    return null || r.readBool(field);
}

// Any kind of value is accepted and its text is kept undecoded. There is no isNull step because
// null takes the same path as other values.
bool readAny(JsonReader& r, JsonValue& field) {
    std::string_view raw;
    if (!r.skipValue(&raw))
        return false;
    field.raw.assign(raw);
    return true;
}

bool readDateTime(JsonReader& r, std::optional<std::string>& field) {
    bool null = false;
    if (!isNull(r, null))
        return false;
    if (null)
        return true;
    std::string_view raw;
    // The field is assigned only after the check has passed, so a malformed time leaves it as it
    // was. The text is stored as written, not converted to a time value.
    if (!r.readRawString(raw) || !isRfc3339DateTime(raw))
        return false;
    field.emplace(raw);
    return true;
}

// A list of records: null makes it absent; an array replaces it with new elements, each
// decoded from an object (or left at its defaults by a null element).
template <typename T, typename DecodeElement>
bool readList(JsonReader& r, std::optional<std::vector<T>>& field, DecodeElement decode) {
    bool null = false;
    if (!isNull(r, null))
        return false;
    if (null) {
        field.reset();
        return true;
    }
    if (!r.enterArray())
        return false;
    // This discards any earlier list. An empty array therefore yields a list that is present but
    // empty, which differs from the absent list a null gives.
    field.emplace();
    while (r.nextElement()) {
        // The element is appended first and decoded in place. If decoding fails, the partly filled
        // element stays in the list and only the false result marks it as unusable.
        field->emplace_back();
        if (!isNull(r, null))
            return false;
        if (!null && !decode(r, field->back()))
            return false;
    }
    // The loop ends the same way at the closing bracket and on malformed input; failed() tells the
    // two apart.
    return !r.failed();
}

// Members of one object into a record: decodeMember(index, reader, record) for a known key.
template <std::size_t N, typename Record, typename DecodeMember>
bool readRecord(JsonReader& r, const std::array<std::string_view, N>& keys, Record& record,
                DecodeMember decodeMember) {
    if (!r.enterObject())
        return false;
    std::string_view key;
    while (r.nextMember(key)) {
        const int index = matchKey(keys, key);
        // The value of an unknown key still has to be skipped, or the reader would stand on that
        // value when the next member is requested. decodeMember is therefore never called with a
        // negative index.
        if (!(index < 0 ? r.skipValue() : decodeMember(index, r, record)))
            return false;
    }
    return !r.failed();
}

// A key's position here is its case number in decodeLocation, so the two must change together. The
// last key, at 4, is handled by the default branch.
constexpr std::array<std::string_view, 5> kLocationKeys = {"locationName", "crs", "via",
                                                           "futureChangeTo", "assocIsCancelled"};

bool decodeLocation(JsonReader& r, ServiceLocation& loc) {
    return readRecord(r, kLocationKeys, loc, [](int i, JsonReader& rr, ServiceLocation& l) {
        switch (i) {
        case 0:
            return readText(rr, l.LocationName);
        case 1:
            return readText(rr, l.Crs);
        case 2:
            return readAny(rr, l.Via);
        case 3:
            return readAny(rr, l.FutureChangeTo);
        default:
            return readTruth(rr, l.AssocIsCancelled);
        }
    });
}

// Positions count from 0 and must agree with the cases in decodeService: "length" is at 20 and
// case 20 reads Length. Inserting a key in the middle shifts all the later cases. A key added at
// the end would also land in the default branch, which now serves adhocAlerts at 26, so that one
// would first need a case of its own.
constexpr std::array<std::string_view, 27> kServiceKeys = {"formation",
                                                           "origin",
                                                           "destination",
                                                           "currentOrigins",
                                                           "currentDestinations",
                                                           "rsid",
                                                           "serviceIdPercentEncoded",
                                                           "serviceIdGuid",
                                                           "serviceIdUrlSafe",
                                                           "sta",
                                                           "eta",
                                                           "std",
                                                           "etd",
                                                           "platform",
                                                           "operator",
                                                           "operatorCode",
                                                           "isCircularRoute",
                                                           "isCancelled",
                                                           "filterLocationCancelled",
                                                           "serviceType",
                                                           "length",
                                                           "detachFront",
                                                           "isReverseFormation",
                                                           "cancelReason",
                                                           "delayReason",
                                                           "serviceID",
                                                           "adhocAlerts"};

bool decodeService(JsonReader& r, ServiceDetails& service) {
    return readRecord(r, kServiceKeys, service, [](int i, JsonReader& rr, ServiceDetails& s) {
        switch (i) {
        case 0:
            return readAny(rr, s.Formation);
        case 1:
            // origin and destination are decoded into records, while currentOrigins and
            // currentDestinations below are kept as raw text.
            return readList(rr, s.Origin, decodeLocation);
        case 2:
            return readList(rr, s.Destination, decodeLocation);
        case 3:
            return readAny(rr, s.CurrentOrigins);
        case 4:
            return readAny(rr, s.CurrentDestinations);
        case 5:
            return readAny(rr, s.Rsid);
        case 6:
            return readText(rr, s.ServiceIDPercentEncoded);
        case 7:
            return readText(rr, s.ServiceIDGUID);
        case 8:
            return readText(rr, s.ServiceIDURLSafe);
        case 9:
            return readText(rr, s.Sta);
        case 10:
            return readText(rr, s.Eta);
        case 11:
            return readText(rr, s.Std);
        case 12:
            return readText(rr, s.Etd);
        case 13:
            return readText(rr, s.Platform);
        case 14:
            return readText(rr, s.Operator);
        case 15:
            return readText(rr, s.OperatorCode);
        case 16:
            return readTruth(rr, s.IsCircularRoute);
        case 17:
            return readTruth(rr, s.IsCancelled);
        case 18:
            return readTruth(rr, s.FilterLocationCancelled);
        case 19:
            return readInteger(rr, s.ServiceType);
        case 20:
            return readInteger(rr, s.Length);
        case 21:
            return readTruth(rr, s.DetachFront);
        case 22:
            return readTruth(rr, s.IsReverseFormation);
        case 23:
            return readAny(rr, s.CancelReason);
        case 24:
            return readAny(rr, s.DelayReason);
        case 25:
            return readText(rr, s.ServiceID);
        default:
            return readAny(rr, s.AdhocAlerts);
        }
    });
}

constexpr std::array<std::string_view, 2> kDepartureKeys = {"service", "crs"};

bool decodeDeparture(JsonReader& r, DepartureEntry& entry) {
    return readRecord(r, kDepartureKeys, entry, [](int i, JsonReader& rr, DepartureEntry& e) {
        // Only 0 and 1 can arrive here, so whatever is not crs is the service.
        if (i == 1)
            return readText(rr, e.Crs);
        // A null service keeps what the record holds (a fresh entry: all defaults).
        bool null = false;
        if (!isNull(rr, null))
            return false;
        return null || decodeService(rr, e.Service);
    });
}

constexpr std::array<std::string_view, 1> kMessageKeys = {"value"};

// With a single key in the table the index can only be 0, so the lambda ignores it.
bool decodeMessage(JsonReader& r, NrccMessage& message) {
    return readRecord(r, kMessageKeys, message,
                      [](int, JsonReader& rr, NrccMessage& m) { return readText(rr, m.Value); });
}

// The positions run left to right across the rows: filtercrs is 5 and nrccMessages is 7, matching
// the cases in decodeBoard.
constexpr std::array<std::string_view, 10> kBoardKeys = {
    "departures",         "generatedAt",         "locationName", "crs",
    "filterLocationName", "filtercrs",           "filterType",   "nrccMessages",
    "platformAvailable",  "areServicesAvailable"};

bool decodeBoard(JsonReader& r, AllDepartures& board) {
    return readRecord(r, kBoardKeys, board, [](int i, JsonReader& rr, AllDepartures& b) {
        switch (i) {
        case 0:
            return readList(rr, b.Departures, decodeDeparture);
        case 1:
            return readDateTime(rr, b.GeneratedAt);
        case 2:
            return readText(rr, b.LocationName);
        case 3:
            return readText(rr, b.Crs);
        case 4:
            return readAny(rr, b.FilterLocationName);
        case 5:
            return readAny(rr, b.Filtercrs);
        case 6:
            return readInteger(rr, b.FilterType);
        case 7:
            return readList(rr, b.NrccMessages, decodeMessage);
        case 8:
            return readTruth(rr, b.PlatformAvailable);
        default:
            return readTruth(rr, b.AreServicesAvailable);
        }
    });
}

} // namespace

// The whole text has to match, with a zone at the end: "2024-02-29T7:05:00Z" passes, while the
// same text without the Z fails. A fraction may follow a point or a comma, and a seconds value of
// 60 is refused.
bool isRfc3339DateTime(std::string_view t) {
    // YYYY-MM-DDTHH:MM:SS, where the hour may have one digit.
    if (!isDigits(t, 0, 4) || t.size() < 5 || t[4] != '-' || !isDigits(t, 5, 2) || t.size() < 8 ||
        t[7] != '-' || !isDigits(t, 8, 2) || t.size() < 11 || t[10] != 'T')
        return false;
    const int year = number(t, 0, 4);
    const int month = number(t, 5, 2);
    const int day = number(t, 8, 2);
    // The month is tested before daysInMonth is called, because an invalid month would index
    // outside its table. 2023-02-29 fails here, as that February has 28 days.
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month))
        return false;
    std::size_t at = 11;
    // Two digits are preferred and one is the fallback. In "T7:05" the second character is a
    // colon, so the hour is 7; if there is no digit at all, the next line rejects the text.
    const std::size_t hourDigits = isDigits(t, at, 2) ? 2 : 1;
    if (!isDigits(t, at, hourDigits) || number(t, at, hourDigits) > 23)
        return false;
    // From here at points to the separator that comes next. Each later step of 3 passes a colon
    // and two digits, so with a two-digit hour it goes 13, 16, 19.
    at += hourDigits;
    if (at >= t.size() || t[at] != ':' || !isDigits(t, at + 1, 2) || number(t, at + 1, 2) > 59)
        return false;
    at += 3;
    if (at >= t.size() || t[at] != ':' || !isDigits(t, at + 1, 2) || number(t, at + 1, 2) > 59)
        return false;
    at += 3;
    if (at < t.size() && (t[at] == '.' || t[at] == ',')) {
        // The increment steps over the separator and digits remembers where the fraction begins.
        // If at has not moved on from there after the loop, the separator had no digits behind it
        // and the text is refused.
        const std::size_t digits = ++at;
        while (at < t.size() && t[at] >= '0' && t[at] <= '9')
            ++at;
        if (at == digits)
            return false;
    }
    if (at < t.size() && t[at] == 'Z')
        return at + 1 == t.size();
    if (at >= t.size() || (t[at] != '+' && t[at] != '-'))
        return false;
    // A numeric offset takes exactly six characters, sign included. For
    // "2024-03-01T09:05:00+01:00" at is 19 and the size is 25. Testing the size first is what
    // makes reading t[at + 3] valid.
    return at + 6 == t.size() && isDigits(t, at + 1, 2) && number(t, at + 1, 2) <= 23 &&
           t[at + 3] == ':' && isDigits(t, at + 4, 2) && number(t, at + 4, 2) <= 59;
}

core::Result<AllDepartures, core::Error> decodeAllDepartures(std::string_view body) {
    AllDepartures board;
    JsonReader reader(body);
    const std::optional<JsonType> type = reader.peek();
    bool decoded = false;
    if (type == JsonType::Null)
        decoded = reader.readNull() && reader.finish();
    else if (type == JsonType::Object)
        decoded = decodeBoard(reader, board) && reader.finish();
    if (!decoded)
        return core::unexpected(core::Error("not a departure board"));
    return board;
}

} // namespace upstream
