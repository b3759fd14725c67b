// FileServer: answers a request with a file below its root (a directory with its index file),
// through the FileCache, with Last-Modified and 304 for If-Modified-Since. Bodies are handed to
// the connection as file bodies: small files from memory, larger ones by sendfile at explicit
// offsets from the shared descriptor, never read into memory whole.
#pragma once

#include "core/error.h"
#include "core/request_context.h"
#include "core/result.h"
#include "web/static/content_type.h"
#include "web/static/file_cache.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace web {

// The request path in decoded, normalised form, written into out (reused by the caller):
// a leading "/" ensured, percent escapes decoded, runs of "/" joined, "/./" dropped, "/../"
// and a final "/.." resolved without going above the top. A final "/." stays.
void normalizeRequestPath(std::string_view asReceived, std::string& out);

// The root the server works under: the working directory, "/", then root ("." in place of
// the working directory when it cannot be determined), without trailing "/".
std::string resolveRoot(std::string_view root);

// What serveFile found for a mapped path: an outcome, not a failure (its errors carry their HTTP
// status).
enum class FileLookup {
    Served,  // 200 with a file body (HEAD included, whose body the connection skips), or 304
    Missing, // nothing there, or nothing with a length to promise (a FIFO, a device)
    NoIndex, // a directory without a readable index file
};

class FileServer {
  public:
    // Content types come from `types`, or from the host table (loaded at the first lookup)
    // when it is null. The cache's clock is the given one (tests pass a fake).
    explicit FileServer(std::string root, const TypeTable* types = nullptr,
                        FileCache::Clock clock = CacheClock::now);

    // Answers the mapped path with its file (Served). Missing and NoIndex leave the answer
    // untouched, and so do the errors, returned for answerError: 400 for a decoded byte 0,
    // 500 when a cached file has gone, 503 when the process has no descriptor left to open it.
    [[nodiscard]] core::Result<FileLookup, core::Error> serveFile(core::RequestContext& ctx,
                                                                  std::string_view mappedPath);

    const std::string& root() const { return root_; }
    FileCache& cache() { return cache_; }

  private:
    // Why a path not in the cache has no entry. serveFile turns the first two into its own
    // outcomes (not failures: the request is passed on) and the last into its 503.
    enum class OpenFailure : std::uint8_t {
        Missing,   // nothing there, or nothing with a length to promise
        NoIndex,   // a directory without a readable index file
        NoFreeFds, // the open found the descriptor table full (EMFILE, ENFILE)
    };
    // The entry for a path not in the cache, counted.
    core::Result<FileRef, OpenFailure> openEntry(std::string_view path);
    // This thread's descriptor of the root directory (-1 when it cannot be opened).
    int rootDescriptor();
    const TypeTable& types() const { return types_ != nullptr ? *types_ : hostTypeTable(); }

    std::string root_;
    std::string openRoot_; // root_, relative to the working directory when below it
    // Tells the servers apart in each thread's root descriptor (tests make many).
    std::uint64_t id_;
    const TypeTable* types_;
    FileCache cache_;
};

} // namespace web
