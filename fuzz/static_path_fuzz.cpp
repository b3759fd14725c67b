// Request-path normalising under the root: whatever the client sends, the normalised path
// stays below the root (no "." or ".." segment survives except a final ".", no empty segment).
#include "fuzz/check.h"
#include "web/static/file_server.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string normalised;
    web::normalizeRequestPath(input, normalised);

    check(normalised.starts_with('/'));
    check(normalised.find("//") == std::string::npos);
    check(normalised.find("/./") == std::string::npos);
    check(normalised.find("/../") == std::string::npos);
    check(!normalised.ends_with("/.."));

    // Joined to a root and resolved lexically, the path never climbs above the root.
    if (normalised.find('\0') == std::string::npos) {
        const std::filesystem::path joined =
            std::filesystem::path("/srv/root" + normalised).lexically_normal();
        const std::string text = joined.string();
        check(text == "/srv/root" || text.starts_with("/srv/root/"));
    }

    // Without escapes there is nothing left to decode, so a second pass changes nothing.
    if (input.find('%') == std::string_view::npos) {
        std::string again;
        web::normalizeRequestPath(normalised, again);
        check(again == normalised);
    }
    return 0;
}
