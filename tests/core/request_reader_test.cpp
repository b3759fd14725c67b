// The request reader driven through memory: every request of the parser tables, and requests
// with bodies, chunks, 100-continue and pipelining, read whole and split at every byte, through
// the coroutine reader alone and through the read without waiting first, must read alike
// however the bytes arrive.
#include "core/request_reader.h"

#include "tests/core/request_cases.h"
#include "tests/support/memory_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace core {
namespace {

using testsupport::Reader;
using testsupport::transcript;

// One connection's worth of input. The name only labels a failure, while the bytes may hold
// several pipelined requests, or one that is cut off or malformed.
struct Request {
    std::string name;
    std::string bytes;
};

// Puts a fixed chunked head before the caller's bytes and adds nothing after them. The caller
// supplies the last chunk and its empty line, so the same helper can build a malformed body, one
// cut short, or one followed by the next request.
std::string chunkedPost(std::string_view chunks) {
    return "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
           std::string(chunks);
}

// Gathers the parser tables and the cases below into one list of owned strings, so that the split
// test can cut each of them with substr. A case added to any of the tables is therefore split at
// its boundaries without further work here.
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
    // The lines between parts carry two more dashes than the boundary named in the Content-Type,
    // and the last one ends in two dashes as well. The Content-Length below is taken from this
    // string's size, so editing the form cannot leave the two out of step.
    const std::string form =
        "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--XyZ--\r\n";
    // Some of these end on purpose before the request does. "Content-Length: 9" with only "abc"
    // leaves six bytes that never come, and chunk size 5 with "hel" leaves two. The length 4194305
    // is 4 MiB plus one byte, and its two body bytes merely show that the refusal does not depend
    // on the body arriving.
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

// The transcript of the bytes delivered in one piece is the reference, and each other delivery is
// compared with it. This shows agreement only; what the transcripts should say is pinned by the
// tests further down.
TEST(ReadRequest, EverySplitReadsAlikeThroughBothReaders) {
    for (const Request& r : allRequests()) {
        SCOPED_TRACE(r.name);
        const std::string whole = transcript({r.bytes});
        // An assertion rather than an expectation: if the two readers already differ on whole
        // input, each split would fail as well and bury the first report.
        ASSERT_EQ(transcript({r.bytes}, Reader::AtOnceFirst), whole) << "whole, at once first";
        for (const Reader reader : {Reader::Coroutine, Reader::AtOnceFirst}) {
            SCOPED_TRACE(reader == Reader::Coroutine ? "coroutine" : "at once first");
            // Long inputs are split at a stride that still crosses every kind of boundary.
            const std::size_t stride = r.bytes.size() > 2000 ? 61 : 1;
            // Starting at 1 and stopping before the size keeps both pieces non-empty. An input of
            // n bytes, up to 2000, gives n - 1 splits; a longer one is cut at 1, 62, 123 and so
            // on.
            for (std::size_t at = 1; at < r.bytes.size(); at += stride) {
                ASSERT_EQ(transcript({r.bytes.substr(0, at), r.bytes.substr(at)}, reader), whole)
                    << "split at " << at;
            }
            // A single split makes the reader resume once, whereas this makes it resume after each
            // byte, with every boundary of the request crossed in one run. Long inputs are left
            // out to keep the number of pieces down.
            if (r.bytes.size() <= 2000) {
                std::vector<std::string> bytes;
                for (const char c : r.bytes)
                    bytes.emplace_back(1, c);
                ASSERT_EQ(transcript(bytes, reader), whole) << "one byte at a time";
            }
        }
    }
}

// Which reads end without a wait: a whole request and a failure the head shows end there, and
// only what must wait is left to the coroutine, which the split test shows comes to the same.
TEST(ReadRequest, AtOnceGivesUpOnlyWhereItMustWait) {
    // One delivery and whether the read without waiting should come to an end on it.
    struct Case {
        const char* name;
        std::string bytes;
        // True when the read ends at once, whether in a request, a close or a failure; false when
        // it gives up and leaves the rest to the coroutine.
        bool atOnce;
    };
    // The last two cases expect false although all their bytes are there: a chunked body and
    // 100-continue go to the coroutine whatever has arrived. A sized body is handed over only when
    // it is short, as with 3 bytes of 9. A length over the limit is refused from the head alone,
    // so it ends at once with no body byte present.
    const Case cases[] = {
        {"a whole get", "GET /a HTTP/1.1\r\nHost: x\r\n\r\n", true},
        {"a sized body that came with its head", "POST /s HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi",
         true},
        {"a malformed head", "GET /a HTTP/9.9\r\n\r\n", true},
        {"a body over the limit", "POST /b HTTP/1.1\r\nContent-Length: 4194305\r\n\r\n", true},
        {"only blank lines", "\r\n\r\n", true},
        {"part of a head", "GET /a HTTP/1.1\r\nHo", false},
        {"part of a body", "POST /s HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc", false},
        {"a chunked body", chunkedPost("2\r\nok\r\n0\r\n\r\n"), false},
        {"100-continue", "POST /e HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\nx",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // More bytes are due, so a read that stops short must wait rather than see the end.
        testsupport::MemoryStream stream({c.bytes, "more"});
        // The buffer, its counters and the context are made anew for each case, so no leftover
        // bytes or parse state from one request can decide the next.
        char in[ServerSettings::kHeaderBufferSize];
        std::size_t length = 0;
        std::uint32_t skipped = 0;
        bool parsed = false;
        RequestContext ctx;
        const auto read = readRequestAtOnce(
            stream, stream, RequestBuffer{in, sizeof in, length, skipped, parsed}, ctx);
        // Only the presence of a result is checked, not what it holds, which is why the malformed
        // head counts as true.
        EXPECT_EQ(read.has_value(), c.atOnce);
    }
}

// What the whole reads come to, for a few of the cases (the split test only says they agree).
TEST(ReadRequest, WholeReadsAnswerAsTheyShould) {
    // A delivery in one piece and the exact transcript it must give.
    struct Case {
        const char* name;
        std::string bytes;
        std::string transcript;
    };
    // A transcript has a line for each request read, then "closed" or "failed:" with the reason,
    // then what was sent to the client. "(head parsed)" marks a failure that came after a complete
    // head: a body over the limit has it, a head over the buffer does not. Ending after blank
    // lines alone is a plain close, while ending inside a head is a network failure. The two
    // HTTP/2.0 cases differ only in their path, and that alone changes the kind of failure.
    const Case cases[] = {
        {"keep-alive get then the end", "GET /a HTTP/1.1\r\n\r\n",
         "GET /a HTTP/1.1 no body []\nclosed\nsent []"},
        {"100-continue is sent once, before the body is read",
         "POST /e HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc",
         "POST /e HTTP/1.1 length 3 body [abc]\nclosed\nsent [HTTP/1.1 100 Continue\r\n\r\n]"},
        {"chunked body, then the next request",
         chunkedPost("2\r\nok\r\n0\r\n\r\nGET /n HTTP/1.1\r\n\r\n"),
         "POST /c HTTP/1.1 chunked body [ok]\nGET /n HTTP/1.1 no body []\nclosed\nsent "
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
        {"a refusal whose text says timeout is a timeout", "GET /timeout HTTP/2.0\r\n\r\n",
         "failed: timeout error when reading request headers: unsupported HTTP version "
         "\"HTTP/2.0\" in \"GET /timeout HTTP/2.0\"\nsent []"},
        {"the same refusal without it is malformed", "GET /other HTTP/2.0\r\n\r\n",
         "failed: malformed error when reading request headers: unsupported HTTP version "
         "\"HTTP/2.0\" in \"GET /other HTTP/2.0\"\nsent []"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(transcript({c.bytes}), c.transcript);
    }
    // The table holds only the failure text, so it is looked for inside the transcript, which
    // wraps it in "failed:" and the sent bytes.
    for (const BadHeadCase& c : kBadHeadCases) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(transcript({std::string(c.bytes)}).find(std::string(c.failure)),
                  std::string::npos);
    }
}

// A stream that fails or runs out of time between the parts of a request: what each phase of
// the read comes to, alike through both readers.
TEST(ReadRequest, StreamFailuresEndTheReadAsTheirPhaseSays) {
    using testsupport::Fault;
    // The pieces of a delivery, the fault that strikes between them and the transcript expected
    // from both readers.
    struct Case {
        const char* name;
        std::vector<std::string> parts;
        Fault fault;
        std::string transcript;
    };
    // The chunk announces five bytes and brings two, so the "llo" of the second part would
    // complete it if it were ever read.
    const std::string chunked = chunkedPost("5\r\nhe");
    // The same fault reads differently by phase. A reset inside a head or between requests is a
    // quiet close, but once the head is parsed it is a reported failure. A time limit is reported
    // in both phases. In the last case the interim answer stays in the sent bytes, since it went
    // out before the wait for the body.
    const Case cases[] = {
        {"reset mid-head: nobody is left to answer",
         {"GET / HTTP/1.1\r\nHo", "st: x\r\n\r\n"},
         Fault::ReadFails,
         "closed\nsent []"},
        {"reset mid-body",
         {"POST /s HTTP/1.1\r\nContent-Length: 5\r\n\r\nhe", "llo"},
         Fault::ReadFails,
         "failed: network connection failed (head parsed)\nsent []"},
        {"reset mid-chunks",
         {chunked, "llo\r\n0\r\n\r\n"},
         Fault::ReadFails,
         "failed: network connection failed (head parsed)\nsent []"},
        {"reset between pipelined requests",
         {"GET /a HTTP/1.1\r\n\r\n", "GET /b HTTP/1.1\r\n\r\n"},
         Fault::ReadFails,
         "GET /a HTTP/1.1 no body []\nclosed\nsent []"},
        {"time limit mid-head",
         {"GET / HTTP/1.1\r\nHo", "st: x\r\n\r\n"},
         Fault::WaitTimesOut,
         "failed: timeout \nsent []"},
        {"time limit mid-body",
         {"POST /s HTTP/1.1\r\nContent-Length: 5\r\n\r\nhe", "llo"},
         Fault::WaitTimesOut,
         "failed: timeout timeout (head parsed)\nsent []"},
        {"time limit mid-chunks",
         {chunked, "llo\r\n0\r\n\r\n"},
         Fault::WaitTimesOut,
         "failed: timeout timeout (head parsed)\nsent []"},
        {"time limit after 100-continue, which has gone",
         {"POST /e HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n", "abc"},
         Fault::WaitTimesOut,
         "failed: timeout timeout (head parsed)\nsent [HTTP/1.1 100 Continue\r\n\r\n]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With the argument 1 the first part arrives and the fault takes the place of the second,
        // so "GET /b" never shows up in the pipelined case. Both readers are held to the same
        // literal, not merely to each other.
        EXPECT_EQ(transcript(c.parts, Reader::Coroutine, c.fault, 1), c.transcript);
        EXPECT_EQ(transcript(c.parts, Reader::AtOnceFirst, c.fault, 1), c.transcript);
    }
}

} // namespace
} // namespace core
