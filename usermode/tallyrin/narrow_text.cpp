/*
 * Converts UTF-16 text to a narrow code page with two WideCharToMultiByte calls, the first sizing
 * the output and the second filling a string of exactly that size; empty text returns at once.
 */
#include "narrow_text.h"

#include "um/last_error.h"
#include "um/text.h"
#include "um_common/hrxex.h"

namespace tallyrin {

std::string NarrowText(UINT codePage, std::u16string_view text) {
  if (text.empty()) return {};
  const int units = static_cast<int>(text.size());
  const int bytes = WideCharToMultiByte(codePage, 0, text.data(), units, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) AtlThrow(HRESULT_FROM_WIN32(GetLastError()));
  std::string converted(static_cast<size_t>(bytes), '\0');
  // A fill that writes a different count from the sizing call is thrown as the last Win32 error.
  if (WideCharToMultiByte(codePage, 0, text.data(), units, converted.data(), bytes, nullptr, nullptr) != bytes) {
    AtlThrow(HRESULT_FROM_WIN32(GetLastError()));
  }
  return converted;
}

}  // namespace tallyrin
