// The checks of a SecurityAssociation record. Every sum is taken in 64 bits: with u32 offsets,
// lengths and counts no sum of them can wrap there, where in 32 bits an offset near 2^32 would wrap
// back inside the record.
//
// Kernel mode, any IRQL at which the record may be touched.

#include "association_record/record_check.h"

#include <cstddef>

#include "common/bytes.h"
#include "common/indexed_container.h"

namespace {

constexpr size_t kAddressLists[] = {offsetof(SecurityAssociation, local), offsetof(SecurityAssociation, remote)};

// The offsets of the six references, in record order.
constexpr size_t kReferences[] = {
    offsetof(SecurityAssociation, local),         offsetof(SecurityAssociation, remote),
    offsetof(SecurityAssociation, pipeline_data), offsetof(SecurityAssociation, pipeline_data) + sizeof(SaBlobRef),
    offsetof(SecurityAssociation, pipeline_keys), offsetof(SecurityAssociation, pipeline_keys) + sizeof(SaBlobRef),
};

ULONG64 ref_length(const UCHAR* record, size_t ref) { return read_le32(record + ref + offsetof(SaBlobRef, length)); }
ULONG64 ref_offset(const UCHAR* record, size_t ref) { return read_le32(record + ref + offsetof(SaBlobRef, offset)); }

// One address list of `length` bytes, from its header on.
SaRecordVerdict check_list(const UCHAR* list, ULONG64 length) {
  if (length == 0) return SA_RECORD_SOUND;
  switch (AddrAttrList_Check(list, length)) {
    case ADDR_ATTR_LIST_SOUND:
      return SA_RECORD_SOUND;
    case ADDR_ATTR_LIST_HEADER_OUTSIDE:
      return SA_RECORD_LIST_HEADER_OUTSIDE;
    case ADDR_ATTR_LIST_INDEX_OUTSIDE:
      return SA_RECORD_LIST_INDEX_OUTSIDE;
    case ADDR_ATTR_LIST_ENTRY_OUTSIDE:
      return SA_RECORD_LIST_ENTRY_OUTSIDE;
    case ADDR_ATTR_LIST_ENTRY_TOO_SHORT:
      return SA_RECORD_LIST_ENTRY_TOO_SHORT;
    case ADDR_ATTR_LIST_ENTRY_WRONG_SIZE:
      return SA_RECORD_LIST_ENTRY_WRONG_SIZE;
  }
  return SA_RECORD_LIST_INDEX_OUTSIDE;
}

}  // namespace

ULONG64 SaRecord_Size(const UCHAR* record) {
  ULONG64 size = kSaFixedPartBytes;
  for (size_t ref : kReferences) size += ref_length(record, ref);
  return size < kSaMinimumBytes ? kSaMinimumBytes : size;
}

SaRecordVerdict SaRecord_Check(const UCHAR* record, ULONG64 size) {
  if (record == nullptr || size < kSaMinimumBytes) return SA_RECORD_TRUNCATED;
  if (SaRecord_Size(record) > kSaMaxRecordBytes) return SA_RECORD_TOO_LARGE;
  if (size < SaRecord_Size(record)) return SA_RECORD_TRUNCATED;
  const ULONG64 end = SaRecord_Size(record) - kSaFixedPartBytes;
  for (size_t ref : kReferences) {
    if (!IndexedContainer_Within(ref_offset(record, ref), ref_length(record, ref), end))
      return SA_RECORD_REFERENCE_OUTSIDE;
  }
  const UCHAR* variable = record + kSaFixedPartBytes;
  for (size_t ref : kAddressLists) {
    const SaRecordVerdict verdict = check_list(variable + ref_offset(record, ref), ref_length(record, ref));
    if (verdict != SA_RECORD_SOUND) return verdict;
  }
  return SA_RECORD_SOUND;
}

const char* SaRecord_VerdictText(SaRecordVerdict verdict) {
  switch (verdict) {
    case SA_RECORD_SOUND:
      return "sound";
    case SA_RECORD_TOO_LARGE:
      return "record larger than its size field holds";
    case SA_RECORD_TRUNCATED:
      return "record shorter than its size";
    case SA_RECORD_REFERENCE_OUTSIDE:
      return "reference outside the variable part";
    case SA_RECORD_LIST_HEADER_OUTSIDE:
      return "address list shorter than its header";
    case SA_RECORD_LIST_INDEX_OUTSIDE:
      return "address list index outside the list";
    case SA_RECORD_LIST_ENTRY_OUTSIDE:
      return "address list entry outside the list";
    case SA_RECORD_LIST_ENTRY_TOO_SHORT:
      return "address list entry shorter than its type";
    case SA_RECORD_LIST_ENTRY_WRONG_SIZE:
      return "address list entry of another length than its type";
  }
  return "unknown verdict";
}
