// NotImplemented: the handler of the reserved endpoints (/getroute, /getnews, /getservice).
#pragma once

#include "core/handled.h"
#include "core/request_context.h"

#include <string_view>

namespace app {

// Writes "NotImplemented from: ROUTE" and "-- " with the printed query map to standard output,
// one write each, and answers "{}" with the default content type.
core::Handled NotImplemented(core::RequestContext& ctx, std::string_view route);

} // namespace app
