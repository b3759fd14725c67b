// The extension table (built-in entries, then the host's globs2 or mime.types files) and the
// content type of an open file, by extension or else by sniffing its first bytes.
#include "web/static/content_type.h"

#include "web/static/mime_sniff.h"

#include <array>
#include <cerrno>
#include <fstream>
#include <system_error>
#include <vector>

#include <unistd.h>

namespace web {

namespace {

// Both views point at string literals, which live as long as the program; buildTypeTable copies
// them into the table's own strings.
struct BuiltinType {
    std::string_view extension;
    std::string_view type;
};

// Extensions are written in lower case with their dot, because lookup folds a request's capitals
// to lower case but never the stored keys. A globs2 line cannot replace these entries, while a
// mime.types line can.
constexpr std::array<BuiltinType, 16> kBuiltinTypes = {{
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
}};

// Order matters: the first of these that opens ends the whole search.
constexpr std::array<std::string_view, 2> kGlobs2Paths = {"/usr/local/share/mime/globs2",
                                                          "/usr/share/mime/globs2"};
// When these are read, none stops the search, so for an extension listed in two of them the later
// file wins.
constexpr std::array<std::string_view, 4> kMimeTypesPaths = {
    "/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types",
    "/etc/httpd/conf/mime.types"};

// Types from the host come without a charset; text served from here is UTF-8.
std::string withTextCharset(std::string_view type) {
    std::string out(type);
    // "text/plain" becomes "text/plain; charset=utf-8"; "image/png", or a text type that already
    // names a charset, is returned unchanged.
    if (type.starts_with("text/") && type.find("charset=") == std::string_view::npos)
        out += "; charset=utf-8";
    return out;
}

// The fields are views into line and last no longer than its buffer. Empty fields are kept, so
// positions stay fixed: "50::*.c" gives three fields, the second empty.
std::vector<std::string_view> splitOn(std::string_view line, char sep) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = line.find(sep, start);
        // On the last field end is npos; end - start is then still at least the length left, and
        // substr cuts it to the end of the line.
        fields.push_back(line.substr(start, end - start));
        if (end == std::string_view::npos)
            return fields;
        start = end + 1;
    }
}

bool isFieldSpace(char c) {
    return c == ' ' || c == '\t';
}

void readGlobs2Line(std::string_view line, TypeTable& table) {
    if (line.starts_with('#'))
        return;
    const std::vector<std::string_view> fields = splitOn(line, ':');
    // The shortest useful pattern is "*.c", three characters. Fields after the third are ignored.
    if (fields.size() < 3 || fields[0].empty() || fields[2].size() < 3)
        return;
    const std::string_view pattern = fields[2];
    // The search starts at 1 to pass over the leading star. A pattern such as "*.[ch]" is skipped,
    // since the table holds only literal extensions.
    if (!pattern.starts_with("*.") || pattern.find_first_of("?*[", 1) != std::string_view::npos)
        return;
    // Dropping the star leaves the key with its dot: "*.png" is stored as ".png". The number in
    // the first field is not compared, so the earliest line for an extension wins.
    table.addIfAbsent(pattern.substr(1), withTextCharset(fields[1]));
}

void readMimeTypesLine(std::string_view line, TypeTable& table) {
    if (line.starts_with('#'))
        return;
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isFieldSpace(line[i]))
            ++i;
        const std::size_t start = i;
        while (i < line.size() && !isFieldSpace(line[i]))
            ++i;
        // Only blanks were left, so there is no further field.
        if (start == i)
            break;
        const std::string_view field = line.substr(start, i - start);
        // A "#" that begins a field makes the rest of the line a comment; one inside a field is
        // kept.
        if (field.starts_with('#'))
            break;
        fields.push_back(field);
    }
    // A type listed without extensions has nothing to add.
    if (fields.size() < 2)
        return;
    const std::string type = withTextCharset(fields[0]);
    std::string extension;
    for (std::size_t f = 1; f < fields.size(); ++f) {
        // "image/jpeg jpeg jpg" sets ".jpeg" and ".jpg"; the file lists extensions without the dot
        // that the table's keys need.
        extension.assign(".").append(fields[f]);
        table.set(extension, type);
    }
}

