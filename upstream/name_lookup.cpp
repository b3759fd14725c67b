// c-ares driven by the loop: c-ares says which of its sockets it wants to read or write
// (sock_state_cb), the loop waits for that readiness and for c-ares's next time-out, and hands
// each event back to ares_process_fd. Everything runs on the loop thread; one channel a loop.
#include "upstream/name_lookup.h"

#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstring>
#include <map>

#include <ares.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace upstream {
namespace {

constexpr int kFirstTimeoutMs = 3000;
constexpr int kTries = 3;

} // namespace

struct LookupHandle::Pending {
    explicit Pending(const asio::any_io_executor& ex) : wake(ex) {
        wake.expires_at(asio::steady_timer::time_point::max());
    }
    asio::steady_timer wake; // cancelled when the answer is in or the wait is abandoned
    bool answered = false;
    int status = ARES_SUCCESS;
    NameLookups::Endpoints found;
};

void LookupHandle::abandon() {
    if (pending_ != nullptr)
        pending_->wake.cancel();
}

struct NameLookups::Channel : std::enable_shared_from_this<Channel> {
    // A socket of c-ares and what it waits for.
    struct Watch {
        explicit Watch(const asio::any_io_executor& ex, int fd) : descriptor(ex, fd) {}
        asio::posix::stream_descriptor descriptor; // released, never closed: c-ares closes it
        bool wantRead = false;
        bool wantWrite = false;
        bool reading = false;
        bool writing = false;
        bool gone = false;
    };

    explicit Channel(const asio::any_io_executor& ex) : executor(ex), timer(ex) {}

    asio::any_io_executor executor;
    ares_channel channel = nullptr;
    asio::steady_timer timer;
    std::map<int, std::shared_ptr<Watch>> watches;
    bool closed = false;

    static void onSocketState(void* data, ares_socket_t fd, int readable, int writable) {
        static_cast<Channel*>(data)->socketState(fd, readable != 0, writable != 0);
    }

    void socketState(int fd, bool readable, bool writable) {
        auto it = watches.find(fd);
        if (!readable && !writable) {
            if (it == watches.end())
                return;
            Watch& w = *it->second;
            w.gone = true;
            asio::error_code ignored;
            w.descriptor.cancel(ignored);
            (void)w.descriptor.release();
            watches.erase(it);
            return;
        }
        if (it == watches.end())
            it = watches.emplace(fd, std::make_shared<Watch>(executor, fd)).first;
        it->second->wantRead = readable;
        it->second->wantWrite = writable;
        arm(fd, it->second);
    }

    void arm(int fd, const std::shared_ptr<Watch>& w) {
        if (w->wantRead && !w->reading) {
            w->reading = true;
            w->descriptor.async_wait(
                asio::posix::descriptor_base::wait_read,
                [self = shared_from_this(), fd, w](const asio::error_code& ec) {
                    w->reading = false;
                    self->ready(ec, w, fd, ARES_SOCKET_BAD);
                });
        }
        if (w->wantWrite && !w->writing) {
            w->writing = true;
            w->descriptor.async_wait(
                asio::posix::descriptor_base::wait_write,
                [self = shared_from_this(), fd, w](const asio::error_code& ec) {
                    w->writing = false;
                    self->ready(ec, w, ARES_SOCKET_BAD, fd);
                });
        }
    }

    void ready(const asio::error_code& ec, const std::shared_ptr<Watch>& w, int readFd,
               int writeFd) {
        if (closed || w->gone || ec)
            return;
        ares_process_fd(channel, readFd, writeFd);
        if (!closed && !w->gone)
            arm(readFd != ARES_SOCKET_BAD ? readFd : writeFd, w);
        armTimer();
    }

