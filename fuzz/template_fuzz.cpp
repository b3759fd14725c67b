// Fuzz target: any bytes as a template, parsed, analysed and executed against data that holds
// a marker. Whatever the template, the marker's "<" never reaches the output unescaped, so
// "<zq" shows up only where the template itself wrote it.
#include "fuzz/check.h"
#include "web/views/template_escape.h"
#include "web/views/template_render.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kMarker = "<zq";

const web::Value& data() {
    static const web::Value d = web::Value::map({
        {"X", web::Value::string("<zq'\"`&>\\/ javascript:x \xE2\x80\xA8")},
        {"U", web::Value::string("javascript:<zq")},
        {"N", web::Value::number(-1.5)},
        {"L", web::Value::array({web::Value::string("<zq"), web::Value::number(2)})},
        {"M", web::Value::map({{"k", web::Value::string("<zq")}})},
    });
    return d;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(bytes), size);
    web::tmpl::ParseOptions options;
    options.functions = {"embed"};
    web::tmpl::TemplateSet set("./dist", options);
    if (!set.parse("t", text))
        return 0;
    web::tmpl::ExecOptions exec;
    exec.maxSteps = 20000;
    std::string out;
    if (!set.execute("t", data(), out, exec))
        return 0;
    // A second run reuses the stored analysis and must give the same page.
    std::string again;
    const bool failedAgain = !set.execute("t", data(), again, exec);
    fuzz::check(!failedAgain && again == out, "a second run gives the same page");
    fuzz::check(text.find(kMarker) != std::string_view::npos ||
                    out.find(kMarker) == std::string::npos,
                "the marker's \"<\" is always escaped");
    std::string escaped;
    web::tmpl::escapeHtml(escaped, text);
    fuzz::check(escaped.find('<') == std::string::npos, "escapeHtml leaves no \"<\"");
    return 0;
}
