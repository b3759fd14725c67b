// Sniffing rules over byte patterns: scriptable types, BOMs, images, media, fonts, archives,
// and the text-or-binary decision.
#include "web/static/mime_sniff.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace web {
namespace {

using namespace std::string_view_literals;

// Feeds short byte strings to sniffMimeType() and compares the whole type string it returns,
// charset included. One table covers what can be written as a literal, with near misses next to
// the hits, such as "<html" without its closing byte. Two further tests build their buffers in
// code, because they depend on distance: a second MP3 frame header and the edge of the sniffed
// window. Both change one byte between two calls, so that byte alone accounts for the different
// answer.
struct SniffCase {
    const char* name;
    // Rows that hold a NUL need the sv suffix. Without it the view is made from a C string and
    // stops at the first NUL: the ico row would shrink to an empty view and be taken for text.
    std::string_view bytes;
    std::string_view type;
};

// Some literals are split because a hex escape takes in every hex digit after it: "\x18" directly
// followed by "ftyp" would be read as \x18f. The size field of the ftyp rows is 0x18 = 24, the
// length of the row: 4 for the size, 4 for "ftyp", 4 for the major brand, 4 for the minor version
// and two compatible brands of 4.
const SniffCase kSniffCases[] = {
    // Scriptable types: leading white space is skipped and letters are case-blind, but the
    // tag must end with a space or ">".
    {"doctype in capitals", "<!DOCTYPE HTML><p>", "text/html; charset=utf-8"},
    {"doctype in lower case after white space", " \t\r\n\x0C<!doctype html>",
     "text/html; charset=utf-8"},
    {"html tag", "<html><body>", "text/html; charset=utf-8"},
    {"mixed-case script tag", "<ScRiPt src=x>", "text/html; charset=utf-8"},
    {"h1 tag", "<h1>Title</h1>", "text/html; charset=utf-8"},
    {"comment", "<!-- note -->", "text/html; charset=utf-8"},
    {"a tag with attributes", "<a href=x>", "text/html; charset=utf-8"},
    {"tag without its terminating byte is not html", "<html", "text/plain; charset=utf-8"},
    {"longer tag name is not html", "<htmlx>", "text/plain; charset=utf-8"},
    {"p followed by a letter is not html", "<pre>", "text/plain; charset=utf-8"},
    {"xml declaration", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
    {"pdf", "%PDF-1.7\n", "application/pdf"},
    {"pdf is not preceded by white space", " %PDF-1.7", "text/plain; charset=utf-8"},
    {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
    {"UTF-16BE BOM", "\xFE\xFF\x00h\x00i"sv, "text/plain; charset=utf-16be"},
    {"UTF-16LE BOM", "\xFF\xFEh\x00i\x00"sv, "text/plain; charset=utf-16le"},
    {"UTF-8 BOM", "\xEF\xBB\xBFhello", "text/plain; charset=utf-8"},
    // Images.
    {"png", "\x89PNG\r\n\x1A\n\x00\x00\x00\rIHDR"sv, "image/png"},
    {"gif87a", "GIF87a\x01\x00"sv, "image/gif"},
    {"gif89a", "GIF89a\x01\x00"sv, "image/gif"},
    {"jpeg", "\xFF\xD8\xFF\xE0\x00\x10JFIF"sv, "image/jpeg"},
    {"webp", "RIFF\x24\x00\x00\x00WEBPVP8 "sv, "image/webp"},
    {"bmp", "BM\x3E\x00\x00\x00"sv, "image/bmp"},
    {"ico", "\x00\x00\x01\x00\x01\x00"sv, "image/x-icon"},
    {"cursor", "\x00\x00\x02\x00\x01\x00"sv, "image/x-icon"},
    // Audio and video.
    {"wav", "RIFF\x24\x00\x00\x00WAVEfmt "sv, "audio/wave"},
    {"avi",
     "RIFF\x24\x00\x00\x00"
     "AVI LIST"sv,
     "video/avi"},
    {"ogg", "OggS\x00\x02"sv, "application/ogg"},
    {"mp3 with ID3", "ID3\x04\x00"sv, "audio/mpeg"},
    {"midi", "MThd\x00\x00\x00\x06\x00\x01"sv, "audio/midi"},
    {"aiff",
     "FORM\x00\x00\x00\x20"
     "AIFFCOMM"sv,
     "audio/aiff"},
    {"mp4 by major brand",
     "\x00\x00\x00\x18"
     "ftypmp42\x00\x00\x00\x00isommp42"sv,
     "video/mp4"},
    {"mp4 by compatible brand",
     "\x00\x00\x00\x18"
     "ftypisom\x00\x00\x02\x00"
     "avc1mp41"sv,
     "video/mp4"},
    {"ftyp box without mp4 brand",
     "\x00\x00\x00\x18"
     "ftypqt  \x00\x00\x02\x00qt  qt  "sv,
     "application/octet-stream"},
    {"webm", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm\x42\x87"sv, "video/webm"},
    {"matroska is not webm", "\x1A\x45\xDF\xA3\x9F\x42\x82\x88matroska"sv,
     "application/octet-stream"},
    {"one mp3 frame header alone", "\xFF\xFB\x90\x00"sv, "application/octet-stream"},
    // Fonts and archives.
    {"woff", "wOFF\x00\x01\x00\x00"sv, "font/woff"},
    {"woff2", "wOF2\x00\x01\x00\x00"sv, "font/woff2"},
    {"opentype", "OTTO\x00\x0A"sv, "font/otf"},
    {"truetype", "\x00\x01\x00\x00\x00\x0A"sv, "font/ttf"},
    {"font collection", "ttcf\x00\x02"sv, "font/collection"},
    {"gzip", "\x1F\x8B\x08\x00\x00\x00"sv, "application/x-gzip"},
    {"zip", "PK\x03\x04\x14\x00"sv, "application/zip"},
    {"rar 4", "Rar!\x1A\x07\x00\xCF"sv, "application/x-rar-compressed"},
    {"rar 5", "Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
    // Text or binary.
    {"empty", "", "text/plain; charset=utf-8"},
    {"plain ascii with tab, newline, form feed, escape", "a\tb\nc\x0C\r\x1B[0m",
     "text/plain; charset=utf-8"},
    {"UTF-8 letters are text", "caf\xC3\xA9", "text/plain; charset=utf-8"},
    {"a NUL byte is binary",
     "abc\x00"
     "def"sv,
     "application/octet-stream"},
    {"vertical tab is binary", "abc\x0B", "application/octet-stream"},
    {"unit separator is binary", "abc\x1F", "application/octet-stream"},
    {"DEL is text", "abc\x7F", "text/plain; charset=utf-8"},
};

TEST(SniffMimeType, Cases) {
    for (const SniffCase& c : kSniffCases) {
        SCOPED_TRACE(c.name);
        // EXPECT rather than ASSERT, so one failing row does not hide the rows after it.
        EXPECT_EQ(sniffMimeType(c.bytes), c.type);
    }
}

TEST(SniffMimeType, Mp3WithoutId3NeedsTwoFrameHeaders) {
    // 128 kbit/s at 44.1 kHz, no padding: 144 * 128000 / 44100 = 417 bytes per frame.
    std::string frames(417 + 4, '\x55');
    // The count of 4 is needed because the header ends in a NUL. Without it only three bytes would
    // be put in, and the rest of the buffer would move down by one.
    frames.replace(0, 4, "\xFF\xFB\x90\x00", 4);
    // The second header starts where the first frame ends, at index 417, and fills the last four
    // of the 421 bytes.
    frames.replace(417, 4, "\xFF\xFB\x90\x00", 4);
    EXPECT_EQ(sniffMimeType(frames), "audio/mpeg");
    // Breaks only the second header. The first still holds a NUL at index 3, so the fallback is
    // binary rather than text.
    frames[417] = '\x00';
    EXPECT_EQ(sniffMimeType(frames), "application/octet-stream");
}

TEST(SniffMimeType, LooksAtTheFirst512BytesOnly) {
    std::string text(kSniffLength, 'a');
    // This NUL has index kSniffLength, the first byte past the window, so the answer must still be
    // text.
    text.push_back('\x00');
    EXPECT_EQ(sniffMimeType(text), "text/plain; charset=utf-8");
    // Now the last byte inside the window is NUL as well, which is enough to make the content
    // binary.
    text[kSniffLength - 1] = '\x00';
    EXPECT_EQ(sniffMimeType(text), "application/octet-stream");
}

} // namespace
} // namespace web
