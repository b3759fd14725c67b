/*
 * Stores routes per method and finds those that could match a path. Registration appends
 * separately allocated entries to the method's list, buildIndex() sorts pointers to them into
 * groups by leading characters, and group() hands back one ready-made list, which the caller still
 * has to test with matches(). The index does not own the entries, and a route added after the
 * build stays invisible to group() until the index is rebuilt.
 */
#include "core/route_table.h"

namespace core {

namespace {

// The first three characters of a path as one number; the caller checks the length.
std::uint32_t groupKey(std::string_view path) {
    // Going through unsigned char keeps a byte above 0x7f from sign-extending over the other bits.
    // "/ab" gives 0x2f6162.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(path[0])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(path[1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(path[2]));
}

} // namespace

void RouteTable::add(Method method, std::string_view path, bool prefix, Handler handler) {
    auto entry = std::make_unique<RouteEntry>();
    entry->method = method;
    entry->path = std::string(path);
    prepareMatchingPath(path, entry->matchForm);
    entry->prefix = prefix;
    entry->root = entry->matchForm == "/";
    entry->position = nextPosition_++;
    entry->handler = std::move(handler);
    lists_[methodIndex(method)].push_back(std::move(entry));
}

void RouteTable::addGet(std::string_view path, Handler handler) {
    // This call copies the handler; only the last one may move it, or the second entry would
    // receive a moved-from handler.
    add(Method::Head, path, false, handler);
    add(Method::Get, path, false, std::move(handler));
    handlerCount_ += 2;
}

void RouteTable::addPrefix(std::string_view prefix, Handler handler) {
    add(Method::Get, prefix, true, handler);
    add(Method::Head, prefix, true, std::move(handler));
    handlerCount_ += 1;
}

void RouteTable::buildIndex() {
    for (std::size_t m = 0; m < lists_.size(); ++m) {
        MethodIndex& idx = index_[m];
        idx.groups.clear();
        idx.unconstrained.clear();
        const auto constrained = [](const RouteEntry& e) {
            return !e.prefix && !e.root && e.matchForm.size() >= 3;
        };
        const auto groupOf = [&idx](std::uint32_t key) -> Group* {
            for (Group& g : idx.groups) {
                if (g.key == key)
                    return &g;
            }
            return nullptr;
        };
        // Groups are keyed by a route's first three characters; routes without such a constant
        // beginning (the root and the prefix routes) join every group, in position order.
        for (const auto& e : lists_[m]) {
            // Groups are created in a pass of their own: an unconstrained route registered ahead
            // of a group's first route would otherwise be missing from that group.
            if (constrained(*e) && groupOf(groupKey(e->matchForm)) == nullptr)
                idx.groups.push_back(Group{groupKey(e->matchForm), {}});
        }
        for (const auto& e : lists_[m]) {
            if (!constrained(*e)) {
                idx.unconstrained.push_back(e.get());
                for (Group& g : idx.groups)
                    g.entries.push_back(e.get());
                continue;
            }
            groupOf(groupKey(e->matchForm))->entries.push_back(e.get());
        }
    }
}

const std::vector<const RouteEntry*>& RouteTable::group(Method method,
                                                        std::string_view matchingPath) const {
    const MethodIndex& idx = index_[methodIndex(method)];
    if (matchingPath.size() >= 3) {
        const std::uint32_t key = groupKey(matchingPath);
        for (const Group& g : idx.groups) {
            if (g.key == key)
                return g.entries;
        }
    }
    // This also serves paths under three characters: constrained routes are longer and match only
    // in full.
    return idx.unconstrained;
}

} // namespace core
