// Checks of the server's own settings at start-up, before anything listens: a value that can
// only fail every train query later is refused at once, with a line that names the variable.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace app {

// An https:// URL with a host, an optional port and path, and nothing after the path (the
// board path is appended to it). Empty is the default and passes. Returns why not.
std::optional<std::string> checkUpstreamBaseUrl(std::string_view value);

// A readable file holding at least one PEM certificate. Empty (unset) passes. Returns why not.
std::optional<std::string> checkCertFile(std::string_view path);

// Every start-up check of the environment, in order; the first failure's text.
std::optional<std::string> checkEnvironment();

} // namespace app
