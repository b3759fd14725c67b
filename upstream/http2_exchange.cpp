// The HTTP/2 side of a call over nghttp2's in-memory interface. The windows are opened to the
// body bound at once, so a board arrives without waiting for window updates.
#include "upstream/http2_exchange.h"

#include <charconv>

#include <nghttp2/nghttp2.h>

namespace upstream {
namespace {

// 16,777,216 + 1,048,576 = 17,825,792 bytes: 1 MiB more than the 16 MiB body bound that fetchBoard
// passes, and well under the protocol's largest window of 2^31 - 1.
constexpr std::int32_t kWindow = (std::int32_t{1} << 24) + (std::int32_t{1} << 20);
// A head of up to 10 MiB may come in CONTINUATION frames of the default 16 KiB.
constexpr std::size_t kMaxContinuations = 1024;

nghttp2_nv field(std::string_view name, std::string_view value) {
    // nghttp2 only reads through these pointers (NO_COPY flags are not set: it copies).
    return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
            reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
            value.size(), NGHTTP2_NV_FLAG_NONE};
}

} // namespace

// nghttp2 calls these from inside receive and takeOutput, with the exchange as the user pointer. A
// final answer passes through onBeginHeaders, onHeader for its fields, onFrameReceived, onData if
// it has a body, and onStreamClose. A callback that gives up calls fail before it returns the
// error code, so its precise text stands and the general one that receive or takeOutput adds
// afterwards is ignored.
struct Http2Callbacks {
    static Http2Exchange& of(void* user) { return *static_cast<Http2Exchange*>(user); }

