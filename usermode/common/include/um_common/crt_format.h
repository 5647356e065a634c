// Text as the Windows C runtime formats it where glibc differs or leaves the result undefined.
#pragma once

#include <string>

namespace um_common {

// An address as "%#p" prints it: "0X" and 16 upper-case hexadecimal digits.
std::u16string FormatAddress(const void* address);

}  // namespace um_common
