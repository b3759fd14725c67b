// Content types of files: the extension table (built-in entries, then the host's MIME database)
// and, for extensions it does not know, content sniffing. The host table is loaded once, on
// first use, and is read without locks afterwards.
#pragma once

#include "core/error.h"
#include "core/result.h"

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace web {

// Lets a map keyed by std::string be searched with a string_view, without a temporary string.
struct TransparentStringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Extension (with its dot, e.g. ".png") → content type.
class TypeTable {
  public:
    // Exact spelling first, then with ASCII letters in lower case; empty when unknown.
    std::string_view lookup(std::string_view extension) const;
    std::size_t size() const { return types_.size(); }

    // Adds the entry unless the extension is present already.
    void addIfAbsent(std::string_view extension, std::string type);
    // Adds or replaces the entry.
    void set(std::string_view extension, std::string type);

  private:
    std::unordered_map<std::string, std::string, TransparentStringHash, std::equal_to<>> types_;
};

// Where the host keeps its MIME database; the first globs2 file that opens wins, and only when
// none opens are the mime.types files read (each one that exists, in order).
struct MimeDatabasePaths {
    std::span<const std::string_view> globs2;
    std::span<const std::string_view> mimeTypes;
};

// The host's files, in the order they are tried.
MimeDatabasePaths hostMimeDatabasePaths();

// The built-in entries followed by the database files that can be read; files that cannot be
// opened are skipped, so this never fails.
TypeTable buildTypeTable(const MimeDatabasePaths& paths);

// The table over the host's files, built on first use (thread-safe) and kept for the process.
const TypeTable& hostTypeTable();

// The extension of a file name: from its last "." to the end; empty when it has no ".".
// Only the last path segment counts.
std::string_view fileExtension(std::string_view path);

// The content type of an open file: by the extension of `path` in the table, else by sniffing
// the first bytes read with pread (the file position is left alone). Fails with "read PATH:
// reason" when the file cannot be read.
[[nodiscard]] core::Result<std::string, core::Error> contentTypeOf(const TypeTable& table,
                                                                   std::string_view path, int fd);

} // namespace web
