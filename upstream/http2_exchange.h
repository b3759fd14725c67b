// One GET over a new HTTP/2 connection, as an Exchange of bytes in and bytes out. Only this
// file and its implementation know nghttp2.
#pragma once

#include "upstream/exchange.h"
#include "upstream/https_url.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

using nghttp2_session = struct nghttp2_session;

namespace upstream {

class Http2Exchange final : public Exchange {
  public:
    // Interim (1xx) heads taken before the final one; one more fails the exchange.
    static constexpr int kMaxInterimHeads = 5;

    // The client preface, settings and the request (the authority, the target and the
    // User-Agent, nothing else) are queued at once. Null when nghttp2 cannot set up a session.
    // headLimit bounds the fields of every field block of the answer together (interim heads,
    // the head and trailers), each counted as its name and value plus 4, as in HTTP/1.1.
    static std::unique_ptr<Http2Exchange> start(const HttpsUrl& url, std::string_view userAgent,
                                                std::size_t headLimit, std::size_t bodyLimit);
    ~Http2Exchange() override;
    Http2Exchange(const Http2Exchange&) = delete;
    Http2Exchange& operator=(const Http2Exchange&) = delete;

    // A connection error found in what was received fails here, once its GOAWAY is taken.
    bool takeOutput(std::string& out) override;
    // A session that wants neither to read nor to write any more ends the exchange too.
    void receive(std::string_view bytes) override;
    void peerClosed(bool truncated) override;
    void readFailed(std::string_view cause) override;

  private:
    Http2Exchange(std::size_t headLimit, std::size_t bodyLimit)
        : Exchange(2, bodyLimit), headLimit_(headLimit) {}
    friend struct Http2Callbacks;
    void checkSession();

    nghttp2_session* session_ = nullptr;
    std::int32_t stream_ = -1;
    std::size_t headLimit_;
    std::size_t headBytes_ = 0; // of every field block: interim heads, the head, trailers
    int interimHeads_ = 0;
    bool ended_ = false; // END_STREAM seen on our stream
};

} // namespace upstream
