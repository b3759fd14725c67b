// The start-up banner: a framed box with the title, the address, the handler count and the
// process id, written to standard output once listening has begun.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ops {

struct BannerValues {
    std::string_view title;
    std::string_view host; // "0.0.0.0"
    std::string_view port;
    std::uint32_t handlers = 0;
    int processes = 1;
    bool prefork = false;
    long pid = 0;
};

// The banner text with its colour sequences.
std::string bannerText(const BannerValues& values);

// Drops every escape sequence: ESC and the byte after it, and after "ESC [" every byte up to
// and including the first letter.
std::string stripEscapes(std::string_view text);

// Whether colours stay: TERM is not "dumb", NO_COLOR is not "1" and stdout is a terminal.
bool bannerColours(const char* term, const char* noColor, bool stdoutIsTerminal);

// Prints the banner unless PREFORK_CHILD is "1"; reads TERM, NO_COLOR and the terminal query.
void printBanner(const BannerValues& values);

} // namespace ops
