// Each producing thread owns a ring that only it fills and only the writer empties, so queuing
// a line is a copy and one release store. A ring that is full (the disk fell behind) spills
// into a locked overflow that the writer takes whole: lines are never dropped, and the order
// of one thread's lines is kept because the writer empties the ring before the overflow.
#include "core/access_log.h"

#include "core/log.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

namespace core {
namespace {

constexpr std::chrono::milliseconds kWriterTurn{20};

// Raised by SIGUSR1; each log compares it with the generation it last opened at.
std::atomic<unsigned> reopenGeneration{0};
static_assert(std::atomic<unsigned>::is_always_lock_free);

void onReopenSignal(int) {
    reopenGeneration.fetch_add(1, std::memory_order_relaxed);
}

// A quoted field must end where a parser expects it, so the quote and the backslash are
// escaped along with the control bytes; an empty field is "-".
void appendEscaped(std::string& out, std::string_view text) {
    if (text.empty()) {
        out.push_back('-');
        return;
    }
    appendPrintable(out, text, "\"\\");
}

void appendSeconds(std::string& out, std::chrono::microseconds d) {
    const long long us = d.count() < 0 ? 0 : d.count();
    char buf[32];
    const int n = std::snprintf(buf, sizeof buf, "%lld.%03lld", us / 1000000, us / 1000 % 1000);
    out.append(buf, static_cast<std::size_t>(n));
}

// "[25/Dec/2026:08:45:00 +0000]", formatted once per second per thread.
std::string_view localTimeField(std::time_t now) {
    thread_local std::time_t cachedAt = -1;
    thread_local char text[40];
    thread_local std::size_t length = 0;
    if (now != cachedAt) {
        tm local{};
        localtime_r(&now, &local);
        length = std::strftime(text, sizeof text, "[%d/%b/%Y:%H:%M:%S %z]", &local);
        cachedAt = now;
    }
    return {text, length};
}

void writeAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return; // a full disk loses the batch; the server goes on serving
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

struct Producer {
    explicit Producer(std::size_t bytes)
        : size(bytes), ring(std::make_unique_for_overwrite<char[]>(bytes)) {}
    const std::size_t size;
    std::unique_ptr<char[]> ring;
    std::atomic<std::size_t> head{0}; // bytes ever queued; stored by the producer
    std::atomic<std::size_t> tail{0}; // bytes ever taken; stored by the writer
    std::atomic<bool> spilling{false};
    std::mutex overflowMutex;
    std::string overflow; // guarded by overflowMutex
    std::string line;     // the producer's own scratch
};

} // namespace

void appendAccessLine(std::string& out, const AccessRecord& r, std::time_t now) {
    appendEscaped(out, r.peer);
    out.append(" - - ");
    out.append(localTimeField(now));
    out.append(" \"");
    if (r.protocol.empty() && r.method.empty() && r.target.empty()) {
        out.push_back('-');
    } else {
        appendEscaped(out, r.method);
        out.push_back(' ');
        appendEscaped(out, r.target);
        if (!r.protocol.empty()) {
            out.push_back(' ');
            appendEscaped(out, r.protocol);
        }
    }
    char buf[48];
    int n = std::snprintf(buf, sizeof buf, "\" %d %llu \"", r.status,
                          static_cast<unsigned long long>(r.bytes));
    out.append(buf, static_cast<std::size_t>(n));
    appendEscaped(out, r.referer);
    out.append("\" \"");
    appendEscaped(out, r.userAgent);
    out.append("\" ");
    appendSeconds(out, r.duration);
    if (r.upstreamStatus == 0) {
        out.append(" - -\n");
        return;
    }
    n = std::snprintf(buf, sizeof buf, " %d ", r.upstreamStatus);
    out.append(buf, static_cast<std::size_t>(n));
    appendSeconds(out, r.upstreamDuration);
    out.push_back('\n');
}

namespace {
std::atomic<std::uint64_t> nextLogId{1};
} // namespace

struct AccessLog::Impl {
    // Tells a thread's producer apart from one of an earlier log at the same address.
    const std::uint64_t id = nextLogId.fetch_add(1);
    std::size_t ringBytes = AccessLog::kRingBytes;
    std::string path; // empty: standard error
    int fd = -1;
    unsigned generation = 0;

    std::mutex producersMutex;
    std::vector<std::unique_ptr<Producer>> producers; // guarded by producersMutex

    std::mutex wakeMutex;
    std::condition_variable wake;
    bool stopping = false; // guarded by wakeMutex
    std::atomic<bool> reopenAsked{false};
    std::thread writer;
    std::string batch; // the writer's own

    ~Impl() {
        if (fd >= 0)
            ::close(fd);
    }

