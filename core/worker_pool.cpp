#include "core/worker_pool.h"

#include "core/connection.h"

namespace core {

WorkerPool::WorkerPool(const ServerSettings& settings, const RouteTable& routes)
    : settings_(settings) {
    unsigned n = settings.threads != 0 ? settings.threads : std::thread::hardware_concurrency();
    if (n == 0)
        n = 1;
    for (unsigned i = 0; i < n; ++i)
        loops_.push_back(std::make_unique<LoopThread>(settings, routes, *this, i));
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
    while (current < settings_.concurrencyLimit) {
        if (active_.compare_exchange_weak(current, current + 1, std::memory_order_relaxed))
            return true;
    }
    return false;
}

void WorkerPool::release() {
    active_.fetch_sub(1, std::memory_order_relaxed);
}

void WorkerPool::adopt(std::size_t loop, int fd, const sockaddr* peer, socklen_t peerLength) {
    loops_[loop]->adopt(fd, peer, peerLength);
}

ReadinessSet& WorkerPool::readiness(std::size_t loop) {
    return loops_[loop]->readiness();
}

LoopStats& WorkerPool::stats(std::size_t loop) {
    return loops_[loop]->stats();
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
