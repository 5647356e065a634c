// The system's ANSI code page: how the kernel's "ANSI" strings map to UTF-16. Windows kernels
// run a single-byte code page chosen by the system locale, and drivers rely on that (one byte per
// character when they size buffers, one unit per byte when they build case tables), so the
// stand-in keeps the same shape: Windows-1252 by default, Windows-1251 when a test or host sets
// it (km/control/system.h). Any thread.
#pragma once

#include "km/types.h"

namespace km {

// Every byte maps to one unit (the code pages' unassigned bytes map to the C1 control of the
// same value, as Windows maps them).
char16_t ansi_to_unicode(UCHAR byte);
// The byte for a unit, or '?' when the code page has none, as Windows substitutes.
UCHAR unicode_to_ansi(char16_t unit);

}  // namespace km