    static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        Http2Exchange& x = of(user);
        if (frame->hd.stream_id == x.stream_ && x.state_ == Http2Exchange::State::AwaitingHead) {
            // Each interim head is followed by another; only the final one's fields stay.
            // Their bytes do not start again: all the field blocks of an answer share one limit.
            x.status_ = 0;
            x.location_.clear();
            x.contentLength_ = -1;
        }
        return 0;
    }

    static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                        std::size_t nameLength, const std::uint8_t* value, std::size_t valueLength,
                        std::uint8_t, void* user) {
        Http2Exchange& x = of(user);
        if (frame->hd.stream_id != x.stream_ || x.state_ == Http2Exchange::State::Failed)
            return 0;
        // Counted as the same fields would take in an HTTP/1.1 head, interim heads and
        // trailers included: a field block decompresses to far more than it takes on the wire.
        x.headBytes_ += nameLength + valueLength + 4;
        // A ":status" of "200" adds 7 + 3 + 4 = 14 bytes, the 4 being the colon, the space and the
        // line end. A total exactly at the limit still passes.
        if (x.headBytes_ > x.headLimit_) {
            x.fail("response head over 10 MiB");
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
        if (x.state_ != Http2Exchange::State::AwaitingHead)
            return 0; // trailers: counted, then dropped
        const std::string_view n(reinterpret_cast<const char*>(name), nameLength);
        const std::string_view v(reinterpret_cast<const char*>(value), valueLength);
        // The whole value must be a number. Otherwise status_ stays 0, and onFrameReceived then
        // counts the head among the interim ones.
        if (n == ":status") {
            int status = 0;
            const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), status);
            if (ec == std::errc() && end == v.data() + v.size())
                x.status_ = status;
        } else if (n == "location" && x.location_.empty()) {
            x.location_.assign(v);
        } else if (n == "content-length") {
            // A value such as "12x" stops short of its end and leaves the length as not stated.
            // The length is only reported; nothing here compares it with the body.
            std::int64_t length = -1;
            const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), length);
            if (ec == std::errc() && end == v.data() + v.size())
                x.contentLength_ = length;
        }
        return 0;
    }

    // For a head this runs after onHeader has seen the whole field block, continuation frames
    // included, so status_ is settled by now.
    static int onFrameReceived(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        Http2Exchange& x = of(user);
        if (frame->hd.stream_id != x.stream_)
            return 0;
        if (frame->hd.type == NGHTTP2_HEADERS && x.state_ == Http2Exchange::State::AwaitingHead) {
            // A 1xx head is followed by the real one, a few times at most.
            if (x.status_ >= 200) {
                // A head that also ends the stream, as a 204 does, passes through Body too: ended_
                // is set below and onStreamClose then makes it Done.
                x.state_ = Http2Exchange::State::Body;
            } else if (++x.interimHeads_ > Http2Exchange::kMaxInterimHeads) {
                x.fail("more than 5 interim answers");
                return NGHTTP2_ERR_CALLBACK_FAILURE;
            }
        }
        if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 &&
            (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA))
            x.ended_ = true;
        return 0;
    }

    static int onData(nghttp2_session*, std::uint8_t, std::int32_t stream, const std::uint8_t* data,
                      std::size_t length, void* user) {
        Http2Exchange& x = of(user);
        if (stream != x.stream_ || x.state_ != Http2Exchange::State::Body)
            return 0;
        // Written as a subtraction so that no sum can overflow, which needs body_ to be no longer
        // than bodyLimit_. When a redirect lowers the limit to 2048, the driving loop stops
        // reading once the body is that long, and so keeps this true. With 2000 bytes held, 48
        // more fit and 49 fail.
        if (length > x.bodyLimit_ - x.body_.size()) {
            x.bodyTooLarge_ = true;
            x.fail("response body over the limit");
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
        x.body_.append(reinterpret_cast<const char*>(data), length);
        return 0;
    }

    static int onStreamClose(nghttp2_session*, std::int32_t stream, std::uint32_t errorCode,
                             void* user) {
        Http2Exchange& x = of(user);
        if (stream != x.stream_ || x.state_ == Http2Exchange::State::Failed)
            return 0;
        // A server may close the stream with NO_ERROR before the answer is whole, so the code
        // alone proves nothing: the end-of-stream flag and a final head must have been seen as
        // well.
        if (errorCode == NGHTTP2_NO_ERROR && x.ended_ && x.state_ == Http2Exchange::State::Body) {
            x.state_ = Http2Exchange::State::Done;
            return 0;
        }
        // An early close with NO_ERROR is reported as an internal error, since the name of the
        // real code would read as success.
        x.fail(std::string("stream error: ") +
               nghttp2_http2_strerror(errorCode == NGHTTP2_NO_ERROR
                                          ? static_cast<std::uint32_t>(NGHTTP2_INTERNAL_ERROR)
                                          : errorCode));
        return 0;
    }

    // A connection error of ours: nghttp2 queues GOAWAY with its code and reads nothing more,
    // so the answer cannot come any more.
    static int onFrameSent(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        // Runs during takeOutput, which still hands over the GOAWAY bytes, so the caller can send
        // them before it acts on the failure. An exchange already Done is unaffected.
        if (frame->hd.type == NGHTTP2_GOAWAY)
            of(user).fail(std::string("HTTP/2 connection error: ") +
                          nghttp2_http2_strerror(frame->goaway.error_code));
        return 0;
    }

    // Built once, on first use, and then shared by the sessions of all loop threads, which is
    // sound because it is only read afterwards. A failed allocation leaves a null that is kept, so
    // each later start returns null too.
    static nghttp2_session_callbacks* table() {
        static nghttp2_session_callbacks* callbacks = [] {
            nghttp2_session_callbacks* c = nullptr;
            if (nghttp2_session_callbacks_new(&c) != 0)
                return c;
            nghttp2_session_callbacks_set_on_begin_headers_callback(c, &onBeginHeaders);
            nghttp2_session_callbacks_set_on_header_callback(c, &onHeader);
            nghttp2_session_callbacks_set_on_frame_recv_callback(c, &onFrameReceived);
            nghttp2_session_callbacks_set_on_data_chunk_recv_callback(c, &onData);
            nghttp2_session_callbacks_set_on_stream_close_callback(c, &onStreamClose);
            nghttp2_session_callbacks_set_on_frame_send_callback(c, &onFrameSent);
            return c;
        }();
        return callbacks;
    }

    static nghttp2_option* options() {
        static nghttp2_option* options = [] {
            nghttp2_option* o = nullptr;
            if (nghttp2_option_new(&o) != 0)
                return o;
            // 10 MiB in 16 KiB frames makes 640, so 1024 leaves room to spare. The limit counts
            // frames, not bytes, so a head cut into very small frames can reach it long before the
            // size limit.
            nghttp2_option_set_max_continuations(o, kMaxContinuations);
            return o;
        }();
        return options;
    }
};

