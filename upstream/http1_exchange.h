// One GET over a new HTTP/1.1 connection, as an Exchange of bytes in and bytes out: the
// request, then interim heads, the final head (response_head) and its body by its framing.
#pragma once

#include "upstream/exchange.h"
#include "upstream/https_url.h"
#include "upstream/response_head.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace upstream {

class Http1Exchange final : public Exchange {
  public:
    // Interim (1xx) heads taken before the final one; one more fails the exchange.
    static constexpr int kMaxInterimHeads = 5;

    // The request (Host and User-Agent, nothing else) is queued at once. headLimit bounds the
    // interim heads and the final head together.
    static std::unique_ptr<Http1Exchange> start(const HttpsUrl& url, std::string_view userAgent,
                                                std::size_t headLimit, std::size_t bodyLimit);

    bool takeOutput(std::string& out) override;
    void receive(std::string_view bytes) override;
    void peerClosed(bool truncated) override;
    void readFailed(std::string_view cause) override;

  private:
    Http1Exchange(std::size_t headLimit, std::size_t bodyLimit)
        : Exchange(1, bodyLimit), headLimit_(headLimit) {}
    // Takes the heads at the front of in_; once the final one is there, what follows it.
    void takeHeads();
    void takeBody(std::string_view bytes);

    std::string out_;
    std::string in_; // the head bytes so far, while no final head is whole
    std::size_t headLimit_;
    int interimHeads_ = 0;
    std::optional<ResponseHeadScanner> scanner_;
    std::optional<ResponseBody> bodyReader_;
    BodyFraming framing_ = BodyFraming::UntilClose;
};

} // namespace upstream
