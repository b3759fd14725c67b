// Test support: a byte stream in memory for the request reader (a read of it can fail and a
// wait time out, between parts), and a driver that reads request after request from it as a
// connection does, writing down what each read came to: through the coroutine reader alone, or
// first without waiting, as a connection tries each request, and through the coroutine only
// where that read gave up. Header only, so the fuzz targets use it too.
#pragma once

#include "core/request_reader.h"
#include "core/server_settings.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

using core::ByteStream;
using core::ReadFailure;
using core::ReadFailureKind;
using core::RequestBuffer;
using core::RequestContext;
using core::RequestHead;
using core::RequestRead;
using core::Result;
using core::ServerSettings;

// What goes wrong on the way to a part (see MemoryStream).
enum class Fault : std::uint8_t {
    None,
    ReadFails,    // every read that would take the part fails, as a reset socket's does
    WaitTimesOut, // the wait for the part ends at the time limit instead
};

// Bytes that arrive in the given parts, each after a wait, then the end of the stream; the
// part numbered faultAt (from 0) can fail to come as fault says.
class MemoryStream final : public ByteStream, public core::AnswerOutput {
  public:
    explicit MemoryStream(std::vector<std::string> parts, Fault fault = Fault::None,
                          std::size_t faultAt = 0)
        : parts_(std::move(parts)), fault_(fault), faultAt_(faultAt) {}

    ssize_t receive(char* into, std::size_t room) override {
        if (fault_ == Fault::ReadFails && part_ == faultAt_) {
            errno = ECONNRESET;
            return -1;
        }
        if (part_ < parts_.size() && offset_ < parts_[part_].size()) {
            const std::size_t n = std::min(room, parts_[part_].size() - offset_);
            parts_[part_].copy(into, n, offset_);
            offset_ += n;
            return static_cast<ssize_t>(n);
        }
        if (part_ >= parts_.size())
            return 0;
        drained_ = true;
        errno = EAGAIN;
        return -1;
    }
    bool mayHaveBytes() const override { return !drained_; }
    asio::awaitable<bool> waitReadable() override {
        if (fault_ == Fault::WaitTimesOut && part_ + 1 == faultAt_) {
            timedOut_ = true;
            co_return false;
        }
        co_return arrive();
    }
    bool timedOut() const override { return timedOut_; }
    void requestBegins() override {}

    asio::awaitable<bool> flush() override { co_return true; }
    bool flushAtOnce() override { return true; }
    asio::awaitable<bool> sendNow(std::string_view bytes) override {
        sent_.append(bytes);
        co_return true;
    }

    // The next part comes (or, after the last, the end of the stream); false when nothing can.
    bool arrive() {
        if (part_ >= parts_.size())
            return false;
        ++part_;
        offset_ = 0;
        drained_ = false;
        return true;
    }
    const std::string& sent() const { return sent_; }

  private:
    std::vector<std::string> parts_;
    Fault fault_;
    std::size_t faultAt_;
    std::size_t part_ = 0;
    std::size_t offset_ = 0;
    bool drained_ = false;
    bool timedOut_ = false;
    std::string sent_;
};

inline const char* kindName(ReadFailureKind kind) {
    switch (kind) {
    case ReadFailureKind::HeadTooLarge:
        return "head too large";
    case ReadFailureKind::Malformed:
        return "malformed";
    case ReadFailureKind::BodyTooLarge:
        return "body too large";
    case ReadFailureKind::Timeout:
        return "timeout";
    case ReadFailureKind::Network:
        return "network";
    }
    return "?";
}

using Read = std::optional<Result<RequestRead, ReadFailure>>;

// "no", "chunked" or "length N": how the request's body was framed.
inline std::string framingText(const core::RequestHead& head) {
    switch (head.framing) {
    case core::BodyFraming::None:
        return "no";
    case core::BodyFraming::Chunked:
        return "chunked";
    case core::BodyFraming::Length:
        break;
    }
    return "length " + std::to_string(head.contentLength);
}

inline asio::awaitable<void> readInto(MemoryStream& stream, RequestBuffer buffer,
                                      RequestContext& ctx, Read& out) {
    out.emplace(co_await core::readRequest(stream, stream, buffer, ctx));
}

enum class Reader { Coroutine, AtOnceFirst };

// Reads request after request as a connection does (the rest of the buffer kept for the next,
// a wait whenever the reader finds nothing) and writes down what each read came to.
inline std::string transcript(std::vector<std::string> parts, Reader reader = Reader::Coroutine,
                              Fault fault = Fault::None, std::size_t faultAt = 0) {
    // Each round takes a request's bytes or one arrival, so the input bounds the rounds: a
    // round past them made no progress.
    std::size_t rounds = parts.size() + 1;
    for (const std::string& part : parts)
        rounds += part.size();
    MemoryStream stream(std::move(parts), fault, faultAt);
    char in[ServerSettings::kHeaderBufferSize];
    std::size_t length = 0;
    std::uint32_t skipped = 0;
    bool parsed = false;
    RequestContext ctx;
    asio::io_context ioc;
    std::string out;
    for (;; --rounds) {
        if (rounds == 0)
            return out + "[the reader made no progress]";
        Read read;
        RequestBuffer buffer{in, sizeof in, length, skipped, parsed};
        if (reader == Reader::AtOnceFirst)
            read = core::readRequestAtOnce(stream, stream, buffer, ctx);
        if (!read.has_value()) {
            asio::co_spawn(ioc, readInto(stream, buffer, ctx, read), asio::detached);
            ioc.restart();
            ioc.run();
        }
        if (!read.has_value())
            return out + "[the read never finished]";
        if (!read->has_value()) {
            // A refused head's text ends with an excerpt of what the buffer held when it was
            // refused, which depends on how much had arrived behind the head: left out, and
            // with it the timeout that bytes behind the head saying "timeout" make of it.
            const ReadFailure& failure = read->error();
            std::string_view text = failure.error.text();
            text = text.substr(0, text.find(". Buffer size="));
            const bool madeByExcerpt = failure.kind == ReadFailureKind::Timeout &&
                                       text.size() < failure.error.text().size() &&
                                       text.find("timeout") == std::string_view::npos;
            out += std::string("failed: ") +
                   kindName(madeByExcerpt ? ReadFailureKind::Malformed : failure.kind) + " " +
                   std::string(text) + (parsed ? " (head parsed)" : "") + "\n";
            break;
        }
        const RequestRead r = read->value();
        if (r.kind == RequestRead::Kind::NothingYet) {
            // The connection rests until its next event.
            if (!stream.arrive())
                break;
            continue;
        }
        if (r.kind == RequestRead::Kind::PeerClosed) {
            out += "closed\n";
            break;
        }
        const RequestHead& head = ctx.head();
        out += std::string(head.method) + " " + std::string(head.target) + " " +
               std::string(head.protocol) + " " + framingText(head) + " body [" + ctx.body() + "]" +
               (r.lostPipelined ? " lost the rest" : "") + "\n";
        if (r.lostPipelined)
            break;
        buffer.keepRest(r.consumed);
        ctx.clear();
    }
    return out + "sent [" + stream.sent() + "]";
}

} // namespace testsupport
