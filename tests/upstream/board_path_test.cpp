/*
 * Checks how a request path is built from two station codes and the ACCESS_TOKEN variable, and how
 * the token's value is masked in a text. boardPath takes no token argument, so each test that
 * builds a path first sets the variable through a TokenScope, which must live until the path is
 * built. Table rows carry a label for SCOPED_TRACE, so a failure names its row. The last test
 * joins the two halves by masking a path that was just built.
 */
#include "upstream/board_path.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace upstream {
namespace {

// 36 characters, all hex digits or hyphens, so percent-encoding leaves it unchanged and the same
// text can be expected in the path.
constexpr const char* kGuid = "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d";

// Sets ACCESS_TOKEN (or removes it) for one test and puts the old value back.
class TokenScope {
  public:
    explicit TokenScope(const char* value) {
        // The old value is copied before the variable changes, since setenv and unsetenv may
        // invalidate the pointer from getenv.
        if (const char* old = std::getenv("ACCESS_TOKEN"))
            old_ = old;
        // Null removes the variable, while "" leaves it set but empty; the tests need both states.
        if (value != nullptr)
            setenv("ACCESS_TOKEN", value, 1);
        else
            unsetenv("ACCESS_TOKEN");
    }
    ~TokenScope() {
        if (old_)
            setenv("ACCESS_TOKEN", old_->c_str(), 1);
        else
            unsetenv("ACCESS_TOKEN");
    }

  private:
    // Holds no value when the variable was not set before, which tells the destructor to remove it
    // rather than set it to "".
    std::optional<std::string> old_;
};

// The station segment of a next-departure path built for the value.
std::string encodedFrom(std::string_view from) {
    // The fixed destination X gives the end of the segment a known marker: for "a/b" the path
    // starts "/next/a%2Fb/to/X?", and the cut from offset 6 to the marker gives "a%2Fb".
    const std::string path = boardPath(BoardKind::NextDeparture, from, "X");
    const std::size_t start = std::string_view("/next/").size();
    return path.substr(start, path.find("/to/X?") - start);
}

TEST(BoardPath, BothKindsForPlainCodes) {
    TokenScope token(kGuid);
    EXPECT_EQ(boardPath(BoardKind::DepartureList, "KGX", "CBG"),
              std::string("/all/KGX/to/CBG/10?accessToken=") + kGuid);
    EXPECT_EQ(boardPath(BoardKind::NextDeparture, "KGX", "CBG"),
              std::string("/next/KGX/to/CBG?accessToken=") + kGuid);
}

struct SegmentCase {
    const char* name;
    std::string_view value;
    std::string_view encoded;
};

// Periods are escaped only when the value holds nothing else: ".." becomes "%2E%2E", but "a..b"
// and "./" keep theirs. Other bytes are judged singly, so the two UTF-8 bytes of an o with
// diaeresis give "%C3%B6".
constexpr SegmentCase kSegmentCases[] = {
    {"plain code", "KGX", "KGX"},
    {"space", "King Cross", "King%20Cross"},
    {"slash stays in its segment", "a/b", "a%2Fb"},
    {"question mark", "a?b", "a%3Fb"},
    {"hash and percent", "#%", "%23%25"},
    {"two periods", "..", "%2E%2E"},
    {"one period", ".", "%2E"},
    {"three periods", "...", "%2E%2E%2E"},
    {"periods among other bytes stay", "a..b", "a..b"},
    {"dot-slash is not all periods", "./", ".%2F"},
    {"unreserved marks", "-._~", "-._~"},
    {"UTF-8 bytes", "K\xC3\xB6ln", "K%C3%B6ln"},
    {"empty", "", ""},
};

TEST(BoardPath, StationSegmentEncoding) {
    TokenScope token(kGuid);
    for (const SegmentCase& c : kSegmentCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encodedFrom(c.value), c.encoded);
    }
}

