// fetchBoard on the calling loop thread: a new TCP connection and TLS handshake per request
// (offering the session the upstream gave an earlier call), HTTP/2 or HTTP/1.1 as ALPN
// decides, redirects by our own rules, and the connection closed once its answer is read.
// Each io_context gets one UpstreamLoop service holding its session cache, its name lookups and
// the sweep that enforces the time limits, so nothing here is shared between loop threads but
// the trust roots.
#include "upstream/fetch_board.h"

#include "core/error.h"
#include "core/log.h"
#include "upstream/board_path.h"
#include "upstream/http2_exchange.h"
#include "upstream/https_url.h"
#include "upstream/name_lookup.h"
#include "upstream/response_head.h"
#include "upstream/tls_client.h"

#include <asio/connect.hpp>
#include <asio/execution_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace upstream {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Socket = asio::ip::tcp::socket;
using TlsStream = asio::ssl::stream<Socket>;
using Outcome = core::Result<FetchResult, FetchFailure>;

constexpr int kMaxRequests = 10;
constexpr std::size_t kBodyLimit = std::size_t{16} << 20;
constexpr std::size_t kRedirectBodyLimit = 2048;
// Interim (1xx) answers taken before the final one, as common clients take them.
constexpr int kMaxInterimAnswers = 5;
constexpr Clock::duration kConnectTimeout = 10s;
constexpr Clock::duration kCallTimeout = 30s;
constexpr Clock::duration kSweepInterval = 100ms;
constexpr int kKeepAliveSeconds = 15;
constexpr std::size_t kReadSize = 16384;
// Enough for every call of a busy loop to the one upstream to hold a session of its own.
constexpr std::size_t kSessionsPerLoop = 64;
constexpr std::size_t kSessionsPerUpstream = 32;
constexpr std::string_view kUserAgent = "Quorvane/" QUORVANE_VERSION;

struct Settings {
    std::string baseUrl = "https://huxley2.azurewebsites.net";
    std::shared_ptr<const TrustRoots> roots;
    core::Error tlsFailure; // why there are no roots
    std::string nameServer; // QUORVANE_TEST_NAME_SERVER: the tests' own, else resolv.conf's
};

Settings& settings() {
    static Settings s;
    return s;
}

FetchFailure failure(FetchFailureKind kind, std::string_view url, std::string_view cause) {
    std::string text = "Get \"";
    text.append(maskToken(url));
    text.append("\": ");
    text.append(maskToken(cause));
    return {kind, core::Error(std::move(text))};
}

// The time limits of one call, watched by its loop's sweep. The sweep closes the socket (and
// cancels a name lookup) of a call past a limit, so that the awaited operation ends at once.
struct Deadline {
    Clock::time_point callEnd;
    Clock::time_point connectEnd = Clock::time_point::max(); // while connecting only
    bool expired = false;
    bool connectExpired = false; // the limit reached was the connect limit
    Socket* socket = nullptr;
    LookupHandle* lookup = nullptr;
    Deadline* prev = nullptr;
    Deadline* next = nullptr;
    bool linked = false;
};

class UpstreamLoop final : public asio::execution_context::service {
  public:
    inline static asio::execution_context::id id;
    explicit UpstreamLoop(asio::execution_context& context)
        : service(context), sessions_(kSessionsPerLoop, kSessionsPerUpstream) {}

    SessionCache& sessions() { return sessions_; }

    // The loop's name lookups, started on first use.
    core::Result<NameLookups*, core::Error> lookups(const asio::any_io_executor& ex,
                                                    const std::string& nameServer) {
        if (lookups_ == nullptr) {
            auto made = NameLookups::create(ex, nameServer);
            if (!made)
                return core::unexpected(std::move(made.error()));
            lookups_ = std::move(made.value());
        }
        return lookups_.get();
    }

    // The loop's TLS context for these roots, built on first use. Roots loaded anew (tests do)
    // get a new context; the old one stays while its sessions and calls may still use it.
    core::Result<TlsClientContext*, core::Error>
    tls(const std::shared_ptr<const TrustRoots>& roots) {
        if (!contexts_.empty() && contexts_.back()->roots() == roots.get())
            return contexts_.back().get();
        auto made = TlsClientContext::create(roots);
        if (!made)
            return core::unexpected(std::move(made.error()));
        contexts_.push_back(std::move(made.value()));
        return contexts_.back().get();
    }

