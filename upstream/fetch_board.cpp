// fetchBoard over libcurl's multi socket interface, driven by the Asio loop of the calling
// thread. Each io_context gets one CurlLoop service (one CURLM); the server runs one io_context
// per thread, so a multi handle is only ever touched by its own loop thread. Every call uses a
// fresh easy handle and connection, closed when the call ends.
#include "upstream/fetch_board.h"

#include "upstream/board_path.h"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <curl/curl.h>

#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace upstream {
namespace {

constexpr long kMaxRedirects = 9; // ten requests per call
constexpr curl_off_t kBodyLimit = curl_off_t{16} << 20;
constexpr std::size_t kHeaderLimit = std::size_t{10} << 20;
constexpr long kConnectTimeoutMs = 10000;
constexpr long kCallTimeoutMs = 30000;
constexpr long kKeepAliveSeconds = 15;
constexpr const char* kUserAgent = "Quorvane/" QUORVANE_VERSION;

struct Settings {
    std::string baseUrl = "https://huxley2.azurewebsites.net";
    std::string caFile; // empty: the system roots
};

Settings& settings() {
    static Settings s;
    return s;
}

using Outcome = core::Result<FetchResult, FetchFailure>;

// The awaiting coroutine's completion handler, type-erased so that transfers of every caller
// sit in one table. The outcome is always posted, never delivered from inside libcurl.
class Completion {
  public:
    Completion() = default;
    template <typename Handler>
    explicit Completion(Handler handler)
        : impl_(std::make_unique<Impl<Handler>>(std::move(handler))) {}

    void post(Outcome outcome, const asio::any_io_executor& fallback) {
        if (impl_ != nullptr)
            impl_->post(std::move(outcome), fallback);
        impl_.reset();
    }

  private:
    struct Base {
        virtual ~Base() = default;
        virtual void post(Outcome outcome, const asio::any_io_executor& fallback) = 0;
    };
    template <typename Handler>
    struct Impl final : Base {
        explicit Impl(Handler h) : handler(std::move(h)) {}
        void post(Outcome outcome, const asio::any_io_executor& fallback) override {
            auto ex = asio::get_associated_executor(handler, fallback);
            asio::post(ex, [h = std::move(handler), o = std::move(outcome)]() mutable {
                std::move(h)(std::move(o));
            });
        }
        Handler handler;
    };
    std::unique_ptr<Base> impl_;
};

struct Transfer {
    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() {
        if (easy != nullptr)
            curl_easy_cleanup(easy);
        curl_slist_free_all(headers);
    }

    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::string url;
    std::string body;
    std::size_t headerBytes = 0; // of the answer being read
    bool bodyTooLarge = false;
    bool headersTooLarge = false;
    char error[CURL_ERROR_SIZE] = {};
    Completion done;
};

// A socket that libcurl asked us to watch. Sockets of connections are opened and closed by
// us (open/close socket callbacks); others (the resolver's wake-up pipe) are watched through
// a duplicate, so no descriptor number is ever closed behind the reactor's back.
struct Watch {
    explicit Watch(const asio::any_io_executor& ex) : descriptor(ex) {}
    asio::posix::stream_descriptor descriptor;
    curl_socket_t fd = CURL_SOCKET_BAD; // libcurl's number
    bool owned = false;
    int want = 0;    // CURL_POLL_IN / CURL_POLL_OUT bits
    int pending = 0; // waits queued and handlers running; the watch lives until it is 0
    bool armed[2] = {false, false};
    bool closed = false;
    std::list<Watch>::iterator self;
};

FetchFailure failure(FetchFailureKind kind, std::string_view url, std::string_view cause) {
    std::string text = "Get \"";
    text.append(maskToken(url));
    text.append("\": ");
    text.append(maskToken(cause));
    return {kind, std::move(text)};
}

class CurlLoop final : public asio::execution_context::service {
  public:
    inline static asio::execution_context::id id;

