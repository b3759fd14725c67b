// FileCache: open files of the static route, kept 10 to 15 seconds so that a repeated request
// costs a map lookup. Each thread that serves files has a shard of its own (its map and waiting
// list under the shard's lock), so a hit never touches a lock or a line another loop uses; the
// sweeping task is the only other thread that takes a shard's lock, once per interval. Readers
// counts are atomic, so the end of an answer takes no lock. Removal and release are separate
// steps, so a file that an answer still reads is never closed.
#pragma once

#include "web/content_type.h"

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
struct FileCacheShard;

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
    // Raised under the shard's lock (lookup, insertion), lowered without it; the sweep reads it
    // under the lock, so an entry seen unread there can no longer gain a reader.
    std::atomic<int> readers{0};
    FileCacheShard* shard = nullptr; // the shard whose map or waiting list holds the entry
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

// One thread's part of the cache. Lock order: the cache's shardsMutex_, then a shard's mutex.
struct FileCacheShard {
    std::mutex mutex;
    std::unordered_map<std::string, std::unique_ptr<CachedFile>, TransparentStringHash,
                       std::equal_to<>>
        files;                                        // guarded by mutex
    std::vector<std::unique_ptr<CachedFile>> waiting; // guarded by mutex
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

    // The entry under the path in the calling thread's shard with its readers count raised, or
    // an empty ref on a miss.
    FileRef acquire(std::string_view path);
    // Puts the entry under its path in the calling thread's shard and returns it counted. When
    // another entry got there first, that one is returned counted instead and the new one is
    // closed.
    FileRef insert(std::unique_ptr<CachedFile> file);
    // Takes the entry out of the map (when it is still there) so the next request looks its
    // path up afresh; it is released by a later sweep once nobody reads it.
    void evict(CachedFile* file);

    // One sweep of every shard at now(): releases the waiting entries nobody reads any more,
    // then moves the entries older than kCacheDuration out of the map (released at once when
    // unread, else left waiting). Returns how many entries were closed.
    std::size_t sweep();

    // Starts the task that sweeps every interval until the cache is destroyed.
    void startSweeping(std::chrono::milliseconds interval = kSweepInterval);

    // Entries in the maps and in the waiting lists, all shards together.
    std::size_t size() const;
    std::size_t waitingCount() const;

    // FileBody release hook: ends a count handed out by FileRef::detach.
    static void releaseOwner(void* owner);

  private:
    friend class FileRef;
    static void release(CachedFile* file);
    // The calling thread's shard, made at its first use; remembered per thread, so only that
    // first use takes shardsMutex_.
    FileCacheShard& localShard();

    Clock clock_;
    const std::uint64_t id_; // tells this cache from one made later at the same address
    mutable std::mutex shardsMutex_;
    std::vector<std::unique_ptr<FileCacheShard>> shards_; // guarded by shardsMutex_
    std::vector<std::thread::id> shardOwners_;            // guarded by shardsMutex_

    // The sweeping task sleeps on its own lock, never on the cache's.
    std::mutex sweeperMutex_;
    std::condition_variable sweeperWake_;
    bool stopping_ = false; // guarded by sweeperMutex_
    std::thread sweeper_;
};

} // namespace web
