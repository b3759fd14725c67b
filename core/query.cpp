// Query splitting and decoding. The decoding keeps what it cannot read instead of failing,
// so every query string gives some list of pairs. Names and values are decoded straight into
// the query's one byte buffer: decoding never grows a part, and the "=" and "&" between parts
// are not kept, so the buffer sized to the raw query always has room.
#include "core/query.h"

#include "core/text.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>

namespace core {
namespace {

// What a byte of a raw query means to the splitter and the decoder.
enum class ByteClass : std::uint8_t { Plain, Plus, Percent, Equals, Ampersand };

constexpr std::array<ByteClass, 256> kByteClasses = [] {
    std::array<ByteClass, 256> classes{};
    classes['+'] = ByteClass::Plus;
    classes['%'] = ByteClass::Percent;
    classes['='] = ByteClass::Equals;
    classes['&'] = ByteClass::Ampersand;
    return classes;
}();

ByteClass classOf(char c) {
    return kByteClasses[static_cast<unsigned char>(c)];
}

// Decodes one part, from `from` up to what ends a part of its kind ("&", or "=" too for a name;
// nothing ends a whole text but its end), in the same pass that finds that end. Writes at `to`.
enum class Part : std::uint8_t { Name, Value, Whole };

struct PartEnd {
    const char* read; // the byte that ended the part, or the end of the text
    char* written;    // the end of what was written
};

template <Part Kind>
[[gnu::always_inline]] inline PartEnd decodePart(const char* from, const char* end, char* to) {
    // Local cursors: the compiler need not reload them after every byte written.
    const char* p = from;
    char* o = to;
    const auto inPart = [end](const char* at) {
        return at < end && !(Kind != Part::Whole && *at == '&') &&
               !(Kind == Part::Name && *at == '=');
    };
    while (p < end) {
        // Most bytes are plain: copy the run before looking at the one that ends it.
        while (p < end && classOf(*p) == ByteClass::Plain)
            *o++ = *p++;
        if (p == end)
            break;
        switch (classOf(*p)) {
        case ByteClass::Plain:
            continue;
        case ByteClass::Plus:
            *o++ = ' ';
            ++p;
            continue;
        case ByteClass::Ampersand:
            if (Kind != Part::Whole)
                return {p, o};
            *o++ = *p++;
            continue;
        case ByteClass::Equals:
            if (Kind == Part::Name)
                return {p, o};
            *o++ = *p++;
            continue;
        case ByteClass::Percent:
            break;
        }
        // Fewer than two characters left in the part: it and the rest stay as they came.
        if (!inPart(p + 1) || !inPart(p + 2)) {
            while (inPart(p))
                *o++ = *p++;
            return {p, o};
        }
        const int hi = hexValue(p[1]);
        const int lo = hexValue(p[2]);
        if (hi < 0 || lo < 0) {
            *o++ = '%';
            ++p;
            continue;
        }
        *o++ = static_cast<char>(hi * 16 + lo);
        p += 3;
    }
    return {p, o};
}

// The first eight bytes of a name as a big-endian number, zero-padded: two names whose keys
// differ are in the order of their keys, so sorting compares whole names only on a tie.
std::uint64_t orderKey(std::string_view name) {
    unsigned char bytes[8] = {};
    std::memcpy(bytes, name.data(), std::min<std::size_t>(name.size(), 8));
    std::uint64_t key = 0;
    for (const unsigned char b : bytes)
        key = key << 8 | b;
    return key;
}

// A control byte as printable() writes it: \n, \r, \t or \xHH. Out of line: it is rare.
[[gnu::noinline]] char* writeEscaped(unsigned char b, char* o) {
    *o++ = '\\';
    switch (b) {
    case '\n':
        *o++ = 'n';
        break;
    case '\r':
        *o++ = 'r';
        break;
    case '\t':
        *o++ = 't';
        break;
    default:
        *o++ = 'x';
        *o++ = hexDigit(b >> 4u);
        *o++ = hexDigit(b & 0xfu);
    }
    return o;
}

// Writes the text as printable() gives it (control bytes escaped, the rest unchanged) to o,
// which has room for four bytes per byte of text; returns the end.
char* writePrintable(std::string_view text, char* o) {
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7f) [[unlikely]] {
            o = writeEscaped(b, o);
            continue;
        }
        *o++ = c;
    }
    return o;
}

} // namespace

Query::Entry Query::Entries::operator[](std::size_t i) const {
    return query_->entry(order_ != nullptr ? order_[i] : static_cast<std::uint32_t>(i));
}

Query::Entry Query::entry(std::uint32_t pair) const {
    const Span& s = spans_[pair];
    const char* const base = bytes_.data();
    return Entry{std::string_view(base + s.nameAt, s.nameLength),
                 std::string_view(base + s.valueAt, s.valueLength)};
}

std::string_view Query::first(std::string_view name) const {
    for (std::uint32_t i = 0; i < spans_.size(); ++i) {
        const Entry e = entry(i);
        if (e.name == name)
            return e.value;
    }
    return {};
}

