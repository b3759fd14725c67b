// Unicode simple case folding, for the board's keys that match their fields case-folded.
#pragma once

#include <string_view>

namespace upstream {

// The simple case folding of a code point. Covered: ASCII, Latin-1, Latin Extended-A, Greek
// and Coptic (U+0370-U+03FF), Cyrillic (U+0400-U+052F), and the letters elsewhere that fold
// into those ranges (U+1E9E, U+1FBE, U+2126, U+212A KELVIN SIGN, U+212B ANGSTROM SIGN).
// Other code points are returned unchanged.
char32_t foldCase(char32_t cp);

// Whether the UTF-8 texts are equal under simple case folding (each invalid byte reads as
// U+FFFD).
bool equalFold(std::string_view a, std::string_view b);

} // namespace upstream
