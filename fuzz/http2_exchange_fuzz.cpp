// The HTTP/2 side of a call from arbitrary server bytes: the real exchange with small limits,
// fed frame by frame from memory. The harness reads the same frames with an HPACK decoder of
// its own, so it knows what the server sent, and checks what the exchange made of it: the
// bounds of the field blocks (interim heads, the head, trailers), of interim heads and of the
// body hold; a connection error ends the call as soon as our GOAWAY is out; and when the bytes
// run out, the end of the connection ends the call.
#include "fuzz/check.h"
#include "upstream/http2_exchange.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nghttp2/nghttp2.h>

namespace {

using fuzz::check;
using upstream::Http2Exchange;

constexpr std::size_t kHeadLimit = 4096;
constexpr std::size_t kBodyLimit = 8192;
constexpr std::size_t kFrameHeader = 9;
constexpr std::size_t kPreface = 24;

std::uint32_t be24(std::string_view b) {
    return (std::uint32_t{static_cast<std::uint8_t>(b[0])} << 16) |
           (std::uint32_t{static_cast<std::uint8_t>(b[1])} << 8) |
           std::uint32_t{static_cast<std::uint8_t>(b[2])};
}

std::uint32_t streamOf(std::string_view b) {
    return ((std::uint32_t{static_cast<std::uint8_t>(b[5])} << 24) |
            (std::uint32_t{static_cast<std::uint8_t>(b[6])} << 16) |
            (std::uint32_t{static_cast<std::uint8_t>(b[7])} << 8) |
            std::uint32_t{static_cast<std::uint8_t>(b[8])}) &
           0x7fffffffu;
}

// A name the exchange's session passes on to it: lower-case token characters, or a pseudo
// field; values without NUL, CR or LF. Others end the stream, so they never count.
bool deliverable(std::string_view name, std::string_view value) {
    if (name.empty())
        return false;
    for (std::size_t i = name.front() == ':' ? 1 : 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
        if (!ok)
            return false;
    }
    return value.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

// What the server said on stream 1, as the harness decodes it.
class ServerView {
  public:
    ServerView() { nghttp2_hd_inflate_new(&inflater_); }
    ~ServerView() { nghttp2_hd_inflate_del(inflater_); }
    ServerView(const ServerView&) = delete;
    ServerView& operator=(const ServerView&) = delete;

    std::size_t fieldBytes = 0; // of every field block on stream 1, counted as the client does
    int interimHeads = 0;       // complete blocks whose :status is 1xx
    bool broken = false;        // the harness could not follow: nothing more is checked

    // One whole frame (header and payload).
    void see(std::string_view frame) {
        if (broken)
            return;
        const auto type = static_cast<std::uint8_t>(frame[3]);
        const auto flags = static_cast<std::uint8_t>(frame[4]);
        std::string_view payload = frame.substr(kFrameHeader);
        if (type == NGHTTP2_HEADERS) {
            if ((flags & NGHTTP2_FLAG_PADDED) != 0) {
                if (payload.empty() || static_cast<std::uint8_t>(payload[0]) + 1u > payload.size())
                    return fail();
                const std::size_t pad = static_cast<std::uint8_t>(payload[0]);
                payload = payload.substr(1, payload.size() - 1 - pad);
            }
            if ((flags & NGHTTP2_FLAG_PRIORITY) != 0) {
                if (payload.size() < 5)
                    return fail();
                payload.remove_prefix(5);
            }
            onStream1_ = streamOf(frame) == 1;
            inBlock_ = true;
            status_.clear();
            decode(payload, (flags & NGHTTP2_FLAG_END_HEADERS) != 0);
        } else if (type == NGHTTP2_CONTINUATION) {
            if (!inBlock_)
                return fail();
            decode(payload, (flags & NGHTTP2_FLAG_END_HEADERS) != 0);
        } else if (type == NGHTTP2_PUSH_PROMISE || inBlock_) {
            fail(); // a block the harness does not follow, or a frame inside a block
        }
    }

  private:
    void fail() { broken = true; }

    void decode(std::string_view in, bool last) {
        const auto* at = reinterpret_cast<const std::uint8_t*>(in.data());
        std::size_t left = in.size();
        for (;;) {
            nghttp2_nv nv;
            int flags = 0;
            const ssize_t used =
                nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, at, left, last ? 1 : 0);
            if (used < 0)
                return fail();
            at += used;
            left -= static_cast<std::size_t>(used);
            if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0) {
                const std::string_view name(reinterpret_cast<const char*>(nv.name), nv.namelen);
                const std::string_view value(reinterpret_cast<const char*>(nv.value), nv.valuelen);
                if (onStream1_ && deliverable(name, value)) {
                    fieldBytes += name.size() + value.size() + 4;
                    if (name == ":status")
                        status_.assign(value);
                }
            }
            if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
                nghttp2_hd_inflate_end_headers(inflater_);
                inBlock_ = false;
                if (onStream1_ && status_.size() == 3 && status_[0] == '1')
                    ++interimHeads;
                return;
            }
            if (used == 0 && left == 0)
                return;
        }
    }

    nghttp2_hd_inflater* inflater_ = nullptr;
    bool inBlock_ = false;
    bool onStream1_ = false;
    std::string status_;
};

