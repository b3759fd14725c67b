// Query strings from arbitrary bytes: decoding and splitting never crash, the map and the
// lookup agree with the pair list, and the printed map stays one log line.
#include "core/query.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool ok, const char* what) {
    if (ok)
        return;
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace core;
    const std::string_view raw(reinterpret_cast<const char*>(data), size);

    const Query query = parseQuery(raw);
    check(query.map().size() <= query.pairs().size(), "map no larger than the pairs");
    for (const auto& [name, value] : query.pairs()) {
        check(!name.empty() || !value.empty(), "empty pairs are dropped");
        check(query.map().find(name) != query.map().end(), "every name is in the map");
    }
    for (const auto& [name, value] : query.map()) {
        std::string_view last;
        std::string_view firstValue;
        bool seen = false;
        for (const auto& [n, v] : query.pairs()) {
            if (n != name)
                continue;
            if (!seen)
                firstValue = v;
            seen = true;
            last = v;
        }
        check(seen && last == value, "the map keeps the last value");
        check(query.first(name) == firstValue, "the lookup takes the first value");
    }
    const std::string printed = printQueryMap(query);
    for (const char c : printed)
        check(c != '\n' && c != '\r', "the printed map is one line");

    const std::string decoded = decodeQueryPart(raw);
    check(decoded.size() <= raw.size(), "decoding never grows");
    // Every byte written as an escape comes back as itself.
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string escaped;
    for (const char c : raw) {
        const auto b = static_cast<unsigned char>(c);
        escaped += {'%', kHex[b >> 4], kHex[b & 15]};
    }
    check(decodeQueryPart(escaped) == raw, "escapes round trip");
    return 0;
}