std::optional<std::string_view> Query::last(std::string_view name) const {
    const auto it = std::lower_bound(
        map_.begin(), map_.end(), name,
        [this](std::uint32_t pair, std::string_view wanted) { return entry(pair).name < wanted; });
    if (it == map_.end() || entry(*it).name != name)
        return std::nullopt;
    return entry(*it).value;
}

void Query::clear() {
    used_ = 0;
    spans_.clear();
    map_.clear();
}

void Query::buildMap() {
    const auto n = static_cast<std::uint32_t>(spans_.size());
    keys_.resize(n);
    const char* const base = bytes_.data();
    for (std::uint32_t i = 0; i < n; ++i) {
        const Span& s = spans_[i];
        // Eight bytes can be read at once wherever the buffer goes on that far (it holds at
        // least the raw query); the bytes past the name are masked off.
        if (s.nameAt + std::size_t{8} > bytes_.size()) {
            keys_[i] = MapKey{orderKey(entry(i).name), i};
            continue;
        }
        std::uint64_t key;
        std::memcpy(&key, base + s.nameAt, 8);
        if constexpr (std::endian::native == std::endian::little)
            key = __builtin_bswap64(key);
        if (s.nameLength < 8)
            key = s.nameLength == 0 ? 0 : key & ~std::uint64_t{0} << (8 * (8 - s.nameLength));
        keys_[i] = MapKey{key, i};
    }
    // Equal names stay in query order, so the last of each run is the value the map keeps.
    std::sort(keys_.begin(), keys_.end(), [this](const MapKey& a, const MapKey& b) {
        if (a.key != b.key)
            return a.key < b.key;
        const int byName = entry(a.pair).name.compare(entry(b.pair).name);
        return byName != 0 ? byName < 0 : a.pair < b.pair;
    });
    map_.clear();
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        const MapKey& k = keys_[i];
        const bool lastOfName = i + 1 == keys_.size() || keys_[i + 1].key != k.key ||
                                entry(keys_[i + 1].pair).name != entry(k.pair).name;
        if (lastOfName)
            map_.push_back(k.pair);
    }
}

std::string decodeQueryPart(std::string_view raw) {
    std::string out(raw.size(), '\0');
    const PartEnd part = decodePart<Part::Whole>(raw.data(), raw.data() + raw.size(), out.data());
    out.resize(static_cast<std::size_t>(part.written - out.data()));
    return out;
}

void parseQueryInto(std::string_view raw, Query& query) {
    query.clear();
    // Offsets are 32 bits; a request head is far shorter than that.
    raw = raw.substr(0, std::numeric_limits<std::uint32_t>::max());
    if (query.bytes_.size() < raw.size())
        query.bytes_.resize(raw.size());
    char* const base = query.bytes_.data();
    char* o = base;
    const char* p = raw.data();
    const char* const end = p + raw.size();
    while (true) {
        char* const name = o;
        PartEnd part = decodePart<Part::Name>(p, end, o);
        char* const value = part.written;
        if (part.read < end && *part.read == '=')
            part = decodePart<Part::Value>(part.read + 1, end, value);
        p = part.read;
        o = part.written;
        if (o != name) {
            query.spans_.push_back(Query::Span{
                static_cast<std::uint32_t>(name - base), static_cast<std::uint32_t>(value - name),
                static_cast<std::uint32_t>(value - base), static_cast<std::uint32_t>(o - value)});
        }
        if (p == end)
            break;
        ++p; // the "&" that ended the pair
    }
    query.used_ = static_cast<std::size_t>(o - base);
    query.buildMap();
}

Query parseQuery(std::string_view raw) {
    Query query;
    parseQueryInto(raw, query);
    return query;
}

namespace {

// Room for the printed map in the worst case: every byte escaped in four.
std::size_t printedRoom(const Query& query) {
    return 4 * query.decodedSize() + 2 * query.map().size() + 5;
}

// Writes the printed map at o, which has printedRoom() bytes; returns the end.
char* writeQueryMap(const Query& query, char* o) {
    o = std::copy_n("map[", 4, o);
    bool firstEntry = true;
    for (const Query::Entry e : query.map()) {
        if (!firstEntry)
            *o++ = ' ';
        firstEntry = false;
        // Names and values come from the client: one entry must stay on one log line.
        o = writePrintable(e.name, o);
        *o++ = ':';
        o = writePrintable(e.value, o);
    }
    *o++ = ']';
    return o;
}

} // namespace

void appendQueryMap(const Query& query, std::string& out) {
    const std::size_t start = out.size();
    out.resize(start + printedRoom(query));
    char* const begin = out.data() + start;
    out.resize(start + static_cast<std::size_t>(writeQueryMap(query, begin) - begin));
}

std::string printQueryMap(const Query& query) {
    // Written in a per-thread buffer that keeps its size, then copied out: a short map's text
    // fits the returned string's own small buffer, and no room is filled twice.
    thread_local std::string scratch;
    const std::size_t room = printedRoom(query);
    if (scratch.size() < room)
        scratch.resize(room);
    const char* const begin = scratch.data();
    const char* const end = writeQueryMap(query, scratch.data());
    return std::string(begin, static_cast<std::size_t>(end - begin));
}

} // namespace core
