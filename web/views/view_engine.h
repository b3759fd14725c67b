// ViewEngine: the HTML templates of a directory, loaded once at start-up and rendered by name
// with contextual escaping. Loading holds the engine's lock exclusively, lookups hold it shared.
#pragma once

#include "core/error.h"
#include "core/handled.h"
#include "core/request_context.h"
#include "core/result.h"
#include "web/views/template_value.h"

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace web {

namespace tmpl {
class TemplateSet;
}

class ViewEngine;
[[nodiscard]] core::Result<void, core::Error> loadViews(ViewEngine& engine);
[[nodiscard]] core::Result<void, core::Error> renderView(const ViewEngine& engine, std::string& out,
                                                         std::string_view name, const Value& data);
[[nodiscard]] bool hasView(const ViewEngine& engine, std::string_view name);

// Use through the functions below; the fields are those the engine is built with.
class ViewEngine {
  public:
    ViewEngine(std::string directory, std::string extension);
    ~ViewEngine();
    ViewEngine(const ViewEngine&) = delete;
    ViewEngine& operator=(const ViewEngine&) = delete;

  private:
    friend core::Result<void, core::Error> loadViews(ViewEngine& engine);
    friend core::Result<void, core::Error> renderView(const ViewEngine& engine, std::string& out,
                                                      std::string_view name, const Value& data);
    friend bool hasView(const ViewEngine& engine, std::string_view name);

    std::string left_ = "{{";
    std::string right_ = "}}";
    std::string directory_;
    std::string extension_;
    std::string layoutName_ = "embed";
    std::vector<std::string> functions_{"embed"};
    std::atomic<bool> loaded_{false};
    std::unique_ptr<tmpl::TemplateSet> set_; // guarded by mutex_; fixed once loading is done
    mutable std::shared_mutex mutex_;
};

// Builds an engine over the directory for files ending in the extension; touches no file.
std::unique_ptr<ViewEngine> newViewEngine(std::string directory, std::string extension);

// Loads every template once; a second call returns success at once. The error names the
// failing file; templates parsed before it stay usable.
[[nodiscard]] core::Result<void, core::Error> loadViews(ViewEngine& engine);

// Whether loading parsed a template of that name (false before loading).
[[nodiscard]] bool hasView(const ViewEngine& engine, std::string_view name);

// Renders the named template with no data into out (cleared first). Errors: "render: template
// NAME does not exist", or the parse/escape/execution failure.
[[nodiscard]] core::Result<void, core::Error> renderView(const ViewEngine& engine, std::string& out,
                                                         std::string_view name);

// The same with data: fields of the template read the members of the map.
[[nodiscard]] core::Result<void, core::Error> renderView(const ViewEngine& engine, std::string& out,
                                                         std::string_view name, const Value& data);

// Renders "index" into the answer (Content-Type "text/html; charset=utf-8"), or fails with
// "failed to render: " and the reason. It never waits, so it is a plain (immediate) handler.
[[nodiscard]] core::Handled indexHandler(const ViewEngine& engine, core::RequestContext& ctx);

} // namespace web
