// fetchBoard on the calling loop thread: one call, its limits and its redirect policy. Each
// request of a call has a new connection (tls_connection) and one exchange over it, HTTP/2 or
// HTTP/1.1 as ALPN decides; the loop's upstream service (upstream_loop) keeps what the calls
// of one loop share, so nothing here is shared between loop threads but the trust roots.
#include "upstream/fetch_board.h"

#include "core/error.h"
#include "core/log.h"
#include "upstream/board_path.h"
#include "upstream/http1_exchange.h"
#include "upstream/http2_exchange.h"
#include "upstream/https_url.h"
#include "upstream/response_head.h"
#include "upstream/tls_client.h"
#include "upstream/tls_connection.h"
#include "upstream/upstream_loop.h"

#include <asio/this_coro.hpp>

#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

namespace upstream {
namespace {

using namespace std::chrono_literals;
using Clock = Deadline::Clock;

constexpr int kMaxRequests = 10;
constexpr std::size_t kBodyLimit = std::size_t{16} << 20;
constexpr std::size_t kRedirectBodyLimit = 2048;
constexpr Clock::duration kCallTimeout = 30s;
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

// What one request ended with: the final answer, or a redirect to follow.
struct Hop {
    std::optional<FetchResult> answer;
    std::string location; // when answer is empty
};

using HopResult = core::Result<Hop, core::Error>; // the cause on failure

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One call: its loop, its limits, and the requests it makes one after the other.
class Call {
  public:
    Call(UpstreamLoop& loop, const asio::any_io_executor& ex, TlsClientContext& tls)
        : loop_(loop), executor_(ex), tls_(tls) {
        deadline_.callEnd = Clock::now() + kCallTimeout;
        loop_.watch(deadline_, ex);
    }
    ~Call() { loop_.unwatch(deadline_); }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    const Deadline& deadline() const { return deadline_; }

    // The request for url on a connection of its own; it is closed before this returns.
    asio::awaitable<HopResult> request(const HttpsUrl& url, bool lastAllowed) {
        TlsConnection connection(loop_, executor_, tls_, deadline_);
        if (auto opened = co_await connection.open(url, settings().nameServer); !opened)
            co_return core::unexpected(std::move(opened.error()));
        std::unique_ptr<Exchange> exchange;
        if (connection.http2())
            exchange = Http2Exchange::start(url, kUserAgent, kResponseHeadLimit, kBodyLimit);
        else
            exchange = Http1Exchange::start(url, kUserAgent, kResponseHeadLimit, kBodyLimit);
        if (exchange == nullptr)
            co_return core::unexpected(core::Error("HTTP/2 session could not be set up"));
        HopResult hop = co_await drive(connection, *exchange, lastAllowed);
        if (hop)
            co_await connection.close();
        co_return hop;
    }

  private:
    // Moves bytes between the connection and the exchange until the answer is in, or, for a
    // redirect, until up to kRedirectBodyLimit bytes of its body have been read and dropped:
    // a redirect's body is not waited for when its stated length is over that, and a failure
    // while reading it does not stop the redirect.
    static asio::awaitable<HopResult> drive(TlsConnection& connection, Exchange& x,
                                            bool lastAllowed) {
        std::string bytes;
        bool checked = false;
        bool redirect = false;
        for (;;) {
            bytes.clear();
            x.takeOutput(bytes);
            if (!bytes.empty()) {
                if (auto written = co_await connection.write(bytes); !written)
                    co_return core::unexpected(std::move(written.error()));
            }
            if (!checked && x.state() != Exchange::State::AwaitingHead && x.status() != 0) {
                checked = true;
                redirect = isRedirect(x.status()) && x.hasLocation();
                if (redirect && lastAllowed)
                    co_return core::unexpected(core::Error("stopped after 10 redirects"));
                if (redirect) {
                    if (x.contentLength() > static_cast<std::int64_t>(kRedirectBodyLimit))
                        break;
                    x.setBodyLimit(kRedirectBodyLimit);
                }
            }
            if (redirect &&
                (x.state() != Exchange::State::Body || x.body().size() >= kRedirectBodyLimit))
                break;
            if (x.state() == Exchange::State::Done)
                break;
            if (x.state() == Exchange::State::Failed) {
                if (x.bodyTooLarge())
                    co_return core::unexpected(core::Error("response body over 16 MiB"));
                co_return core::unexpected(core::Error(x.failureText()));
            }
            asio::error_code ec;
            co_await connection.read(bytes, ec);
            if (redirect && ec && !TlsConnection::endOfStream(ec))
                break;
            if (TlsConnection::endOfStream(ec))
                x.peerClosed(TlsConnection::truncated(ec));
            else if (ec)
                x.readFailed(ec.message());
            else
                x.receive(bytes);
        }
        Hop hop;
        if (redirect) {
            hop.location = x.location();
            co_return hop;
        }
        FetchResult result;
        result.status = x.status();
        result.httpVersion = x.httpVersion();
        result.body = std::move(x.body());
        hop.answer = std::move(result);
        co_return hop;
    }

    UpstreamLoop& loop_;
    asio::any_io_executor executor_;
    TlsClientContext& tls_;
    Deadline deadline_;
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
