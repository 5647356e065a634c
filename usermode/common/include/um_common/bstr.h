// BSTR texts of the user-mode code: made from UTF-16 text, owned until freed, read back.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "um/com.h"

namespace um_common {

struct BstrFree {
  void operator()(OLECHAR* text) const { SysFreeString(text); }
};
using UniqueBstr = std::unique_ptr<OLECHAR, BstrFree>;

// A new BSTR holding the text; E_OUTOFMEMORY through AtlThrow when it cannot be allocated.
BSTR AllocBstr(std::u16string_view text);

// The characters of a BSTR (embedded zeros kept); a null BSTR is the empty text.
inline std::u16string_view BstrText(BSTR text) { return {text, SysStringLen(text)}; }

}  // namespace um_common