TEST(BoardPath, EveryByteAgainstOracle) {
    TokenScope token(kGuid);
    for (int b = 0; b < 256; ++b) {
        const char ch = static_cast<char>(b);
        // isalnum gets the int b, not ch: where char is signed, ch is negative from 128 on, which
        // isalnum does not accept.
        const bool unreserved =
            std::isalnum(b) != 0 || ch == '-' || ch == '.' || ch == '_' || ch == '~';
        // Room for the percent sign, two digits and the terminator; byte 10 gives "%0A".
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", b);
        SCOPED_TRACE(b);
        // Alone, a period is an all-periods value; after a letter it is an ordinary byte.
        const std::string alone = unreserved && ch != '.' ? std::string(1, ch) : hex;
        const std::string afterLetter = "a" + (unreserved ? std::string(1, ch) : hex);
        // Both inputs are built as std::string from the char itself, so byte 0 is passed on
        // instead of ending the text.
        EXPECT_EQ(encodedFrom(std::string(1, ch)), alone);
        EXPECT_EQ(encodedFrom(std::string("a") + ch), afterLetter);
    }
}

// Each block restores the variable before the next one sets it, so a token remembered from an
// earlier call would fail a later block. A missing and an empty token give the same path, and an
// encoded "&" or "=" cannot start another parameter.
TEST(BoardPath, TokenIsReadEachTimeAndEncoded) {
    {
        TokenScope token(nullptr);
        EXPECT_EQ(boardPath(BoardKind::NextDeparture, "A", "B"), "/next/A/to/B?accessToken=");
    }
    {
        TokenScope token("");
        EXPECT_EQ(boardPath(BoardKind::NextDeparture, "A", "B"), "/next/A/to/B?accessToken=");
    }
    {
        TokenScope token("a b&c=d");
        EXPECT_EQ(boardPath(BoardKind::NextDeparture, "A", "B"),
                  "/next/A/to/B?accessToken=a%20b%26c%3Dd");
    }
}

struct MaskCase {
    const char* name;
    std::string_view text;
    std::string_view masked;
};

// One asterisk replaces each character of the value as written, up to "&", "#" or the end, so
// "a%20b" gives five. The parameter name must match as a whole, but it may also stand at the very
// start of the text.
constexpr MaskCase kMaskCases[] = {
    {"GUID token in a path", "/next/KGX/to/CBG?accessToken=0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d",
     "/next/KGX/to/CBG?accessToken=************************************"},
    {"full URL", "https://h.example/all/A/to/B/10?accessToken=abc",
     "https://h.example/all/A/to/B/10?accessToken=***"},
    {"value ends at &", "/p?accessToken=abc&x=1", "/p?accessToken=***&x=1"},
    {"value ends at #", "/p?accessToken=abcd#frag", "/p?accessToken=****#frag"},
    {"encoded value counts its escapes", "/p?accessToken=a%20b", "/p?accessToken=*****"},
    {"empty value", "/p?accessToken=", "/p?accessToken="},
    {"every occurrence", "/p?accessToken=ab&accessToken=cde", "/p?accessToken=**&accessToken=***"},
    {"a longer name is another parameter", "/p?xaccessToken=ab", "/p?xaccessToken=ab"},
    {"no token", "/next/A/to/B", "/next/A/to/B"},
    {"text starting with the parameter", "accessToken=ab", "accessToken=**"},
};

TEST(MaskToken, Cases) {
    for (const MaskCase& c : kMaskCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(maskToken(c.text), c.masked);
    }
}

TEST(MaskToken, BuiltPathEndsInOneAsteriskPerTokenCharacter) {
    TokenScope token(kGuid);
    const std::string masked = maskToken(boardPath(BoardKind::DepartureList, "KGX", "CBG"));
    // The 36 is the length of kGuid and must change with it.
    EXPECT_EQ(masked, "/all/KGX/to/CBG/10?accessToken=" + std::string(36, '*'));
}

} // namespace
} // namespace upstream
