// Reader counts, the two-stage release and entry lifetimes, driven by a fake clock.
#include "web/static/file_cache.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace web {
namespace {

using namespace std::chrono_literals;

// A clock that moves only when told to; shared with the cache through a pointer.
struct FakeClock {
    CacheClock::time_point now{std::chrono::hours(1)};
    FileCache::Clock fn() {
        return [this] { return now; };
    }
};

bool isOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

class FileCacheTest : public ::testing::Test {
  protected:
    // An entry over a fresh descriptor (a pipe end: any open descriptor will do here).
    std::unique_ptr<CachedFile> makeEntry(std::string path) {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        ::close(fds[1]);
        auto file = std::make_unique<CachedFile>();
        file->fd = fds[0];
        file->path = std::move(path);
        file->created = clock_.now;
        return file;
    }

    FakeClock clock_;
    FileCache cache_{clock_.fn()};
};

TEST_F(FileCacheTest, MissThenHitCountsReaders) {
    EXPECT_FALSE(cache_.acquire("/a.txt"));
    FileRef inserted = cache_.insert(makeEntry("/a.txt"));
    ASSERT_TRUE(inserted);
    EXPECT_EQ(inserted->readers, 1);
    {
        FileRef hit = cache_.acquire("/a.txt");
        ASSERT_TRUE(hit);
        EXPECT_EQ(hit.get(), inserted.get());
        EXPECT_EQ(inserted->readers, 2);
    }
    EXPECT_EQ(inserted->readers, 1);
    inserted.reset();
    EXPECT_FALSE(inserted);
    EXPECT_EQ(cache_.acquire("/a.txt")->readers, 1);
}

TEST_F(FileCacheTest, LosingInsertIsClosedAndTheWinnerUsed) {
    FileRef first = cache_.insert(makeEntry("/same"));
    auto second = makeEntry("/same");
    const int secondFd = second->fd;
    FileRef got = cache_.insert(std::move(second));
    EXPECT_EQ(got.get(), first.get());
    EXPECT_EQ(first->readers, 2);
    EXPECT_FALSE(isOpen(secondFd));
    EXPECT_EQ(cache_.size(), 1u);
}

TEST_F(FileCacheTest, DetachedCountEndsThroughTheReleaseHook) {
    FileRef ref = cache_.insert(makeEntry("/f"));
    CachedFile* owner = ref.detach();
    EXPECT_FALSE(ref);
    EXPECT_EQ(owner->readers, 1);
    FileCache::releaseOwner(owner);
    EXPECT_EQ(owner->readers, 0);
}

TEST_F(FileCacheTest, EntryExpiresAfterTenSeconds) {
    const int fd = cache_.insert(makeEntry("/f"))->fd;
    clock_.now += 10s;
    EXPECT_EQ(cache_.sweep(), 0u);
    EXPECT_TRUE(cache_.acquire("/f"));
    clock_.now += 1ms;
    EXPECT_EQ(cache_.sweep(), 1u);
    EXPECT_FALSE(cache_.acquire("/f"));
    EXPECT_FALSE(isOpen(fd));
}

TEST_F(FileCacheTest, FileInUseIsNeverClosed) {
    FileRef reading = cache_.insert(makeEntry("/big"));
    const int fd = reading->fd;
    clock_.now += 11s;
    // First stage: out of the map, so the path is looked up afresh, but the answer still
    // streaming from the descriptor keeps it open.
    EXPECT_EQ(cache_.sweep(), 0u);
    EXPECT_FALSE(cache_.acquire("/big"));
    EXPECT_EQ(cache_.waitingCount(), 1u);
    EXPECT_TRUE(isOpen(fd));
    // Still read at the next sweep: it waits again.
    clock_.now += 5s;
    EXPECT_EQ(cache_.sweep(), 0u);
    EXPECT_TRUE(isOpen(fd));
    // The answer ends: the sweep after that closes it.
    reading.reset();
    EXPECT_TRUE(isOpen(fd));
    clock_.now += 5s;
    EXPECT_EQ(cache_.sweep(), 1u);
    EXPECT_FALSE(isOpen(fd));
    EXPECT_EQ(cache_.waitingCount(), 0u);
}

TEST_F(FileCacheTest, NewEntryUnderAnExpiredPathLivesBesideTheWaitingOne) {
    FileRef old = cache_.insert(makeEntry("/p"));
    clock_.now += 11s;
    (void)cache_.sweep();
    FileRef fresh = cache_.insert(makeEntry("/p"));
    EXPECT_NE(fresh.get(), old.get());
    EXPECT_TRUE(isOpen(old->fd));
    EXPECT_EQ(cache_.acquire("/p").get(), fresh.get());
}

TEST_F(FileCacheTest, EvictedEntryIsReleasedOnceUnread) {
    FileRef ref = cache_.insert(makeEntry("/gone"));
    const int fd = ref->fd;
    cache_.evict(ref.get());
    EXPECT_FALSE(cache_.acquire("/gone"));
    EXPECT_EQ(cache_.sweep(), 0u);
    EXPECT_TRUE(isOpen(fd));
    ref.reset();
    EXPECT_EQ(cache_.sweep(), 1u);
    EXPECT_FALSE(isOpen(fd));
}

TEST_F(FileCacheTest, EvictingALosingEntryLeavesTheMapAlone) {
    FileRef first = cache_.insert(makeEntry("/x"));
    cache_.evict(first.get());
    FileRef second = cache_.insert(makeEntry("/x"));
    // An answer holding the old entry evicts it again: the newer one must stay.
    cache_.evict(first.get());
    EXPECT_EQ(cache_.acquire("/x").get(), second.get());
}

// With sweeps every 5 s at any phase, an entry leaves the map between 10 and 15 s after it
// was made.
TEST(FileCacheLifetime, BetweenTenAndFifteenSecondsAtAnySweepPhase) {
    for (int phaseMs = 0; phaseMs < 5000; phaseMs += 250) {
        SCOPED_TRACE(phaseMs);
        FakeClock clock;
        FileCache cache(clock.fn());
        const CacheClock::time_point firstSweep = clock.now;
        clock.now += std::chrono::milliseconds(phaseMs);
        const CacheClock::time_point created = clock.now;
        auto file = std::make_unique<CachedFile>();
        file->path = "/f";
        file->created = created;
        cache.insert(std::move(file)).reset();
        for (CacheClock::time_point sweepAt = firstSweep + kSweepInterval;;
             sweepAt += kSweepInterval) {
            clock.now = sweepAt;
            (void)cache.sweep();
            if (!cache.acquire("/f")) {
                EXPECT_GT(sweepAt - created, 10s);
                EXPECT_LE(sweepAt - created, 15s);
                break;
            }
            ASSERT_LT(sweepAt - created, 20s);
        }
    }
}

// Every thread looks entries up in a view of its own: an entry one thread made is found by
// the others without a second open, and a sweep or an eviction, from any thread, takes it out
// of every view at once, while a count held on another thread keeps it open.
TEST(FileCacheViews, OneEntryForAllThreadsAndRemovalReachesEveryView) {
    FakeClock clock;
    FileCache cache(clock.fn());
    const auto entry = [&](std::string path) {
        auto file = std::make_unique<CachedFile>();
        file->fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        file->path = std::move(path);
        file->created = clock.now;
        return file;
    };
    // Each helper thread stays alive until the end, so that every view is a thread's own.
    std::latch ready(2);
    std::latch finish(1);
    FileRef heldByA;
    CachedFile* made = nullptr;
    std::thread a([&] {
        EXPECT_FALSE(cache.acquire("/f")) << "an empty view before the entry exists";
        heldByA = cache.insert(entry("/f"));
        made = heldByA.get();
        ready.count_down();
        finish.wait();
    });
    std::thread b([&] {
        ready.count_down();
        finish.wait();
    });
    ready.wait();
    {
        FileRef seen = cache.acquire("/f");
        EXPECT_EQ(seen.get(), made) << "the entry another thread made";
    }
    EXPECT_EQ(cache.size(), 1u);

    const int fd = made->fd;
    clock.now += 11s;
    EXPECT_EQ(cache.sweep(), 0u);
    EXPECT_FALSE(cache.acquire("/f"));
    EXPECT_EQ(cache.waitingCount(), 1u);
    EXPECT_TRUE(isOpen(fd)) << "still read on thread A";
    heldByA.reset();
    EXPECT_EQ(cache.sweep(), 1u);
    EXPECT_FALSE(isOpen(fd));

    // An eviction on this thread empties every view, so a fresh entry is looked up.
    FileRef second = cache.insert(entry("/g"));
    CachedFile* evicted = second.get();
    cache.evict(evicted);
    second.reset();
    FileRef third = cache.insert(entry("/g"));
    EXPECT_NE(third.get(), nullptr);
    EXPECT_EQ(cache.acquire("/g").get(), third.get());
    finish.count_down();
    a.join();
    b.join();
}

// A view that missed an insertion made elsewhere catches up at its next miss, so a file is
// opened once however many threads ask for it.
TEST(FileCacheViews, ThreadsRacingForOnePathShareTheWinner) {
    FakeClock clock;
    FileCache cache(clock.fn());
    std::vector<std::thread> threads;
    std::vector<CachedFile*> got(8, nullptr);
    std::latch start(8);
    for (std::size_t t = 0; t < got.size(); ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            FileRef ref = cache.acquire("/one");
            if (!ref) {
                auto file = std::make_unique<CachedFile>();
                file->fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                file->path = "/one";
                file->created = clock.now;
                ref = cache.insert(std::move(file));
            }
            got[t] = ref.get();
            // Once the winner is in, every view finds it.
            EXPECT_EQ(cache.acquire("/one").get(), got[t]);
        });
    }
    for (auto& t : threads)
        t.join();
    for (CachedFile* file : got)
        EXPECT_EQ(file, got[0]);
    EXPECT_EQ(cache.size(), 1u);
}

