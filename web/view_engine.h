// ViewEngine: the HTML templates of a directory, loaded once at start-up and rendered by name
// with contextual escaping. Loading holds the engine's lock exclusively, lookups hold it shared.
#pragma once

#include "core/http_error.h"
#include "core/request_context.h"
#include "web/template_value.h"

#include <asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace web {

class ViewEngine;

// Builds an engine over the directory for files ending in the extension; touches no file.
std::unique_ptr<ViewEngine> newViewEngine(std::string directory, std::string extension);

// Loads every template once; a second call returns success at once. The error names the
// failing file; templates parsed before it stay usable.
[[nodiscard]] core::Status loadViews(ViewEngine& engine);

// Renders the named template with no data into out (cleared first). Errors: "render: template
// NAME does not exist", or the parse/escape/execution failure.
[[nodiscard]] core::Status renderView(const ViewEngine& engine, std::string& out,
                                      std::string_view name);

// The same with data: fields of the template read the members of the map.
[[nodiscard]] core::Status renderView(const ViewEngine& engine, std::string& out,
                                      std::string_view name, const Value& data);

// Renders "index" into the answer (Content-Type "text/html; charset=utf-8"), or returns
// "failed to render: " and the reason.
asio::awaitable<core::Status> indexHandler(const ViewEngine& engine, core::RequestContext& ctx);

} // namespace web
