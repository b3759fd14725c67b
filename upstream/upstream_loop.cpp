// The sweep runs only while calls are in flight: the last one unwatched, the timer is left to
// lapse and is armed again by the next watch.
#include "upstream/upstream_loop.h"

#include <utility>

namespace upstream {
namespace {

using namespace std::chrono_literals;

constexpr Deadline::Clock::duration kSweepInterval = 100ms;
// Enough for every call of a busy loop to the one upstream to hold a session of its own.
constexpr std::size_t kSessionsPerLoop = 64;
constexpr std::size_t kSessionsPerUpstream = 32;

} // namespace

UpstreamLoop::UpstreamLoop(asio::execution_context& context)
    : service(context), sessions_(kSessionsPerLoop, kSessionsPerUpstream) {}

core::Result<NameLookups*, core::Error> UpstreamLoop::lookups(const asio::any_io_executor& ex,
                                                              const std::string& nameServer) {
    if (lookups_ == nullptr) {
        auto made = NameLookups::create(ex, nameServer);
        if (!made)
            return core::unexpected(std::move(made.error()));
        lookups_ = std::move(made.value());
    }
    return lookups_.get();
}

core::Result<TlsClientContext*, core::Error>
UpstreamLoop::tls(const std::shared_ptr<const TrustRoots>& roots) {
    if (!contexts_.empty() && contexts_.back()->roots() == roots.get())
        return contexts_.back().get();
    auto made = TlsClientContext::create(roots);
    if (!made)
        return core::unexpected(std::move(made.error()));
    contexts_.push_back(std::move(made.value()));
    return contexts_.back().get();
}

void UpstreamLoop::watch(Deadline& d, const asio::any_io_executor& ex) {
    d.next_ = head_;
    d.prev_ = nullptr;
    if (head_ != nullptr)
        head_->prev_ = &d;
    head_ = &d;
    d.linked_ = true;
    if (!timer_)
        timer_.emplace(ex);
    if (!sweeping_)
        armSweep();
}

void UpstreamLoop::unwatch(Deadline& d) {
    if (!d.linked_)
        return;
    if (d.prev_ != nullptr)
        d.prev_->next_ = d.next_;
    else
        head_ = d.next_;
    if (d.next_ != nullptr)
        d.next_->prev_ = d.prev_;
    d.linked_ = false;
}

void UpstreamLoop::shutdown() {
    // Calls still in flight are destroyed after this; they must find nothing to unlink.
    for (Deadline* d = head_; d != nullptr; d = d->next_)
        d->linked_ = false;
    head_ = nullptr;
    timer_.reset();
    // Its lookups in flight end here, while the loop's services still stand.
    lookups_.reset();
}

void UpstreamLoop::armSweep() {
    sweeping_ = true;
    timer_->expires_after(kSweepInterval);
    timer_->async_wait([this](const asio::error_code& ec) {
        sweeping_ = false;
        if (ec)
            return;
        sweep();
    });
}

void UpstreamLoop::sweep() {
    const Deadline::Clock::time_point now = Deadline::Clock::now();
    for (Deadline* d = head_; d != nullptr; d = d->next_) {
        if (now < d->callEnd && now < d->connectEnd)
            continue;
        // Closed again at every sweep: connecting to a name's next address opens a new
        // socket after the first was closed.
        if (!d->expired)
            d->connectExpired = now >= d->connectEnd && now < d->callEnd;
        d->expired = true;
        asio::error_code ignored;
        if (d->socket != nullptr)
            d->socket->close(ignored);
        if (d->lookup != nullptr)
            d->lookup->abandon();
    }
    if (head_ != nullptr)
        armSweep();
}

} // namespace upstream