    // The next time-out of c-ares's queries, if any is in flight.
    void armTimer() {
        if (closed)
            return;
        timeval tv{};
        if (ares_timeout(channel, nullptr, &tv) == nullptr) {
            timer.cancel();
            return;
        }
        timer.expires_after(std::chrono::seconds(tv.tv_sec) +
                            std::chrono::microseconds(tv.tv_usec));
        timer.async_wait([self = shared_from_this()](const asio::error_code& ec) {
            if (ec || self->closed)
                return;
            ares_process_fd(self->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
            self->armTimer();
        });
    }

    void close() {
        if (closed)
            return;
        // Pending lookups are answered ARES_EDESTRUCTION here; their sockets are released.
        ares_destroy(channel);
        closed = true;
        timer.cancel();
    }
};

core::Result<std::unique_ptr<NameLookups>, core::Error>
NameLookups::create(const asio::any_io_executor& ex, const std::string& nameServer) {
    static const int library = ares_library_init(ARES_LIB_INIT_ALL);
    if (library != ARES_SUCCESS)
        return core::unexpected(
            core::Error(std::string("name lookups: ") + ares_strerror(library)));
    std::unique_ptr<NameLookups> made(new NameLookups());
    made->channel_ = std::make_shared<Channel>(ex);
    Channel& c = *made->channel_;
    ares_options options{};
    options.timeout = kFirstTimeoutMs;
    options.tries = kTries;
    options.sock_state_cb = &Channel::onSocketState;
    options.sock_state_cb_data = &c;
    const int status = ares_init_options(
        &c.channel, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_SOCK_STATE_CB);
    if (status != ARES_SUCCESS) {
        c.closed = true;
        return core::unexpected(core::Error(std::string("name lookups: ") + ares_strerror(status)));
    }
    if (!nameServer.empty()) {
        const int set = ares_set_servers_ports_csv(c.channel, nameServer.c_str());
        if (set != ARES_SUCCESS)
            return core::unexpected(core::Error("name lookups: the name server \"" + nameServer +
                                                "\": " + ares_strerror(set)));
    }
    return made;
}

// Ending the lookups cancels timers, whose throwing form Asio 1.22 alone offers; it reports no
// error that would be thrown.
NameLookups::~NameLookups() { // NOLINT(bugprone-exception-escape)
    if (channel_ != nullptr)
        channel_->close();
}

asio::awaitable<core::Result<NameLookups::Endpoints, core::Error>>
NameLookups::lookup(const std::string& host, std::uint16_t port, LookupHandle& handle) {
    auto pending = std::make_shared<LookupHandle::Pending>(channel_->executor);
    handle.pending_ = pending;
    ares_addrinfo_hints hints{};
    hints.ai_flags = ARES_AI_NUMERICSERV;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    const std::string service = std::to_string(port);
    // The callback owns one reference; it may run before ares_getaddrinfo returns (a name of
    // the hosts file), or much later, after the wait was abandoned.
    auto callback = [](void* arg, int status, int, ares_addrinfo* result) {
        std::unique_ptr<std::shared_ptr<LookupHandle::Pending>> held(
            static_cast<std::shared_ptr<LookupHandle::Pending>*>(arg));
        LookupHandle::Pending& p = **held;
        p.answered = true;
        p.status = status;
        for (const ares_addrinfo_node* n = result != nullptr ? result->nodes : nullptr;
             n != nullptr; n = n->ai_next) {
            asio::ip::tcp::endpoint endpoint;
            if ((n->ai_family != AF_INET && n->ai_family != AF_INET6) ||
                n->ai_addrlen > endpoint.capacity())
                continue;
            std::memcpy(endpoint.data(), n->ai_addr, n->ai_addrlen);
            endpoint.resize(n->ai_addrlen);
            p.found.push_back(endpoint);
        }
        ares_freeaddrinfo(result);
        p.wake.cancel();
    };
    ares_getaddrinfo(channel_->channel, host.c_str(), service.c_str(), &hints, callback,
                     new std::shared_ptr<LookupHandle::Pending>(pending));
    channel_->armTimer();
    if (!pending->answered) {
        asio::error_code ignored;
        co_await pending->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    handle.pending_.reset();
    if (!pending->answered)
        co_return core::unexpected(core::Error("lookup abandoned"));
    if (pending->status != ARES_SUCCESS)
        co_return core::unexpected(core::Error(std::string(ares_strerror(pending->status))));
    if (pending->found.empty())
        co_return core::unexpected(core::Error("no address"));
    co_return std::move(pending->found);
}

} // namespace upstream
