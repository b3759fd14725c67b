/*
 * Checks the form of a multipart body without extracting its parts. multipartBoundary takes the
 * boundary out of a Content-Type value; checkMultipartBody then steps from delimiter to delimiter,
 * checking each part's header lines and skipping its content, until the closing delimiter ends the
 * walk with success.
 */
#include "core/multipart.h"

#include "core/text.h"

namespace core {
std::optional<std::string> multipartBoundary(std::string_view contentType) {
    const std::size_t semi = contentType.find(';');
    if (!equalsNoCase(trimOws(contentType.substr(0, semi)), "multipart/form-data") ||
        semi == std::string_view::npos)
        return {};
    // A semicolon was found, so semi + 1 is at most the length and the parameters may be empty.
    std::string_view params = contentType.substr(semi + 1);
    while (!params.empty()) {
        const std::size_t next = params.find(';');
        const std::string_view param = trimOws(params.substr(0, next));
        params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
        const std::size_t eq = param.find('=');
        if (eq == std::string_view::npos || !equalsNoCase(trimOws(param.substr(0, eq)), "boundary"))
            continue;
        std::string_view value = trimOws(param.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        // An unusable value ends the search: a later boundary parameter is not tried.
        if (value.empty() || value.size() > 70)
            return {};
        return std::string(value);
    }
    return {};
}

Result<void, Error> checkMultipartBody(std::string_view body, std::string_view boundary) {
    const std::string delimiter = "--" + std::string(boundary);
    // The preamble before the first delimiter is allowed and ignored.
    std::size_t at = body.find(delimiter);
    // The first delimiter must open the body or directly follow a newline.
    if (at == std::string_view::npos || (at != 0 && body[at - 1] != '\n'))
        return unexpected(Error("multipart: NextPart: EOF"));
    for (;;) {
        std::string_view rest = body.substr(at + delimiter.size());
        // The closing delimiter; what follows it is not looked at.
        if (rest.substr(0, 2) == "--")
            return {};
        if (rest.substr(0, 2) == "\r\n")
            rest.remove_prefix(2);
        else if (rest.substr(0, 1) == "\n")
            rest.remove_prefix(1);
        else
            return unexpected(
                Error("multipart: NextPart: boundary is not followed by a line break"));
        // Part header lines up to an empty line, each a name, a colon and a value.
        for (;;) {
            const std::size_t eol = rest.find('\n');
            if (eol == std::string_view::npos)
                return unexpected(Error("multipart: NextPart: EOF"));
            std::string_view line = rest.substr(0, eol);
            rest.remove_prefix(eol + 1);
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            // An empty line ends the headers, so a part may have none.
            if (line.empty())
                break;
            const std::size_t colon = line.find(':');
            if (colon == std::string_view::npos || colon == 0)
                return unexpected(
                    Error("malformed MIME header line: " + std::string(line.substr(0, 64))));
        }
        const std::string next = "\n" + delimiter;
        const std::size_t end = rest.find(next);
        if (end == std::string_view::npos)
            return unexpected(Error("multipart: NextPart: EOF"));
        // rest is a view into body, so the pointer difference is its offset. With rest at offset
        // 40 and the newline found at 5, the next delimiter starts at 46, just past that newline.
        at = static_cast<std::size_t>(rest.data() - body.data()) + end + 1;
    }
}

} // namespace core
