// What dispatch reads from a request target: the path as received, the query string, and the
// matching form of a path.
#pragma once

#include <string>
#include <string_view>

namespace core {

// The two parts of a request target that dispatch and the handlers read; views into it.
struct TargetView {
    std::string_view path;  // the path as received
    std::string_view query; // the query string, without "?" and any fragment
};

// Both parts in one pass over the target (empty for a control byte or an unparsable host).
TargetView splitRequestTarget(std::string_view target, bool hasHost, std::string_view host);

// The path as received, taken from a request target (Host header present or not): ends before
// "?" or "#"; empty when the target holds a control byte or an unparsable host.
std::string_view pathFromTarget(std::string_view target, bool hasHost, std::string_view host);

// The query string of a target: after the first "?" up to "#"; empty when there is none.
std::string_view queryFromTarget(std::string_view target, bool hasHost, std::string_view host);

// Lower-cases ASCII letters and drops trailing "/" from a path longer than one character.
void prepareMatchingPath(std::string_view path, std::string& out);

} // namespace core
