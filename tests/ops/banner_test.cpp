/*
 * Checks the banner as text: the box layout, the colour escapes and the conditions under which
 * colours are used. The layout tests get their lines through plainLines, which strips the escapes
 * first, so they compare visible characters, while the colour test searches the raw text. A text
 * row inside the box is 49 characters with a space on either side, which makes the 51 of the rule.
 */
#include "ops/banner.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace ops {
namespace {

std::vector<std::string> plainLines(const BannerValues& v) {
    std::vector<std::string> lines;
    std::stringstream in(stripEscapes(bannerText(v)));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// What stands between the opening " │ " and the closing " │" of a line.
std::string inner(const std::string& line) {
    const std::string open = " \u2502 ";
    const std::string close = " \u2502 ";
    // Sizes are in bytes: the bar takes three in UTF-8, so each frame part is five bytes long and
    // a line needs at least ten.
    return line.substr(open.size(), line.size() - open.size() - close.size());
}

TEST(Banner, PlainLayoutForAFourDigitPort) {
    const auto lines = plainLines({"Quorvane v0.1.0", "0.0.0.0", "8100", 13, 1, false, 4242});
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[9], "");
    EXPECT_EQ(lines[3], " \u2502 " + std::string(14, ' ') + "http://127.0.0.1:8100" +
                            std::string(14, ' ') + " \u2502 ");
    EXPECT_EQ(inner(lines[4]),
              std::string(6, ' ') + "(bound on host 0.0.0.0 and port 8100)" + std::string(6, ' '));
    EXPECT_EQ(lines[5], " \u2502" + std::string(51, ' ') + "\u2502 ");
    // The left half is padded with dots to 24 characters and the right half to 23, two spaces
    // apart. Longer values leave fewer dots: 12 before "13", 7 before "Disabled".
    EXPECT_EQ(inner(lines[6]),
              "Handlers " + std::string(12, '.') + " 13  Processes " + std::string(11, '.') + " 1");
    EXPECT_EQ(inner(lines[7]), "Prefork " + std::string(7, '.') + " Disabled  PID " +
                                   std::string(14, '.') + " 4242");
    std::string rule;
    for (int i = 0; i < 51; ++i)
        rule += "\u2500";
    EXPECT_EQ(lines[1], " \u250c" + rule + "\u2510 ");
    EXPECT_EQ(lines[8], " \u2514" + rule + "\u2518 ");
}

TEST(Banner, FiveDigitPortCentresUnevenly) {
    // The 22-character URL leaves 27 of the 49 cells: 13 go left, and the odd one goes right.
    const auto lines = plainLines({"Quorvane v0.1.0", "0.0.0.0", "65535", 13, 1, false, 1});
    EXPECT_EQ(inner(lines[3]),
              std::string(13, ' ') + "http://127.0.0.1:65535" + std::string(14, ' '));
    EXPECT_EQ(inner(lines[4]),
              std::string(5, ' ') + "(bound on host 0.0.0.0 and port 65535)" + std::string(6, ' '));
}

TEST(Banner, ColouredTextStartsGreyTwiceAndEndsWithReset) {
    const std::string text = bannerText({"T", "0.0.0.0", "8100", 13, 1, false, 1});
    EXPECT_EQ(text.rfind("\n\x1b[90m\x1b[90m \u250c", 0), 0u);
    EXPECT_NE(text.find("\u2518\x1b[0m \n\n"), std::string::npos);
    EXPECT_NE(text.find("\x1b[96m13\x1b[90m"), std::string::npos);
    EXPECT_EQ(text.find("\x1b[96mDisabled"), std::string::npos);
}

TEST(Banner, ColourRules) {
    EXPECT_TRUE(bannerColours("xterm", nullptr, true));
    EXPECT_TRUE(bannerColours("xterm", "true", true));
    EXPECT_FALSE(bannerColours("xterm", "1", true));
    EXPECT_FALSE(bannerColours("dumb", nullptr, true));
    EXPECT_FALSE(bannerColours("xterm", nullptr, false));
}

TEST(StripEscapes, DropsSequences) {
    // The literal is split so that "cd" is not read as more hex digits of the escape. The lone
    // escape takes the c with it, and the unfinished sequence at the end is dropped.
    EXPECT_EQ(stripEscapes("a\x1b[1;31mb\x1b"
                           "cd\x1b["),
              "abd");
}

} // namespace
} // namespace ops
