// The route table: nine method lists of RouteEntry in registration order, and the lookup index
// that groups each list by the first three characters of the route paths. Filled on one thread
// at start-up, read-only (and read without locks) once the index is built. Each route carries
// the label it is counted under in the metrics, given at its registration.
#pragma once

#include "core/handled.h"
#include "core/method.h"
#include "core/metrics.h"
#include "core/request_target.h"

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace core {

class RequestContext;

// A handler answers through the context and says what it did: answered, passed on, or failed
// with an error. One that may wait (for an upstream fetch) is a coroutine, so it waits without
// blocking its thread; one that never waits is a plain function, which spares every request it
// sees a coroutine frame (the static route sees nearly all of them).
class Handler {
  public:
    using Waiting = std::function<asio::awaitable<Handled>(RequestContext&)>;
    using Immediate = std::function<Handled(RequestContext&)>;

    Handler() = default;
    template <typename F>
    requires std::is_invocable_r_v<asio::awaitable<Handled>, F&, RequestContext&> Handler(F f)
        : waiting_(std::move(f)) {}
    template <typename F>
    requires std::is_invocable_r_v<Handled, F&, RequestContext&> Handler(F f)
        : immediate_(std::move(f)) {}

    // Whether the handler is a coroutine: run it with wait(), else with runNow().
    bool waits() const { return static_cast<bool>(waiting_); }
    asio::awaitable<Handled> wait(RequestContext& ctx) const { return waiting_(ctx); }
    Handled runNow(RequestContext& ctx) const { return immediate_(ctx); }

  private:
    Waiting waiting_;
    Immediate immediate_;
};

struct RouteEntry {
    Method method = Method::Get;
    std::string path;
    std::string matchForm;
    bool prefix = false;
    bool root = false;
    std::uint32_t position = 0;
    Handler handler;
    std::string metricLabel;
    std::uint8_t metricSlot = 0; // given by buildIndex; 0 until then

    // Inline: dispatch asks it of several entries for every request.
    bool matches(std::string_view matchingPath) const {
        if (prefix)
            return matchForm == "/" || matchingPath.starts_with(matchForm);
        if (root)
            return matchingPath == "/";
        return matchingPath == matchForm;
    }
};

class RouteTable {
  public:
    // Adds the HEAD entry, then the GET entry, both with the handler, counted in the metrics
    // under metricLabel (empty: the path).
    void addGet(std::string_view path, Handler handler, std::string_view metricLabel = {});
    // Adds the prefix route to the GET list, then to the HEAD list, counted under metricLabel
    // (empty: the prefix followed by "*").
    void addPrefix(std::string_view prefix, Handler handler, std::string_view metricLabel = {});
    // Relabels the routes already registered for the path (the prefix routes when prefix), for
    // a route registered by code that names no label of its own.
    void setMetricLabel(std::string_view path, bool prefix, std::string_view label);
    // Builds the lookup index and gives out the metric slots, once, after the last
    // registration.
    void buildIndex();
    // The label of each metric slot, "none" first (no route answered); once there are more
    // labels than slots, the last slot is "other" and counts the rest.
    const std::vector<std::string>& metricLabels() const { return metricLabels_; }

    std::uint32_t handlerCount() const { return handlerCount_; }
    // The Allow text of a 405 for a path that no exact route of `method` matches: the other
    // methods whose exact routes match it, in method order; empty when there are none (a 404).
    std::string_view allowedOtherwise(Method method, std::string_view matchingPath) const;
    // The entries of the method that can match the path, in position order.
    const std::vector<const RouteEntry*>& group(Method method, std::string_view matchingPath) const;
    const std::vector<std::unique_ptr<RouteEntry>>& list(Method method) const {
        return lists_[methodIndex(method)];
    }

  private:
    void add(Method method, std::string_view path, bool prefix, Handler handler,
             std::string_view metricLabel);
    void giveMetricSlots();
    void buildExactPaths();

    std::array<std::vector<std::unique_ptr<RouteEntry>>, kMethodCount> lists_;
    // A handful of groups per method: a flat list searched by the three characters as one
    // number is cheaper than any map.
    struct Group {
        std::uint32_t key;
        std::vector<const RouteEntry*> entries;
    };
    struct MethodIndex {
        std::vector<Group> groups;
        std::vector<const RouteEntry*> unconstrained;
    };
    std::array<MethodIndex, kMethodCount> index_;
    // Each path of an exact route, with the Allow text to answer each method that has no
    // exact route of its own for it: one lookup settles a 404 or 405.
    struct ExactPath {
        std::string matchForm;
        std::array<std::string, kMethodCount> allowOthers;
    };
    std::vector<ExactPath> exactPaths_;
    std::vector<std::string> metricLabels_{"none"};
    std::uint32_t nextPosition_ = 1;
    std::uint32_t handlerCount_ = 0;
};

} // namespace core
