// The cache's shards (one per serving thread), their two-stage release and the sweeping task.
// Descriptors are closed only after every lock is let go.
#include "web/file_cache.h"

#include <cassert>

#include <unistd.h>

namespace web {

namespace {

std::uint64_t nextCacheId() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

// The shard this thread used last, and the cache it belongs to. Production has one cache, so
// this stays put after a thread's first request.
struct ShardSlot {
    std::uint64_t cacheId = 0;
    FileCacheShard* shard = nullptr;
};
thread_local ShardSlot tlsShard;

// Both sweep stages over one shard, under its lock; what is to be closed moves to closing.
void sweepShard(FileCacheShard& shard, CacheClock::time_point now,
                std::vector<std::unique_ptr<CachedFile>>& closing) {
    std::lock_guard<std::mutex> lock(shard.mutex);
    // Stage one: entries left waiting by an earlier sweep (or evicted) whose last answer has
    // ended. The acquire load pairs with the release of that answer's count.
    std::size_t kept = 0;
    for (auto& file : shard.waiting) {
        if (file->readers.load(std::memory_order_acquire) == 0) {
            closing.push_back(std::move(file));
        } else {
            shard.waiting[kept++] = std::move(file);
        }
    }
    shard.waiting.resize(kept);
    // Stage two: expired entries leave the map; only unread ones are closed now.
    for (auto it = shard.files.begin(); it != shard.files.end();) {
        if (now - it->second->created <= kCacheDuration) {
            ++it;
            continue;
        }
        if (it->second->readers.load(std::memory_order_acquire) == 0) {
            closing.push_back(std::move(it->second));
        } else {
            shard.waiting.push_back(std::move(it->second));
        }
        it = shard.files.erase(it);
    }
}

} // namespace

CachedFile::~CachedFile() {
    if (fd >= 0)
        ::close(fd);
}

FileRef& FileRef::operator=(FileRef&& other) noexcept {
    if (this != &other) {
        reset();
        file_ = std::exchange(other.file_, nullptr);
    }
    return *this;
}

void FileRef::reset() {
    if (file_ == nullptr)
        return;
    FileCache::release(std::exchange(file_, nullptr));
}

FileCache::FileCache(Clock clock) : clock_(std::move(clock)), id_(nextCacheId()) {}

FileCache::~FileCache() {
    {
        std::lock_guard<std::mutex> lock(sweeperMutex_);
        stopping_ = true;
    }
    sweeperWake_.notify_all();
    if (sweeper_.joinable())
        sweeper_.join();
#ifndef NDEBUG
    std::lock_guard<std::mutex> lock(shardsMutex_);
    for (const auto& shard : shards_) {
        std::lock_guard<std::mutex> shardLock(shard->mutex);
        for (const auto& [path, file] : shard->files)
            assert(file->readers == 0 && "a cached file outlived its cache");
        for (const auto& file : shard->waiting)
            assert(file->readers == 0 && "a cached file outlived its cache");
    }
#endif
}

FileCacheShard& FileCache::localShard() {
    ShardSlot& slot = tlsShard;
    if (slot.cacheId == id_)
        return *slot.shard;
    std::lock_guard<std::mutex> lock(shardsMutex_);
    const std::thread::id self = std::this_thread::get_id();
    std::size_t i = 0;
    while (i < shardOwners_.size() && shardOwners_[i] != self)
        ++i;
    if (i == shardOwners_.size()) {
        shards_.push_back(std::make_unique<FileCacheShard>());
        shardOwners_.push_back(self);
    }
    slot = ShardSlot{id_, shards_[i].get()};
    return *slot.shard;
}

FileRef FileCache::acquire(std::string_view path) {
    FileCacheShard& shard = localShard();
    std::lock_guard<std::mutex> lock(shard.mutex);
    const auto it = shard.files.find(path);
    if (it == shard.files.end())
        return FileRef();
    it->second->readers.fetch_add(1, std::memory_order_relaxed);
    return FileRef(it->second.get());
}

FileRef FileCache::insert(std::unique_ptr<CachedFile> file) {
    FileCacheShard& shard = localShard();
    file->shard = &shard;
    std::unique_ptr<CachedFile> loser;
    FileRef ref;
    {
        std::lock_guard<std::mutex> lock(shard.mutex);
        const auto [it, inserted] = shard.files.try_emplace(file->path);
        if (inserted) {
            it->second = std::move(file);
        } else {
            loser = std::move(file);
        }
        it->second->readers.fetch_add(1, std::memory_order_relaxed);
        ref = FileRef(it->second.get());
    }
    // The entry that lost the race is closed here, outside the lock.
    return ref;
}

void FileCache::evict(CachedFile* file) {
    FileCacheShard& shard = *file->shard;
    std::lock_guard<std::mutex> lock(shard.mutex);
    const auto it = shard.files.find(std::string_view(file->path));
    if (it == shard.files.end() || it->second.get() != file)
        return;
    shard.waiting.push_back(std::move(it->second));
    shard.files.erase(it);
}

void FileCache::release(CachedFile* file) {
    // Release ordering: everything the answer did with the entry happens before a sweep that
    // sees the count at zero closes it.
    [[maybe_unused]] const int before = file->readers.fetch_sub(1, std::memory_order_release);
    assert(before > 0 && "readers count released twice");
}

void FileCache::releaseOwner(void* owner) {
    release(static_cast<CachedFile*>(owner));
}

std::size_t FileCache::sweep() {
    const CacheClock::time_point now = clock_();
    std::vector<std::unique_ptr<CachedFile>> closing;
    {
        std::lock_guard<std::mutex> lock(shardsMutex_);
        for (const auto& shard : shards_)
            sweepShard(*shard, now, closing);
    }
    // Closing happens after the locks are let go; ~CachedFile closes each descriptor.
    return closing.size();
}

void FileCache::startSweeping(std::chrono::milliseconds interval) {
    assert(!sweeper_.joinable() && "sweeping started twice");
    sweeper_ = std::thread([this, interval] {
        std::unique_lock<std::mutex> lock(sweeperMutex_);
        while (!sweeperWake_.wait_for(lock, interval, [this] { return stopping_; })) {
            lock.unlock();
            (void)sweep();
            lock.lock();
        }
    });
}

std::size_t FileCache::size() const {
    std::lock_guard<std::mutex> lock(shardsMutex_);
    std::size_t n = 0;
    for (const auto& shard : shards_) {
        std::lock_guard<std::mutex> shardLock(shard->mutex);
        n += shard->files.size();
    }
    return n;
}

std::size_t FileCache::waitingCount() const {
    std::lock_guard<std::mutex> lock(shardsMutex_);
    std::size_t n = 0;
    for (const auto& shard : shards_) {
        std::lock_guard<std::mutex> shardLock(shard->mutex);
        n += shard->waiting.size();
    }
    return n;
}

} // namespace web
