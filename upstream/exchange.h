// Exchange: one GET over a connection of its own, as bytes in and bytes out, whichever
// protocol ALPN chose (http1_exchange, http2_exchange). The caller moves the bytes between the
// exchange and the TLS stream; what the answer came to is kept here, alike for both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace upstream {

class Exchange {
  public:
    enum class State {
        AwaitingHead, // the final head has not arrived yet
        Body,         // the final head is here (status, location); body bytes arriving
        Done,         // the answer ended cleanly: body() is the whole body
        Failed,       // see failureText()
    };

    virtual ~Exchange() = default;
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // Appends what is to be sent now; false (and Failed) when the exchange broke.
    virtual bool takeOutput(std::string& out) = 0;
    virtual void receive(std::string_view bytes) = 0;
    // The connection ended, truncated when without TLS's closure alert (a body that runs until
    // the close may then have been cut); anything short of Done fails.
    virtual void peerClosed(bool truncated) = 0;
    // Reading the connection failed with this cause: the exchange fails, naming what it read.
    virtual void readFailed(std::string_view cause) = 0;

    int httpVersion() const { return httpVersion_; } // 1 (HTTP/1.1) or 2 (HTTP/2)
    State state() const { return state_; }
    int status() const { return status_; }
    bool hasLocation() const { return !location_.empty(); }
    const std::string& location() const { return location_; }
    std::int64_t contentLength() const { return contentLength_; } // -1 when not stated
    std::string& body() { return body_; }
    // After Failed: the cause. bodyTooLarge tells the body bound apart.
    const std::string& failureText() const { return failure_; }
    bool bodyTooLarge() const { return bodyTooLarge_; }
    // Lowers the body bound, as a redirect's body is read only in part.
    void setBodyLimit(std::size_t limit) { bodyLimit_ = limit; }

  protected:
    Exchange(int httpVersion, std::size_t bodyLimit)
        : httpVersion_(httpVersion), bodyLimit_(bodyLimit) {}
    // The first failure stands; an exchange that is done stays done.
    void fail(std::string text) {
        if (state_ == State::Failed || state_ == State::Done)
            return;
        state_ = State::Failed;
        failure_ = std::move(text);
    }

    const int httpVersion_;
    State state_ = State::AwaitingHead;
    int status_ = 0;
    std::string location_;
    std::int64_t contentLength_ = -1;
    std::string body_;
    std::string failure_;
    bool bodyTooLarge_ = false;
    std::size_t bodyLimit_;
};

} // namespace upstream
