// HTTP request methods: the nine the server accepts, as a type, with their names.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace core {

// The nine methods the server accepts, in the order of their route lists and of the names in
// an Allow header.
enum class Method { Get, Head, Post, Put, Delete, Connect, Options, Trace, Patch };
inline constexpr std::size_t kMethodCount = 9;

inline constexpr std::array<std::string_view, kMethodCount> kMethodNames = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};

[[nodiscard]] constexpr std::size_t methodIndex(Method method) {
    return static_cast<std::size_t>(method);
}
[[nodiscard]] constexpr std::string_view methodName(Method method) {
    return kMethodNames[methodIndex(method)];
}

static_assert(methodIndex(Method::Patch) + 1 == kMethodCount, "one name per method");

// The method whose name the text is, compared byte for byte (so "get" is none).
[[nodiscard]] constexpr std::optional<Method> parseMethod(std::string_view text) {
    for (std::size_t i = 0; i < kMethodNames.size(); ++i) {
        if (kMethodNames[i] == text)
            return static_cast<Method>(i);
    }
    return std::nullopt;
}

} // namespace core
