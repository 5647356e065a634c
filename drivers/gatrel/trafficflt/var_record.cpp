// Packed variable-size records: appending a field to the variable part.
//
// Kernel mode, any IRQL at which the record may be touched.

#include "trafficflt/var_record.h"

#include <cstring>

#include "common/bytes.h"

BOOLEAN VarRecord_AppendField(PVOID record, const VarRecordLayout* layout, VarFieldRef* ref, const VOID* data,
                              ULONG length) {
  if (ref == nullptr) return FALSE;
  *ref = {};
  if (record == nullptr || layout == nullptr) return FALSE;
  auto* bytes = static_cast<PUCHAR>(record);
  PUCHAR size_word = bytes + layout->size_offset;
  PUCHAR area = size_word + sizeof(ULONG);
  // Summed in 64 bits: the lengths of the fields and the new one may pass 2^32 together.
  ULONG64 used = 0;
  for (ULONG i = 0; i < layout->field_count; ++i) {
    used += read_le32(bytes + (layout->field_offsets[i] & kVarRecordFieldOffsetMask));
  }
  if (used + length > read_le32(size_word)) return FALSE;
  *ref = {length, static_cast<ULONG>(used)};
  if (length == 0) return TRUE;
  if (data != nullptr) {
    std::memcpy(area + used, data, length);
  } else {
    std::memset(area + used, 0, length);
  }
  return TRUE;
}
