// The cache's map and waiting list, the per-thread views that serve hits, the two-stage
// release and the sweeping task. Descriptors are closed only after every lock is let go.
#include "web/static/file_cache.h"

#include <cassert>

#include <unistd.h>

namespace web {

namespace {

std::uint64_t nextCacheId() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

// The view this thread used last, and the cache it belongs to. Production has one cache, so
// this stays put after a thread's first request.
struct ViewSlot {
    std::uint64_t cacheId = 0;
    FileCacheView* view = nullptr;
};
thread_local ViewSlot tlsView;

void putInView(FileCacheView& view, CachedFile* file) {
    // The key is a view of the entry's own path, so an older key must not stay behind.
    view.files.erase(std::string_view(file->path));
    view.files.emplace(std::string_view(file->path), file);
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
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [path, file] : files_)
        assert(file->readers == 0 && "a cached file outlived its cache");
    for (const auto& file : waiting_)
        assert(file->readers == 0 && "a cached file outlived its cache");
#endif
}

FileCacheView& FileCache::localView() {
    ViewSlot& slot = tlsView;
    if (slot.cacheId == id_)
        return *slot.view;
    std::lock_guard<std::mutex> lock(mutex_);
    const std::thread::id self = std::this_thread::get_id();
    std::size_t i = 0;
    while (i < viewOwners_.size() && viewOwners_[i] != self)
        ++i;
    if (i == viewOwners_.size()) {
        views_.push_back(std::make_unique<FileCacheView>());
        viewOwners_.push_back(self);
    }
    slot = ViewSlot{id_, views_[i].get()};
    return *slot.view;
}

FileRef FileCache::acquire(std::string_view path) {
    FileCacheView& view = localView();
    {
        std::lock_guard<std::mutex> lock(view.mutex);
        const auto it = view.files.find(path);
        if (it != view.files.end()) {
            it->second->readers.fetch_add(1, std::memory_order_relaxed);
            return FileRef(it->second);
        }
        // Nothing inserted since this view was brought up to date: a true miss.
        if (view.seenVersion == version_.load(std::memory_order_acquire))
            return FileRef();
    }
    // Another thread has put entries in since: bring this view up to date, then look again.
    std::lock_guard<std::mutex> lock(mutex_);
    std::lock_guard<std::mutex> viewLock(view.mutex);
    for (const auto& [key, file] : files_)
        putInView(view, file.get());
    view.seenVersion = version_.load(std::memory_order_relaxed);
    const auto it = view.files.find(path);
    if (it == view.files.end())
        return FileRef();
    it->second->readers.fetch_add(1, std::memory_order_relaxed);
    return FileRef(it->second);
}

FileRef FileCache::insert(std::unique_ptr<CachedFile> file) {
    FileCacheView& view = localView();
    std::unique_ptr<CachedFile> loser;
    FileRef ref;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto [it, inserted] = files_.try_emplace(file->path);
        if (inserted) {
            it->second = std::move(file);
            version_.fetch_add(1, std::memory_order_release);
        } else {
            loser = std::move(file);
        }
        it->second->readers.fetch_add(1, std::memory_order_relaxed);
        ref = FileRef(it->second.get());
        std::lock_guard<std::mutex> viewLock(view.mutex);
        putInView(view, it->second.get());
    }
    // The entry that lost the race is closed here, outside the lock.
    return ref;
}

void FileCache::dropFromViews(const std::vector<CachedFile*>& files) {
    for (const auto& view : views_) {
        std::lock_guard<std::mutex> lock(view->mutex);
        for (CachedFile* file : files) {
            const auto it = view->files.find(std::string_view(file->path));
            if (it != view->files.end() && it->second == file)
                view->files.erase(it);
        }
    }
}

void FileCache::evict(CachedFile* file) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = files_.find(std::string_view(file->path));
    if (it == files_.end() || it->second.get() != file)
        return;
    dropFromViews({file});
    waiting_.push_back(std::move(it->second));
    files_.erase(it);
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
        std::lock_guard<std::mutex> lock(mutex_);
        // Stage one: entries left waiting by an earlier sweep (or evicted) whose last answer
        // has ended. The acquire load pairs with the release of that answer's count.
        std::size_t kept = 0;
        for (auto& file : waiting_) {
            if (file->readers.load(std::memory_order_acquire) == 0) {
                closing.push_back(std::move(file));
            } else {
                waiting_[kept++] = std::move(file);
            }
        }
        waiting_.resize(kept);
        // Stage two: expired entries leave the map and every view first, so that no reader
        // can be added once their counts are read; only unread ones are closed now.
        std::vector<CachedFile*> expired;
        for (const auto& [path, file] : files_) {
            if (now - file->created > kCacheDuration)
                expired.push_back(file.get());
        }
        if (!expired.empty())
            dropFromViews(expired);
        for (CachedFile* file : expired) {
            const auto it = files_.find(std::string_view(file->path));
            if (file->readers.load(std::memory_order_acquire) == 0) {
                closing.push_back(std::move(it->second));
            } else {
                waiting_.push_back(std::move(it->second));
            }
            files_.erase(it);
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