// Prepares the session and queues the settings and the request, but sends nothing: the bytes come
// out at the first takeOutput. Any failed step returns null, and the exchange's destructor then
// frees what was set up.
std::unique_ptr<Http2Exchange> Http2Exchange::start(const HttpsUrl& url, std::string_view userAgent,
                                                    std::size_t headLimit, std::size_t bodyLimit) {
    nghttp2_session_callbacks* callbacks = Http2Callbacks::table();
    nghttp2_option* options = Http2Callbacks::options();
    if (callbacks == nullptr || options == nullptr)
        return nullptr;
    std::unique_ptr<Http2Exchange> x(new Http2Exchange(headLimit, bodyLimit));
    // The session keeps this raw pointer for its callbacks, so the exchange must stay at the same
    // address for as long as the session lives.
    if (nghttp2_session_client_new2(&x->session_, callbacks, x.get(), options) != 0)
        return nullptr;
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kWindow)},
    };
    // The initial window setting covers streams only. The connection's own window, stream 0, has
    // to be raised separately, or it would stay at 65,535 bytes and hold the body back.
    if (nghttp2_submit_settings(x->session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) !=
            0 ||
        nghttp2_session_set_local_window_size(x->session_, NGHTTP2_FLAG_NONE, 0, kWindow) != 0)
        return nullptr;
    // Kept in a named string because field stores only pointers, which must remain valid until the
    // request has been submitted.
    const std::string authority = url.authority();
    const nghttp2_nv request[] = {
        field(":method", "GET"),    field(":scheme", "https"),      field(":authority", authority),
        field(":path", url.target), field("user-agent", userAgent),
    };
    // Without a data provider the request's head also ends our side of the stream. The callbacks
    // compare stream ids with stream_, so it has to be set before any bytes are exchanged.
    x->stream_ =
        nghttp2_submit_request(x->session_, nullptr, request, std::size(request), nullptr, nullptr);
    if (x->stream_ < 0)
        return nullptr;
    return x;
}

Http2Exchange::~Http2Exchange() {
    nghttp2_session_del(session_);
}

// A session that wants neither to read nor to write is over. Without this check the caller would
// go on waiting for an answer that cannot come.
void Http2Exchange::checkSession() {
    if (state_ == State::Failed || state_ == State::Done)
        return;
    if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0)
        fail("HTTP/2 session ended before the answer");
}

// Besides the request, this drains what nghttp2 queues by itself, such as settings
// acknowledgements, ping replies and window updates, so it has to be called again after each
// receive. Each returned block is valid only until the next send call, hence the immediate copy.
bool Http2Exchange::takeOutput(std::string& out) {
    for (;;) {
        const std::uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
            fail(std::string("HTTP/2 session error: ") + nghttp2_strerror(static_cast<int>(n)));
            return false;
        }
        if (n == 0) {
            checkSession();
            return state_ != State::Failed;
        }
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
}

void Http2Exchange::receive(std::string_view bytes) {
    if (state_ == State::Failed || state_ == State::Done)
        return;
    const ssize_t n = nghttp2_session_mem_recv(
        session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    // If a callback caused the error, the exchange has already failed and keeps the callback's
    // text.
    if (n < 0)
        fail(std::string("HTTP/2 protocol error: ") + nghttp2_strerror(static_cast<int>(n)));
    checkSession();
}

// Truncation makes no difference here: HTTP/2 marks the end of an answer itself, so any close
// before Done means it is incomplete. After Done, fail does nothing.
void Http2Exchange::peerClosed(bool) {
    fail("the connection closed before the end of the answer");
}

void Http2Exchange::readFailed(std::string_view cause) {
    fail("read response: " + std::string(cause));
}

} // namespace upstream
