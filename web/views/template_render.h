// TemplateSet: named templates, their escaping analysis (made on a template's first execution,
// once, under the set's own lock, and kept), and execution against a Value.
// Parsing must be finished before the first execution; afterwards the set is read-only apart
// from the analysis it stores, so executions may run concurrently.
#pragma once

#include "core/error.h"
#include "core/result.h"
#include "web/views/template_parser.h"
#include "web/views/template_value.h"

#include <memory>
#include <string>
#include <string_view>

namespace web::tmpl {

struct ExecOptions {
    // The page a layout wraps: the external function "embed" writes it unescaped. Null when no
    // layout is in use; calling embed then fails the execution.
    const std::string* embedded = nullptr;
    // The name under which the wrapped page is offered.
    std::string_view embedName = "embed";
    // Upper bound on executed nodes and loop rounds (0: none), for fuzzing.
    std::size_t maxSteps = 0;
};

class TemplateSet {
  public:
    TemplateSet(std::string name, ParseOptions options);
    ~TemplateSet();
    TemplateSet(const TemplateSet&) = delete;
    TemplateSet& operator=(const TemplateSet&) = delete;

    const std::string& name() const;

    // Parses text as template `name` and adds it with the templates it defines; a later
    // definition of a name replaces an earlier one. On error the set is unchanged.
    [[nodiscard]] core::Result<void, core::Error> parse(std::string_view name,
                                                        std::string_view text);

    bool contains(std::string_view name) const;

    // Appends the template's output for data to out. On error out may hold part of a page
    // (the caller discards it); texts read "template: NAME:LINE: …" or "template: NAME: …".
    [[nodiscard]] core::Result<void, core::Error> execute(std::string_view name, const Value& data,
                                                          std::string& out,
                                                          const ExecOptions& options = {}) const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

} // namespace web::tmpl
