// The cache's map, waiting list and reader counts under one lock, and its sweeping task.
// Descriptors are closed only after the lock is let go.
#include "web/file_cache.h"

#include <cassert>

#include <unistd.h>

namespace web {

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
    CachedFile* file = std::exchange(file_, nullptr);
    file->cache->release(file);
}

FileCache::FileCache(Clock clock) : clock_(std::move(clock)) {}

FileCache::~FileCache() {
    {
        std::lock_guard<std::mutex> lock(sweeperMutex_);
        stopping_ = true;
    }
    sweeperWake_.notify_all();
    if (sweeper_.joinable())
        sweeper_.join();
#ifndef NDEBUG
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [path, file] : files_)
        assert(file->readers == 0 && "a cached file outlived its cache");
    for (const auto& file : waiting_)
        assert(file->readers == 0 && "a cached file outlived its cache");
#endif
}

FileRef FileCache::acquire(std::string_view path) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = files_.find(path);
    if (it == files_.end())
        return FileRef();
    ++it->second->readers;
    return FileRef(it->second.get());
}

FileRef FileCache::insert(std::unique_ptr<CachedFile> file) {
    file->cache = this;
    std::unique_ptr<CachedFile> loser;
    FileRef ref;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto [it, inserted] = files_.try_emplace(file->path);
        if (inserted) {
            it->second = std::move(file);
        } else {
            loser = std::move(file);
        }
        ++it->second->readers;
        ref = FileRef(it->second.get());
    }
    // The entry that lost the race is closed here, outside the lock.
    return ref;
}

void FileCache::evict(CachedFile* file) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = files_.find(std::string_view(file->path));
    if (it == files_.end() || it->second.get() != file)
        return;
    waiting_.push_back(std::move(it->second));
    files_.erase(it);
}

void FileCache::release(CachedFile* file) {
    std::lock_guard<std::mutex> lock(mutex_);
    assert(file->readers > 0 && "readers count released twice");
    --file->readers;
}

void FileCache::releaseOwner(void* owner) {
    auto* file = static_cast<CachedFile*>(owner);
    file->cache->release(file);
}

std::size_t FileCache::sweep() {
    const CacheClock::time_point now = clock_();
    std::vector<std::unique_ptr<CachedFile>> closing;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Stage one: entries left waiting by an earlier sweep (or evicted) whose last
        // answer has ended.
        std::vector<std::unique_ptr<CachedFile>> stillRead;
        for (auto& file : waiting_) {
            if (file->readers == 0) {
                closing.push_back(std::move(file));
            } else {
                stillRead.push_back(std::move(file));
            }
        }
        waiting_.swap(stillRead);
        // Stage two: expired entries leave the map; only unread ones are closed now.
        for (auto it = files_.begin(); it != files_.end();) {
            if (now - it->second->created <= kCacheDuration) {
                ++it;
                continue;
            }
            if (it->second->readers == 0) {
                closing.push_back(std::move(it->second));
            } else {
                waiting_.push_back(std::move(it->second));
            }
            it = files_.erase(it);
        }
    }
    // Closing happens after the lock is let go; ~CachedFile closes each descriptor.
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
    std::lock_guard<std::mutex> lock(mutex_);
    return files_.size();
}

std::size_t FileCache::waitingCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_.size();
}

} // namespace web
