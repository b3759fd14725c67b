// Folding by script block: each block is a few ranges of capital and small letter pairs and a
// few fixed offsets, written out as code rather than looked up in a table.
#include "upstream/case_fold.h"

#include "core/text.h"

namespace upstream {
namespace {

// The next code point of text at i (an invalid byte reads as U+FFFD), advancing i.
char32_t nextRune(std::string_view text, std::size_t& i) {
    const core::Utf8Sequence seq = core::decodeUtf8(text, i);
    if (seq.length == 0) {
        ++i;
        return 0xFFFD;
    }
    i += seq.length;
    return seq.codePoint;
}

// Letters of a pairwise block (upper, lower, upper, lower, ...) whose capitals sit at even
// (or odd) code points.
bool pairUpper(char32_t cp, char32_t first, char32_t last, bool upperEven) {
    return cp >= first && cp <= last && ((cp % 2 == 0) == upperEven);
}

// Each script block folds on its own: the code point is known to lie within the block.
char32_t foldLatinExtendedA(char32_t cp) {
    if (pairUpper(cp, 0x100, 0x12F, true) || pairUpper(cp, 0x132, 0x137, true) ||
        pairUpper(cp, 0x139, 0x148, false) || pairUpper(cp, 0x14A, 0x177, true) ||
        pairUpper(cp, 0x179, 0x17E, false))
        return cp + 1;
    if (cp == 0x178)
        return 0xFF;
    if (cp == 0x17F)
        return 's';
    return cp;
}

char32_t foldGreek(char32_t cp) {
    switch (cp) {
    case 0x345:
        return 0x3B9;
    case 0x376:
        return 0x377;
    case 0x37F:
        return 0x3F3;
    case 0x386:
        return 0x3AC;
    case 0x38C:
        return 0x3CC;
    case 0x38E:
        return 0x3CD;
    case 0x38F:
        return 0x3CE;
    case 0x3C2:
        return 0x3C3;
    case 0x3CF:
        return 0x3D7;
    case 0x3D0:
        return 0x3B2;
    case 0x3D1:
        return 0x3B8;
    case 0x3D5:
        return 0x3C6;
    case 0x3D6:
        return 0x3C0;
    case 0x3F0:
        return 0x3BA;
    case 0x3F1:
        return 0x3C1;
    case 0x3F4:
        return 0x3B8;
    case 0x3F5:
        return 0x3B5;
    case 0x3F7:
        return 0x3F8;
    case 0x3F9:
        return 0x3F2;
    case 0x3FA:
        return 0x3FB;
    default:
        break;
    }
    if (pairUpper(cp, 0x370, 0x373, true) || pairUpper(cp, 0x3D8, 0x3EF, true))
        return cp + 1;
    if (cp >= 0x388 && cp <= 0x38A)
        return cp + 0x25;
    if ((cp >= 0x391 && cp <= 0x3A1) || (cp >= 0x3A3 && cp <= 0x3AB))
        return cp + 0x20;
    if (cp >= 0x3FD)
        return cp - 0x82;
    return cp;
}

char32_t foldCyrillic(char32_t cp) {
    if (cp <= 0x40F)
        return cp + 0x50;
    if (cp <= 0x42F)
        return cp + 0x20;
    if (cp == 0x4C0)
        return 0x4CF;
    if (pairUpper(cp, 0x460, 0x481, true) || pairUpper(cp, 0x48A, 0x4BF, true) ||
        pairUpper(cp, 0x4C1, 0x4CE, false) || pairUpper(cp, 0x4D0, 0x52F, true))
        return cp + 1;
    return cp;
}

// The single letters outside those blocks that fold into them.
char32_t foldOther(char32_t cp) {
    switch (cp) {
    case 0x1E9E:
        return 0xDF;
    case 0x1FBE:
        return 0x3B9;
    case 0x2126:
        return 0x3C9;
    case 0x212A:
        return 'k';
    case 0x212B:
        return 0xE5;
    default:
        return cp;
    }
}

} // namespace

char32_t foldCase(char32_t cp) {
    if (cp < 0x80)
        return cp >= 'A' && cp <= 'Z' ? cp + 0x20 : cp;
    if (cp <= 0xFF) {
        if (cp == 0xB5)
            return 0x3BC;
        return cp >= 0xC0 && cp <= 0xDE && cp != 0xD7 ? cp + 0x20 : cp;
    }
    if (cp <= 0x17F)
        return foldLatinExtendedA(cp);
    if (cp >= 0x345 && cp <= 0x3FF)
        return foldGreek(cp);
    if (cp >= 0x400 && cp <= 0x52F)
        return foldCyrillic(cp);
    return foldOther(cp);
}

bool equalFold(std::string_view a, std::string_view b) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        const char32_t ra = nextRune(a, i);
        const char32_t rb = nextRune(b, j);
        if (ra != rb && foldCase(ra) != foldCase(rb))
            return false;
    }
    return i == a.size() && j == b.size();
}

} // namespace upstream
