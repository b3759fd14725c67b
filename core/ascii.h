// The hexadecimal digit helper moved to core/text.h, the one home of the byte-level text
// helpers; this header keeps the files that still include it building.
#pragma once

#include "core/text.h"
