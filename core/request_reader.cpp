// The reader never blocks and never waits on its own account: it receives what the stream has,
// and waits through the stream only once a receive found it drained. Answers to earlier requests
// that are still buffered leave before any wait, so a pipelining client is never kept waiting
// for them while the server waits for it.
#include "core/request_reader.h"

#include "core/multipart.h"
#include "core/request_body.h"
#include "core/server_settings.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

namespace core {
namespace {

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

using Read = Result<RequestRead, ReadFailure>;
// A body read whole, or why it could not be.
using BodyRead = Result<void, ReadFailure>;

RequestRead ended(RequestRead::Kind kind) {
    RequestRead r;
    r.kind = kind;
    return r;
}

bool wouldBlock() {
    return errno == EAGAIN || errno == EWOULDBLOCK;
}

// A refusal as the client is to be answered: the connection gives each kind one answer. On
// purpose, though it looks like a slip, a refusal whose text holds "timeout" is a timeout (408),
// which is how such refusals have always been answered; the text can hold client bytes, so a
// client can choose this 408.
ReadFailure finished(ReadFailure failure) {
    if (failure.kind == ReadFailureKind::Malformed &&
        failure.error.text().find("timeout") != std::string::npos)
        failure.kind = ReadFailureKind::Timeout;
    return failure;
}

// A whole head at the front of the buffer, looked for as the reader goes: the first look
// parses as it scans, since a head nearly always comes whole; after a look that found only part
// of one, later looks only scan (a client sending its head a byte at a time costs no parse per
// byte), and the head is parsed once it is whole. Complete, Incomplete, or the failure of a
// whole head that does not parse.
class HeadFinder {
  public:
    Result<HeadScan, ReadFailure> find(ByteStream& stream, RequestBuffer& b, RequestHead& head,
                                       std::size_t& headLength) {
        if (b.length == 0)
            return HeadScan::Incomplete;
        if (!parseFirst_) {
            if (scanRequestHead(std::string_view(b.data, b.length), headLength) ==
                HeadScan::Incomplete)
                return HeadScan::Incomplete;
            stream.requestBegins();
            return settle(b, parseRequestHead(b.data, headLength, head));
        }
        parseFirst_ = false;
        auto found = parseRequestHeadAtFront(b.data, b.length, head, headLength);
        if (found.has_value() && found.value() == HeadScan::Incomplete)
            return HeadScan::Incomplete;
        stream.requestBegins();
        if (!found.has_value())
            return settle(b, unexpected(std::move(found.error())));
        return settle(b, Result<void, ReadFailure>());
    }

  private:
    static Result<HeadScan, ReadFailure> settle(RequestBuffer& b,
                                                Result<void, ReadFailure> parsed) {
        b.headParsed = parsed.has_value();
        if (parsed.has_value())
            return HeadScan::Complete;
        ReadFailure failure = std::move(parsed.error());
        if (failure.kind == ReadFailureKind::Malformed)
            failure.error =
                Error(headErrorText(failure.error.text(), std::string_view(b.data, b.length)));
        return unexpected(finished(std::move(failure)));
    }

