// Each producing thread owns a ring that only it fills and only the writer empties, so queuing
// a line is a copy and one release store. A ring that is full (the disk fell behind) spills
// into a locked overflow of the same size that the writer takes whole; the order of one
// thread's lines is kept because the writer empties the ring before the overflow. Beyond both,
// a line is dropped and counted: a destination that stops taking lines costs a bounded amount
// of memory, and the writer says so in one warning per kind of failure and minute.
#include "ops/access_log.h"

#include "core/log.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace ops {
namespace {

constexpr std::chrono::milliseconds kWriterTurn{20};
constexpr std::chrono::seconds kWarningInterval{60};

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
    core::appendPrintable(out, text, "\"\\");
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

std::size_t countLines(std::string_view text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Writes whole lines in pieces of at most PIPE_BUF bytes where lines allow, so that on a pipe
// shared with other writers (standard output) no other line lands inside one of ours.
void writeLines(int fd, std::string_view text) {
    while (!text.empty()) {
        std::size_t piece = text.size();
        if (piece > PIPE_BUF) {
            const std::size_t cut = text.rfind('\n', PIPE_BUF - 1);
            piece = cut == std::string_view::npos ? text.find('\n') : cut + 1;
            piece = piece == std::string_view::npos ? text.size() : piece;
        }
        const ssize_t w = ::write(fd, text.data(), piece);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return; // standard output closed: not the access log's to report
        text.remove_prefix(static_cast<std::size_t>(w));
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
    std::atomic<std::uint64_t> dropped{0}; // lines that found no room; stored by the producer
    std::uint64_t droppedSeen = 0;         // the writer's own: how many it has reported
    std::mutex overflowMutex;
    std::string overflow; // guarded by overflowMutex
    std::string line;     // the producer's own scratch
};

// Why lines were lost, for the warning: a system error of the write, a destination that takes
// nothing more (a stalled pipe), or queues that filled while the writer was held up.
struct LossKind {
    int err = 0; // errno of a failed write; 0 for the kinds below
    bool stalled = false;
    bool noReader = false; // a FIFO that nobody reads, waited for
    bool operator==(const LossKind&) const = default;
};

struct LossReport {
    LossKind kind;
    std::chrono::steady_clock::time_point lastWarned{};
    bool warned = false;
    std::uint64_t unreported = 0;
};

std::string lossText(const LossKind& kind, std::uint64_t lines) {
    std::string text = "access log: ";
    if (kind.err != 0)
        text += "write failed: " + std::string(std::strerror(kind.err));
    else if (kind.stalled)
        text += "the destination takes no more lines (a stalled reader)";
    else if (kind.noReader)
        text += "the FIFO has no reader";
    else
        text += "queues full while writing was held up";
    return text + "; " + std::to_string(lines) + " lines dropped";
}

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

// Opened for appending without blocking: a FIFO with no reader fails at once (ENXIO) rather
// than holding the writer, and so its stop, until one comes. A file made here gets 0640
// whatever the umask (a unit's UMask=0077 would leave it 0600); an existing one keeps its mode.
// -1 with errno on failure.
int openDestination(const std::string& path) {
    constexpr int kFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK;
    int fd = ::open(path.c_str(), kFlags);
    if (fd >= 0 || errno != ENOENT)
        return fd;
    fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0640);
    if (fd >= 0) {
        ::fchmod(fd, 0640);
        return fd;
    }
    // Made by someone else between the two calls: open theirs.
    return errno == EEXIST ? ::open(path.c_str(), kFlags) : -1;
}

} // namespace

struct AccessLog::Impl {
    // Tells a thread's producer apart from one of an earlier log at the same address.
    const std::uint64_t id = nextLogId.fetch_add(1);
    std::size_t ringBytes = AccessLog::kRingBytes;
    std::string path; // empty: standard error or standard output
    bool toStdout = false;
    int fd = -1;
    unsigned generation = 0;
    // The path is opened again at every turn until it opens: a FIFO without a reader (at
    // start, at a reopen, or once its reader left). fd, when open, is written meanwhile.
    bool retryOpen = false; // the writer's own after open()

    std::mutex producersMutex;
    std::vector<std::unique_ptr<Producer>> producers; // guarded by producersMutex

    std::mutex wakeMutex;
    std::condition_variable wake;
    bool stopping = false; // guarded by wakeMutex
    std::atomic<bool> reopenAsked{false};
    std::thread writer;
    std::string batch;   // the writer's own
    std::string pending; // the writer's own: bytes taken but not yet written
    std::atomic<std::uint64_t> writerDropped{0}; // stored by the writer
    std::vector<LossReport> losses;              // the writer's own

    void lose(LossKind kind, std::uint64_t lines) {
        if (lines == 0)
            return;
        if (kind.err != 0 || kind.stalled || kind.noReader)
            writerDropped.store(writerDropped.load(std::memory_order_relaxed) + lines,
                                std::memory_order_relaxed);
        auto it = std::find_if(losses.begin(), losses.end(),
                               [&](const LossReport& r) { return r.kind == kind; });
        if (it == losses.end()) {
            losses.push_back({kind});
            it = losses.end() - 1;
        }
        it->unreported += lines;
        warnLosses(false);
    }

