// NotImplemented: the handler of the reserved endpoints (/getroute, /getnews, /getservice).
#pragma once

#include "core/handled.h"
#include "core/request_context.h"

#include <string>
#include <string_view>

namespace app {

// What a placeholder route writes that its requests do not change: the first line whole, made
// once at registration, so that a request formats only what its query adds.
class PlaceholderRoute {
  public:
    explicit PlaceholderRoute(std::string_view route)
        : firstLine_("NotImplemented from: " + std::string(route) + "\n") {}
    const std::string& firstLine() const { return firstLine_; }

  private:
    std::string firstLine_;
};

// Writes "NotImplemented from: ROUTE" and "-- " with the printed query map to standard output,
// one write each, and answers "{}" with the default content type.
core::Handled NotImplemented(core::RequestContext& ctx, const PlaceholderRoute& route);
core::Handled NotImplemented(core::RequestContext& ctx, std::string_view route);

} // namespace app
