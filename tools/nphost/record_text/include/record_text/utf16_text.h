// UTF-16 text from the drivers (little-endian units, no terminator) as nphost prints it.
#pragma once

#include <cstddef>
#include <string>

#include "km/types.h"

namespace nphost {

// Printable ASCII as it is, every other unit (and the quote and backslash) as \uXXXX; an odd last
// byte as \xHH.
std::string utf16_text(const UCHAR* bytes, size_t size);

}  // namespace nphost