    void watch(Deadline& d, const asio::any_io_executor& ex) {
        d.next = head_;
        d.prev = nullptr;
        if (head_ != nullptr)
            head_->prev = &d;
        head_ = &d;
        d.linked = true;
        if (!timer_)
            timer_.emplace(ex);
        if (!sweeping_)
            armSweep();
    }

    void unwatch(Deadline& d) {
        if (!d.linked)
            return;
        if (d.prev != nullptr)
            d.prev->next = d.next;
        else
            head_ = d.next;
        if (d.next != nullptr)
            d.next->prev = d.prev;
        d.linked = false;
    }

  private:
    void shutdown() override {
        // Calls still in flight are destroyed after this; they must find nothing to unlink.
        for (Deadline* d = head_; d != nullptr; d = d->next)
            d->linked = false;
        head_ = nullptr;
        timer_.reset();
        // Its lookups in flight end here, while the loop's services still stand.
        lookups_.reset();
    }

    void armSweep() {
        sweeping_ = true;
        timer_->expires_after(kSweepInterval);
        timer_->async_wait([this](const asio::error_code& ec) {
            sweeping_ = false;
            if (ec)
                return;
            sweep();
        });
    }

    void sweep() {
        const Clock::time_point now = Clock::now();
        for (Deadline* d = head_; d != nullptr; d = d->next) {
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

    // Before the sessions: a session is freed while the library context it was made in lives.
    std::vector<std::unique_ptr<TlsClientContext>> contexts_;
    SessionCache sessions_;
    std::unique_ptr<NameLookups> lookups_;
    std::optional<asio::steady_timer> timer_;
    bool sweeping_ = false;
    Deadline* head_ = nullptr;
};

// What one request ended with: the final answer, or a redirect to follow.
struct Hop {
    std::optional<FetchResult> answer;
    std::string location; // when answer is empty
};

using HopResult = core::Result<Hop, core::Error>; // the cause on failure

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One call: its loop, its limits and the connection of the request in flight.
class Call {
  public:
    Call(UpstreamLoop& loop, const asio::any_io_executor& ex, TlsClientContext& tls)
        : loop_(loop), executor_(ex), tls_(tls) {
        deadline_.callEnd = Clock::now() + kCallTimeout;
        loop_.watch(deadline_, ex);
    }
    ~Call() {
        loop_.unwatch(deadline_);
        closeNow();
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    const Deadline& deadline() const { return deadline_; }

    // The request for url on a connection of its own; it is closed before this returns.
    asio::awaitable<HopResult> request(const HttpsUrl& url, bool lastAllowed) {
        HopResult hop = co_await exchange(url, lastAllowed);
        if (hop.has_value() && stream_ && handshaken_) {
            ClientHandshake::skipPeerShutdown(stream_->native_handle());
            asio::error_code ignored;
            co_await stream_->async_shutdown(asio::redirect_error(asio::use_awaitable, ignored));
        }
        closeNow();
        co_return hop;
    }

  private:
    void closeNow() {
        if (stream_) {
            asio::error_code ignored;
            stream_->next_layer().close(ignored);
            deadline_.socket = nullptr;
            stream_.reset();
        }
        handshaken_ = false;
    }

    static std::string causeOf(const asio::error_code& ec, std::string_view during) {
        std::string cause(during);
        cause.append(": ");
        cause.append(ec.message());
        return cause;
    }

    asio::awaitable<core::Result<void, core::Error>> connect(const HttpsUrl& url) {
        deadline_.connectEnd = Clock::now() + kConnectTimeout;
        stream_.emplace(executor_, tls_.context());
        Socket& socket = stream_->next_layer();
        deadline_.socket = &socket;
        asio::error_code ec;
        if (url.hostIsAddress) {
            const asio::ip::address address = asio::ip::make_address(url.host, ec);
            if (!ec)
                co_await socket.async_connect({address, url.port},
                                              asio::redirect_error(asio::use_awaitable, ec));
        } else {
            auto lookups = loop_.lookups(executor_, settings().nameServer);
            if (!lookups)
                co_return core::unexpected(std::move(lookups.error()));
            LookupHandle handle;
            deadline_.lookup = &handle;
            auto found = co_await lookups.value()->lookup(url.host, url.port, handle);
            deadline_.lookup = nullptr;
            if (!found)
                co_return core::unexpected(found.error().wrap("lookup " + url.host + ": "));
            if (!deadline_.expired)
                co_await asio::async_connect(socket, found.value(),
                                             asio::redirect_error(asio::use_awaitable, ec));
        }
        if (ec)
            co_return core::unexpected(core::Error(causeOf(ec, "dial tcp " + url.authority())));
        const int fd = socket.native_handle();
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveSeconds, sizeof kKeepAliveSeconds);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveSeconds, sizeof kKeepAliveSeconds);
        co_return core::Result<void, core::Error>();
    }

    asio::awaitable<core::Result<void, core::Error>> handshake(const HttpsUrl& url) {
        SSL* ssl = stream_->native_handle();
        if (auto prepared = tlsSide_.prepare(ssl, loop_.sessions(), tls_.generation(), url.host,
                                             url.port, url.hostIsAddress);
            !prepared)
            co_return prepared;
        asio::error_code ec;
        co_await stream_->async_handshake(asio::ssl::stream_base::client,
                                          asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            co_return core::unexpected(
                core::Error(tlsSide_.failed(ssl, causeOf(ec, "tls handshake"))));
        handshaken_ = true;
        deadline_.connectEnd = Clock::time_point::max();
        tlsSide_.succeeded(ssl);
        co_return core::Result<void, core::Error>();
    }

    // Reads what comes next onto the end of in_; 0 with ec set at the end of the stream.
    asio::awaitable<std::size_t> readMore(asio::error_code& ec) {
        const std::size_t had = in_.size();
        in_.resize(had + kReadSize);
        const std::size_t n =
            co_await stream_->async_read_some(asio::buffer(in_.data() + had, kReadSize),
                                              asio::redirect_error(asio::use_awaitable, ec));
        in_.resize(had + n);
        co_return n;
    }

    static bool endOfStream(const asio::error_code& ec) {
        return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
    }
    // The connection ended without TLS's closure alert: a body that ends at the close may
    // have been cut anywhere.
    static bool truncated(const asio::error_code& ec) {
        return ec == asio::ssl::error::stream_truncated;
    }

    asio::awaitable<HopResult> exchange(const HttpsUrl& url, bool lastAllowed) {
        if (auto connected = co_await connect(url); !connected)
            co_return core::unexpected(std::move(connected.error()));
        if (auto handshaken = co_await handshake(url); !handshaken)
            co_return core::unexpected(std::move(handshaken.error()));
        if (ClientHandshake::http2Selected(stream_->native_handle()))
            co_return co_await exchangeHttp2(url, lastAllowed);
        co_return co_await exchangeHttp1(url, lastAllowed);
    }

    // The final head at the front of in_ and its length, after the interim heads before it
    // (they take from the one head limit, and only a few are taken); the cause on failure.
    asio::awaitable<core::Result<std::pair<ResponseHead, std::size_t>, core::Error>>
    readFinalHead() {
        in_.clear();
        std::size_t interimBytes = 0;
        asio::error_code ec;
        for (int interim = 0;; ++interim) {
            ResponseHeadScanner scanner(kResponseHeadLimit - interimBytes);
            ResponseHeadScanner::State scan;
            while ((scan = scanner.scan(in_)) == ResponseHeadScanner::State::NeedMore) {
                co_await readMore(ec);
                if (endOfStream(ec))
                    co_return core::unexpected(
                        core::Error("the connection closed before the end of the head"));
                if (ec)
                    co_return core::unexpected(core::Error(causeOf(ec, "read response head")));
            }
            if (scan == ResponseHeadScanner::State::TooLarge)
                co_return core::unexpected(core::Error("response head over 10 MiB"));
            const std::size_t length = scanner.headLength();
            auto parsed = parseResponseHead(std::string_view(in_).substr(0, length));
            if (!parsed)
                co_return core::unexpected(parsed.error().wrap("malformed HTTP response: "));
            if (parsed->status >= 200)
                co_return std::pair{parsed.value(), length};
            // We never ask to upgrade.
            if (parsed->status == 101)
                co_return core::unexpected(core::Error("101 Switching Protocols, unasked for"));
            // An interim answer (100 Continue, 103 Early Hints): the real one follows.
            if (interim == kMaxInterimAnswers)
                co_return core::unexpected(core::Error("more than 5 interim answers"));
            interimBytes += length;
            in_.erase(0, length);
        }
    }

    asio::awaitable<HopResult> exchangeHttp1(const HttpsUrl& url, bool lastAllowed) {
        std::string request = "GET ";
        request.append(url.target);
        request.append(" HTTP/1.1\r\nHost: ");
        request.append(url.authority());
        request.append("\r\nUser-Agent: ");
        request.append(kUserAgent);
        request.append("\r\n\r\n");
        asio::error_code ec;
        co_await asio::async_write(*stream_, asio::buffer(request),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            co_return core::unexpected(core::Error(causeOf(ec, "write request")));

        auto final = co_await readFinalHead();
        if (!final)
            co_return core::unexpected(std::move(final.error()));
        const ResponseHead& head = final->first;
        const std::size_t headLength = final->second;

        if (isRedirect(head.status) && head.hasLocation) {
            if (lastAllowed)
                co_return core::unexpected(core::Error("stopped after 10 redirects"));
            Hop hop;
            hop.location.assign(head.location);
            // The body of a redirect is read only when it is short or of unknown length.
            if (head.framing == BodyFraming::Length &&
                head.contentLength > static_cast<std::int64_t>(kRedirectBodyLimit))
                co_return hop;
            ResponseBody drain(head, kRedirectBodyLimit);
            std::string dropped;
            in_.erase(0, headLength);
            drain.feed(in_, dropped);
            while (drain.state() == ResponseBody::State::NeedMore) {
                in_.clear();
                co_await readMore(ec);
                if (ec)
                    break;
                drain.feed(in_, dropped);
            }
            co_return hop;
        }

        FetchResult result;
        result.status = head.status;
        result.httpVersion = 1;
        ResponseBody body(head, kBodyLimit);
        if (head.framing == BodyFraming::Length && body.state() == ResponseBody::State::NeedMore)
            result.body.reserve(static_cast<std::size_t>(head.contentLength));
        body.feed(std::string_view(in_).substr(headLength), result.body);
        while (body.state() == ResponseBody::State::NeedMore) {
            in_.clear();
            co_await readMore(ec);
            if (truncated(ec) && head.framing == BodyFraming::UntilClose)
                co_return core::unexpected(
                    core::Error("the connection closed before the end of the body"));
            if (endOfStream(ec)) {
                body.finish();
                break;
            }
            if (ec)
                co_return core::unexpected(core::Error(causeOf(ec, "read response body")));
            body.feed(in_, result.body);
        }
        if (body.state() == ResponseBody::State::Failed) {
            if (body.failure() == ResponseBody::Failure::TooLarge)
                co_return core::unexpected(core::Error("response body over 16 MiB"));
            co_return core::unexpected(core::Error(body.failureText()));
        }
        Hop hop;
        hop.answer = std::move(result);
        co_return hop;
    }

    asio::awaitable<HopResult> exchangeHttp2(const HttpsUrl& url, bool lastAllowed) {
        auto x = Http2Exchange::start(url, kUserAgent, kResponseHeadLimit, kBodyLimit);
        if (x == nullptr)
            co_return core::unexpected(core::Error("HTTP/2 session could not be set up"));
        std::string out;
        asio::error_code ec;
        bool checked = false;
        bool redirect = false;
        for (;;) {
            out.clear();
            x->takeOutput(out);
            if (!out.empty()) {
                co_await asio::async_write(*stream_, asio::buffer(out),
                                           asio::redirect_error(asio::use_awaitable, ec));
                if (ec)
                    co_return core::unexpected(core::Error(causeOf(ec, "write request")));
            }
            if (!checked && x->state() != Http2Exchange::State::AwaitingHead && x->status() != 0) {
                checked = true;
                redirect = isRedirect(x->status()) && x->hasLocation();
                if (redirect && lastAllowed)
                    co_return core::unexpected(core::Error("stopped after 10 redirects"));
                if (redirect) {
                    if (x->contentLength() > static_cast<std::int64_t>(kRedirectBodyLimit))
                        break;
                    x->setBodyLimit(kRedirectBodyLimit);
                }
            }
            if (redirect && (x->state() != Http2Exchange::State::Body ||
                             x->body().size() >= kRedirectBodyLimit))
                break;
            if (x->state() == Http2Exchange::State::Done)
                break;
            if (x->state() == Http2Exchange::State::Failed) {
                if (x->bodyTooLarge())
                    co_return core::unexpected(core::Error("response body over 16 MiB"));
                co_return core::unexpected(core::Error(x->failureText()));
            }
            in_.clear();
            co_await readMore(ec);
            if (ec) {
                if (!endOfStream(ec))
                    co_return core::unexpected(core::Error(causeOf(ec, "read response")));
                x->peerClosed();
                continue;
            }
            x->receive(in_);
        }
        Hop hop;
        if (redirect) {
            hop.location = x->location();
            co_return hop;
        }
        FetchResult result;
        result.status = x->status();
        result.httpVersion = 2;
        result.body = std::move(x->body());
        hop.answer = std::move(result);
        co_return hop;
    }

    UpstreamLoop& loop_;
    asio::any_io_executor executor_;
    TlsClientContext& tls_;
    Deadline deadline_;
    ClientHandshake tlsSide_; // before stream_: the SSL object points at it
    std::optional<TlsStream> stream_;
    bool handshaken_ = false;
    std::string in_;
};

} // namespace

void initUpstream() {
    Settings& s = settings();
    const char* base = std::getenv("UPSTREAM_BASE_URL");
    s.baseUrl = base != nullptr && *base != '\0' ? base : "https://huxley2.azurewebsites.net";
    while (!s.baseUrl.empty() && s.baseUrl.back() == '/')
        s.baseUrl.pop_back();
    const char* ca = std::getenv("SSL_CERT_FILE");
    auto roots = TrustRoots::load(ca != nullptr ? ca : "");
    if (roots.has_value()) {
        s.roots = std::move(roots.value());
        s.tlsFailure = core::Error();
    } else {
        s.roots.reset();
        s.tlsFailure = std::move(roots.error());
    }
    const char* nameServer = std::getenv("QUORVANE_TEST_NAME_SERVER");
    s.nameServer = nameServer != nullptr ? nameServer : "";
}

void prepareLoop(asio::io_context& loop) {
    const Settings& s = settings();
    if (s.roots != nullptr)
        (void)asio::use_service<UpstreamLoop>(loop).tls(s.roots);
}

const std::string& upstreamBaseUrl() {
    return settings().baseUrl;
}

asio::awaitable<core::Result<FetchResult, FetchFailure>> fetchBoard(std::string path) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    Settings& s = settings();
    const std::string first = s.baseUrl + path;
    if (s.roots == nullptr)
        co_return core::unexpected(failure(FetchFailureKind::Failed, first, s.tlsFailure.text()));
    auto parsed = parseHttpsUrl(first);
    if (!parsed)
        co_return core::unexpected(failure(FetchFailureKind::Failed, first, parsed.error().text()));

    auto& loop = asio::use_service<UpstreamLoop>(asio::query(ex, asio::execution::context));
    auto tls = loop.tls(s.roots);
    if (!tls)
        co_return core::unexpected(failure(FetchFailureKind::Failed, first, tls.error().text()));
    Call call(loop, ex, *tls.value());
    HttpsUrl url = std::move(parsed.value());
    std::string urlText = first; // as logged; later the URL each redirect led to
    for (int request = 1;; ++request) {
        HopResult hop = co_await call.request(url, request == kMaxRequests);
        // An answer read whole stands even when a limit passed while its connection closed.
        if (hop && hop->answer)
            co_return std::move(*hop->answer);
        if (call.deadline().expired) {
            const char* cause = call.deadline().connectExpired
                                    ? "timeout: no connection within 10 s"
                                    : "timeout: no whole answer within 30 s";
            co_return core::unexpected(failure(FetchFailureKind::Timeout, urlText, cause));
        }
        if (!hop)
            co_return core::unexpected(
                failure(FetchFailureKind::Failed, urlText, hop.error().text()));
        auto next = resolveLocation(url, hop->location);
        if (!next)
            co_return core::unexpected(
                failure(FetchFailureKind::Failed, core::printable(hop->location),
                        "redirect to an unusable location: " + next.error().text()));
        url = std::move(next.value());
        urlText = url.text();
    }
}

} // namespace upstream
