// FileCache: open files of the static route, kept 10 to 15 seconds so that a repeated request
// costs a map lookup. One map under the cache's lock owns the entries; every serving thread
// looks them up in a view of its own (pointers under the view's lock, which only that thread
// and the rare writers take), so a hit or a miss takes no lock another loop uses. Readers counts
// are atomic, so the end of an answer takes no lock. Removal and release are separate steps,
// so a file that an answer still reads is never closed.
#pragma once

#include "web/static/content_type.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace web {

using CacheClock = std::chrono::steady_clock;

// An entry is removed at the first sweep after it is older than this, and a sweep runs every
// half of it, so an entry lives from 10 to 15 seconds.
inline constexpr std::chrono::seconds kCacheDuration{10};
inline constexpr std::chrono::seconds kSweepInterval{5};

class FileCache;

// One open file. Every field but readers is fixed once the entry is made.
struct CachedFile {
    CachedFile() = default;
    CachedFile(const CachedFile&) = delete;
    CachedFile& operator=(const CachedFile&) = delete;
    ~CachedFile(); // closes fd

    int fd = -1;
    std::string path; // the key: the mapped request path without trailing "/"
    std::int64_t length = 0;
    // A small file's bytes, read when the entry is made (inMemory); empty otherwise.
    std::string bytes;
    bool inMemory = false;
    std::string contentType;
    std::time_t modified = 0; // whole seconds
    std::string lastModified; // modified as an HTTP date
    CacheClock::time_point created;
    // Raised under a view's lock or the cache's, lowered without a lock; the sweep reads it
    // after taking the entry out of every view, so an entry seen unread can gain no reader.
    std::atomic<int> readers{0};
    // When the file on disk was last checked for having gone or shrunk (clock ticks; 0: never).
    std::atomic<CacheClock::rep> checkedAt{0};
};

// A counted use of an entry: the readers count stays raised while the ref lives. Move-only.
class FileRef {
  public:
    FileRef() = default;
    explicit FileRef(CachedFile* file) : file_(file) {}
    FileRef(FileRef&& other) noexcept : file_(std::exchange(other.file_, nullptr)) {}
    FileRef& operator=(FileRef&& other) noexcept;
    FileRef(const FileRef&) = delete;
    FileRef& operator=(const FileRef&) = delete;
    ~FileRef() { reset(); }

    CachedFile* get() const { return file_; }
    CachedFile* operator->() const { return file_; }
    explicit operator bool() const { return file_ != nullptr; }

    // Lowers the readers count now.
    void reset();
    // Hands the count to the caller, who must end it with FileCache::releaseOwner(file).
    CachedFile* detach() { return std::exchange(file_, nullptr); }

  private:
    CachedFile* file_ = nullptr;
};

// One thread's view of the cache's map: pointers to the entries it owns, complete as of the
// map's version seenVersion. Lock order: the cache's mutex_, then a view's mutex.
struct FileCacheView {
    std::mutex mutex;
    std::unordered_map<std::string_view, CachedFile*> files; // guarded by mutex; keys are paths
    std::uint64_t seenVersion = 0;                           // guarded by mutex
};

class FileCache {
  public:
    using Clock = std::function<CacheClock::time_point()>;

    // The clock gives creation times and sweep times; tests pass a fake one.
    explicit FileCache(Clock clock = CacheClock::now);
    FileCache(const FileCache&) = delete;
    FileCache& operator=(const FileCache&) = delete;
    // Stops the sweeping task and closes every entry; no answer may still hold one.
    ~FileCache();

    CacheClock::time_point now() const { return clock_(); }

    // The entry under the path with its readers count raised, or an empty ref on a miss.
    FileRef acquire(std::string_view path);
    // Puts the entry under its path and returns it counted. When another entry got there
    // first, that one is returned counted instead and the new one is closed.
    FileRef insert(std::unique_ptr<CachedFile> file);
    // Takes the entry out of the map (when it is still there) so the next request looks its
    // path up afresh; it is released by a later sweep once nobody reads it.
    void evict(CachedFile* file);

    // One sweep at now(): releases the waiting entries nobody reads any more,
    // then moves the entries older than kCacheDuration out of the map (released at once when
    // unread, else left waiting). Returns how many entries were closed.
    std::size_t sweep();

    // Starts the task that sweeps every interval until the cache is destroyed.
    void startSweeping(std::chrono::milliseconds interval = kSweepInterval);

    std::size_t size() const;
    std::size_t waitingCount() const;

    // FileBody release hook: ends a count handed out by FileRef::detach.
    static void releaseOwner(void* owner);

  private:
    friend class FileRef;
    static void release(CachedFile* file);
    // The calling thread's view, made at its first use and remembered per thread.
    FileCacheView& localView();
    // Takes the entries out of every view; called with mutex_ held.
    void dropFromViews(const std::vector<CachedFile*>& files);

    Clock clock_;
    const std::uint64_t id_; // tells this cache from one made later at the same address
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::unique_ptr<CachedFile>, TransparentStringHash,
                       std::equal_to<>>
        files_;                                        // guarded by mutex_
    std::vector<std::unique_ptr<CachedFile>> waiting_; // guarded by mutex_
    // Raised (under mutex_) by every insertion into files_: a view that has seen this version
    // holds every entry, so its misses are misses. Removals reach the views at once.
    std::atomic<std::uint64_t> version_{0};
    std::vector<std::unique_ptr<FileCacheView>> views_; // guarded by mutex_
    std::vector<std::thread::id> viewOwners_;           // guarded by mutex_

    // The sweeping task sleeps on its own lock, never on the cache's.
    std::mutex sweeperMutex_;
    std::condition_variable sweeperWake_;
    bool stopping_ = false; // guarded by sweeperMutex_
    std::thread sweeper_;
};

} // namespace web