    explicit CurlLoop(asio::execution_context& context) : service(context) {
        multi_ = curl_multi_init();
        if (multi_ == nullptr)
            return;
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlLoop::onSocket);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlLoop::onTimer);
        curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    }
    ~CurlLoop() override { shutdown(); }

    void start(const asio::any_io_executor& ex, std::string url, Completion done);

  private:
    void shutdown() override;

    static int onSocket(CURL* easy, curl_socket_t s, int what, void* self, void* socketp);
    static int onTimer(CURLM* multi, long timeoutMs, void* self);
    static curl_socket_t onOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address);
    static int onCloseSocket(void* self, curl_socket_t fd);
    static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* transfer);
    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* transfer);

    Watch* addWatch(curl_socket_t fd, int ownFd, bool owned);
    void detach(Watch& w);
    void maybeFree(Watch& w);
    void arm(Watch& w);
    void onReady(Watch& w, int direction, const asio::error_code& ec);
    void drive(curl_socket_t fd, int events);
    void collectDone();
    Outcome outcomeOf(Transfer& t, CURLcode code);

    CURLM* multi_ = nullptr;
    std::optional<asio::any_io_executor> executor_;
    std::optional<asio::steady_timer> timer_;
    std::list<Watch> watches_;
    std::unordered_map<curl_socket_t, Watch*> watched_; // by libcurl's number
    std::unordered_map<CURL*, std::unique_ptr<Transfer>> transfers_;
};

void CurlLoop::shutdown() {
    for (auto& [easy, transfer] : transfers_)
        curl_multi_remove_handle(multi_, easy);
    transfers_.clear(); // drops the handlers (and the coroutines waiting on them) unrun
    if (multi_ != nullptr)
        curl_multi_cleanup(multi_);
    multi_ = nullptr;
    for (Watch& w : watches_) {
        if (w.closed)
            continue;
        asio::error_code ec;
        if (w.owned)
            ::close(w.descriptor.release());
        else
            w.descriptor.close(ec);
    }
    watched_.clear();
    watches_.clear();
    timer_.reset();
}

void CurlLoop::start(const asio::any_io_executor& ex, std::string url, Completion done) {
    if (!executor_) {
        executor_ = ex;
        timer_.emplace(ex);
    }
    auto transfer = std::make_unique<Transfer>();
    Transfer& t = *transfer;
    t.url = std::move(url);
    t.done = std::move(done);
    t.easy = curl_easy_init();
    if (multi_ == nullptr || t.easy == nullptr) {
        t.done.post(core::unexpected(failure(FetchFailureKind::Failed, t.url,
                                             "the HTTP client could not be set up")),
                    ex);
        return;
    }
    const Settings& s = settings();
    CURL* e = t.easy;
    curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_2TLS});
    curl_easy_setopt(e, CURLOPT_SSLVERSION, long{CURL_SSLVERSION_TLSv1_2});
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!s.caFile.empty()) {
        // The named bundle replaces the system roots, directory included.
        curl_easy_setopt(e, CURLOPT_CAINFO, s.caFile.c_str());
        curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
    // An empty proxy and "*" for no-proxy: the environment's proxy variables never apply.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, kBodyLimit);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, kCallTimeoutMs);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
    // libcurl would send "Accept: */*"; the request carries only the host and User-Agent.
    t.headers = curl_slist_append(nullptr, "Accept:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlLoop::onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlLoop::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &CurlLoop::onOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &CurlLoop::onCloseSocket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);

    transfers_.emplace(e, std::move(transfer));
    if (const CURLMcode mc = curl_multi_add_handle(multi_, e); mc != CURLM_OK) {
        auto node = transfers_.extract(e);
        node.mapped()->done.post(
            core::unexpected(
                failure(FetchFailureKind::Failed, node.mapped()->url, curl_multi_strerror(mc))),
            ex);
    }
    // libcurl has now asked for a timer; the transfer starts when it fires.
}

std::size_t CurlLoop::onBody(char* data, std::size_t size, std::size_t count, void* transfer) {
    auto& t = *static_cast<Transfer*>(transfer);
    const std::size_t n = size * count;
    if (t.body.size() + n > static_cast<std::size_t>(kBodyLimit)) {
        t.bodyTooLarge = true;
        return 0; // ends the transfer with a write error
    }
    t.body.append(data, n);
    return n;
}

std::size_t CurlLoop::onHeader(char* data, std::size_t size, std::size_t count, void* transfer) {
    auto& t = *static_cast<Transfer*>(transfer);
    const std::size_t n = size * count;
    // A status line starts a new answer (after a redirect or a 1xx): its limit and body are
    // its own.
    if (n >= 5 && std::string_view(data, 5) == "HTTP/") {
        t.headerBytes = 0;
        t.body.clear();
    }
    t.headerBytes += n;
    if (t.headerBytes > kHeaderLimit) {
        t.headersTooLarge = true;
        return 0;
    }
    return n;
}

Watch* CurlLoop::addWatch(curl_socket_t fd, int ownFd, bool owned) {
    // A stale entry under this number is a socket that is gone: drop it before the number is
    // registered again.
    if (auto it = watched_.find(fd); it != watched_.end())
        detach(*it->second);
    Watch& w = watches_.emplace_back(*executor_);
    w.self = std::prev(watches_.end());
    w.fd = fd;
    w.owned = owned;
    asio::error_code ec;
    w.descriptor.assign(ownFd, ec);
    if (ec) {
        w.closed = true;
        watches_.erase(w.self);
        return nullptr;
    }
    watched_[fd] = &w;
    return &w;
}

void CurlLoop::detach(Watch& w) {
    if (w.closed)
        return;
    w.closed = true;
    w.want = 0;
    if (auto it = watched_.find(w.fd); it != watched_.end() && it->second == &w)
        watched_.erase(it);
    asio::error_code ec;
    if (w.owned)
        ::close(w.descriptor.release()); // release() aborts the pending waits first
    else
        w.descriptor.close(ec);
    maybeFree(w);
}

void CurlLoop::maybeFree(Watch& w) {
    if (w.closed && w.pending == 0)
        watches_.erase(w.self);
}

curl_socket_t CurlLoop::onOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address) {
    auto& loop = *static_cast<CurlLoop*>(self);
    if (purpose != CURLSOCKTYPE_IPCXN)
        return CURL_SOCKET_BAD;
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0)
        return CURL_SOCKET_BAD;
    if (loop.addWatch(fd, fd, true) == nullptr) {
        ::close(fd);
        return CURL_SOCKET_BAD;
    }
    return fd;
}