    bool parseFirst_ = true;
};

// A whole head at the front of the buffer, parsed (consumed is its length), or what came
// instead.
asio::awaitable<Read> readHead(ByteStream& stream, AnswerOutput& output, RequestBuffer& b,
                               RequestHead& head) {
    HeadFinder finder;
    for (;;) {
        std::size_t headLength = 0;
        auto found = finder.find(stream, b, head, headLength);
        if (!found.has_value())
            co_return unexpected(std::move(found.error()));
        if (found.value() == HeadScan::Complete) {
            RequestRead whole;
            whole.consumed = headLength;
            co_return whole;
        }
        if (b.length + b.skippedBlank >= b.capacity)
            co_return unexpected(ReadFailure{ReadFailureKind::HeadTooLarge, {}});
        // The last read drained the stream: rest at once, since the next byte brings an event;
        // a read now would only say EAGAIN.
        if (b.length == 0 && !stream.mayHaveBytes()) {
            if (!co_await output.flush())
                co_return ended(RequestRead::Kind::PeerClosed);
            co_return ended(RequestRead::Kind::NothingYet);
        }
        const ssize_t n = stream.receive(b.data + b.length, b.capacity - b.length);
        if (n > 0) {
            if (b.length == 0)
                stream.requestBegins();
            b.length += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0 && onlyEmptyLines(std::string_view(b.data, b.length)))
            co_return ended(RequestRead::Kind::PeerClosed);
        if (n == 0)
            co_return unexpected(ReadFailure{ReadFailureKind::Network, {}});
        if (!wouldBlock())
            co_return ended(RequestRead::Kind::PeerClosed);
        if (!co_await output.flush())
            co_return ended(RequestRead::Kind::PeerClosed);
        // Empty lines before a request line are skipped, so with nothing after them no
        // request has begun: the stream rests (and later closes) as an idle one.
        if (b.length > 0 && leadingEmptyLines(std::string_view(b.data, b.length)) == b.length) {
            b.skippedBlank += static_cast<std::uint32_t>(b.length);
            b.length = 0;
        }
        if (b.length == 0)
            co_return ended(RequestRead::Kind::NothingYet);
        if (!co_await stream.waitReadable()) {
            if (stream.timedOut())
                co_return unexpected(ReadFailure{ReadFailureKind::Timeout, {}});
            co_return ended(RequestRead::Kind::PeerClosed);
        }
    }
}

// Why the body cannot be read when waiting for more of it failed.
ReadFailure bodyWaitFailure(const ByteStream& stream) {
    if (stream.timedOut())
        return {ReadFailureKind::Timeout, Error("timeout")};
    return {ReadFailureKind::Network, Error("connection failed")};
}

// The part of a sized body that did not come with the head: have bytes are in, want in all.
asio::awaitable<BodyRead> readRestOfBody(ByteStream& stream, AnswerOutput& output,
                                         std::string& body, std::size_t have, std::size_t want) {
    body.resize(want);
    std::size_t got = have;
    while (got < want) {
        const ssize_t n = stream.receive(body.data() + got, want - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && wouldBlock()) {
            if (co_await output.flush() && co_await stream.waitReadable())
                continue;
            co_return unexpected(bodyWaitFailure(stream));
        }
        co_return unexpected(ReadFailure{ReadFailureKind::Network, Error("connection failed")});
    }
    co_return BodyRead();
}

asio::awaitable<BodyRead> readChunkedBody(ByteStream& stream, AnswerOutput& output,
                                          RequestBuffer& b, std::string& body,
                                          std::size_t headLength, RequestRead& read) {
    // The decoder takes every byte it is offered until the body ends, so the room after the
    // head is reused for each read. A head that fills the buffer leaves no room; the body is
    // then read through a scratch buffer, and bytes after it cannot be kept.
    ChunkedDecoder decoder(ServerSettings::kBodyLimit);
    thread_local char scratch[4096];
    std::size_t start = headLength;
    for (;;) {
        const std::size_t used =
            decoder.feed(std::string_view(b.data + start, b.length - start), body);
        start += used;
        if (decoder.state() == ChunkedDecoder::State::Done) {
            read.consumed = start;
            co_return BodyRead();
        }
        if (decoder.state() == ChunkedDecoder::State::Failed)
            co_return unexpected(decoder.failure());
        b.length = headLength;
        start = headLength;
        const bool full = b.length == b.capacity;
        char* into = full ? scratch : b.data + b.length;
        const std::size_t room = full ? sizeof scratch : b.capacity - b.length;
        const ssize_t n = stream.receive(into, room);
        if (n > 0 && !full) {
            b.length += static_cast<std::size_t>(n);
            continue;
        }
        if (n > 0) {
            const std::size_t took =
                decoder.feed(std::string_view(scratch, static_cast<std::size_t>(n)), body);
            if (decoder.state() == ChunkedDecoder::State::Failed)
                co_return unexpected(decoder.failure());
            if (decoder.state() == ChunkedDecoder::State::Done) {
                read.consumed = headLength;
                read.lostPipelined = took < static_cast<std::size_t>(n);
                co_return BodyRead();
            }
            continue;
        }
        if (n < 0 && wouldBlock()) {
            if (co_await output.flush() && co_await stream.waitReadable())
                continue;
            co_return unexpected(bodyWaitFailure(stream));
        }
        co_return unexpected(ReadFailure{ReadFailureKind::Network, Error("connection failed")});
    }
}

// The checks of a body read whole: a multipart body must be well formed.
std::optional<ReadFailure> refuseBody(RequestContext& ctx) {
    if (ctx.head().contentLength > 0 && !ctx.head().has("Content-Encoding")) {
        if (const auto boundary = multipartBoundary(ctx.head().contentType)) {
            if (auto refused = checkMultipartBody(ctx.body(), *boundary); !refused)
                return finished(
                    ReadFailure{ReadFailureKind::Malformed,
                                refused.error().wrap("cannot read multipart/form-data body: ")});
        }
    }
    return std::nullopt;
}

// readHead without a wait: nothing when it would have to wait or to send what cannot go now.
std::optional<Read> readHeadAtOnce(ByteStream& stream, AnswerOutput& output, RequestBuffer& b,
                                   RequestHead& head) {
    HeadFinder finder;
    for (;;) {
        std::size_t headLength = 0;
        auto found = finder.find(stream, b, head, headLength);
        if (!found.has_value())
            return unexpected(std::move(found.error()));
        if (found.value() == HeadScan::Complete) {
            RequestRead whole;
            whole.consumed = headLength;
            return whole;
        }
        if (b.length + b.skippedBlank >= b.capacity)
            return unexpected(ReadFailure{ReadFailureKind::HeadTooLarge, {}});
        if (b.length == 0 && !stream.mayHaveBytes()) {
            if (!output.flushAtOnce())
                return std::nullopt;
            return ended(RequestRead::Kind::NothingYet);
        }
        const ssize_t n = stream.receive(b.data + b.length, b.capacity - b.length);
        if (n > 0) {
            if (b.length == 0)
                stream.requestBegins();
            b.length += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0 && onlyEmptyLines(std::string_view(b.data, b.length)))
            return ended(RequestRead::Kind::PeerClosed);
        if (n == 0)
            return unexpected(ReadFailure{ReadFailureKind::Network, {}});
        if (!wouldBlock())
            return ended(RequestRead::Kind::PeerClosed);
        if (!output.flushAtOnce())
            return std::nullopt;
        if (b.length > 0 && leadingEmptyLines(std::string_view(b.data, b.length)) == b.length) {
            b.skippedBlank += static_cast<std::uint32_t>(b.length);
            b.length = 0;
        }
        if (b.length == 0)
            return ended(RequestRead::Kind::NothingYet);
        // Part of a head: the rest comes with a later event, which only a coroutine can await.
        return std::nullopt;
    }
}

asio::awaitable<BodyRead> readBody(ByteStream& stream, AnswerOutput& output, RequestBuffer& b,
                                   RequestContext& ctx, RequestRead& read) {
    const std::size_t headLength = read.consumed;
    std::string& body = ctx.body();
    switch (ctx.head().framing) {
    case BodyFraming::None:
        co_return BodyRead();
    case BodyFraming::Length: {
        const std::size_t want = static_cast<std::size_t>(ctx.head().contentLength);
        const std::size_t have = std::min(want, b.length - headLength);
        body.assign(b.data + headLength, have);
        read.consumed += have;
        if (have == want)
            co_return BodyRead();
        BodyRead rest = co_await readRestOfBody(stream, output, body, have, want);
        co_return rest;
    }
    case BodyFraming::Chunked:
        break;
    }
    BodyRead chunked = co_await readChunkedBody(stream, output, b, body, headLength, read);
    co_return chunked;
}

} // namespace

asio::awaitable<Result<RequestRead, ReadFailure>>
readRequest(ByteStream& stream, AnswerOutput& output, RequestBuffer buffer, RequestContext& ctx) {
    RequestBuffer& b = buffer;
    auto head = co_await readHead(stream, output, b, ctx.head());
    if (!head.has_value() || head.value().kind != RequestRead::Kind::Whole)
        co_return head;
    RequestRead read = head.value();
    if (ctx.head().find("Expect") == "100-continue") {
        if (!co_await output.flush() || !co_await output.sendNow(kContinue))
            co_return ended(RequestRead::Kind::PeerClosed);
    }
    if (ctx.head().contentLength > ServerSettings::kBodyLimit)
        co_return unexpected(ReadFailure{ReadFailureKind::BodyTooLarge, {}});

    // Most requests have neither a length nor chunks: they skip the body reader's frame.
    if (ctx.head().framing != BodyFraming::None) {
        if (auto body = co_await readBody(stream, output, b, ctx, read); !body)
            co_return unexpected(finished(std::move(body.error())));
    }
    if (auto refused = refuseBody(ctx))
        co_return unexpected(std::move(*refused));
    co_return read;
}

std::optional<Result<RequestRead, ReadFailure>> readRequestAtOnce(ByteStream& stream,
                                                                  AnswerOutput& output,
                                                                  RequestBuffer buffer,
                                                                  RequestContext& ctx) {
    RequestBuffer& b = buffer;
    std::optional<Read> head = readHeadAtOnce(stream, output, b, ctx.head());
    if (!head || !head->has_value() || head->value().kind != RequestRead::Kind::Whole)
        return head;
    RequestRead read = head->value();
    const std::size_t headLength = read.consumed;
    // The interim answer and a body still on its way are the coroutine's: it parses the head
    // again (it is where it was) and goes on from there.
    if (ctx.head().find("Expect") == "100-continue")
        return std::nullopt;
    if (ctx.head().contentLength > ServerSettings::kBodyLimit)
        return unexpected(ReadFailure{ReadFailureKind::BodyTooLarge, {}});
    if (ctx.head().framing == BodyFraming::Chunked)
        return std::nullopt;
    if (ctx.head().framing == BodyFraming::Length) {
        const std::size_t want = static_cast<std::size_t>(ctx.head().contentLength);
        if (b.length - headLength < want)
            return std::nullopt;
        ctx.body().assign(b.data + headLength, want);
        read.consumed += want;
    }
    if (auto refused = refuseBody(ctx))
        return unexpected(std::move(*refused));
    return read;
}

} // namespace core
