// The upstream's HTTP/1.1 answer from arbitrary bytes: the end of a head is found at the same
// place however the bytes arrive, a parsed head is consistent with its framing (a transfer
// coding only ever as chunked), and the body decodes to the same bytes whole or byte by byte,
// never past its limit.
#include "core/text.h"
#include "fuzz/check.h"
#include "upstream/response_head.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using fuzz::check;

using namespace upstream;

// The output cap given to each ResponseBody and checked again after decoding; a body of exactly
// 4096 bytes still passes.
constexpr std::size_t kLimit = 4096;

// The result of one decoding run. Comparing consumed as well as the body means both step sizes
// must stop at the same input byte, so what follows a finished body is left alone equally.
struct Decoded {
    ResponseBody::State state;
    std::string body;
    std::size_t consumed = 0;
};

// Feeds at most step bytes at a time and moves on only by what feed took: with a step of 4, a feed
// that takes 3 makes the next piece start at offset 3.
Decoded decode(const ResponseHead& head, std::string_view bytes, std::size_t step, bool close) {
    ResponseBody reader(head, kLimit);
    Decoded out{reader.state(), {}, 0};
    while (out.consumed < bytes.size() && reader.state() == ResponseBody::State::NeedMore) {
        const std::string_view piece = bytes.substr(out.consumed, step);
        const std::size_t used = reader.feed(piece, out.body);
        check(used <= piece.size(), "a feed takes no more than it is given");
        out.consumed += used;
        // Without this exit, a reader that takes nothing yet still needs more would be offered the
        // same piece forever.
        if (used == 0)
            break;
    }
    if (close)
        reader.finish();
    // Read after finish, so that whatever the end of input decides is part of the compared result.
    out.state = reader.state();
    check(out.body.size() <= kLimit, "the body stays within its limit");
    if (out.state == ResponseBody::State::Done && head.framing == BodyFraming::Length)
        check(static_cast<std::int64_t>(out.body.size()) == head.contentLength,
              "a length-framed body is exactly its length");
    if (out.state == ResponseBody::State::Failed)
        check(!reader.failureText().empty(), "a failure says what failed");
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    ResponseHeadScanner whole;
    if (whole.scan(input) != ResponseHeadScanner::State::Complete)
        return 0;
    const std::size_t length = whole.headLength();
    // The test for a length above zero comes first because length - 1 would wrap around.
    check(length > 0 && length <= input.size() && input[length - 1] == '\n',
          "a head ends with a line feed within the bytes");
    ResponseHeadScanner split;
    ResponseHeadScanner::State s = ResponseHeadScanner::State::NeedMore;
    // Each call passes the whole prefix so far, not just the new byte, to the same scanner, which
    // keeps its state between calls.
    for (std::size_t have = 1; have <= input.size(); ++have) {
        s = split.scan(input.substr(0, have));
        if (s != ResponseHeadScanner::State::NeedMore)
            break;
    }
    check(s == ResponseHeadScanner::State::Complete && split.headLength() == length,
          "the head ends at the same place byte by byte");

    const std::string_view headBytes = input.substr(0, length);
    auto parsed = parseResponseHead(headBytes);
    if (!parsed.has_value()) {
        check(!parsed.error().text().empty(), "a refusal says why");
        return 0;
    }
    const ResponseHead& head = parsed.value();
    check(head.status >= 100 && head.status <= 999, "a three-digit status");
    // A 204 with a Content-Length of 5 must therefore come out with framing None and, by the next
    // check, a negative contentLength.
    const bool bodiless = head.status < 200 || head.status == 204 || head.status == 304;
    check(bodiless == (head.framing == BodyFraming::None), "no body exactly for those statuses");
    check((head.framing == BodyFraming::Length) == (head.contentLength >= 0),
          "a length exactly with length framing");
    if (head.hasLocation) {
        check(!head.location.empty() && head.location.data() >= headBytes.data() &&
                  head.location.data() + head.location.size() <=
                      headBytes.data() + headBytes.size(),
              "the location is a view into the head");
        // The explicit 3 keeps the NUL in the searched set; a plain literal would end before it.
        check(head.location.find_first_of(std::string_view("\r\n\0", 3)) ==
                      std::string_view::npos &&
                  head.location.front() != ' ' && head.location.back() != ' ',
              "the location is one trimmed line");
    }

    // A transfer coding is taken only as chunked framing (any other is refused).
    for (std::size_t at = headBytes.find('\n'); at != std::string_view::npos;
         at = headBytes.find('\n', at + 1)) {
        // The name's 17 characters plus the colon make 18. Starting after a line feed skips the
        // status line, and after the last one the view is merely empty.
        const std::string_view line = headBytes.substr(at + 1, 18);
        if (line.size() == 18 && line.back() == ':' &&
            core::equalsNoCase(line.substr(0, 17), "Transfer-Encoding"))
            check(head.framing == BodyFraming::Chunked || head.framing == BodyFraming::None,
                  "a transfer coding frames the body as chunked");
    }

    const std::string_view rest = input.substr(length);
    for (const bool close : {false, true}) {
        // Adding 1 keeps the step above zero when nothing follows the head, and still offers
        // everything in one piece.
        const Decoded all = decode(head, rest, rest.size() + 1, close);
        const Decoded bytewise = decode(head, rest, 1, close);
        check(all.state == bytewise.state && all.body == bytewise.body &&
                  all.consumed == bytewise.consumed,
              "the same body whole or byte by byte");
    }
    return 0;
}
