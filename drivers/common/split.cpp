// String splitting, in two passes over the text: the first counts the pieces, so the array is
// allocated once, and the second fills it.

#include "common/split.h"

#include "km/rtl.h"
#include "km/status.h"

namespace {

// Calls visit(first character, length in characters) for every piece, in order, and returns how
// many there were.
template <typename Char, typename Visit>
ULONG for_each_piece(const Char* text, SIZE_T length, Char separator, Visit visit) {
  ULONG pieces = 0;
  SIZE_T start = 0;
  for (SIZE_T i = 0; i < length; ++i) {
    if (text[i] != separator) continue;
    if (i > start) {
      visit(start, i - start);
      ++pieces;
    }
    start = i + 1;
  }
  if (length > start || pieces == 0) {
    visit(start, length - start);
    ++pieces;
  }
  return pieces;
}

template <typename Counted, typename Char>
NTSTATUS split(const Counted* text, Char separator, PULONG count, Counted** pieces) {
  if (count != nullptr) *count = 0;
  if (pieces != nullptr) *pieces = nullptr;
  if (text == nullptr || count == nullptr || pieces == nullptr) return STATUS_INVALID_PARAMETER;
  const Char* characters = text->Buffer;
  SIZE_T length = characters != nullptr ? text->Length / sizeof(Char) : 0;
  ULONG found = for_each_piece(characters, length, separator, [](SIZE_T, SIZE_T) {});
  PVOID block;
  NTSTATUS status = mem_alloc_n(&gTbanAlloc, (SIZE_T{found} + 1) * sizeof(Counted), &block);
  if (!NT_SUCCESS(status)) return status;
  auto* array = static_cast<Counted*>(block);
  ULONG filled = 0;
  for_each_piece(characters, length, separator, [&](SIZE_T start, SIZE_T run) {
    auto bytes = static_cast<USHORT>(run * sizeof(Char));
    array[filled++] = Counted{bytes, bytes, const_cast<Char*>(characters) + start};
  });
  array[found] = Counted{};
  *count = found;
  *pieces = array;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS ustr_split_by_semicolon(PCUNICODE_STRING text, PULONG count, PUNICODE_STRING* pieces) {
  return split(text, u';', count, pieces);
}

NTSTATUS astr_split_by_star(PCANSI_STRING text, PULONG count, PANSI_STRING* pieces) {
  return split(text, '*', count, pieces);
}