TEST(FileCacheSweeper, SweepsOnItsOwnAndStopsWithTheCache) {
    FakeClock clock;
    std::atomic<bool> advanced{false};
    auto cache =
        std::make_unique<FileCache>([&] { return advanced ? clock.now + 11s : clock.now; });
    auto file = std::make_unique<CachedFile>();
    file->path = "/f";
    file->created = clock.now;
    cache->insert(std::move(file)).reset();
    cache->startSweeping(10ms);
    advanced = true;
    // The task sweeps every 10 ms; allow it plenty of time on a loaded machine.
    for (int i = 0; i < 500 && cache->size() != 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(cache->size(), 0u);
    cache.reset(); // joins the task
}

// Many threads taking and dropping entries through their views while sweeps run from another
// thread: counts never go wrong and nothing read is closed (checked under the sanitizers).
TEST(FileCacheConcurrency, AcquireReleaseAndSweepRace) {
    FakeClock clock;
    std::atomic<long> nowMs{0};
    FileCache cache([&] { return clock.now + std::chrono::milliseconds(nowMs.load()); });
    std::atomic<bool> stop{false};
    std::atomic<int> closedWhileRead{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::array<FileRef, 3> held;
            for (int i = 0; i < 2000; ++i) {
                const std::string path = "/f" + std::to_string((i + t) % 8);
                FileRef ref = cache.acquire(path);
                if (!ref) {
                    auto file = std::make_unique<CachedFile>();
                    file->fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                    file->path = path;
                    file->created = cache.now();
                    ref = cache.insert(std::move(file));
                }
                if (!isOpen(ref->fd))
                    ++closedWhileRead;
                // A few answers stay in flight across the sweeps, as slow clients do.
                held[static_cast<std::size_t>(i) % held.size()] = std::move(ref);
                for (const FileRef& h : held) {
                    if (h && !isOpen(h->fd))
                        ++closedWhileRead;
                }
            }
        });
    }
    std::thread sweeper([&] {
        while (!stop) {
            nowMs += 3000;
            (void)cache.sweep();
        }
    });
    for (auto& t : threads)
        t.join();
    stop = true;
    sweeper.join();
    EXPECT_EQ(closedWhileRead, 0);
}

} // namespace
} // namespace web
