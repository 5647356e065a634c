// The text of a BSTR a routine handed over, which it frees.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "um/com.h"

namespace um_common_testing {

inline std::u16string TakenText(BSTR text) {
  EXPECT_NE(text, nullptr);
  std::u16string copy(text, SysStringLen(text));
  SysFreeString(text);
  return copy;
}

}  // namespace um_common_testing
