// The heads are scanned in place as they grow, and each interim head is dropped from the front
// once taken; body bytes go straight to the body.
#include "upstream/http1_exchange.h"

#include <utility>

namespace upstream {

// Only queues the request in out_; the bytes leave when the caller first calls takeOutput. With
// target "/a" and authority "h" the request begins "GET /a HTTP/1.1", then "Host: h", and ends
// with an empty line and no body.
std::unique_ptr<Http1Exchange> Http1Exchange::start(const HttpsUrl& url, std::string_view userAgent,
                                                    std::size_t headLimit, std::size_t bodyLimit) {
    std::unique_ptr<Http1Exchange> x(new Http1Exchange(headLimit, bodyLimit));
    std::string& request = x->out_;
    request = "GET ";
    request.append(url.target);
    request.append(" HTTP/1.1\r\nHost: ");
    request.append(url.authority());
    request.append("\r\nUser-Agent: ");
    request.append(userAgent);
    request.append("\r\n\r\n");
    // takeHeads uses scanner_ without checking it, so it must be set before the first receive.
    x->scanner_.emplace(headLimit);
    return x;
}

bool Http1Exchange::takeOutput(std::string& out) {
    out.append(out_);
    out_.clear();
    return state_ != State::Failed;
}

// Head bytes collect in in_ because a head may be split over several reads. Body bytes bypass it,
// and whatever comes after Done or Failed is dropped.
void Http1Exchange::receive(std::string_view bytes) {
    if (state_ == State::AwaitingHead) {
        in_.append(bytes);
        takeHeads();
        return;
    }
    if (state_ == State::Body)
        takeBody(bytes);
}

// Loops because one read can hold several heads, such as a 103 directly followed by the 200 and
// the start of its body.
void Http1Exchange::takeHeads() {
    for (;;) {
        const ResponseHeadScanner::State scan = scanner_->scan(in_);
        if (scan == ResponseHeadScanner::State::NeedMore)
            return;
        if (scan == ResponseHeadScanner::State::TooLarge)
            return fail("response head over 10 MiB");
        const std::size_t length = scanner_->headLength();
        auto parsed = parseResponseHead(std::string_view(in_).substr(0, length));
        if (!parsed)
            return fail("malformed HTTP response: " + parsed.error().text());
        const ResponseHead& head = parsed.value();
        if (head.status >= 200) {
            status_ = head.status;
            location_.assign(head.hasLocation ? head.location : std::string_view());
            contentLength_ = head.framing == BodyFraming::Length ? head.contentLength : -1;
            framing_ = head.framing;
            bodyReader_.emplace(head, bodyLimit_);
            state_ = State::Body;
            // Reserves only while the reader still wants bytes, so a body it has already settled
            // as ended or failed costs no allocation.
            if (head.framing == BodyFraming::Length &&
                bodyReader_->state() == ResponseBody::State::NeedMore)
                body_.reserve(static_cast<std::size_t>(head.contentLength));
            // What follows the head is the start of the body. takeBody is called even when nothing
            // follows, so that an answer whose body is already complete becomes Done here instead
            // of waiting for another read.
            std::string rest = std::move(in_);
            takeBody(std::string_view(rest).substr(length));
            return;
        }
        // We never ask to upgrade.
        if (head.status == 101)
            return fail("101 Switching Protocols, unasked for");
        // An interim answer (100 Continue, 103 Early Hints): the real one follows, and takes
        // what is left of the one head limit.
        if (++interimHeads_ > kMaxInterimHeads)
            return fail("more than 5 interim answers");
        // Both this subtraction and the erase rely on length lying within the current limit and
        // in_. After a 200-byte interim head, the next scanner starts at the new front with 200
        // bytes less to spend.
        headLimit_ -= length;
        in_.erase(0, length);
        scanner_.emplace(headLimit_);
    }
}

// Turns the reader's state into the exchange's; while the reader needs more, the state stays Body.
void Http1Exchange::takeBody(std::string_view bytes) {
    bodyReader_->feed(bytes, body_);
    if (bodyReader_->state() == ResponseBody::State::Done) {
        state_ = State::Done;
        return;
    }
    if (bodyReader_->state() != ResponseBody::State::Failed)
        return;
    bodyTooLarge_ = bodyReader_->failure() == ResponseBody::Failure::TooLarge;
    fail(bodyReader_->failureText());
}

void Http1Exchange::peerClosed(bool truncated) {
    if (state_ == State::AwaitingHead)
        return fail("the connection closed before the end of the head");
    if (state_ != State::Body)
        return;
    // For a body that runs until the close, the close is the only end mark, so a truncated one
    // cannot be told from a whole one. With other framings the reader judges for itself whether
    // the body was complete.
    if (truncated && framing_ == BodyFraming::UntilClose)
        return fail("the connection closed before the end of the body");
    // finish settles the reader's state, and the empty takeBody then carries that result over to
    // state_.
    bodyReader_->finish();
    takeBody({});
}

void Http1Exchange::readFailed(std::string_view cause) {
    fail((state_ == State::AwaitingHead ? "read response head: " : "read response body: ") +
         std::string(cause));
}

} // namespace upstream
