// The SD87 container walk. Every data set the outside user-mode service hands to Corbel (the
// authentication configuration and each content base) arrives as one SD87 blob in the registry;
// the configuration store and every base loader run this walk with a record handler of their own.
// The framing itself (header fields, record head, checksum) is in sd87/format.h.
//
// Kernel mode, any IRQL at which the blob may be touched. The walk is a pure function of its
// input: it allocates nothing, keeps nothing, and reads no byte outside [blob, blob + size).
#pragma once

#include "km/types.h"

// Where a walk stopped. record_index is the record being read (the last one read at stage 20),
// record_type its type byte once its head has been read, else 0.
struct SD87ErrorInfo {
  ULONG stage;
  ULONG record_index;
  ULONG record_type;
};

// SD87ErrorInfo.stage.
constexpr ULONG SD87_STAGE_TOO_SHORT = 1;     // the blob is shorter than the 16-byte header
constexpr ULONG SD87_STAGE_HEADER = 2;        // wrong magic, or the size field is not the blob's size
constexpr ULONG SD87_STAGE_CHECKSUM = 3;      // the checksum does not match
constexpr ULONG SD87_STAGE_RECORD_HEAD = 10;  // fewer than 5 bytes left, or a record size below 5 or beyond them
constexpr ULONG SD87_STAGE_HANDLER = 11;      // the record handler refused the record
constexpr ULONG SD87_STAGE_END = 20;          // after the last counted record: sound only when no byte is left

// Called once per record in container order with the record's type, its payload (the bytes after
// the 5-byte head, `size` of them) and the walk's context. False refuses the record and ends the
// walk. The payload is unaligned and unvalidated: the handler validates it (RecordLayout_Validate)
// before reading any field.
using SD87RecordHandler = BOOLEAN (*)(UCHAR type, const UCHAR* payload, ULONG64 size, PVOID context);

// True when the blob is a sound container whose every record the handler accepted and after
// whose last counted record no byte is left. A 16-byte container with no records is sound.
// The error info, when asked for, is filled on every return (stage 20 after a walk that ended
// well). A null blob reads as no bytes (stage 1); without a handler every record is refused
// (stage 11), so a walk never reports records it did not hand to anyone as accepted.
BOOLEAN DeserializeAuthModConfiguration(const VOID* blob, ULONG64 size, SD87RecordHandler handler, PVOID context,
                                        SD87ErrorInfo* error_info);
