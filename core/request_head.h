// One request's line and header fields, parsed in place within the connection's header buffer.
// Text fields are views into that buffer; they die when the connection reads its next request,
// so copy any field you keep. Header names are canonicalised in the buffer itself.
#pragma once

#include "core/error.h"
#include "core/result.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace core {

struct HeaderField {
    std::string_view name; // canonical form
    std::string_view value;
};

// How a request's body is framed. Chunked coding overrides a Content-Length given beside it.
enum class BodyFraming {
    None,    // neither field: no body
    Length,  // Content-Length: exactly contentLength bytes
    Chunked, // Transfer-Encoding: chunked
};

struct RequestHead {
    std::string_view method;
    std::string_view target;
    std::string_view protocol;
    bool isHttp11 = false;
    bool connectionClose = false;
    BodyFraming framing = BodyFraming::None;
    // The body's length with BodyFraming::Length; 0 otherwise.
    std::int64_t contentLength = 0;
    // A Content-Length field was given (even when chunked coding overrides it).
    bool hasContentLength = false;
    // A Transfer-Encoding field was given ("chunked", or "identity", which is ignored).
    bool hasTransferEncoding = false;
    bool hasHost = false;
    std::string_view host;
    std::string_view contentType;
    std::string_view userAgent;
    // Every other field, in the order received (reused between requests, so clear() keeps
    // its capacity).
    std::vector<HeaderField> fields;
    std::vector<std::string_view> trailerNames;
    // The header lines after the request line, the empty line that ends them included.
    std::string_view raw;

    // The value of the first other field of that canonical name; empty when absent.
    std::string_view find(std::string_view canonicalName) const;
    bool has(std::string_view canonicalName) const;
    void clear();
};

// Why a request could not be read. answerReadFailure gives each kind exactly one answer.
enum class ReadFailureKind {
    HeadTooLarge, // no whole head within the header buffer: 431
    Malformed,    // the request line, a field or the body framing does not parse: 400
    BodyTooLarge, // declared or chunked body over the body limit: 413
    Timeout,      // the request was not whole within the time limit, or the reader's refusal
                  // says "timeout": 408
    Network,      // the socket failed in the middle of a request: 502
};

struct ReadFailure {
    ReadFailureKind kind;
    Error error; // the parse failure, shown in a 400 answer; no text for the other kinds
};

// Outcome of looking for a whole head in the first `size` bytes of `buffer`.
enum class HeadScan {
    Incomplete, // no head end yet: read more (or 431 once the buffer is full)
    Complete,   // headLength says where the head ends
};

// Finds the end of a head (CRLF CRLF or lone LFs, after skipping empty lines before the request
// line). On Complete, headLength is the number of bytes the head takes, empty lines included.
HeadScan scanRequestHead(std::string_view bytes, std::size_t& headLength);

// The number of leading bytes that are whole empty lines (CRLF or a lone LF).
std::size_t leadingEmptyLines(std::string_view bytes);
// True when the bytes hold nothing but CR and LF: no request has begun.
bool onlyEmptyLines(std::string_view bytes);

// scanRequestHead and parseRequestHead in one pass over the bytes, as a reader takes a head that
// usually came whole: Complete with headLength and the head parsed (as parseRequestHead would),
// Incomplete when no whole head is there yet (the head then holds nothing to use), or the
// failure of a whole head that does not parse.
[[nodiscard]] Result<HeadScan, ReadFailure>
parseRequestHeadAtFront(char* bytes, std::size_t size, RequestHead& head, std::size_t& headLength);

// Parses a whole head found by scanRequestHead. `head` is filled with views into `bytes`
// (whose header names are canonicalised in place, once the whole head has parsed: a refused
// head leaves the bytes as received). On failure the text is the bare parse failure, without
// the "error when reading request headers" frame. Refused as well as the named failures: a CR
// that does not end a line, a NUL, a folded (obs-fold) line, a field name that is not a token
// (a space before the colon included), any protocol but HTTP/1.x. Content-Length with chunked
// coding gives -1 and hasContentLength; an HTTP/1.0 head with Transfer-Encoding always closes.
[[nodiscard]] Result<void, ReadFailure> parseRequestHead(char* bytes, std::size_t headLength,
                                                         RequestHead& head);

// The 400 text for an unparsable head: frame, buffer size and the quoted excerpt.
std::string headErrorText(std::string_view failure, std::string_view buffered);

// Canonical header name: first byte and each byte after "-" upper case, the rest lower case.
void canonicalizeHeaderName(char* name, std::size_t size);
std::string canonicalHeaderName(std::string_view name);

} // namespace core
