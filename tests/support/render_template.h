// Test support: a template run on its own, as the view engine would run a one-file set.
#pragma once

#include "web/views/template_render.h"

#include <string>
#include <string_view>

namespace testsupport {

// The output of the set {"t": text} (with the engine's "embed" function) run with data, or
// "ERROR: " and the error text of its parse or its run.
inline std::string render(std::string_view text, const web::Value& data = web::Value::map(),
                          const web::tmpl::ExecOptions& exec = {}) {
    web::tmpl::ParseOptions options;
    options.functions = {"embed"};
    web::tmpl::TemplateSet set("./dist", options);
    if (auto parsed = set.parse("t", text); !parsed)
        return "ERROR: " + parsed.error().text();
    std::string out;
    if (auto run = set.execute("t", data, out, exec); !run)
        return "ERROR: " + run.error().text();
    return out;
}

} // namespace testsupport
