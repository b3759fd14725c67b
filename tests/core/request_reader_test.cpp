// The request reader driven through memory: every request of the parser tables, and requests
// with bodies, chunks, 100-continue and pipelining, read whole and split at every byte, must
// read alike however the bytes arrive.
#include "core/request_reader.h"

#include "core/server_settings.h"
#include "tests/core/request_cases.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core {
namespace {

// Bytes that arrive in the given parts, each after a wait, then the end of the stream.
class MemoryStream final : public ByteStream {
  public:
    explicit MemoryStream(std::vector<std::string> parts) : parts_(std::move(parts)) {}

    ssize_t receive(char* into, std::size_t room) override {
        if (part_ < parts_.size() && offset_ < parts_[part_].size()) {
            const std::size_t n = std::min(room, parts_[part_].size() - offset_);
            std::memcpy(into, parts_[part_].data() + offset_, n);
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
    asio::awaitable<bool> flush() override { co_return true; }
    asio::awaitable<bool> sendNow(std::string_view bytes) override {
        sent_.append(bytes);
        co_return true;
    }
    asio::awaitable<bool> waitReadable() override { co_return arrive(); }
    bool timedOut() const override { return false; }
    void requestBegins() override {}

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
    std::size_t part_ = 0;
    std::size_t offset_ = 0;
    bool drained_ = false;
    std::string sent_;
};

const char* kindName(ReadFailureKind kind) {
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

asio::awaitable<void> readInto(ByteStream& stream, RequestBuffer buffer, RequestContext& ctx,
                               Read& out) {
    out.emplace(co_await readRequest(stream, buffer, ctx));
}

// Reads request after request as a connection does (the rest of the buffer kept for the next,
// a wait whenever the reader finds nothing) and writes down what each read came to.
std::string transcript(std::vector<std::string> parts) {
    MemoryStream stream(std::move(parts));
    char in[ServerSettings::kHeaderBufferSize];
    std::size_t length = 0;
    std::uint32_t skipped = 0;
    bool parsed = false;
    RequestContext ctx;
    asio::io_context ioc;
    std::string out;
    for (int requests = 0; requests < 64; ++requests) {
        Read read;
        asio::co_spawn(
            ioc, readInto(stream, RequestBuffer{in, sizeof in, length, skipped, parsed}, ctx, read),
            asio::detached);
        ioc.restart();
        ioc.run();
        if (!read.has_value())
            return out + "[the read never finished]";
        if (!read->has_value()) {
            out += std::string("failed: ") + kindName(read->error().kind) + " " +
                   read->error().text + (parsed ? " (head parsed)" : "") + "\n";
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
               std::string(head.protocol) + " length " + std::to_string(head.contentLength) +
               " body [" + ctx.body() + "]" + (r.lostPipelined ? " lost the rest" : "") + "\n";
        if (r.lostPipelined)
            break;
        std::memmove(in, in + r.consumed, length - r.consumed);
        length -= r.consumed;
        skipped = 0;
        parsed = false;
        ctx.clear();
    }
    return out + "sent [" + stream.sent() + "]";
}

struct Request {
    std::string name;
    std::string bytes;
};

std::string chunkedPost(std::string_view chunks) {
    return "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
           std::string(chunks);
}

std::vector<Request> allRequests() {
    std::vector<Request> all;
    for (const HeadCase& c : kHeadCases)
        all.push_back({std::string("head: ") + c.name, std::string(c.bytes)});
    for (const BadHeadCase& c : kBadHeadCases)
        all.push_back({std::string("bad head: ") + c.name, std::string(c.bytes)});
    for (const ChunkedCase& c : kChunkedCases)
        all.push_back({std::string("chunked: ") + c.name, chunkedPost(c.input)});
    for (const BadChunkedCase& c : kBadChunkedCases)
        all.push_back({std::string("bad chunked: ") + c.name, chunkedPost(c.input)});
    const std::string big(10000, 'b');
    const std::string form =
        "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--XyZ--\r\n";
    all.insert(
        all.end(),
        {
            {"blank lines before the request line", "\r\n\n\r\nGET /a HTTP/1.1\r\n\r\n"},
            {"sized body", "POST /s HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"},
            {"sized body larger than the buffer",
             "POST /s HTTP/1.1\r\nContent-Length: 10000\r\n\r\n" + big},
            {"100-continue then the body",
             "POST /e HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc"},
            {"pipelined: get, sized post, chunked post, get",
             "GET /1 HTTP/1.1\r\n\r\nPOST /2 HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi" +
                 chunkedPost("2\r\nok\r\n0\r\n\r\n") + "GET /4 HTTP/1.0\r\n\r\n"},
            {"pipelined after 100-continue",
             "PUT /e HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\nxGET /n "
             "HTTP/1.1\r\n\r\n"},
            {"multipart form",
             "POST /f HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
             "Content-Length: " +
                 std::to_string(form.size()) + "\r\n\r\n" + form},
            {"malformed multipart form",
             "POST /f HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
             "Content-Length: 4\r\n\r\nnope"},
            {"body over the limit", "POST /b HTTP/1.1\r\nContent-Length: 4194305\r\n\r\nxx"},
            {"head over the buffer", "GET / HTTP/1.1\r\nX: " + std::string(5000, 'h') + "\r\n\r\n"},
            {"head cut by the end of the stream", "GET / HTTP/1.1\r\nHost:"},
            {"body cut by the end of the stream",
             "POST /s HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc"},
            {"chunks cut by the end of the stream", chunkedPost("5\r\nhel")},
        });
    return all;
}

TEST(ReadRequest, EverySplitReadsAlike) {
    for (const Request& r : allRequests()) {
        SCOPED_TRACE(r.name);
        const std::string whole = transcript({r.bytes});
        // Long inputs are split at a stride that still crosses every kind of boundary.
        const std::size_t stride = r.bytes.size() > 2000 ? 61 : 1;
        for (std::size_t at = 1; at < r.bytes.size(); at += stride) {
            ASSERT_EQ(transcript({r.bytes.substr(0, at), r.bytes.substr(at)}), whole)
                << "split at " << at;
        }
        if (r.bytes.size() <= 2000) {
            std::vector<std::string> bytes;
            for (const char c : r.bytes)
                bytes.emplace_back(1, c);
            ASSERT_EQ(transcript(bytes), whole) << "one byte at a time";
        }
    }
}

// What the whole reads come to, for a few of the cases (the split test only says they agree).
TEST(ReadRequest, WholeReadsAnswerAsTheyShould) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string transcript;
    };
    const Case cases[] = {
        {"keep-alive get then the end", "GET /a HTTP/1.1\r\n\r\n",
         "GET /a HTTP/1.1 length -2 body []\nclosed\nsent []"},
        {"100-continue is sent once, before the body is read",
         "POST /e HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc",
         "POST /e HTTP/1.1 length 3 body [abc]\nclosed\nsent [HTTP/1.1 100 Continue\r\n\r\n]"},
        {"chunked body, then the next request",
         chunkedPost("2\r\nok\r\n0\r\n\r\nGET /n HTTP/1.1\r\n\r\n"),
         "POST /c HTTP/1.1 length -1 body [ok]\nGET /n HTTP/1.1 length -2 body []\nclosed\nsent "
         "[]"},
        {"body over the limit, before any body byte",
         "POST /b HTTP/1.1\r\nContent-Length: 4194305\r\n\r\nxx",
         "failed: body too large  (head parsed)\nsent []"},
        {"head over the buffer", "GET / HTTP/1.1\r\nX: " + std::string(5000, 'h') + "\r\n\r\n",
         "failed: head too large \nsent []"},
        {"the client leaves mid-head", "GET / HTTP/1.1\r\nHost:", "failed: network \nsent []"},
        {"the client leaves mid-body", "POST /s HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc",
         "failed: network connection failed (head parsed)\nsent []"},
        {"only blank lines, then the end", "\r\n\r\n", "closed\nsent []"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(transcript({c.bytes}), c.transcript);
    }
    for (const BadHeadCase& c : kBadHeadCases) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(transcript({std::string(c.bytes)}).find(std::string(c.failure)),
                  std::string::npos);
    }
}

} // namespace
} // namespace core