int CurlLoop::onCloseSocket(void* self, curl_socket_t fd) {
    auto& loop = *static_cast<CurlLoop*>(self);
    if (auto it = loop.watched_.find(fd); it != loop.watched_.end() && it->second->owned) {
        loop.detach(*it->second);
        return 0;
    }
    return ::close(fd);
}

int CurlLoop::onSocket(CURL*, curl_socket_t s, int what, void* self, void*) {
    auto& loop = *static_cast<CurlLoop*>(self);
    auto it = loop.watched_.find(s);
    if (what == CURL_POLL_REMOVE) {
        if (it == loop.watched_.end())
            return 0;
        Watch& w = *it->second;
        if (w.owned)
            w.want = 0; // closed later through onCloseSocket
        else
            loop.detach(w);
        return 0;
    }
    Watch* w = it != loop.watched_.end() ? it->second : nullptr;
    if (w == nullptr) {
        const int dup = ::fcntl(s, F_DUPFD_CLOEXEC, 0);
        if (dup < 0)
            return -1;
        w = loop.addWatch(s, dup, false);
        if (w == nullptr) {
            ::close(dup);
            return -1;
        }
    }
    w->want = what & (CURL_POLL_IN | CURL_POLL_OUT);
    loop.arm(*w);
    return 0;
}

