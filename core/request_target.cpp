#include "core/request_target.h"

#include "core/text.h"

#include <array>

namespace core {
namespace {

constexpr bool isControl(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
}

constexpr bool hostCharAllowed(char c) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80)
        return true; // internationalised names arrive as UTF-8
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '%':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
        return true;
    default:
        return false;
    }
}

// What a byte of an origin-form target means to the one pass over it.
enum class TargetByte : unsigned char { Plain, Control, PathEnd };

constexpr std::array<TargetByte, 256> kTargetBytes = [] {
    std::array<TargetByte, 256> table{};
    for (std::size_t i = 0; i < table.size(); ++i) {
        const char c = static_cast<char>(i);
        table[i] = isControl(c)             ? TargetByte::Control
                   : (c == '?' || c == '#') ? TargetByte::PathEnd
                                            : TargetByte::Plain;
    }
    return table;
}();

// Every request checks its Host value, so the character test is one table load.
constexpr std::array<bool, 256> kHostChars = [] {
    std::array<bool, 256> table{};
    for (std::size_t i = 0; i < table.size(); ++i)
        table[i] = hostCharAllowed(static_cast<char>(i));
    return table;
}();

// host, host:port, [v6], [v6]:port; an empty host is allowed.
bool hostParses(std::string_view host) {
    if (!host.empty() && host.front() == '[') {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos)
            return false;
        for (const char c : host.substr(1, close - 1)) {
            if (!(hexValue(c) >= 0 || c == ':' || c == '.' || c == '%'))
                return false;
        }
        host.remove_prefix(close + 1);
        if (host.empty())
            return true;
        if (host.front() != ':')
            return false;
        host.remove_prefix(1);
        for (const char c : host) {
            if (c < '0' || c > '9')
                return false;
        }
        return true;
    }
    const std::size_t colon = host.rfind(':');
    std::string_view name = host;
    if (colon != std::string_view::npos) {
        name = host.substr(0, colon);
        for (const char c : host.substr(colon + 1)) {
            if (c < '0' || c > '9')
                return false;
        }
    }
    for (const char c : name) {
        if (!kHostChars[static_cast<unsigned char>(c)])
            return false;
    }
    return true;
}

// A client names the same Host on every request, so the last value that parsed on this thread
// is kept: comparing with it costs far less than the parse. Its buffer only grows.
bool hostHeaderParses(std::string_view host) {
    thread_local std::string lastGood;
    if (host == lastGood)
        return true;
    if (!hostParses(host))
        return false;
    lastGood.assign(host);
    return true;
}

struct TargetParts {
    bool ok = true;
    std::string_view pathAndQuery; // the rest of the target after any absolute-form host
};

TargetParts splitTarget(std::string_view target, bool hasHost, std::string_view host) {
    TargetParts parts;
    for (const char c : target) {
        if (isControl(c)) {
            parts.ok = false;
            return parts;
        }
    }
    parts.pathAndQuery = target;
    const bool absolute = !hasHost || target.find("://") != std::string_view::npos;
    if (absolute) {
        const std::size_t dslash = target.find("//");
        if (dslash != std::string_view::npos &&
            target.substr(0, dslash).find('/') == std::string_view::npos) {
            const std::string_view afterSlashes = target.substr(dslash + 2);
            const std::size_t end = afterSlashes.find_first_of("/?");
            const std::string_view targetHost = afterSlashes.substr(0, end);
            if (!hostParses(targetHost)) {
                parts.ok = false;
                return parts;
            }
            parts.pathAndQuery =
                end == std::string_view::npos ? std::string_view("/") : afterSlashes.substr(end);
            return parts;
        }
    }
    if (hasHost && !hostHeaderParses(host))
        parts.ok = false;
    return parts;
}

// The path before `end` (the first "?" or "#"), and the query after a "?" up to any "#".
TargetView splitPathAndQuery(std::string_view rest, std::size_t end) {
    TargetView view;
    view.path = rest.substr(0, end);
    if (end != std::string_view::npos && rest[end] == '?') {
        const std::string_view query = rest.substr(end + 1);
        view.query = query.substr(0, query.find('#'));
    }
    return view;
}

} // namespace

TargetView splitRequestTarget(std::string_view target, bool hasHost, std::string_view host) {
    // Nearly every target is origin-form: a "/" not followed by a second one cannot begin an
    // authority, so one pass finds both a control byte and the end of the path.
    if (target.starts_with('/') && !target.starts_with("//")) {
        std::size_t end = std::string_view::npos;
        for (std::size_t i = 0; i < target.size(); ++i) {
            const TargetByte kind = kTargetBytes[static_cast<unsigned char>(target[i])];
            if (kind == TargetByte::Plain)
                continue;
            if (kind == TargetByte::Control)
                return {};
            if (end == std::string_view::npos)
                end = i;
        }
        if (hasHost && !hostHeaderParses(host))
            return {};
        return splitPathAndQuery(target, end);
    }
    const TargetParts parts = splitTarget(target, hasHost, host);
    if (!parts.ok)
        return {};
    return splitPathAndQuery(parts.pathAndQuery, parts.pathAndQuery.find_first_of("?#"));
}

std::string_view pathFromTarget(std::string_view target, bool hasHost, std::string_view host) {
    return splitRequestTarget(target, hasHost, host).path;
}

std::string_view queryFromTarget(std::string_view target, bool hasHost, std::string_view host) {
    return splitRequestTarget(target, hasHost, host).query;
}

void prepareMatchingPath(std::string_view path, std::string& out) {
    out.assign(path);
    // asciiLower is a select rather than a conditional store: the loop becomes vector code.
    for (char& c : out)
        c = asciiLower(c);
    if (out.size() > 1) {
        while (!out.empty() && out.back() == '/')
            out.pop_back();
    }
}

} // namespace core
