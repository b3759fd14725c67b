/*
 * Keeps the registered routes in one list per method and derives from those lists what a lookup
 * reads: candidate groups keyed by the start of a path, the other methods that serve each exact
 * path, and a metric slot per route. Registration only fills the lists, so buildIndex has to run
 * after the last route or label change for lookups and slots to reflect it. The groups point at
 * entries the lists own. Lookups compare bytes, so they expect a path already in its matching
 * form.
 */
#include "core/route_table.h"

#include <algorithm>

namespace core {

namespace {

// The first three characters of a path as one number; the caller checks the length.
std::uint32_t groupKey(std::string_view path) {
    // Going through unsigned char keeps a byte of 0x80 or more from sign-extending over the other
    // two; "/ap" gives 0x2f6170.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(path[0])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(path[1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(path[2]));
}

} // namespace

void RouteTable::add(Method method, std::string_view path, bool prefix, Handler handler,
                     std::string_view metricLabel) {
    auto entry = std::make_unique<RouteEntry>();
    entry->method = method;
    entry->path = std::string(path);
    prepareMatchingPath(path, entry->matchForm);
    entry->prefix = prefix;
    entry->root = entry->matchForm == "/";
    // One counter serves every method, so positions are unique and comparable across the lists.
    entry->position = nextPosition_++;
    entry->handler = std::move(handler);
    // Without a label of its own, a prefix route for "/api" is labelled "/api*", which keeps it
    // apart from an exact "/api".
    entry->metricLabel =
        metricLabel.empty() ? std::string(path) + (prefix ? "*" : "") : std::string(metricLabel);
    lists_[methodIndex(method)].push_back(std::move(entry));
}

void RouteTable::addGet(std::string_view path, Handler handler, std::string_view metricLabel) {
    // The first call copies the handler and only the second moves it; the other way round, one
    // entry would get a moved-from handler.
    add(Method::Head, path, false, handler, metricLabel);
    add(Method::Get, path, false, std::move(handler), metricLabel);
    handlerCount_ += 2;
}

void RouteTable::addPrefix(std::string_view prefix, Handler handler, std::string_view metricLabel) {
    add(Method::Get, prefix, true, handler, metricLabel);
    add(Method::Head, prefix, true, std::move(handler), metricLabel);
    handlerCount_ += 1;
}

// Matches the path as it was registered, case and trailing slash included, under every method;
// when nothing matches, nothing changes.
void RouteTable::setMetricLabel(std::string_view path, bool prefix, std::string_view label) {
    for (auto& list : lists_) {
        for (auto& e : list) {
            if (e->path == path && e->prefix == prefix)
                e->metricLabel.assign(label);
        }
    }
}

// Slots in registration order, so the page lists the routes as they are tried.
void RouteTable::giveMetricSlots() {
    std::vector<RouteEntry*> entries;
    for (auto& list : lists_) {
        for (auto& e : list)
            entries.push_back(e.get());
    }
    std::sort(entries.begin(), entries.end(),
              [](const RouteEntry* a, const RouteEntry* b) { return a->position < b->position; });
    // Slot 0 is taken by "none" before any route gets one, and assign drops the labels of an
    // earlier build.
    metricLabels_.assign(1, "none");
    for (RouteEntry* e : entries) {
        const auto known = std::find(metricLabels_.begin(), metricLabels_.end(), e->metricLabel);
        // Routes with equal labels share a slot, as the GET and HEAD entries of one addGet call
        // do.
        if (known != metricLabels_.end()) {
            e->metricSlot = static_cast<std::uint8_t>(known - metricLabels_.begin());
            continue;
        }
        if (metricLabels_.size() < kMetricRouteSlots) {
            metricLabels_.push_back(e->metricLabel);
        } else {
            // Once the table is full, the last label gives way to "other", and the route that held
            // it shares that slot with all later new labels. With four slots and labels a, b, c,
            // d, slot 3 first means c, then "other" for both c and d.
            metricLabels_.back() = "other";
        }
        e->metricSlot = static_cast<std::uint8_t>(metricLabels_.size() - 1);
    }
}

void RouteTable::buildIndex() {
    giveMetricSlots();
    buildExactPaths();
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
            // All groups must exist before the second pass: a prefix route registered ahead of
            // "/api" would otherwise miss the "/ap" group.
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

void RouteTable::buildExactPaths() {
    exactPaths_.clear();
    for (const auto& list : lists_) {
        for (const auto& e : list) {
            const auto known =
                std::find_if(exactPaths_.begin(), exactPaths_.end(),
                             [&e](const ExactPath& p) { return p.matchForm == e->matchForm; });
            if (!e->prefix && known == exactPaths_.end())
                exactPaths_.push_back(ExactPath{e->matchForm, {}});
        }
    }
    for (ExactPath& p : exactPaths_) {
        std::array<bool, kMethodCount> has{};
        for (std::size_t m = 0; m < kMethodCount; ++m) {
            has[m] = std::any_of(lists_[m].begin(), lists_[m].end(), [&p](const auto& e) {
                return !e->prefix && e->matches(p.matchForm);
            });
        }
        // Only a method without an exact route of its own for the path is answered 405.
        for (std::size_t asked = 0; asked < kMethodCount; ++asked) {
            // For a path with only GET and HEAD routes, any third method gets both names joined by
            // ", ", in method index order.
            for (std::size_t m = 0; m < kMethodCount && !has[asked]; ++m) {
                if (!has[m])
                    continue;
                if (!p.allowOthers[asked].empty())
                    p.allowOthers[asked].append(", ");
                p.allowOthers[asked].append(kMethodNames[m]);
            }
        }
    }
}

// Empty both when no exact route has this path and when the method has its own; the view lasts
// until the next buildIndex.
std::string_view RouteTable::allowedOtherwise(Method method, std::string_view matchingPath) const {
    for (const ExactPath& p : exactPaths_) {
        if (p.matchForm == matchingPath)
            return p.allowOthers[methodIndex(method)];
    }
    return {};
}

// Returns candidates, not matches: "/api" and "/apx" share a group, so the caller still has to
// test each entry. Paths under three characters, or with an unknown beginning, can only match the
// unconstrained routes.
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
    return idx.unconstrained;
}

} // namespace core
