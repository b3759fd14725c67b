// Requests from arbitrary bytes through the real reader: reading never crashes, and the bytes
// read whole, split at two points the input chooses, or one at a time, through the coroutine
// reader alone or first without waiting, come to the same requests, bodies and failures.
#include "fuzz/check.h"
#include "tests/support/memory_stream.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Inputs past this size only slow the search: a head fills the buffer at 4096 bytes.
constexpr std::size_t kMaxInput = std::size_t{12} * 1024;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2 || size > kMaxInput)
        return 0;
    // The first two bytes choose where the rest is split.
    const std::string bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
    const std::size_t first = bytes.empty() ? 0 : data[0] % (bytes.size() + 1);
    const std::size_t second = bytes.empty() ? 0 : first + data[1] % (bytes.size() - first + 1);
    using testsupport::Reader;
    const std::string whole = testsupport::transcript({bytes});
    const std::vector<std::string> parts = {
        bytes.substr(0, first), bytes.substr(first, second - first), bytes.substr(second)};
    fuzz::check(testsupport::transcript({bytes}, Reader::AtOnceFirst) == whole,
                "a read without waiting first comes to what the coroutine's read does");
    fuzz::check(testsupport::transcript(parts) == whole,
                "a split read comes to what the whole read does");
    fuzz::check(testsupport::transcript(parts, Reader::AtOnceFirst) == whole,
                "a split read without waiting first comes to what the whole read does");
    if (bytes.size() <= 512) {
        std::vector<std::string> single;
        for (const char c : bytes)
            single.emplace_back(1, c);
        fuzz::check(testsupport::transcript(single) == whole,
                    "a read one byte at a time comes to what the whole read does");
        fuzz::check(testsupport::transcript(single, Reader::AtOnceFirst) == whole,
                    "a read one byte at a time, without waiting first, comes to the same");
    }
    return 0;
}
