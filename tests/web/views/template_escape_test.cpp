// The escapers on their own: every byte against what it may become where the escaper writes.
#include "web/views/template_escape.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace web::tmpl {
namespace {

// Oracle for the HTML escaper: every byte on its own.
TEST(EscapeHtml, EveryByte) {
    // An int counter, since a char could not hold 256 and the loop would not end.
    for (int b = 0; b < 256; ++b) {
        const char ch = static_cast<char>(b);
        std::string out;
        // The view has an explicit length of 1, so that NUL is passed on as a byte. Taken as a C
        // string it would be empty.
        escapeHtml(out, std::string_view(&ch, 1));
        // Unless one of the cases below applies, the byte must come back as it is. That includes
        // 0x80 to 0xFF, which are no complete UTF-8 characters on their own. NUL becomes U+FFFD,
        // the three bytes EF BF BD.
        std::string want(1, ch);
        if (ch == '&')
            want = "&amp;";
        else if (ch == '<')
            want = "&lt;";
        else if (ch == '>')
            want = "&gt;";
        else if (ch == '"')
            want = "&#34;";
        else if (ch == '\'')
            want = "&#39;";
        else if (ch == '\0')
            want = "\xEF\xBF\xBD";
        EXPECT_EQ(out, want) << "byte " << b;
    }
}

// Whatever the byte, output in a quoted string can neither end the string nor the element.
TEST(EscapeJsString, NoByteEscapesItsString) {
    for (int b = 0; b < 256; ++b) {
        const char ch = static_cast<char>(b);
        // The three kinds share one list of forbidden bytes, so each is held to the rules of all:
        // quotes and backquotes end strings, "/" ends a regexp, "$" could begin a "${" and "<"
        // could begin an end tag.
        for (InnerEscape kind :
             {InnerEscape::JsString, InnerEscape::JsTemplate, InnerEscape::JsRegexp}) {
            std::string out;
            escapeJsString(out, std::string_view(&ch, 1), kind);
            // U+2028 cannot turn up in this loop because it takes three bytes; the rows using J
            // cover it.
            EXPECT_EQ(out.find_first_of("\"'`<>&\n\r/$"), std::string::npos) << "byte " << b;
            // A lone backslash would escape the closing quote that follows it in the page, so the
            // string would run on into the code behind it.
            EXPECT_NE(out, "\\") << "byte " << b;
        }
    }
}

// Without quotes, white space or ">" ends the value. A blank must therefore come out as "&#32;",
// which contains none of the bytes searched for.
TEST(EscapeUnquotedAttr, NothingEndsTheValue) {
    for (int b = 0; b < 256; ++b) {
        const char ch = static_cast<char>(b);
        std::string out;
        escapeUnquotedAttr(out, std::string_view(&ch, 1));
        // "&" is missing from the list on purpose, because the character references in the output
        // begin with it.
        EXPECT_EQ(out.find_first_of(" \t\n\f\r\"'=<>`"), std::string::npos) << "byte " << b;
    }
}

} // namespace
} // namespace web::tmpl