// Whether the client's output so far holds a GOAWAY frame; `parsed` is where the next frame
// of its output starts.
bool sentGoaway(const std::string& out, std::size_t& parsed) {
    while (parsed + kFrameHeader <= out.size()) {
        const std::string_view header(out.data() + parsed, kFrameHeader);
        if (static_cast<std::uint8_t>(header[3]) == NGHTTP2_GOAWAY)
            return true;
        parsed += kFrameHeader + be24(header);
    }
    return false;
}

void checkState(Http2Exchange& x, const ServerView& view) {
    const auto state = x.state();
    check(x.body().size() <= kBodyLimit, "the body stays within its limit");
    if (state == Http2Exchange::State::Failed) {
        check(!x.failureText().empty(), "a failure says what failed");
        return;
    }
    if (state == Http2Exchange::State::Body || state == Http2Exchange::State::Done) {
        check(x.status() >= 200 && x.status() <= 999, "a final head has a final status");
        if (!view.broken) {
            check(view.fieldBytes <= kHeadLimit, "all field blocks stay within the head limit");
            check(view.interimHeads <= Http2Exchange::kMaxInterimHeads,
                  "no more interim heads than allowed");
        }
    }
    if (state == Http2Exchange::State::AwaitingHead)
        check(x.body().empty(), "no body before the final head");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const upstream::HttpsUrl url =
        upstream::parseHttpsUrl("https://board.example:8443/next/A/to/B?accessToken=t").value();
    auto x = Http2Exchange::start(url, "Quorvane/fuzz", kHeadLimit, kBodyLimit);
    check(x != nullptr, "a session starts");
    std::string out;
    x->takeOutput(out);
    check(out.size() > kPreface && out.compare(0, 3, "PRI") == 0, "the preface goes out first");
    std::size_t parsed = kPreface;

    ServerView view;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    while (!input.empty()) {
        const auto state = x->state();
        if (state == Http2Exchange::State::Failed || state == Http2Exchange::State::Done)
            break;
        std::size_t take = input.size();
        if (input.size() >= kFrameHeader)
            take = std::min(input.size(), kFrameHeader + be24(input));
        const std::string_view frame = input.substr(0, take);
        input.remove_prefix(take);
        if (frame.size() >= kFrameHeader && frame.size() == kFrameHeader + be24(frame))
            view.see(frame);
        else
            view.broken = true;
        x->receive(frame);
        x->takeOutput(out);
        checkState(*x, view);
        if (sentGoaway(out, parsed))
            check(x->state() == Http2Exchange::State::Failed,
                  "a connection error ends the call when its GOAWAY goes out");
    }
    x->peerClosed(false);
    const auto end = x->state();
    check(end == Http2Exchange::State::Failed || end == Http2Exchange::State::Done,
          "the end of the connection ends the call");
    checkState(*x, view);
    return 0;
}