// Calls onLine for every line of the file; false when it cannot be opened.
template <typename OnLine>
bool forEachLine(std::string_view path, OnLine onLine) {
    std::ifstream in{std::string(path)};
    if (!in.is_open())
        return false;
    std::string line;
    while (std::getline(in, line)) {
        std::string_view view = line;
        // getline removes only the line feed, so a file with CRLF endings would otherwise leave a
        // carriage return on the last field.
        if (view.ends_with('\r'))
            view.remove_suffix(1);
        // The view is valid only during this call, as the next getline overwrites its buffer.
        onLine(view);
    }
    // An empty file that opened also counts as true, which is enough to end the globs2 search.
    return true;
}

} // namespace

// The result points into the table, not the folding buffer, so it stays valid until that entry is
// replaced or the table is destroyed.
std::string_view TypeTable::lookup(std::string_view extension) const {
    if (auto it = types_.find(extension); it != types_.end())
        return it->second;
    // Folded into a reused buffer, so that a lookup allocates nothing once it is large enough.
    thread_local std::string folded;
    folded.assign(extension);
    bool changed = false;
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
            changed = true;
        }
    }
    // Without capitals the folded text equals the one already searched for.
    if (!changed)
        return {};
    if (auto it = types_.find(std::string_view(folded)); it != types_.end())
        return it->second;
    return {};
}

void TypeTable::addIfAbsent(std::string_view extension, std::string type) {
    if (types_.find(extension) != types_.end())
        return;
    types_.emplace(std::string(extension), std::move(type));
}

void TypeTable::set(std::string_view extension, std::string type) {
    if (auto it = types_.find(extension); it != types_.end()) {
        // This ends any view lookup gave of the old type, so a table must be filled before it is
        // shared.
        it->second = std::move(type);
        return;
    }
    types_.emplace(std::string(extension), std::move(type));
}

MimeDatabasePaths hostMimeDatabasePaths() {
    return {kGlobs2Paths, kMimeTypesPaths};
}

TypeTable buildTypeTable(const MimeDatabasePaths& paths) {
    TypeTable table;
    for (const BuiltinType& b : kBuiltinTypes)
        table.set(b.extension, std::string(b.type));
    for (std::string_view path : paths.globs2) {
        if (forEachLine(path, [&](std::string_view line) { readGlobs2Line(line, table); }))
            return table;
    }
    for (std::string_view path : paths.mimeTypes)
        (void)forEachLine(path, [&](std::string_view line) { readMimeTypesLine(line, table); });
    return table;
}

const TypeTable& hostTypeTable() {
    // Later changes to the host's files are not seen until the process restarts.
    static const TypeTable table = buildTypeTable(hostMimeDatabasePaths());
    return table;
}

std::string_view fileExtension(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    // Cutting at the last slash keeps a dot in a directory name out: "/v1.2/readme" has no
    // extension.
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos)
        return {};
    // "a.tar.gz" gives ".gz", and a name such as ".profile" is returned whole.
    return name.substr(dot);
}

core::Result<std::string, core::Error> contentTypeOf(const TypeTable& table, std::string_view path,
                                                     int fd) {
    if (const std::string_view known = table.lookup(fileExtension(path)); !known.empty())
        return std::string(known);
    // Left uninitialised; only the first got bytes are ever handed on.
    std::array<char, kSniffLength> header;
    std::size_t got = 0;
    while (got < header.size()) {
        // A read may return fewer bytes than asked, so each pass continues at offset got until the
        // buffer is full or the file ends.
        const ssize_t n =
            ::pread(fd, header.data() + got, header.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return core::unexpected(core::Error("read " + std::string(path) + ": " +
                                                std::generic_category().message(errno)));
        // The file is shorter than the buffer; an empty one is sniffed as an empty view.
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return std::string(sniffMimeType(std::string_view(header.data(), got)));
}

} // namespace web
