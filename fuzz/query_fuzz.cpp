// Query strings from arbitrary bytes: decoding and splitting never crash, the map and the
// lookup agree with the pair list, and the printed map stays one log line.
#include "core/log.h"
#include "core/query.h"
#include "core/text.h"
#include "fuzz/check.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace core;
    const std::string_view raw(reinterpret_cast<const char*>(data), size);

    const Query query = parseQuery(raw);
    check(query.map().size() <= query.pairs().size(), "map no larger than the pairs");
    for (const Query::Entry e : query.pairs()) {
        check(!e.name.empty() || !e.value.empty(), "empty pairs are dropped");
        check(query.last(e.name).has_value(), "every name is in the map");
    }
    std::string_view previous;
    bool havePrevious = false;
    for (const Query::Entry e : query.map()) {
        check(!havePrevious || previous < e.name, "the map is in ascending byte order");
        previous = e.name;
        havePrevious = true;
        std::string_view last;
        std::string_view firstValue;
        bool seen = false;
        for (const Query::Entry p : query.pairs()) {
            if (p.name != e.name)
                continue;
            if (!seen)
                firstValue = p.value;
            seen = true;
            last = p.value;
        }
        check(seen && last == e.value, "the map keeps the last value");
        check(query.last(e.name) == e.value, "the map lookup finds the map's value");
        check(query.first(e.name) == firstValue, "the lookup takes the first value");
    }
    // The one-pass split decodes each part exactly as decodeQueryPart does on its own.
    {
        std::string_view rest = raw;
        std::size_t i = 0;
        while (true) {
            const std::size_t amp = rest.find('&');
            const std::string_view part = rest.substr(0, amp);
            const std::size_t eq = part.find('=');
            const std::string name = decodeQueryPart(part.substr(0, eq));
            const std::string value =
                eq == std::string_view::npos ? std::string() : decodeQueryPart(part.substr(eq + 1));
            if (!name.empty() || !value.empty()) {
                check(i < query.pairs().size() && query.pairs()[i].name == name &&
                          query.pairs()[i].value == value,
                      "each pair decodes as its parts do alone");
                ++i;
            }
            if (amp == std::string_view::npos)
                break;
            rest.remove_prefix(amp + 1);
        }
        check(i == query.pairs().size(), "no pair beyond the split");
    }
    const std::string printed = printQueryMap(query);
    for (const char c : printed)
        check(c != '\n' && c != '\r', "the printed map is one line");
    // The printed form is the log's own escaping of every name and value.
    std::string expected = "map[";
    for (const Query::Entry e : query.map()) {
        if (expected.size() > 4)
            expected += ' ';
        expected += printable(e.name) + ':' + printable(e.value);
    }
    expected += ']';
    check(printed == expected, "the printed map escapes as the log does");
    // A reused query parses the same as a fresh one, whatever it held before.
    static Query reused;
    parseQueryInto(raw, reused);
    check(printQueryMap(reused) == printed && reused.pairs().size() == query.pairs().size(),
          "a reused query reads as a fresh parse");

    const std::string decoded = decodeQueryPart(raw);
    check(decoded.size() <= raw.size(), "decoding never grows");
    // Every byte written as an escape comes back as itself.
    std::string escaped;
    for (const char c : raw) {
        escaped.push_back('%');
        core::appendHexByte(escaped, static_cast<unsigned char>(c), core::HexCase::Upper);
    }
    check(decodeQueryPart(escaped) == raw, "escapes round trip");
    return 0;
}
