// The checks of an AccessTokenRecord. Every sum is taken in 64 bits: with u32 offsets, lengths and
// counts, no sum of them can wrap there, where in 32 bits an offset or a count near 2^32 would wrap
// back inside the record and let a reader run past it.
//
// Kernel mode, any IRQL at which the record may be touched.

#include "access_token_record/record_check.h"

#include <cstddef>

#include "common/bytes.h"

namespace {

ULONG field(const UCHAR* record, size_t offset) { return read_le32(record + offset); }

// The variable part's length, L.
ULONG64 variable_length(const UCHAR* record) {
  return ULONG64{field(record, offsetof(AccessTokenRecord, user_name_length))} +
         field(record, offsetof(AccessTokenRecord, identifiers_length)) +
         field(record, offsetof(AccessTokenRecord, items_size));
}

// `length` bytes at `offset` of a variable part of `end` bytes; an empty piece lies nowhere.
bool within(ULONG64 offset, ULONG64 length, ULONG64 end) { return length == 0 || offset + length <= end; }

// The typed-item list: the whole index first, then each entry's item, head before data.
AccessTokenRecordVerdict check_items(const UCHAR* record, const UCHAR* variable, ULONG64 end) {
  const ULONG64 index = field(record, offsetof(AccessTokenRecord, items_index_offset));
  const ULONG64 count = field(record, offsetof(AccessTokenRecord, item_count));
  if (!within(index, count * kAccessTokenIndexEntrySize, end)) return ACCESS_TOKEN_RECORD_INDEX_ENTRY_OUTSIDE;
  for (ULONG64 n = 0; n < count; ++n) {
    const ULONG64 item = read_le32(variable + index + n * kAccessTokenIndexEntrySize);
    if (!within(item, kAccessTokenItemHeadSize, end)) return ACCESS_TOKEN_RECORD_ITEM_HEAD_OUTSIDE;
    const ULONG64 data_length = read_le32(variable + item + kAccessTokenItemDataLengthOffset);
    const ULONG64 data_offset = read_le32(variable + item + kAccessTokenItemDataOffsetOffset);
    if (!within(item + kAccessTokenItemHeadSize + data_offset, data_length, end)) {
      return ACCESS_TOKEN_RECORD_ITEM_DATA_OUTSIDE;
    }
  }
  return ACCESS_TOKEN_RECORD_SOUND;
}

}  // namespace

ULONG64 AccessTokenRecord_CopySize(const UCHAR* record) {
  const ULONG64 size = kAccessTokenRecordFixedSize + variable_length(record);
  return size < kAccessTokenRecordMinSize ? kAccessTokenRecordMinSize : size;
}

AccessTokenRecordVerdict AccessTokenRecord_Check(const UCHAR* record, ULONG64 size) {
  if (record == nullptr || size < kAccessTokenRecordMinSize || size < AccessTokenRecord_CopySize(record)) {
    return ACCESS_TOKEN_RECORD_TRUNCATED;
  }
  const ULONG64 end = variable_length(record);
  if (!within(field(record, offsetof(AccessTokenRecord, user_name_offset)),
              field(record, offsetof(AccessTokenRecord, user_name_length)), end)) {
    return ACCESS_TOKEN_RECORD_USER_NAME_OUTSIDE;
  }
  if (!within(field(record, offsetof(AccessTokenRecord, identifiers_offset)),
              field(record, offsetof(AccessTokenRecord, identifiers_length)), end)) {
    return ACCESS_TOKEN_RECORD_IDENTIFIERS_OUTSIDE;
  }
  if (!within(field(record, offsetof(AccessTokenRecord, items_index_offset)),
              field(record, offsetof(AccessTokenRecord, items_size)), end)) {
    return ACCESS_TOKEN_RECORD_ITEM_LIST_OUTSIDE;
  }
  return check_items(record, record + kAccessTokenRecordFixedSize, end);
}

const char* AccessTokenRecord_VerdictText(AccessTokenRecordVerdict verdict) {
  switch (verdict) {
    case ACCESS_TOKEN_RECORD_SOUND:
      return "sound";
    case ACCESS_TOKEN_RECORD_TRUNCATED:
      return "record shorter than its sizes";
    case ACCESS_TOKEN_RECORD_USER_NAME_OUTSIDE:
      return "user name outside the variable part";
    case ACCESS_TOKEN_RECORD_IDENTIFIERS_OUTSIDE:
      return "identifier set outside the variable part";
    case ACCESS_TOKEN_RECORD_ITEM_LIST_OUTSIDE:
      return "typed-item list outside the variable part";
    case ACCESS_TOKEN_RECORD_INDEX_ENTRY_OUTSIDE:
      return "typed-item index entry outside the variable part";
    case ACCESS_TOKEN_RECORD_ITEM_HEAD_OUTSIDE:
      return "typed-item head outside the variable part";
    case ACCESS_TOKEN_RECORD_ITEM_DATA_OUTSIDE:
      return "typed-item data outside the variable part";
  }
  return "unknown verdict";
}
