// Request-path normalising and serveFile: the cache lookup, the open on a miss (index file for
// a directory), the conditional answer and the hand-over of the file body to the connection.
#include "web/static/file_server.h"

#include "core/http_date.h"
#include "core/metrics.h"
#include "core/text.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace web {

namespace {

constexpr std::string_view kIndexName = "index.html";
// Files up to this size are also held in memory, so that their answer leaves in one write with
// its head; larger ones are sent with sendfile.
constexpr std::int64_t kInMemoryLimit = std::int64_t{16} * 1024;

// Opens read-only below the directory `at` (or, with AT_FDCWD, the working directory),
// following symbolic links. O_NONBLOCK keeps a FIFO from stalling the loop thread in open();
// it changes nothing for regular files.
int openReadOnly(int at, const char* path) {
    int fd;
    do {
        fd = ::openat(at, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

std::atomic<std::uint64_t> nextServerId{1};

// Reads up to size bytes from offset 0; false on a read error.
bool readWhole(int fd, std::string& out, std::size_t size) {
    out.resize(size);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, out.data() + got, size - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return true;
}

} // namespace

namespace {

// Whether the path is its own normal form: it begins with "/" and holds no "%", no "//" and
// no "." segment (but a final one) or ".." segment. Most requests are.
bool isNormal(std::string_view path) {
    if (!path.starts_with('/') || path.find('%') != std::string_view::npos)
        return false;
    // Only what follows each "/" can break the form, so the walk hops from one to the next.
    for (std::size_t i = 0; i != std::string_view::npos && i + 1 < path.size();
         i = path.find('/', i + 1)) {
        const std::string_view rest = path.substr(i + 1);
        if (rest.starts_with('/') || rest.starts_with("./") || rest == ".." ||
            rest.starts_with("../"))
            return false;
    }
    return true;
}

} // namespace

void normalizeRequestPath(std::string_view asReceived, std::string& out) {
    if (isNormal(asReceived)) {
        out.assign(asReceived);
        return;
    }
    out.clear();
    if (!asReceived.starts_with('/'))
        out.push_back('/');
    for (std::size_t i = 0; i < asReceived.size(); ++i) {
        const char c = asReceived[i];
        if (c == '%' && i + 2 < asReceived.size() && core::hexValue(asReceived[i + 1]) >= 0 &&
            core::hexValue(asReceived[i + 2]) >= 0) {
            out.push_back(static_cast<char>(core::hexValue(asReceived[i + 1]) * 16 +
                                            core::hexValue(asReceived[i + 2])));
            i += 2;
            continue;
        }
        out.push_back(c);
    }

    // Segments are resolved in place: the result never grows past what has been read, so
    // out[0, w) can be written while out[r, n) is still being read. out[0, w) holds "" or
    // "/seg/seg" without a trailing "/", which is added at the end when due.
    char* p = out.data();
    const std::size_t n = out.size();
    std::size_t w = 0;
    std::size_t r = 0;
    bool trailingSlash = false;
    while (r < n) {
        while (r < n && p[r] == '/')
            ++r;
        if (r == n) {
            trailingSlash = true;
            break;
        }
        std::size_t end = r;
        while (end < n && p[end] != '/')
            ++end;
        const std::size_t length = end - r;
        const bool last = end == n;
        if (length == 1 && p[r] == '.' && !last) {
            r = end;
            continue;
        }
        if (length == 2 && p[r] == '.' && p[r + 1] == '.') {
            while (w > 0 && p[w - 1] != '/')
                --w;
            if (w > 0)
                --w;
            // A final "/.." keeps the "/" before it.
            trailingSlash = last;
            r = end;
            continue;
        }
        p[w++] = '/';
        std::memmove(p + w, p + r, length);
        w += length;
        r = end;
    }
    if (w == 0 || trailingSlash)
        p[w++] = '/';
    out.resize(w);
}

std::string resolveRoot(std::string_view root) {
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    std::string resolved = ec ? std::string(".") : cwd.string();
    resolved.append("/").append(root);
    while (!resolved.empty() && resolved.back() == '/')
        resolved.pop_back();
    return resolved;
}

FileServer::FileServer(std::string root, const TypeTable* types, FileCache::Clock clock)
    : root_(std::move(root)), openRoot_(root_), id_(nextServerId.fetch_add(1)), types_(types),
      cache_(std::move(clock)) {
    // The process never changes its working directory, so a root below it is opened by the
    // relative path: the same files, with a far shorter walk for each lookup (most of them
    // endpoints that find no file).
    std::error_code ec;
    const std::string cwd = std::filesystem::current_path(ec).string();
    if (!ec && !cwd.empty() && root_.size() > cwd.size() + 1 && root_.starts_with(cwd) &&
        root_[cwd.size()] == '/')
        openRoot_ = "." + root_.substr(cwd.size());
}

int FileServer::rootDescriptor() {
    // Each thread holds its own descriptor of the root and opens it again once a second: a
    // root replaced on disk (a deploy that swaps the directory, or the link to it) is followed
    // within that second, and a thread only ever closes its own descriptor, never one that
    // another thread is opening a file under.
    struct ThreadRoot {
        std::uint64_t server = 0;
        int fd = -1;
        std::time_t openedAt = 0;
        ~ThreadRoot() {
            if (fd >= 0)
                ::close(fd);
        }
    };
    thread_local ThreadRoot t;
    // The coarse clock is the cheapest there is, and a second is all this needs.
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    const std::time_t now = ts.tv_sec;
    if (t.server == id_ && now == t.openedAt)
        return t.fd;
    if (t.fd >= 0)
        ::close(std::exchange(t.fd, -1));
    do {
        t.fd = ::open(openRoot_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    } while (t.fd < 0 && errno == EINTR);
    t.server = id_;
    t.openedAt = now;
    return t.fd;
}

core::Result<FileRef, FileServer::OpenFailure> FileServer::openEntry(std::string_view path) {
    // A miss opens its path relative to the root's descriptor: the mapped path without its
    // leading "/", "." for the root itself. Without a descriptor (no root, or no descriptor
    // left), the root's own path goes first, and the open fails as it must.
    thread_local std::string filePath;
    const int root = rootDescriptor();
    const int at = root >= 0 ? root : AT_FDCWD;
    if (root >= 0) {
        std::string_view relative = path;
        while (relative.starts_with('/'))
            relative.remove_prefix(1);
        filePath.assign(relative.empty() ? std::string_view(".") : relative);
    } else {
        filePath.assign(openRoot_).append(path);
    }

    // A full descriptor table fails every open, of files that are not there too (the
    // descriptor is taken before the path is looked up), so stat tells which is which: a file
    // that is there is not missing, and a 404 would have caches and clients believe it gone.
    const auto openFailure = [at](int err, OpenFailure otherwise) {
        struct stat st {};
        if ((err == EMFILE || err == ENFILE) && ::fstatat(at, filePath.c_str(), &st, 0) == 0)
            return OpenFailure::NoFreeFds;
        return otherwise;
    };
    // Most misses are paths that are no file at all (the endpoints): they allocate nothing.
    const int fd = openReadOnly(at, filePath.c_str());
    if (fd < 0)
        return core::unexpected(openFailure(errno, OpenFailure::Missing));
    auto entry = std::make_unique<CachedFile>();
    entry->fd = fd;
    struct stat st {};
    if (::fstat(entry->fd, &st) != 0)
        return core::unexpected(OpenFailure::Missing);
    if (S_ISDIR(st.st_mode)) {
        ::close(std::exchange(entry->fd, -1));
        filePath.append("/").append(kIndexName);
        entry->fd = openReadOnly(at, filePath.c_str());
        if (entry->fd < 0)
            return core::unexpected(openFailure(errno, OpenFailure::NoIndex));
        if (::fstat(entry->fd, &st) != 0 || !S_ISREG(st.st_mode))
            return core::unexpected(OpenFailure::NoIndex);
    } else if (!S_ISREG(st.st_mode)) {
        // A FIFO or device has no length to promise; it is treated as not there.
        return core::unexpected(OpenFailure::Missing);
    }

    auto type = contentTypeOf(types(), filePath, entry->fd);
    if (!type)
        return core::unexpected(OpenFailure::Missing);
    entry->path.assign(path);
    entry->length = static_cast<std::int64_t>(st.st_size);
    if (entry->length <= kInMemoryLimit) {
        if (!readWhole(entry->fd, entry->bytes, static_cast<std::size_t>(entry->length)))
            return core::unexpected(OpenFailure::Missing);
        entry->length = static_cast<std::int64_t>(entry->bytes.size());
        entry->inMemory = true;
    }
    entry->contentType = std::move(type.value());
    entry->modified = st.st_mtim.tv_sec;
    entry->lastModified = core::httpDate(entry->modified);
    entry->created = cache_.now();
    return cache_.insert(std::move(entry));
}

core::Result<FileLookup, core::Error> FileServer::serveFile(core::RequestContext& ctx,
                                                            std::string_view mappedPath) {
    std::string_view path = mappedPath;
    while (path.ends_with('/'))
        path.remove_suffix(1);

    if (path.find('\0') != std::string_view::npos)
        return core::unexpected(core::httpError(400, "Are you a hacker?"));

    FileRef file = cache_.acquire(path);
    core::countFileCacheLookup(static_cast<bool>(file));
    // A second pass happens only when a cached file shrank under its entry (see below).
    for (int pass = 0; pass < 2; ++pass) {
        if (!file) {
            auto opened = openEntry(path);
            if (!opened && opened.error() == OpenFailure::NoFreeFds)
                return core::unexpected(core::httpError(503, "Service Unavailable"));
            if (!opened)
                return opened.error() == OpenFailure::NoIndex ? FileLookup::NoIndex
                                                              : FileLookup::Missing;
            file = std::move(opened).value();
        }

        if (const std::string_view since = ctx.head().find("If-Modified-Since"); !since.empty()) {
            // Only the HTTP-date form counts; the entry's time is already whole seconds.
            if (const auto t = core::parseHttpDate(since); t && *t >= file->modified) {
                file.reset();
                ctx.resetAnswer();
                ctx.setStatus(304);
                return FileLookup::Served;
            }
        }

        // The shared descriptor still reads a deleted file, so "gone" is told by its link
        // count. A file cut shorter than the entry's length could not fill the promised
        // Content-Length, so that entry is dropped and the path looked up afresh. The check
        // runs at most once a second per entry, so a hit costs no status call.
        const CacheClock::rep now = cache_.now().time_since_epoch().count();
        const CacheClock::rep checked = file->checkedAt.load(std::memory_order_relaxed);
        const CacheClock::rep second =
            std::chrono::duration_cast<CacheClock::duration>(std::chrono::seconds(1)).count();
        if (checked != 0 && now - checked < second)
            break;
        struct stat st {};
        const bool gone = ::fstat(file->fd, &st) != 0 || st.st_nlink == 0;
        if (!gone && st.st_size >= file->length)
            file->checkedAt.store(now, std::memory_order_relaxed);
        if (!gone && st.st_size < file->length && pass == 0) {
            cache_.evict(file.get());
            file.reset();
            continue;
        }
        if (gone || st.st_size < file->length) {
            cache_.evict(file.get());
            file.reset();
            return core::unexpected(core::httpError(500, "Internal Server Error"));
        }
        break;
    }

    ctx.setHeader("Last-Modified", file->lastModified);
    const CachedFile& entry = *file.get();
    ctx.setContentType(entry.contentType);
    ctx.setStatus(200);
    // The connection streams [0, length) with sendfile at its own offset and calls release
    // once, when it is done with the answer (HEAD included, whose body it skips).
    ctx.setFileBody(core::FileBody{.fd = entry.fd,
                                   .length = entry.length,
                                   .data = entry.inMemory ? entry.bytes.data() : nullptr,
                                   .owner = file.detach(),
                                   .release = &FileCache::releaseOwner});
    return FileLookup::Served;
}

} // namespace web
