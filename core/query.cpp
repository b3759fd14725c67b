// Query splitting and decoding. The decoding keeps what it cannot read instead of failing,
// so every query string gives some list of pairs.
#include "core/query.h"

#include "core/ascii.h"
#include "core/log.h"

namespace core {
namespace {

void decodeInto(std::string_view raw, std::string& out) {
    out.clear();
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '+') {
            out.push_back(' ');
            continue;
        }
        if (c != '%') {
            out.push_back(c);
            continue;
        }
        // Too short to be an escape: the rest stays as it came.
        if (raw.size() - i < 3) {
            out.append(raw.substr(i));
            return;
        }
        const int hi = hexValue(raw[i + 1]);
        const int lo = hexValue(raw[i + 2]);
        if (hi < 0 || lo < 0) {
            out.push_back('%');
            continue;
        }
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
}

} // namespace

std::string_view Query::first(std::string_view name) const {
    for (const auto& [n, v] : pairs_) {
        if (n == name)
            return v;
    }
    return {};
}

void Query::clear() {
    pairs_.clear();
    map_.clear();
}

std::string decodeQueryPart(std::string_view raw) {
    std::string out;
    decodeInto(raw, out);
    return out;
}

void parseQueryInto(std::string_view raw, Query& query) {
    query.clear();
    while (true) {
        const std::size_t amp = raw.find('&');
        const std::string_view part = raw.substr(0, amp);
        if (!part.empty()) {
            const std::size_t eq = part.find('=');
            std::string name;
            std::string value;
            decodeInto(part.substr(0, eq), name);
            if (eq != std::string_view::npos)
                decodeInto(part.substr(eq + 1), value);
            if (!name.empty() || !value.empty()) {
                query.map_.insert_or_assign(name, value);
                query.pairs_.emplace_back(std::move(name), std::move(value));
            }
        }
        if (amp == std::string_view::npos)
            break;
        raw.remove_prefix(amp + 1);
    }
}

Query parseQuery(std::string_view raw) {
    Query query;
    parseQueryInto(raw, query);
    return query;
}

std::string printQueryMap(const Query& query) {
    std::string out = "map[";
    bool firstEntry = true;
    for (const auto& [name, value] : query.map()) {
        if (!firstEntry)
            out.push_back(' ');
        firstEntry = false;
        // Names and values come from the client: one entry must stay on one log line.
        out.append(printable(name));
        out.push_back(':');
        out.append(printable(value));
    }
    out.push_back(']');
    return out;
}

} // namespace core
