// One GET over a new HTTP/2 connection, as bytes in and bytes out: the caller moves the bytes
// between this and the TLS stream. Only this file and its implementation know nghttp2.
#pragma once

#include "upstream/https_url.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

using nghttp2_session = struct nghttp2_session;

namespace upstream {

class Http2Exchange {
  public:
    // Interim (1xx) heads taken before the final one; one more fails the exchange.
    static constexpr int kMaxInterimHeads = 5;

    enum class State {
        AwaitingHead, // the final head has not arrived yet
        Body,         // the final head is here (status, location); body bytes arriving
        Done,         // the stream ended cleanly: body() is the whole body
        Failed,       // see failureText()
    };

    // The client preface, settings and the request (the authority, the target and the
    // User-Agent, nothing else) are queued at once. Null when nghttp2 cannot set up a session.
    // headLimit bounds the fields of every field block of the answer together (interim heads,
    // the head and trailers), each counted as its name and value plus 4, as in HTTP/1.1.
    static std::unique_ptr<Http2Exchange> start(const HttpsUrl& url, std::string_view userAgent,
                                                std::size_t headLimit, std::size_t bodyLimit);
    ~Http2Exchange();
    Http2Exchange(const Http2Exchange&) = delete;
    Http2Exchange& operator=(const Http2Exchange&) = delete;

    // Appends what the session wants sent; false (and Failed) when the session broke. A
    // connection error found in what was received fails here, once its GOAWAY is taken.
    bool takeOutput(std::string& out);
    // A session that wants neither to read nor to write any more ends the exchange too.
    void receive(std::string_view bytes);
    // The connection ended; anything short of Done fails.
    void peerClosed();

    State state() const { return state_; }
    int status() const { return status_; }
    bool hasLocation() const { return !location_.empty(); }
    const std::string& location() const { return location_; }
    std::int64_t contentLength() const { return contentLength_; } // -1 when not stated
    std::string& body() { return body_; }
    // After Failed: the cause. bodyTooLarge and headTooLarge tell the two size bounds apart.
    const std::string& failureText() const { return failure_; }
    bool bodyTooLarge() const { return bodyTooLarge_; }
    // Lowers the body bound, as a redirect's body is read only in part; reaching it then
    // ends the exchange as Failed with bodyTooLarge.
    void setBodyLimit(std::size_t limit) { bodyLimit_ = limit; }

  private:
    Http2Exchange(std::size_t headLimit, std::size_t bodyLimit)
        : headLimit_(headLimit), bodyLimit_(bodyLimit) {}
    friend struct Http2Callbacks;
    void fail(std::string text);
    void checkSession();

    nghttp2_session* session_ = nullptr;
    std::int32_t stream_ = -1;
    State state_ = State::AwaitingHead;
    std::size_t headLimit_;
    std::size_t bodyLimit_;
    std::size_t headBytes_ = 0; // of every field block: interim heads, the head, trailers
    int interimHeads_ = 0;
    int status_ = 0;
    std::string location_;
    std::int64_t contentLength_ = -1;
    std::string body_;
    std::string failure_;
    bool bodyTooLarge_ = false;
    bool ended_ = false; // END_STREAM seen on our stream
};

} // namespace upstream
