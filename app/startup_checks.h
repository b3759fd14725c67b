// Checks of the server's own settings at start-up, before anything listens: a value that can
// only fail every train query later is refused at once, with a line that names the variable.
#pragma once

#include "core/error.h"
#include "core/result.h"
#include "web/views/view_engine.h"

#include <optional>
#include <string>
#include <string_view>

namespace app {

// An https:// URL with a host, an optional port and path, and nothing after the path (the
// board path is appended to it). Empty is the default and passes. The error says why not.
core::Result<void, core::Error> checkUpstreamBaseUrl(std::string_view value);

// A readable file holding at least one PEM certificate. Empty (unset) passes. The error says
// why not.
core::Result<void, core::Error> checkCertFile(std::string_view path);

// Every start-up check of the environment, in order; the first failure.
core::Result<void, core::Error> checkEnvironment();

// Whether GET / can answer its page once loading is over (it renders "index" once, as the index
// handler does); else why not: "templates not loaded: " and the load failure, or "no index
// template" (with the cause when the directory is a symbolic link, which loading never
// enters), or "index cannot render: " and the reason.
core::Result<void, core::Error> checkIndexPage(const web::ViewEngine& views,
                                               const std::string& directory,
                                               const core::Result<void, core::Error>& loaded);

} // namespace app