int CurlLoop::onTimer(CURLM*, long timeoutMs, void* self) {
    auto& loop = *static_cast<CurlLoop*>(self);
    if (!loop.timer_)
        return 0;
    if (timeoutMs < 0) {
        loop.timer_->cancel();
        return 0;
    }
    // Even a zero time-out goes through the loop: libcurl must not be re-entered from here.
    loop.timer_->expires_after(std::chrono::milliseconds(timeoutMs));
    loop.timer_->async_wait([&loop](const asio::error_code& ec) {
        if (ec)
            return;
        loop.drive(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
}

// The reactor reports readiness edge-triggered, and libcurl may leave bytes unread after one
// call; so a socket already ready is handled again at once instead of waiting for an edge
// that will not come.
void CurlLoop::arm(Watch& w) {
    static constexpr int kDirections[2] = {CURL_POLL_IN, CURL_POLL_OUT};
    for (int d = 0; d < 2; ++d) {
        if ((w.want & kDirections[d]) == 0 || w.armed[d])
            continue;
        w.armed[d] = true;
        ++w.pending;
        pollfd p{w.descriptor.native_handle(), static_cast<short>(d == 0 ? POLLIN : POLLOUT), 0};
        const bool readyNow = ::poll(&p, 1, 0) > 0;
        auto onDone = [this, &w, d](const asio::error_code& ec) { onReady(w, d, ec); };
        if (readyNow)
            asio::post(*executor_, [onDone]() { onDone(asio::error_code()); });
        else
            w.descriptor.async_wait(d == 0 ? asio::posix::stream_descriptor::wait_read
                                           : asio::posix::stream_descriptor::wait_write,
                                    onDone);
    }
}

void CurlLoop::onReady(Watch& w, int direction, const asio::error_code& ec) {
    w.armed[direction] = false;
    const int bit = direction == 0 ? CURL_POLL_IN : CURL_POLL_OUT;
    if (ec != asio::error::operation_aborted && !w.closed && (w.want & bit) != 0) {
        int events = direction == 0 ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
        if (ec)
            events |= CURL_CSELECT_ERR;
        // pending still counts this handler, so a socket closed inside stays alive until here.
        drive(w.fd, events);
    }
    --w.pending;
    // After a reactor error the socket is not watched again unless libcurl asks anew: waiting
    // on it again would only repeat the error.
    if (w.closed || (ec && ec != asio::error::operation_aborted))
        maybeFree(w);
    else
        arm(w);
}

void CurlLoop::drive(curl_socket_t fd, int events) {
    if (multi_ == nullptr)
        return;
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
    collectDone();
}

void CurlLoop::collectDone() {
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg != CURLMSG_DONE)
            continue;
        CURL* easy = msg->easy_handle;
        const CURLcode code = msg->data.result;
        auto node = transfers_.extract(easy);
        curl_multi_remove_handle(multi_, easy);
        if (node.empty())
            continue;
        Transfer& t = *node.mapped();
        t.done.post(outcomeOf(t, code), *executor_);
        // node dies here: the easy handle, and with it the connection, is closed.
    }
}

Outcome CurlLoop::outcomeOf(Transfer& t, CURLcode code) {
    const char* effective = nullptr;
    curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective);
    const std::string_view url = effective != nullptr ? std::string_view(effective) : t.url;
    if (code == CURLE_OK) {
        FetchResult r;
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &r.status);
        long version = 0;
        curl_easy_getinfo(t.easy, CURLINFO_HTTP_VERSION, &version);
        r.httpVersion = version == CURL_HTTP_VERSION_2_0 ? 2 : 1;
        r.body = std::move(t.body);
        return r;
    }
    if (code == CURLE_OPERATION_TIMEDOUT)
        return core::unexpected(failure(FetchFailureKind::Timeout, url, t.error));
    std::string_view cause = t.error[0] != '\0' ? t.error : curl_easy_strerror(code);
    if (code == CURLE_TOO_MANY_REDIRECTS)
        cause = "stopped after 10 redirects";
    else if (t.bodyTooLarge || code == CURLE_FILESIZE_EXCEEDED)
        cause = "response body over 16 MiB";
    else if (t.headersTooLarge)
        cause = "response head over 10 MiB";
    return core::unexpected(failure(FetchFailureKind::Failed, url, cause));
}

} // namespace

void initUpstream() {
    static std::once_flag curlReady;
    std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    Settings& s = settings();
    const char* base = std::getenv("UPSTREAM_BASE_URL");
    s.baseUrl = base != nullptr && *base != '\0' ? base : "https://huxley2.azurewebsites.net";
    while (!s.baseUrl.empty() && s.baseUrl.back() == '/')
        s.baseUrl.pop_back();
    const char* ca = std::getenv("SSL_CERT_FILE");
    s.caFile = ca != nullptr ? ca : "";
}

const std::string& upstreamBaseUrl() {
    return settings().baseUrl;
}

asio::awaitable<core::Result<FetchResult, FetchFailure>> fetchBoard(std::string path) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    auto& loop = asio::use_service<CurlLoop>(asio::query(ex, asio::execution::context));
    std::string url = settings().baseUrl + path;
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
        [&loop, &ex, &url](auto handler) {
            loop.start(ex, std::move(url), Completion(std::move(handler)));
        },
        asio::use_awaitable);
}

} // namespace upstream
