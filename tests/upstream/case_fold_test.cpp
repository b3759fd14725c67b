/*
 * Checks simple case folding two ways: a table of string pairs whose equality under equalFold is
 * known, and a sweep that folds code points twice. The strings are UTF-8 spelled out as bytes.
 */
#include "upstream/case_fold.h"

#include <gtest/gtest.h>

#include <ios>
#include <string_view>

namespace upstream {
namespace {

struct FoldCase {
    const char* name;
    std::string_view a;
    std::string_view b;
    bool equal;
};

// Long s (U+017F, two bytes) and the Kelvin sign (U+212A, three bytes) match one-byte letters, so
// unequal byte lengths alone do not make two strings differ.
constexpr FoldCase kFoldCases[] = {
    {"ASCII", "serviceIdGuid", "SERVICEIDGUID", true},
    {"different letters", "sta", "std", false},
    {"different lengths", "sta", "stax", false},
    {"Latin-1", "\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89", true}, // Été / éTÉ
    {"multiplication sign has no case", "\xC3\x97", "\xC3\xB7", false},
    {"long s and s", "\xC5\xBFta", "STA", true},
    {"Kelvin sign and k", "\xE2\x84\xAA", "k", true},
    {"micro sign and mu", "\xC2\xB5", "\xCE\x9C", true},
    {"final sigma", "\xCF\x82", "\xCE\xA3", true},
    {"Cyrillic", "\xD0\x9C\xD0\x9E\xD0\xA1\xD0\x9A\xD0\x92\xD0\x90",
     "\xD0\xBC\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0", true},
    {"Cyrillic Io", "\xD0\x81", "\xD1\x91", true},
    {"dotted capital I folds to nothing simple", "\xC4\xB0", "i", false},
    {"invalid bytes compare as replacement", "\xFF", "\xFE", true},
};

TEST(EqualFold, Cases) {
    for (const FoldCase& c : kFoldCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(equalFold(c.a, c.b), c.equal);
    }
}

TEST(FoldCase, FoldingIsIdempotentOverTheCoveredRanges) {
    // The bound lies past the Kelvin sign. A folded character must be a fixed point, or equality
    // would depend on how often a text had been folded.
    for (char32_t cp = 0; cp < 0x2200; ++cp) {
        const char32_t f = foldCase(cp);
        ASSERT_EQ(foldCase(f), f) << "U+" << std::hex << static_cast<unsigned>(cp);
    }
}

} // namespace
} // namespace upstream
