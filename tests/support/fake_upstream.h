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
        Raw,          // body as it is (no head of the fake's own), as the flags below say
    };
    Mode mode = Mode::Answer;
    int status = 200;
    std::string body;
    std::string contentType = "application/json; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> fields; // extra header fields
    std::chrono::milliseconds trickleInterval = 200ms;
    // Raw only: body sent again and again until the client goes away; the connection then
    // left open until the client closes it; closed without TLS close_notify (a bare FIN).
    bool repeat = false;
    bool holdOpen = false;
    bool closeNotify = true;

    static UpstreamReply answer(int status, std::string body);
    static UpstreamReply redirect(std::string location, int status = 302);
};

enum class Resumption {
    Off, // no session cache, no tickets: every handshake is a full one
    On,  // a session cache and tickets, under keys of this instance only
};

// The server certificate a fake presents (its own CA signs it).
struct LeafCertificate {
    std::string commonName = "127.0.0.1";
    std::string altNames = "IP:127.0.0.1,DNS:localhost"; // empty: no subjectAltName at all
    std::chrono::seconds validFor{30L * 24 * 3600};      // from now
};

struct FakeUpstreamSetup {
    int port = 0;
    // An IPv4 literal to listen on (name it in leaf.altNames too, for clients to verify it).
    std::string address = "127.0.0.1";
    Resumption resumption = Resumption::Off;
    LeafCertificate leaf;
    // ALPN selects h2 when offered. The fake speaks no HTTP/2: it reads up to the preface's
    // first empty line, takes the request as one for the path "*", and its reply (Raw) holds
    // the server's frames.
    bool http2 = false;
};

class FakeUpstream {
  public:
    // Listens on setup.address:port, 127.0.0.1 unless set (0: any free port); none when the
    // setup fails.
    static std::unique_ptr<FakeUpstream> start(int port = 0,
                                               Resumption resumption = Resumption::Off);
    static std::unique_ptr<FakeUpstream> start(const FakeUpstreamSetup& setup);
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

// A DNS server on 127.0.0.1 (UDP) for QUORVANE_TEST_NAME_SERVER: A queries for the names it
// knows get their IPv4 address, AAAA queries for them an empty answer; names under .invalid
// get "no such name"; a query for any other name is read and never answered, as a name server
// that hangs.
class FakeNameServer {
  public:
    static std::unique_ptr<FakeNameServer>
    start(std::vector<std::pair<std::string, std::string>> addresses);
    ~FakeNameServer();
    FakeNameServer(const FakeNameServer&) = delete;
    FakeNameServer& operator=(const FakeNameServer&) = delete;

    // "127.0.0.1:PORT", as QUORVANE_TEST_NAME_SERVER takes it.
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // Queries read so far, answered or not.
    std::size_t queries() const;

    struct State;

  private:
    FakeNameServer() = default;
    int port_ = 0;
    std::unique_ptr<State> state_;
};

// The script of the standalone fake: board paths answered from fixture files of dir.
// /all/F/to/T/10 from all-F-T.json, /next/F/to/T from next-F-T.json (codes in capitals); a
// journey without its own file gets all-no-service.json or next-no-service.json with "$FROM"
// and "$TO" replaced by its codes. Status 200, any accessToken; other paths 404.
std::function<UpstreamReply(std::string_view path)> fixtureBoards(std::string dir);

} // namespace testsupport
