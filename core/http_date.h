// IMF-fixdate texts (RFC 9110): formatting, parsing, and the shared Date value of answers,
// cached per loop thread and recomputed when the second changes.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace core {

inline constexpr std::size_t kHttpDateLength = 29;

// "Sun, 06 Nov 1994 08:49:37 GMT" for a time in seconds since the epoch; writes 29 bytes.
void formatHttpDate(std::time_t t, char* out);
std::string httpDate(std::time_t t);

// Parses the IMF-fixdate form only; anything else is none.
std::optional<std::time_t> parseHttpDate(std::string_view text);

// The Date text for an answer written now; valid until the calling thread's next call.
std::string_view currentDate();

} // namespace core
