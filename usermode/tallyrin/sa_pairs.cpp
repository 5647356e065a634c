#include "tallyrin/sa_pairs.h"

#include <optional>

#include "um/last_error.h"
#include "um/text.h"
#include "um_common/hrxex.h"
#include "um_common/out_of_memory.h"
#include "um_common/product_key.h"

namespace {

// A conversion failure is thrown as the last error's HRESULT, as the template library's
// conversions report it.
std::string ToThreadAnsi(std::u16string_view text) {
  const int units = static_cast<int>(text.size());
  const int bytes = WideCharToMultiByte(CP_THREAD_ACP, 0, text.data(), units, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) AtlThrow(HRESULT_FROM_WIN32(GetLastError()));
  std::string converted(static_cast<size_t>(bytes), '\0');
  if (WideCharToMultiByte(CP_THREAD_ACP, 0, text.data(), units, converted.data(), bytes, nullptr, nullptr) != bytes) {
    AtlThrow(HRESULT_FROM_WIN32(GetLastError()));
  }
  return converted;
}

// Failures leave the pairs empty: the library loads all the same.
SAPairMap LoadSAPairsAtLoad() {
  try {
    return LoadSAPairs();
  } catch (const HRXEx&) {
    return {};
  }
}

}  // namespace

const SAPairMap g_saPairs = LoadSAPairsAtLoad();

SAPairMap LoadSAPairs() {
  SAPairMap pairs;
  um_common::OrOutOfMemory([&pairs] {
    const std::optional<std::u16string> text = um_common::ReadProductString(u"SA");
    if (!text) return;
    std::vector<std::u16string> pieces;
    std::vector<std::u16string> parts;
    SplitWideText(*text, u";", pieces);
    for (const std::u16string& piece : pieces) {
      SplitWideText(piece, u":", parts);
      if (parts.size() == 2) pairs[ToThreadAnsi(parts[0])].insert(ToThreadAnsi(parts[1]));
    }
  });
  return pairs;
}

void SplitWideText(std::u16string_view text, std::u16string_view separators, std::vector<std::u16string>& pieces) {
  pieces.clear();
  while (!text.empty()) {
    const size_t end = text.find_first_of(separators);
    if (end != 0) pieces.emplace_back(text.substr(0, end));
    if (end == std::u16string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}
