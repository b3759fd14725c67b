// The upstream request paths for the two board kinds, and the masked form of a path or URL
// for the log. The access token is read from the environment each time a path is built.
#pragma once

#include <string>
#include <string_view>

namespace upstream {

enum class BoardKind {
    DepartureList, // "/all/FROM/to/TO/10?accessToken=..."
    NextDeparture, // "/next/FROM/to/TO?accessToken=..."
};

// Each station value is one percent-encoded path segment (unreserved bytes kept, an all-dots
// value encoded whole); the token from ACCESS_TOKEN gets the same encoding.
std::string boardPath(BoardKind kind, std::string_view from, std::string_view to);

// The text with the accessToken value replaced by one asterisk per character.
std::string maskToken(std::string_view text);

} // namespace upstream
