// UTF-16 text in an 8-bit code page, as the template library's conversions give it.
#pragma once

#include <string>
#include <string_view>

#include "um/types.h"

namespace tallyrin {

// The text in the code page; a conversion failure is the last error's HRESULT through AtlThrow.
std::string NarrowText(UINT codePage, std::u16string_view text);

}  // namespace tallyrin
