// The fuzz targets' one assertion: a broken invariant names itself and aborts, which libFuzzer
// and the corpus replay both report as a crash with the input that caused it.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace fuzz {

inline void check(bool ok, const char* what = "invariant") {
    if (ok)
        return;
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

} // namespace fuzz