    // One warning per kind at most every kWarningInterval, with the lines lost since the last
    // one; at the end (final) whatever is left unreported.
    void warnLosses(bool final) {
        const auto now = std::chrono::steady_clock::now();
        for (LossReport& r : losses) {
            if (r.unreported == 0 || (!final && r.warned && now - r.lastWarned < kWarningInterval))
                continue;
            core::logWarning(__FILE__, __LINE__, lossText(r.kind, r.unreported));
            r.unreported = 0;
            r.warned = true;
            r.lastWarned = now;
        }
    }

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
        // An empty overflow takes any line, so a line longer than the ring is still written.
        if (!p.overflow.empty() && p.overflow.size() + text.size() > p.size) {
            p.dropped.store(p.dropped.load(std::memory_order_relaxed) + 1,
                            std::memory_order_relaxed);
            return;
        }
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
            const std::uint64_t dropped = p->dropped.load(std::memory_order_relaxed);
            lose({}, dropped - p->droppedSeen);
            p->droppedSeen = dropped;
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

    // The writer never waits on a file or a pipe opened by path (it is non-blocking), so a
    // stalled reader costs lines, never the writer's turn; standard error and standard output
    // are shared with the rest of the process and keep their blocking writes.
    void flush() {
        if (path.empty()) {
            if (toStdout)
                writeLines(STDOUT_FILENO, batch);
            else if (!batch.empty())
                core::writeLogText(batch);
            batch.clear();
            return;
        }
        if (fd < 0) {
            lose({0, false, true}, countLines(pending) + countLines(batch));
            pending.clear();
            batch.clear();
            return;
        }
        if (pending.size() + batch.size() > ringBytes && !pending.empty()) {
            lose({0, true}, countLines(batch));
        } else {
            pending.append(batch);
        }
        batch.clear();
        std::size_t written = 0;
        while (written < pending.size()) {
            const ssize_t w = ::write(fd, pending.data() + written, pending.size() - written);
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            if (w < 0) {
                const int err = errno;
                // What is left of a line cut short is lost with the lines after it.
                std::string_view rest(pending);
                rest.remove_prefix(written);
                lose({err, false}, std::max<std::size_t>(countLines(rest), 1));
                written = pending.size();
                // The FIFO's reader left: wait for the next one rather than write into nothing.
                if (err == EPIPE) {
                    ::close(fd);
                    fd = -1;
                    retryOpen = true;
                }
                break;
            }
            written += static_cast<std::size_t>(w);
        }
        pending.erase(0, written);
    }

    void reopenIfAsked() {
        const unsigned g = reopenGeneration.load(std::memory_order_relaxed);
        const bool asked = g != generation || reopenAsked.exchange(false);
        generation = g;
        if (path.empty() || (!asked && !retryOpen))
            return;
        const int next = openDestination(path);
        if (next < 0 && errno == ENXIO) {
            if (!retryOpen)
                core::logWarning(__FILE__, __LINE__, noReaderText());
            retryOpen = true;
            return;
        }
        if (next < 0) {
            core::logWarning(__FILE__, __LINE__,
                             "ACCESS_LOG: cannot reopen " + path + ": " + std::strerror(errno) +
                                 (fd >= 0 ? "; writing on to the file already open" : ""));
            return;
        }
        if (retryOpen)
            core::logInfo("ACCESS_LOG: " + path + " is open again");
        retryOpen = false;
        if (fd >= 0)
            ::close(fd);
        fd = next;
    }

    std::string noReaderText() const {
        return "ACCESS_LOG: " + path + " is a FIFO with no reader; " +
               (fd >= 0 ? "writing on to the one already open and trying again"
                        : "its lines are dropped, and counted, until one opens it");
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
            if (stop) {
                // Whatever a pipe would not take by now is lost; say so once.
                if (!pending.empty())
                    lose({0, true}, countLines(pending));
                warnLosses(true);
                return;
            }
        }
    }
};

std::uint64_t AccessLog::droppedLines() const {
    std::uint64_t total = impl_->writerDropped.load(std::memory_order_relaxed);
    std::lock_guard lock(impl_->producersMutex);
    for (const auto& p : impl_->producers)
        total += p->dropped.load(std::memory_order_relaxed);
    return total;
}

AccessLog::AccessLog(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
    impl_->writer = std::thread([impl = impl_.get()] { impl->run(); });
}

AccessLog::~AccessLog() {
    close();
}

core::Result<std::unique_ptr<AccessLog>, core::Error> AccessLog::open(std::string_view destination,
                                                                      std::size_t ringBytes) {
    auto impl = std::make_unique<Impl>();
    impl->ringBytes = ringBytes;
    impl->generation = reopenGeneration.load(std::memory_order_relaxed);
    impl->toStdout = destination == "stdout";
    if (destination != "stderr" && destination != "stdout") {
        impl->path.assign(destination);
        impl->fd = openDestination(impl->path);
        if (impl->fd < 0 && errno == ENXIO) {
            impl->retryOpen = true;
            core::logWarning(__FILE__, __LINE__, impl->noReaderText());
        } else if (impl->fd < 0) {
            return core::unexpected(
                core::Error("ACCESS_LOG: cannot open " + impl->path + ": " + std::strerror(errno)));
        }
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

} // namespace ops
