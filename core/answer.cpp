/*
 * Turns an answer's status, body details and extra fields into the bytes of an HTTP/1.1 head. The
 * caller's buffer is filled in a single forward pass by a writer that stops for good at the first
 * piece lacking room, so one check at the end tells whether the whole head fits. The variant that
 * appends to a string runs the same pass with growing room until it succeeds. Whether a body may
 * follow is decided from the status in one place, which keeps the length field and the body sent
 * after the head in agreement.
 */
#include "core/answer.h"

#include "core/text.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace core {
namespace {

struct Reason {
    int code;
    std::string_view text;
};

// The order here is free, since lookups go through kReasonIndex. A code of 600 or more would index
// past that array and stop the build.
constexpr Reason kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// Every answer names its reason, so the phrase is found by one load: the entry of each code
// below 600 in kReasons, or the table's size for a code it lacks.
constexpr std::size_t kReasonCodes = 600;
constexpr std::array<std::uint8_t, kReasonCodes> kReasonIndex = [] {
    std::array<std::uint8_t, kReasonCodes> index{};
    // Filling comes first, so codes without an entry keep the table's size as their mark. With 61
    // entries, 404 maps to 26 and 419 stays at 61.
    index.fill(static_cast<std::uint8_t>(std::size(kReasons)));
    for (std::size_t i = 0; i < std::size(kReasons); ++i)
        index[static_cast<std::size_t>(kReasons[i].code)] = static_cast<std::uint8_t>(i);
    return index;
}();
static_assert(std::size(kReasons) < 255, "kReasonIndex holds an entry number in a byte");

// A bounded writer: every append checks room once, so the head of a common answer is built
// with memcpy and no allocation.
struct Writer {
    // The next free byte. It moves only after a check against end, so end - p is never negative.
    char* p;
    char* end;
    // Once false it stays false: a later, shorter piece that would fit is dropped too, so no head
    // with a gap passes as whole.
    bool ok = true;
    void put(std::string_view s) {
        if (!ok || static_cast<std::size_t>(end - p) < s.size()) {
            ok = false;
            return;
        }
        std::memcpy(p, s.data(), s.size());
        p += s.size();
    }
    void number(long long v) {
        // The longest long long takes 20 characters with its sign, so to_chars cannot run out of
        // room.
        char buf[24];
        const auto r = std::to_chars(buf, buf + sizeof buf, v);
        put(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
    }
};

// Expects 0 to be replaced by 200 beforehand; a raw 0 would count as below 200 and lose its body.
bool noBodyStatus(int status) {
    return status == 204 || status == 304 || status < 200;
}

} // namespace

std::string_view reasonPhrase(int code) {
    // The sign is tested before the cast, which would turn a negative code into a huge index.
    if (code < 0 || static_cast<std::size_t>(code) >= kReasonCodes)
        return "Unknown Status Code";
    const std::size_t entry = kReasonIndex[static_cast<std::size_t>(code)];
    if (entry == std::size(kReasons))
        return "Unknown Status Code";
    return kReasons[entry].text;
}

bool answerHasBody(const AnswerHead& answer) {
    const int status = answer.status == 0 ? 200 : answer.status;
    return !answer.skipBody && !noBodyStatus(status);
}

// skipBody is not consulted here, so the head is the same with or without it. When 0 is returned,
// part of the head may already lie in out, and the caller must not count those bytes.
std::size_t writeAnswerHead(const AnswerHead& answer, std::string_view date, char* out,
                            std::size_t capacity) {
    Writer w{out, out + capacity};
    const int status = answer.status == 0 ? 200 : answer.status;
    const long long bodyLength =
        answer.hasFile ? answer.file.length : static_cast<long long>(answer.body.size());
    // A HEAD answer carries the length of the body it would have had.
    const bool hasLength = !noBodyStatus(status);

    w.put("HTTP/1.1 ");
    if (status >= 100 && status <= 999) {
        // For 404 the digits come from 404 / 100 = 4, 40 % 10 = 0 and 404 % 10 = 4.
        const char digits[3] = {static_cast<char>('0' + status / 100),
                                static_cast<char>('0' + status / 10 % 10),
                                static_cast<char>('0' + status % 10)};
        w.put(std::string_view(digits, 3));
    } else {
        w.number(status);
    }
    w.put(" ");
    w.put(reasonPhrase(status));
    w.put("\r\nDate: ");
    w.put(date);
    w.put("\r\n");
    // An empty body with no type set gets no Content-Type, though it still gets Content-Length: 0.
    // A non-empty one without a type falls back to kPlainTextType.
    if (hasLength && (bodyLength != 0 || !answer.contentType.empty())) {
        w.put("Content-Type: ");
        w.put(answer.contentType.empty() ? kPlainTextType : std::string_view(answer.contentType));
        w.put("\r\n");
    } else if (!answer.contentType.empty()) {
        w.put("Content-Type: ");
        w.put(answer.contentType);
        w.put("\r\n");
    }
    if (!answer.contentEncoding.empty()) {
        w.put("Content-Encoding: ");
        w.put(answer.contentEncoding);
        w.put("\r\n");
    }
    if (hasLength) {
        w.put("Content-Length: ");
        w.number(bodyLength);
        w.put("\r\n");
    }
    for (std::size_t i = 0; i < answer.fieldCount; ++i) {
        w.put(answer.fields[i].first);
        w.put(": ");
        w.put(answer.fields[i].second);
        w.put("\r\n");
    }
    if (answer.connectionClose)
        w.put("Connection: close\r\n");
    w.put("\r\n");
    // Zero can stand for failure because a complete head is never empty.
    return w.ok ? static_cast<std::size_t>(w.p - out) : 0;
}

void appendAnswerHead(const AnswerHead& answer, std::string_view date, std::string& out) {
    std::size_t capacity = 4096;
    for (;;) {
        const std::size_t start = out.size();
        out.resize(start + capacity);
        // The pointer is taken afresh on each round, as resize may have moved the string's
        // storage.
        const std::size_t n = writeAnswerHead(answer, date, out.data() + start, capacity);
        if (n != 0) {
            out.resize(start + n);
            return;
        }
        // Dropping the failed attempt keeps start the same next round and leaves the earlier
        // content of out intact. A 5000-byte head fails at 4096 and fits at 16384.
        out.resize(start);
        capacity *= 4;
    }
}

} // namespace core
