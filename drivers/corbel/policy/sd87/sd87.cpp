// The SD87 container walk (DeserializeAuthModConfiguration): header, checksum, then each counted
// record handed to the caller's handler. It depends on nothing but its input, so the fuzz target
// builds it on its own.
//
// Every size is compared in 64 bits against what is left of the blob before a byte is read, so
// neither a huge size field nor a huge record size can move the walk outside the blob.
//
// Kernel mode, any IRQL at which the blob may be touched.

#include "sd87/format.h"
#include "sd87/reader.h"

namespace {

bool magic_matches(const UCHAR* blob) {
  for (ULONG i = 0; i < sizeof SD87_MAGIC; ++i) {
    if (blob[i] != SD87_MAGIC[i]) return false;
  }
  return true;
}

// The walk itself; `info` receives the stage, and the record index and type as they stand.
bool walk(const UCHAR* blob, ULONG64 size, SD87RecordHandler handler, PVOID context, SD87ErrorInfo* info) {
  if (blob == nullptr || size < SD87_HEADER_SIZE) {
    info->stage = SD87_STAGE_TOO_SHORT;
    return false;
  }
  if (!magic_matches(blob) || read_le32(blob + SD87_SIZE_OFFSET) != size) {
    info->stage = SD87_STAGE_HEADER;
    return false;
  }
  if (read_le32(blob + SD87_CHECKSUM_OFFSET) != SD87_Checksum(blob, size)) {
    info->stage = SD87_STAGE_CHECKSUM;
    return false;
  }

  const ULONG count = read_le32(blob + SD87_COUNT_OFFSET);
  const UCHAR* position = blob + SD87_HEADER_SIZE;
  ULONG64 remaining = size - SD87_HEADER_SIZE;
  for (ULONG index = 0; index < count; ++index) {
    info->record_index = index;
    info->record_type = 0;
    if (remaining < SD87_RECORD_HEAD_SIZE) {
      info->stage = SD87_STAGE_RECORD_HEAD;
      return false;
    }
    const ULONG record_size = read_le32(position);
    const UCHAR type = position[SD87_RECORD_TYPE_OFFSET];
    info->record_type = type;
    if (record_size < SD87_RECORD_HEAD_SIZE || record_size > remaining) {
      info->stage = SD87_STAGE_RECORD_HEAD;
      return false;
    }
    if (handler == nullptr ||
        !handler(type, position + SD87_RECORD_HEAD_SIZE, ULONG64{record_size} - SD87_RECORD_HEAD_SIZE, context)) {
      info->stage = SD87_STAGE_HANDLER;
      return false;
    }
    remaining -= record_size;
    position += record_size;
  }
  info->stage = SD87_STAGE_END;
  return remaining == 0;
}

}  // namespace

BOOLEAN DeserializeAuthModConfiguration(const VOID* blob, ULONG64 size, SD87RecordHandler handler, PVOID context,
                                        SD87ErrorInfo* error_info) {
  SD87ErrorInfo info = {};
  const bool sound = walk(static_cast<const UCHAR*>(blob), size, handler, context, &info);
  if (error_info != nullptr) *error_info = info;
  return sound ? TRUE : FALSE;
}