    Producer& local() {
        thread_local std::uint64_t owner = 0;
        thread_local Producer* producer = nullptr;
        if (owner == id)
            return *producer;
        auto made = std::make_unique<Producer>(ringBytes);
        std::lock_guard lock(producersMutex);
        producers.push_back(std::move(made));
        owner = id;
        producer = producers.back().get();
        return *producer;
    }

    static void queue(Producer& p, std::string_view text) {
        const std::size_t head = p.head.load(std::memory_order_relaxed);
        const std::size_t used = head - p.tail.load(std::memory_order_acquire);
        if (!p.spilling.load(std::memory_order_relaxed) && p.size - used >= text.size()) {
            const std::size_t at = head % p.size;
            const std::size_t first = std::min(text.size(), p.size - at);
            std::memcpy(p.ring.get() + at, text.data(), first);
            std::memcpy(p.ring.get(), text.data() + first, text.size() - first);
            p.head.store(head + text.size(), std::memory_order_release);
            return;
        }
        std::lock_guard lock(p.overflowMutex);
        p.overflow.append(text);
        p.spilling.store(true, std::memory_order_relaxed);
    }

    void takeRing(Producer& p) {
        const std::size_t head = p.head.load(std::memory_order_acquire);
        const std::size_t tail = p.tail.load(std::memory_order_relaxed);
        for (std::size_t i = tail; i < head;) {
            const std::size_t at = i % p.size;
            const std::size_t n = std::min(head - i, p.size - at);
            batch.append(p.ring.get() + at, n);
            i += n;
        }
        p.tail.store(head, std::memory_order_release);
    }

    // Moves every queued line into the batch, each thread's lines in their order.
    void collect() {
        std::lock_guard lock(producersMutex);
        for (auto& p : producers) {
            if (!p->spilling.load(std::memory_order_relaxed)) {
                takeRing(*p);
                continue;
            }
            // The ring's lines are older than the overflow's: take them first, under the lock
            // that keeps the producer off the ring until the overflow is empty again.
            std::lock_guard spill(p->overflowMutex);
            takeRing(*p);
            batch.append(p->overflow);
            p->overflow.clear();
            p->spilling.store(false, std::memory_order_relaxed);
        }
    }

    void flush() {
        if (batch.empty())
            return;
        if (path.empty())
            writeLogText(batch);
        else
            writeAll(fd, batch.data(), batch.size());
        batch.clear();
    }

    void reopenIfAsked() {
        const unsigned g = reopenGeneration.load(std::memory_order_relaxed);
        if (g == generation && !reopenAsked.exchange(false))
            return;
        generation = g;
        if (path.empty())
            return;
        const int next = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
        if (next < 0) {
            logLine("ACCESS_LOG: cannot reopen " + path + ": " + std::strerror(errno) +
                    "; writing on to the file already open");
            return;
        }
        ::close(fd);
        fd = next;
    }

    void run() {
        std::unique_lock lock(wakeMutex);
        for (;;) {
            const bool stop = wake.wait_for(lock, kWriterTurn, [this] { return stopping; });
            lock.unlock();
            collect();
            // Lines queued before the signal go to the old file, which rotation renamed.
            flush();
            reopenIfAsked();
            lock.lock();
            if (stop)
                return;
        }
    }
};

AccessLog::AccessLog(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
    impl_->writer = std::thread([impl = impl_.get()] { impl->run(); });
}

AccessLog::~AccessLog() {
    close();
}

Result<std::unique_ptr<AccessLog>, std::string> AccessLog::open(std::string_view destination,
                                                                std::size_t ringBytes) {
    auto impl = std::make_unique<Impl>();
    impl->ringBytes = ringBytes;
    impl->generation = reopenGeneration.load(std::memory_order_relaxed);
    if (destination != "stderr") {
        impl->path.assign(destination);
        impl->fd = ::open(impl->path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
        if (impl->fd < 0)
            return unexpected("ACCESS_LOG: cannot open " + impl->path + ": " +
                              std::strerror(errno));
    }
    return std::make_unique<AccessLog>(std::move(impl));
}

void AccessLog::write(const AccessRecord& record) {
    Producer& p = impl_->local();
    p.line.clear();
    appendAccessLine(p.line, record, std::time(nullptr));
    impl_->queue(p, p.line);
}

void AccessLog::close() {
    if (!impl_->writer.joinable())
        return;
    {
        std::lock_guard lock(impl_->wakeMutex);
        impl_->stopping = true;
    }
    impl_->wake.notify_one();
    impl_->writer.join();
}

void AccessLog::requestReopen() {
    impl_->reopenAsked.store(true);
}

void installReopenSignal() {
    struct sigaction action {};
    action.sa_handler = onReopenSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &action, nullptr);
}

} // namespace core
