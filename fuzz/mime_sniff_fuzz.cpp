// Content sniffing over arbitrary bytes: always a type, decided by the first 512 bytes only,
// and "text/plain" only when those bytes hold no binary byte or begin with a byte-order mark.
#include "fuzz/check.h"
#include "web/static/mime_sniff.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string_view type = web::sniffMimeType(input);
    check(!type.empty());
    check(type == web::sniffMimeType(input.substr(0, web::kSniffLength)));

    const std::string_view header = input.substr(0, web::kSniffLength);
    bool binary = false;
    for (const char c : header)
        binary = binary || web::isBinaryDataByte(static_cast<unsigned char>(c));
    if (type == "text/plain; charset=utf-8" && binary)
        check(header.starts_with("\xEF\xBB\xBF"));
    if (type == "application/octet-stream")
        check(binary);
    return 0;
}
