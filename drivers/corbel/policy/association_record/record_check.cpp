// The checks of a SecurityAssociation record. Every sum is taken in 64 bits: with u32 offsets,
// lengths and counts no sum of them can wrap there, where in 32 bits an offset near 2^32 would wrap
// back inside the record.
//
// Kernel mode, any IRQL at which the record may be touched.

#include "association_record/record_check.h"

#include <cstddef>

#include "common/bytes.h"

namespace {

constexpr size_t kAddressLists[] = {offsetof(SecurityAssociation, local), offsetof(SecurityAssociation, remote)};

// The offsets of the six references, in record order.
constexpr size_t kReferences[] = {
    offsetof(SecurityAssociation, local),            offsetof(SecurityAssociation, remote),
    offsetof(SecurityAssociation, pipeline_data),    offsetof(SecurityAssociation, pipeline_data) + sizeof(SaBlobRef),
    offsetof(SecurityAssociation, pipeline_keys),    offsetof(SecurityAssociation, pipeline_keys) + sizeof(SaBlobRef),
};

ULONG64 ref_length(const UCHAR* record, size_t ref) { return read_le32(record + ref + offsetof(SaBlobRef, length)); }
ULONG64 ref_offset(const UCHAR* record, size_t ref) { return read_le32(record + ref + offsetof(SaBlobRef, offset)); }

// `length` bytes at `offset` of a piece of `end` bytes; an empty piece lies nowhere.
bool within(ULONG64 offset, ULONG64 length, ULONG64 end) { return length == 0 || offset + length <= end; }

// One address list of `length` bytes, from its header on.
SaRecordVerdict check_list(const UCHAR* list, ULONG64 length) {
  if (length == 0) return SA_RECORD_SOUND;
  if (length < sizeof(AddressAttributeList)) return SA_RECORD_LIST_HEADER_OUTSIDE;
  const UCHAR* body = list + sizeof(AddressAttributeList);
  const ULONG64 end = length - sizeof(AddressAttributeList);
  const ULONG64 index = read_le32(list + offsetof(AddressAttributeList, index_offset));
  const ULONG64 count = read_le32(list + offsetof(AddressAttributeList, count));
  if (!within(index, count * sizeof(AddrAttrIndexEntry), end)) return SA_RECORD_LIST_INDEX_OUTSIDE;
  for (ULONG64 n = 0; n < count; ++n) {
    const UCHAR* slot = body + index + n * sizeof(AddrAttrIndexEntry);
    const ULONG64 entry = read_le32(slot + offsetof(AddrAttrIndexEntry, offset));
    const ULONG64 entry_length = read_le32(slot + offsetof(AddrAttrIndexEntry, length));
    if (!within(entry, entry_length, end)) return SA_RECORD_LIST_ENTRY_OUTSIDE;
    if (entry_length < sizeof(ULONG)) return SA_RECORD_LIST_ENTRY_TOO_SHORT;
    const ULONG known = SaAddrAttr_EntryLength(read_le32(body + entry));
    if (known != 0 && known != entry_length) return SA_RECORD_LIST_ENTRY_WRONG_SIZE;
  }
  return SA_RECORD_SOUND;
}

}  // namespace

ULONG SaAddrAttr_EntryLength(ULONG type) {
  switch (type) {
    case kAddrAttrIPv4Address:
      return 8;
    case kAddrAttrIPv6Address:
      return 20;
    case kAddrAttrProtocol:
      return 5;
    case kAddrAttrPort:
      return 6;
    default:
      return 0;
  }
}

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
    if (!within(ref_offset(record, ref), ref_length(record, ref), end)) return SA_RECORD_REFERENCE_OUTSIDE;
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
