#include "core/worker_pool.h"

#include "core/loop_thread.h"

#include <algorithm>

namespace core {
namespace {

// How many connections more than the least loaded loop a loop may take before it hands new
// ones over.
constexpr std::size_t kHandOverSlack = 2;

} // namespace

WorkerPool::WorkerPool(const ServerSettings& settings, const RouteTable& routes)
    : settings_(settings),
      admissionLimit_(std::min(settings.concurrencyLimit, settings.descriptorRoom)) {
    unsigned n = settings.threads != 0 ? settings.threads : std::thread::hardware_concurrency();
    if (n == 0)
        n = 1;
    for (unsigned i = 0; i < n; ++i)
        loops_.push_back(
            std::make_unique<LoopThread>(settings, routes, observer_, observed_, active_, i));
}

WorkerPool::~WorkerPool() {
    stop();
    for (std::thread& t : threads_) {
        if (t.joinable())
            t.join();
    }
}

asio::io_context& WorkerPool::acceptContext() {
    return loops_.front()->context();
}

asio::io_context& WorkerPool::context(std::size_t loop) {
    return loops_[loop]->context();
}

bool WorkerPool::admit() {
    std::size_t current = active_.load(std::memory_order_relaxed);
    while (current < admissionLimit_) {
        if (active_.compare_exchange_weak(current, current + 1, std::memory_order_relaxed))
            return true;
    }
    return false;
}

void WorkerPool::adopt(std::size_t loop, int fd, const sockaddr* peer, socklen_t peerLength) {
    // The kernel spreads connections over the loops' listening sockets by a hash of their
    // addresses, which can leave one loop with twice as many keep-alive connections as
    // another (128 over five loops: 17 to 33). That loop's rounds are the longest and its
    // clients see the slowest answers, so a loop that holds clearly more than the least
    // loaded one passes the new socket on. Under connection churn the counts jitter and about
    // a third of new sockets move (a post to the other loop's queue each); that evens out the
    // loops' work there too.
    const std::size_t mine = loops_[loop]->load();
    std::size_t least = loop;
    std::size_t leastLoad = mine;
    for (std::size_t i = 0; i < loops_.size(); ++i) {
        const std::size_t load = loops_[i]->load();
        if (load < leastLoad) {
            least = i;
            leastLoad = load;
        }
    }
    if (mine < leastLoad + kHandOverSlack) {
        loops_[loop]->adopt(fd, peer, peerLength);
        return;
    }
    loops_[least]->handOver(fd, peer, peerLength);
}

Result<void, Error> WorkerPool::started() const {
    for (const auto& loop : loops_) {
        if (!loop->started())
            return loop->started();
    }
    return {};
}

ReadinessSet& WorkerPool::readiness(std::size_t loop) {
    return loops_[loop]->readiness();
}

LoopStats& WorkerPool::stats(std::size_t loop) {
    return loops_[loop]->stats();
}

const LoopLag& WorkerPool::lag(std::size_t loop) const {
    return loops_[loop]->lag();
}

LoopStatsTotals WorkerPool::sumLoopStats() const {
    LoopStatsTotals totals;
    for (const auto& loop : loops_)
        addLoopStats(loop->stats(), totals);
    return totals;
}

void WorkerPool::beginDrain(std::size_t loop) {
    loops_[loop]->beginDrain();
}

void WorkerPool::cutAtDrainBound(std::size_t loop) {
    loops_[loop]->cutAtDrainBound();
}

void WorkerPool::run() {
    for (auto& loop : loops_)
        loop->startSweeps();
    for (std::size_t i = 1; i < loops_.size(); ++i) {
        LoopThread* loop = loops_[i].get();
        threads_.emplace_back([loop] {
            auto guard = asio::make_work_guard(loop->context());
            loop->context().run();
        });
    }
    auto guard = asio::make_work_guard(loops_.front()->context());
    loops_.front()->context().run();
    // Serving has ended: every loop stops before the caller lets go of what they use.
    stop();
    for (std::thread& t : threads_) {
        if (t.joinable())
            t.join();
    }
}

void WorkerPool::stop() {
    for (auto& loop : loops_)
        loop->context().stop();
}

} // namespace core
