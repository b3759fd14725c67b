// Signature tables and the few signatures that need parsing (MP4 boxes, WebM's EBML header,
// MPEG audio frames). Every check reads only within the given bytes.
#include "web/static/mime_sniff.h"

#include "core/text.h"

#include <array>
#include <cstdint>

namespace web {

namespace {

using namespace std::string_view_literals;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kOctetStream = "application/octet-stream";

struct Pattern {
    std::string_view bytes;
    // Same length as bytes; an empty mask compares every bit.
    std::string_view mask;
    std::string_view type;
    bool skipWhitespace = false;
    // The pattern must be followed by a space or ">" (HTML tags).
    bool tagTerminated = false;
};

bool isWhitespaceByte(unsigned char b) {
    return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20;
}

bool matchesPattern(std::string_view input, const Pattern& p) {
    std::size_t s = 0;
    if (p.skipWhitespace) {
        while (s < input.size() && isWhitespaceByte(static_cast<unsigned char>(input[s])))
            ++s;
    }
    if (input.size() - s < p.bytes.size())
        return false;
    for (std::size_t i = 0; i < p.bytes.size(); ++i) {
        const auto in = static_cast<unsigned char>(input[s + i]);
        const auto mask = p.mask.empty() ? 0xFFu : static_cast<unsigned char>(p.mask[i]);
        if ((in & mask) != static_cast<unsigned char>(p.bytes[i]))
            return false;
    }
    if (!p.tagTerminated)
        return true;
    const std::size_t end = s + p.bytes.size();
    return end < input.size() && (input[end] == ' ' || input[end] == '>');
}

// Letters of the HTML patterns are masked with 0xDF, so "<html" and "<HTML" both match.
constexpr std::string_view kHtmlMask14 = "\xFF\xFF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xFF\xDF\xDF\xDF\xDF";
constexpr std::string_view kTagMask = "\xFF\xDF\xDF\xDF\xDF\xDF\xDF";

constexpr Pattern html(std::string_view bytes) {
    // Masks: "<" exact, every letter case-blind, digits exact.
    return {bytes, bytes.size() == 14 ? kHtmlMask14 : kTagMask.substr(0, bytes.size()), kHtml, true,
            true};
}

// Scriptable types first, then the types that are safe in any context.
constexpr std::array kScriptablePatterns = {
    html("<!DOCTYPE HTML"),
    html("<HTML"),
    html("<HEAD"),
    html("<SCRIPT"),
    html("<IFRAME"),
    Pattern{"<H1", "\xFF\xDF\xFF", kHtml, true, true},
    html("<DIV"),
    html("<FONT"),
    html("<TABLE"),
    html("<A"),
    html("<STYLE"),
    html("<TITLE"),
    html("<B"),
    html("<BODY"),
    html("<BR"),
    html("<P"),
    Pattern{"<!--", {}, kHtml, true, true},
    Pattern{"<?xml", {}, "text/xml; charset=utf-8", true, false},
    Pattern{"%PDF-", {}, "application/pdf"},
};

constexpr std::array kSafePatterns = {
    Pattern{"%!PS-Adobe-", {}, "application/postscript"},
    Pattern{"\xFE\xFF", {}, "text/plain; charset=utf-16be"},
    Pattern{"\xFF\xFE", {}, "text/plain; charset=utf-16le"},
    Pattern{"\xEF\xBB\xBF", {}, core::kPlainTextType},
};

constexpr std::array kImagePatterns = {
    Pattern{"\x00\x00\x01\x00"sv, {}, "image/x-icon"},
    Pattern{"\x00\x00\x02\x00"sv, {}, "image/x-icon"},
    Pattern{"BM", {}, "image/bmp"},
    Pattern{"GIF87a", {}, "image/gif"},
    Pattern{"GIF89a", {}, "image/gif"},
    Pattern{"RIFF\x00\x00\x00\x00WEBPVP"sv,
            "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
    Pattern{"\x89PNG\r\n\x1A\n", {}, "image/png"},
    Pattern{"\xFF\xD8\xFF", {}, "image/jpeg"},
};

constexpr std::array kMediaPatterns = {
    Pattern{"FORM\x00\x00\x00\x00"
            "AIFF"sv,
            "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    Pattern{"ID3", {}, "audio/mpeg"},
    Pattern{"OggS\x00"sv, {}, "application/ogg"},
    Pattern{"MThd\x00\x00\x00\x06"sv, {}, "audio/midi"},
    Pattern{"RIFF\x00\x00\x00\x00"
            "AVI "sv,
            "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    Pattern{"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
            "audio/wave"},
};

constexpr std::array kFontPatterns = {
    Pattern{std::string_view(
                "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0LP", 36),
            std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"
                             "\xFF\xFF",
                             36),
            "application/vnd.ms-fontobject"},
    Pattern{"\x00\x01\x00\x00"sv, {}, "font/ttf"},
    Pattern{"OTTO", {}, "font/otf"},
    Pattern{"ttcf", {}, "font/collection"},
    Pattern{"wOFF", {}, "font/woff"},
    Pattern{"wOF2", {}, "font/woff2"},
};

constexpr std::array kArchivePatterns = {
    Pattern{"\x1F\x8B\x08", {}, "application/x-gzip"},
    Pattern{"PK\x03\x04", {}, "application/zip"},
    // Both RAR generations ("Rar!" 1A 07 00 and 1A 07 01 00).
    Pattern{"Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"},
    Pattern{"Rar!\x1A\x07\x01\x00"sv, {}, "application/x-rar-compressed"},
};

template <std::size_t N>
std::string_view firstMatch(std::string_view input, const std::array<Pattern, N>& patterns) {
    for (const Pattern& p : patterns) {
        if (matchesPattern(input, p))
            return p.type;
    }
    return {};
}

std::uint8_t byteAt(std::string_view s, std::size_t i) {
    return static_cast<std::uint8_t>(s[i]);
}

bool matchesMp4(std::string_view s) {
    if (s.size() < 12)
        return false;
    const std::uint32_t boxSize = (std::uint32_t{byteAt(s, 0)} << 24) |
                                  (std::uint32_t{byteAt(s, 1)} << 16) |
                                  (std::uint32_t{byteAt(s, 2)} << 8) | byteAt(s, 3);
    if (s.size() < boxSize || boxSize % 4 != 0)
        return false;
    if (s.substr(4, 4) != "ftyp")
        return false;
    if (s.substr(8, 3) == "mp4")
        return true;
    // The compatible brands follow the major brand and its version.
    for (std::size_t read = 16; read + 3 <= boxSize; read += 4) {
        if (s.substr(read, 3) == "mp4")
            return true;
    }
    return false;
}

bool matchesWebm(std::string_view s) {
    if (s.size() < 4 || s.substr(0, 4) != "\x1A\x45\xDF\xA3")
        return false;
    // Look for the DocType element (0x42 0x82) within the first 38 bytes of the EBML header.
    for (std::size_t iter = 4; iter + 1 < s.size() && iter < 38; ++iter) {
        if (byteAt(s, iter) != 0x42 || byteAt(s, iter + 1) != 0x82)
            continue;
        iter += 2;
        if (iter >= s.size())
            return false;
        // The element size is a variable-length integer; its length is told by the position
        // of the first set bit.
        std::size_t numberSize = 1;
        for (unsigned mask = 0x80; numberSize < 8 && (byteAt(s, iter) & mask) == 0; mask >>= 1)
            ++numberSize;
        iter += numberSize;
        if (iter >= s.size())
            return false;
        while (iter < s.size() && s[iter] == '\0')
            ++iter;
        return s.substr(iter, 4) == "webm";
    }
    return false;
}

// An MPEG audio Layer III frame header at `at`: its frame length in bytes, or 0 when the bytes
// are no such header. Real MPEG framing is used (MPEG-1 frames hold 1152 samples, MPEG-2 and
// 2.5 frames 576), so that ordinary files are recognised.
std::size_t mp3FrameLength(std::string_view s, std::size_t at) {
    static constexpr std::array<std::uint32_t, 16> kMpeg1Rates = {
        0,      32000,  40000,  48000,  56000,  64000,  80000,  96000,
        112000, 128000, 160000, 192000, 224000, 256000, 320000, 0};
    static constexpr std::array<std::uint32_t, 16> kMpeg2Rates = {
        0,     8000,  16000, 24000,  32000,  40000,  48000,  56000,
        64000, 80000, 96000, 112000, 128000, 144000, 160000, 0};
    static constexpr std::array<std::uint32_t, 3> kMpeg1SampleRates = {44100, 48000, 32000};
    if (s.size() < at + 4)
        return 0;
    if (byteAt(s, at) != 0xFF || (byteAt(s, at + 1) & 0xE0) != 0xE0)
        return 0;
    const int version = (byteAt(s, at + 1) & 0x18) >> 3; // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
    const int layer = (byteAt(s, at + 1) & 0x06) >> 1;   // 1: Layer III
    const auto bitRateIndex = static_cast<std::size_t>((byteAt(s, at + 2) & 0xF0) >> 4);
    const auto sampleRateIndex = static_cast<std::size_t>((byteAt(s, at + 2) & 0x0C) >> 2);
    if (version == 1 || layer != 1 || sampleRateIndex == 3)
        return 0;
    const std::uint32_t bitRate =
        version == 3 ? kMpeg1Rates[bitRateIndex] : kMpeg2Rates[bitRateIndex];
    const std::uint32_t sampleRate = kMpeg1SampleRates[sampleRateIndex] >> (version == 3   ? 0
                                                                            : version == 2 ? 1
                                                                                           : 2);
    if (bitRate == 0)
        return 0;
    const std::uint32_t scale = version == 3 ? 144 : 72;
    return bitRate * scale / sampleRate + ((byteAt(s, at + 2) & 0x02) >> 1);
}

// Two consecutive frame headers, the second where the first frame's length says.
bool matchesMp3WithoutId3(std::string_view s) {
    const std::size_t length = mp3FrameLength(s, 0);
    return length >= 4 && mp3FrameLength(s, length) != 0;
}

} // namespace

bool isBinaryDataByte(unsigned char b) {
    return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

std::string_view sniffMimeType(std::string_view header) {
    header = header.substr(0, kSniffLength);
    std::string_view type;
    if (!(type = firstMatch(header, kScriptablePatterns)).empty() ||
        !(type = firstMatch(header, kSafePatterns)).empty() ||
        !(type = firstMatch(header, kImagePatterns)).empty() ||
        !(type = firstMatch(header, kMediaPatterns)).empty())
        return type;
    if (matchesMp4(header))
        return "video/mp4";
    if (matchesWebm(header))
        return "video/webm";
    if (matchesMp3WithoutId3(header))
        return "audio/mpeg";
    if (!(type = firstMatch(header, kFontPatterns)).empty() ||
        !(type = firstMatch(header, kArchivePatterns)).empty())
        return type;
    for (char c : header) {
        if (isBinaryDataByte(static_cast<unsigned char>(c)))
            return kOctetStream;
    }
    return core::kPlainTextType;
}

} // namespace web
