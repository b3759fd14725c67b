// Query splitting and decoding. The decoding keeps what it cannot read instead of failing,
// so every query string gives some list of pairs. Names and values are decoded straight into
// the query's one byte buffer: decoding never grows a part, and the "=" and "&" between parts
// are not kept, so the buffer sized to the raw query always has room.
#include "core/query.h"

#include "core/ascii.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace core {
namespace {

// Decodes raw into out, which has room for raw.size() bytes; returns the length written.
std::size_t decodeTo(std::string_view raw, char* out) {
    const char* p = raw.data();
    const char* const end = p + raw.size();
    char* o = out;
    while (p < end) {
        const char c = *p;
        if (c == '+') {
            *o++ = ' ';
            ++p;
            continue;
        }
        if (c != '%') {
            *o++ = c;
            ++p;
            continue;
        }
        // Too short to be an escape: the rest stays as it came.
        if (end - p < 3) {
            const auto rest = static_cast<std::size_t>(end - p);
            std::memcpy(o, p, rest);
            o += rest;
            break;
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
    return static_cast<std::size_t>(o - out);
}

// The first eight bytes of a name as a big-endian number, zero-padded: two names whose keys
// differ are in the order of their keys, so sorting compares whole names only on a tie.
std::uint64_t orderKey(std::string_view name) {
    std::uint64_t key = 0;
    const std::size_t n = std::min<std::size_t>(name.size(), 8);
    for (std::size_t i = 0; i < 8; ++i) {
        key <<= 8;
        if (i < n)
            key |= static_cast<unsigned char>(name[i]);
    }
    return key;
}

// Appends the text as printable() gives it: control bytes as \n, \r, \t or \xHH, the rest
// unchanged, copied run by run.
void appendPrintable(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        const char* run = p;
        while (p < end && static_cast<unsigned char>(*p) >= 0x20 && *p != 0x7f)
            ++p;
        out.append(run, static_cast<std::size_t>(p - run));
        if (p == end)
            return;
        const auto b = static_cast<unsigned char>(*p++);
        switch (b) {
        case '\n':
            out.append("\\n");
            break;
        case '\r':
            out.append("\\r");
            break;
        case '\t':
            out.append("\\t");
            break;
        default: {
            const char escape[4] = {'\\', 'x', kHex[b >> 4], kHex[b & 0xf]};
            out.append(escape, 4);
        }
        }
    }
}

} // namespace

Query::Entry Query::Entries::operator[](std::size_t i) const {
    return query_->entry(order_ != nullptr ? order_[i] : static_cast<std::uint32_t>(i));
}

Query::Entry Query::entry(std::uint32_t pair) const {
    const Span& s = spans_[pair];
    const std::string_view bytes(bytes_);
    return Entry{bytes.substr(s.nameAt, s.nameLength), bytes.substr(s.valueAt, s.valueLength)};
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
    bytes_.clear();
    spans_.clear();
    map_.clear();
}

void Query::buildMap() {
    const auto n = static_cast<std::uint32_t>(spans_.size());
    keys_.resize(n);
    map_.resize(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        keys_[i] = orderKey(entry(i).name);
        map_[i] = i;
    }
    // Equal names stay in query order, so the last of each run is the value the map keeps.
    std::sort(map_.begin(), map_.end(), [this](std::uint32_t a, std::uint32_t b) {
        if (keys_[a] != keys_[b])
            return keys_[a] < keys_[b];
        const int byName = entry(a).name.compare(entry(b).name);
        return byName != 0 ? byName < 0 : a < b;
    });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < map_.size(); ++i) {
        const std::uint32_t pair = map_[i];
        const bool lastOfName = i + 1 == map_.size() || keys_[map_[i + 1]] != keys_[pair] ||
                                entry(map_[i + 1]).name != entry(pair).name;
        if (lastOfName)
            map_[kept++] = pair;
    }
    map_.resize(kept);
}

std::string decodeQueryPart(std::string_view raw) {
    std::string out(raw.size(), '\0');
    out.resize(decodeTo(raw, out.data()));
    return out;
}

void parseQueryInto(std::string_view raw, Query& query) {
    query.clear();
    // Offsets are 32 bits; a request head is far shorter than that.
    raw = raw.substr(0, std::numeric_limits<std::uint32_t>::max());
    query.bytes_.resize(raw.size());
    char* const base = query.bytes_.data();
    std::uint32_t used = 0;
    while (true) {
        const std::size_t amp = raw.find('&');
        const std::string_view part = raw.substr(0, amp);
        if (!part.empty()) {
            const std::size_t eq = part.find('=');
            const std::string_view rawName = part.substr(0, eq);
            const std::string_view rawValue =
                eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
            const auto nameLength = static_cast<std::uint32_t>(decodeTo(rawName, base + used));
            const std::uint32_t valueAt = used + nameLength;
            const auto valueLength = static_cast<std::uint32_t>(decodeTo(rawValue, base + valueAt));
            if (nameLength != 0 || valueLength != 0) {
                query.spans_.push_back(Query::Span{used, nameLength, valueAt, valueLength});
                used = valueAt + valueLength;
            }
        }
        if (amp == std::string_view::npos)
            break;
        raw.remove_prefix(amp + 1);
    }
    query.bytes_.resize(used);
    query.buildMap();
}

Query parseQuery(std::string_view raw) {
    Query query;
    parseQueryInto(raw, query);
    return query;
}

void appendQueryMap(const Query& query, std::string& out) {
    out.append("map[");
    bool firstEntry = true;
    for (const Query::Entry e : query.map()) {
        if (!firstEntry)
            out.push_back(' ');
        firstEntry = false;
        // Names and values come from the client: one entry must stay on one log line.
        appendPrintable(out, e.name);
        out.push_back(':');
        appendPrintable(out, e.value);
    }
    out.push_back(']');
}

std::string printQueryMap(const Query& query) {
    std::string out;
    appendQueryMap(query, out);
    return out;
}

} // namespace core
