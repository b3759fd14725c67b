// Test support: a fake departure-board service over real TLS on 127.0.0.1. It makes a
// throwaway CA and a server certificate for 127.0.0.1 and localhost at start, offers only
// http/1.1 by ALPN, answers one request per connection by a script per path, and records
// every request head it reads and whether each handshake resumed a session. Resumption (a
// session cache and tickets) is off unless asked for at start.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

using namespace std::chrono_literals;

// What the fake does with one request.
struct UpstreamReply {
    enum class Mode {
        Answer,       // the head and the whole body, then a clean close
        Chunked,      // the body in chunked framing
        Hang,         // reads the request, then sends nothing until the client goes away
        ResetMidBody, // the head and half the body, then a TCP reset
        Truncate,     // Content-Length says 100 bytes more than the body that is sent
        Trickle,      // the head, then one body byte per trickleInterval
    };
    Mode mode = Mode::Answer;
    int status = 200;
    std::string body;
    std::string contentType = "application/json; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> fields; // extra header fields
    std::chrono::milliseconds trickleInterval = 200ms;

    static UpstreamReply answer(int status, std::string body);
    static UpstreamReply redirect(std::string location, int status = 302);
};

enum class Resumption {
    Off, // no session cache, no tickets: every handshake is a full one
    On,  // a session cache and tickets, under keys of this instance only
};

class FakeUpstream {
  public:
    // Listens on 127.0.0.1:port (0: any free port); none when the setup fails.
    static std::unique_ptr<FakeUpstream> start(int port = 0,
                                               Resumption resumption = Resumption::Off);
    ~FakeUpstream();
    FakeUpstream(const FakeUpstream&) = delete;
    FakeUpstream& operator=(const FakeUpstream&) = delete;

    int port() const { return port_; }
    std::string baseUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }
    // The CA certificate (PEM) and a file holding it, for SSL_CERT_FILE.
    const std::string& caPem() const { return caPem_; }
    const std::string& caFile() const { return caFile_; }
    // The server's certificate and key (PEM files), for another server under the same CA.
    const std::string& certFile() const { return certFile_; }
    const std::string& keyFile() const { return keyFile_; }

    // Scripts the answer for one path (the query is not part of it).
    void on(std::string path, UpstreamReply reply);
    // Paths prefix + "/N" for N = hops..1 redirect to prefix + "/N-1"; prefix + "/0" answers
    // finalReply. A request for prefix + "/hops" thus meets hops redirects.
    void redirectChain(const std::string& prefix, int hops, UpstreamReply finalReply);
    // Answers paths that have no script (404 with an empty body when unset).
    void setFallback(std::function<UpstreamReply(std::string_view path)> fallback);
    // The next n requests answer 500 with an empty body (also reachable as
    // GET /__control/fail-next/N).
    void failNext(int n);
    // Connections are accepted and then left without a TLS handshake.
    void setHangOnAccept(bool hang);
    // With resumption on: sessions offered from now on are refused (a full handshake follows,
    // and new tickets are still issued).
    void setRefuseSessions(bool refuse);

    // One entry per finished handshake, in order: whether it resumed a session.
    std::vector<bool> handshakes() const;
    // The bytes of the head the fake sends for an Answer reply (status line to empty line).
    static std::size_t headSize(const UpstreamReply& reply);
    // The raw heads (request line and fields, up to the empty line) in arrival order.
    std::vector<std::string> requestHeads() const;
    // Waits until at least n heads have been read.
    bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout = 5s) const;

    struct State;

  private:
    FakeUpstream() = default;
    int port_ = 0;
    std::string caPem_;
    std::string caFile_;
    std::string certFile_;
    std::string keyFile_;
    std::string scratchDir_;
    std::unique_ptr<State> state_;
};

// nghttpd, Debian's HTTP/2 server, serving the files of a directory over TLS with the
// certificate of a FakeUpstream (so the same CA file trusts it), with its frame log.
class Http2Upstream {
  public:
    // None when nghttpd is not installed or does not start listening.
    static std::unique_ptr<Http2Upstream> start(const FakeUpstream& certs,
                                                const std::string& docroot);
    ~Http2Upstream();
    Http2Upstream(const Http2Upstream&) = delete;
    Http2Upstream& operator=(const Http2Upstream&) = delete;

    int port() const { return port_; }
    std::string baseUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }
    // What nghttpd has printed so far (its -v frame log).
    std::string log() const;

  private:
    Http2Upstream() = default;
    int pid_ = -1;
    int port_ = 0;
    std::string logFile_;
};

// The script of the standalone fake: board paths answered from fixture files of dir.
// /all/F/to/T/10 from all-F-T.json, /next/F/to/T from next-F-T.json (codes in capitals); a
// journey without its own file gets all-no-service.json or next-no-service.json with "$FROM"
// and "$TO" replaced by its codes. Status 200, any accessToken; other paths 404.
std::function<UpstreamReply(std::string_view path)> fixtureBoards(std::string dir);

} // namespace testsupport
