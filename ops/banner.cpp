#include "ops/banner.h"

#include "core/log.h"

#include <cstdlib>
#include <cstring>

#include <termios.h>
#include <unistd.h>

namespace ops {
namespace {

constexpr std::string_view kGrey = "\x1b[90m";
constexpr std::string_view kCyan = "\x1b[96m";
constexpr std::string_view kReset = "\x1b[0m";
constexpr int kWidth = 49;

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out.append(s);
    return out;
}

std::string centre(std::string_view text, std::string_view coloured) {
    const int n = static_cast<int>(text.size());
    const int p = n >= kWidth ? 0 : (kWidth - n) / 2;
    std::string out(static_cast<std::size_t>(p), ' ');
    out.append(coloured);
    out.append(static_cast<std::size_t>(p), ' ');
    if (n % 2 == 0 && n < kWidth)
        out.push_back(' ');
    return out;
}

std::string value(std::string_view text, int width) {
    const int dots = width - static_cast<int>(text.size());
    std::string out = dots > 0 ? std::string(static_cast<std::size_t>(dots), '.') : std::string();
    out.push_back(' ');
    if (text == "Disabled") {
        out.append(text);
        return out;
    }
    out.append(kCyan);
    out.append(text);
    out.append(kGrey);
    return out;
}

} // namespace

std::string bannerText(const BannerValues& v) {
    const std::string port(v.port);
    const std::string address = "http://127.0.0.1:" + port;
    const std::string bound = "(bound on host " + std::string(v.host) + " and port " + port + ")";
    std::string titleColoured(kCyan);
    titleColoured.append(v.title);
    titleColoured.append(kGrey);

    const std::string lines[8] = {
        std::string(kGrey) + " \u250c" + repeat("\u2500", 51) + "\u2510",
        " \u2502 " + centre(v.title, titleColoured) + " \u2502",
        " \u2502 " + centre(address, address) + " \u2502",
        " \u2502 " + centre(bound, bound) + " \u2502",
        " \u2502" + std::string(51, ' ') + "\u2502",
        " \u2502 Handlers " + value(std::to_string(v.handlers), 14) + "  Processes " +
            value(std::to_string(v.processes), 12) + " \u2502",
        " \u2502 Prefork ." + value(v.prefork ? "Enabled" : "Disabled", 14) + "  PID ...." +
            value(std::to_string(v.pid), 14) + " \u2502",
        " \u2514" + repeat("\u2500", 51) + "\u2518" + std::string(kReset),
    };
    std::string out = "\n";
    for (const std::string& line : lines) {
        out.append(kGrey);
        out.append(line);
        out.append(" \n");
    }
    out.push_back('\n');
    return out;
}

std::string stripEscapes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\x1b') {
            out.push_back(text[i]);
            continue;
        }
        ++i; // the byte after the escape goes too
        if (i < text.size() && text[i] == '[') {
            while (i + 1 < text.size()) {
                ++i;
                const char c = text[i];
                if ((c >= '@' && c <= 'Z') || (c >= 'a' && c <= 'z'))
                    break;
            }
        }
    }
    return out;
}

bool bannerColours(const char* term, const char* noColor, bool stdoutIsTerminal) {
    if (term != nullptr && std::strcmp(term, "dumb") == 0)
        return false;
    if (noColor != nullptr && std::strcmp(noColor, "1") == 0)
        return false;
    return stdoutIsTerminal;
}

void printBanner(const BannerValues& values) {
    const char* child = std::getenv("PREFORK_CHILD");
    if (child != nullptr && std::strcmp(child, "1") == 0)
        return;
    termios attrs{};
    const bool terminal = tcgetattr(STDOUT_FILENO, &attrs) == 0;
    const std::string text = bannerText(values);
    if (bannerColours(std::getenv("TERM"), std::getenv("NO_COLOR"), terminal)) {
        core::writeStdout(text);
        return;
    }
    core::writeStdout(stripEscapes(text));
}

} // namespace ops
