/*
 * Parses the product value "SA", a ';'-separated list of "key:value" pieces, into a map from each
 * narrowed key to the set of its values, and builds one such map when the library loads.
 */
#include "tallyrin/sa_pairs.h"

#include <optional>

#include "narrow_text.h"
#include "um/text.h"
#include "um_common/hrxex.h"
#include "um_common/load_order.h"
#include "um_common/out_of_memory.h"
#include "um_common/product_key.h"

namespace {

// Failures leave the pairs empty: the library loads all the same.
SAPairMap LoadSAPairsAtLoad() {
  // An HRXEx thrown while loading becomes an empty map, so g_saPairs is left empty rather than the
  // exception escaping its initialization.
  try {
    return LoadSAPairs();
  } catch (const HRXEx&) {
    return {};
  }
}

}  // namespace

UM_LOAD_ORDER(UM_LOAD_ORDER_MESSAGES) const SAPairMap g_saPairs = LoadSAPairsAtLoad();

SAPairMap LoadSAPairs() {
  SAPairMap pairs;
  um_common::OrOutOfMemory([&pairs] {
    const std::optional<std::u16string> text = um_common::ReadProductString(u"SA");
    if (!text) return;
    std::vector<std::u16string> pieces;
    std::vector<std::u16string> parts;
    SplitWideText(*text, u";", pieces);
    for (const std::u16string& piece : pieces) {
      // Empty parts are dropped as well, so "a::1" still gives two parts, while "x:y:z" (three
      // parts) and "lone" (one part) are skipped. Inserting into a set makes a repeated pair count
      // once.
      SplitWideText(piece, u":", parts);
      if (parts.size() == 2) pairs[tallyrin::NarrowText(CP_THREAD_ACP, parts[0])].insert(tallyrin::NarrowText(CP_THREAD_ACP, parts[1]));
    }
  });
  return pairs;
}

void SplitWideText(std::u16string_view text, std::u16string_view separators, std::vector<std::u16string>& pieces) {
  pieces.clear();
  // Each pass keeps the text up to the next separator if it is non-empty, then drops it and the
  // separator. For "a;;b" this yields "a", skips the empty span between the semicolons, then takes
  // "b" at npos. With no separators nothing is found, so the whole text is one piece.
  while (!text.empty()) {
    const size_t end = text.find_first_of(separators);
    if (end != 0) pieces.emplace_back(text.substr(0, end));
    if (end == std::u16string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}
