// Chunked bodies from arbitrary bytes. The first byte picks the body limit and the second seeds
// the cuts: the body fed in random pieces must give exactly what one feed gives.
#include "core/request_body.h"
#include "fuzz/check.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using fuzz::check;

// The defaults matter when decoding does not fail: both runs then hold the same Malformed kind and
// default error, so the caller can compare failures without looking at the state first.
struct Outcome {
    core::ChunkedDecoder::State state;
    std::string body;
    std::size_t consumed = 0;
    core::ReadFailure failure{core::ReadFailureKind::Malformed, {}};
};

// Seed 0 offers all that is left in one piece, any other seed starts a run of small cuts. Empty
// input is never fed, and the outcome then holds the decoder's initial state.
Outcome decode(std::string_view input, std::int64_t limit, std::uint32_t seed) {
    core::ChunkedDecoder decoder(limit);
    Outcome out{core::ChunkedDecoder::State::NeedMore, {}};
    while (decoder.state() == core::ChunkedDecoder::State::NeedMore &&
           out.consumed < input.size()) {
        std::size_t piece = input.size() - out.consumed;
        if (seed != 0) {
            // The unsigned product wraps, and the piece comes from the upper half: seed 1 becomes
            // 1103527590, whose upper half 16838 leaves 8 modulo 17, so 9 bytes are offered. A
            // piece has at least one byte, so the loop moves on.
            seed = seed * 1103515245u + 12345u;
            piece = std::min<std::size_t>(piece, 1 + (seed >> 16) % 17);
        }
        const std::size_t used = decoder.feed(input.substr(out.consumed, piece), out.body);
        check(used <= piece, "never takes more than offered");
        // Without this a decoder that took nothing and still wanted more would keep the loop
        // running for ever.
        if (decoder.state() == core::ChunkedDecoder::State::NeedMore)
            check(used == piece, "takes everything while more is needed");
        out.consumed += used;
    }
    out.state = decoder.state();
    if (out.state == core::ChunkedDecoder::State::Failed)
        out.failure = decoder.failure();
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    const std::int64_t limit = data[0] == 0xff ? 4194304 : data[0];
    // The low bit is set because seed 0 means one feed; bytes 4 and 5 therefore give the same
    // cuts.
    const std::uint32_t seed = data[1] | 1u;
    const std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);

    const Outcome whole = decode(input, limit, 0);
    const Outcome pieces = decode(input, limit, seed);
    check(whole.state == pieces.state, "same state");
    check(whole.body == pieces.body, "same body");
    check(whole.consumed == pieces.consumed, "stops at the same byte");
    check(whole.failure.kind == pieces.failure.kind &&
              whole.failure.error.text() == pieces.failure.error.text(),
          "same failure");
    check(static_cast<std::int64_t>(whole.body.size()) <= limit, "body within the limit");
    check(whole.body.size() <= input.size(), "body no longer than its input");
    if (whole.state == core::ChunkedDecoder::State::Failed)
        check(!whole.failure.error.text().empty(), "a failure says why");
    return 0;
}
