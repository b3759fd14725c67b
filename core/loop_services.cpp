#include "core/loop_services.h"

#include <cassert>

#include <sys/mman.h>

namespace core {
namespace {

// Free buffers a loop keeps for the next requests; any beyond go back at once.
constexpr std::size_t kKeepFreeBuffers = 16;

// Each block starts with a tag saying where it came from, so that delete can tell.
constexpr std::size_t kBlockTag = 16;
constexpr unsigned char kMapped = 1;
constexpr unsigned char kHeap = 2;

} // namespace

void* ConnectionBuffers::operator new(std::size_t size) {
    const std::size_t total = size + kBlockTag;
    void* p = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    unsigned char tag = kMapped;
    if (p == MAP_FAILED) {
        p = ::operator new(total);
        tag = kHeap;
    }
    static_cast<unsigned char*>(p)[0] = tag;
    return static_cast<unsigned char*>(p) + kBlockTag;
}

void ConnectionBuffers::operator delete(void* p, std::size_t size) {
    unsigned char* block = static_cast<unsigned char*>(p) - kBlockTag;
    if (block[0] == kMapped)
        ::munmap(block, size + kBlockTag);
    else
        ::operator delete(block);
}

std::chrono::steady_clock::time_point LoopServices::clock() {
    if (roundClock_ != std::chrono::steady_clock::time_point{})
        return roundClock_;
    return readClock();
}

std::int64_t LoopServices::now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock().time_since_epoch())
        .count();
}

std::unique_ptr<ConnectionBuffers> LoopServices::takeBuffers() {
    if (free_.empty())
        return std::make_unique<ConnectionBuffers>();
    std::unique_ptr<ConnectionBuffers> b = std::move(free_.back());
    free_.pop_back();
    return b;
}

void LoopServices::giveBack(std::unique_ptr<ConnectionBuffers> buffers, bool clean) {
    // Requests in flight at once on one loop are few (a connection gives its buffers back as
    // soon as nothing is pending); any beyond that go back at once, so that a burst leaves
    // idle connections holding nothing of it.
    if (free_.size() >= kKeepFreeBuffers)
        return;
    if (clean) {
        assert(buffers->inLen == 0 && buffers->outLen == 0 && !buffers->headRead);
        free_.push_back(std::move(buffers));
        return;
    }
    buffers->inLen = 0;
    buffers->outLen = 0;
    buffers->answerStart = 0;
    buffers->answerLength = 0;
    buffers->headRead = false;
    buffers->ctx.clear();
    free_.push_back(std::move(buffers));
}

void LoopServices::countClosed() {
    LoopStats::drop(stats_.connectionsOpen);
    admitted_.fetch_sub(1, std::memory_order_relaxed);
}

} // namespace core
