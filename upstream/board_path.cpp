// Request paths for the two board kinds and the masked form shown in logs and error texts.
#include "upstream/board_path.h"

#include "core/text.h"

#include <cstdlib>

namespace upstream {
namespace {

bool isUnreserved(unsigned char c) {
    return core::isAsciiAlnum(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
}

void appendPercent(std::string& out, unsigned char c) {
    out += '%';
    core::appendHexByte(out, c, core::HexCase::Upper);
}

// A value made only of periods would read as "." or ".." once it is in a path, so its periods
// are encoded too; every other value keeps its unreserved bytes.
void appendSegment(std::string& out, std::string_view value) {
    const bool onlyDots = !value.empty() && value.find_first_not_of('.') == std::string_view::npos;
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (isUnreserved(c) && !onlyDots)
            out += ch;
        else
            appendPercent(out, c);
    }
}

} // namespace

std::string boardPath(BoardKind kind, std::string_view from, std::string_view to) {
    const char* token = std::getenv("ACCESS_TOKEN");
    std::string path;
    path.reserve(64 + 3 * (from.size() + to.size()));
    path += kind == BoardKind::DepartureList ? "/all/" : "/next/";
    appendSegment(path, from);
    path += "/to/";
    appendSegment(path, to);
    if (kind == BoardKind::DepartureList)
        path += "/10";
    path += "?accessToken=";
    appendSegment(path, token != nullptr ? std::string_view(token) : std::string_view());
    return path;
}

std::string maskToken(std::string_view text) {
    static constexpr std::string_view kName = "accessToken=";
    std::string out(text);
    std::size_t at = 0;
    while ((at = out.find(kName, at)) != std::string::npos) {
        // Only a parameter name counts: "xaccessToken=" is some other parameter.
        const bool atParamStart = at == 0 || out[at - 1] == '?' || out[at - 1] == '&';
        at += kName.size();
        if (!atParamStart)
            continue;
        const std::size_t end = out.find_first_of("&#", at);
        const std::size_t stop = end == std::string::npos ? out.size() : end;
        for (; at < stop; ++at)
            out[at] = '*';
    }
    return out;
}

} // namespace upstream
