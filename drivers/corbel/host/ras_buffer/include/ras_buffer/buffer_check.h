// The checks a pushed RAS connections buffer passes before Corbel makes it the current list. The
// buffer comes from an outside driver, and readers walk its index, entries and texts at
// DISPATCH_LEVEL without asking, so the index must lie within the data, and so must every entry
// it locates, each at least its 36 fixed bytes, with both texts inside the entry's text area.
// A buffer whose data size is 0 has no entries, whatever its count says, and is sound.
//
// What the checks do not judge: the fields marked "not read", odd text lengths, the characters
// themselves, and entries that overlap each other or the index.
//
// Pure: bytes in, verdict out. Reads nothing outside [buffer, buffer + size), keeps no state and
// calls no kernel routine, so Corbel and the fuzz target link the same code. Kernel mode, any IRQL.
#pragma once

#include "corbel/ras_connections.h"
#include "km/types.h"

enum RasBufferVerdict : ULONG {
  RAS_BUFFER_SOUND = 0,
  RAS_BUFFER_TRUNCATED,        // fewer bytes than the header and its data size
  RAS_BUFFER_INDEX_OUTSIDE,    // the index reaches past the data
  RAS_BUFFER_ENTRY_OUTSIDE,    // an indexed entry reaches past the data
  RAS_BUFFER_ENTRY_TOO_SHORT,  // an entry shorter than its 36 fixed bytes
  RAS_BUFFER_TEXT_OUTSIDE,     // a name or string reaches past its entry's text area
};

// The bytes a buffer takes: its header and its data, summed in 64 bits. Reads the header only.
ULONG64 RasBuffer_Size(const UCHAR* buffer);

// The verdict on a buffer of which `size` bytes may be read; a null buffer is no bytes.
RasBufferVerdict RasBuffer_Check(const UCHAR* buffer, ULONG64 size);

// What is wrong, in words, for log lines ("entry outside the data").
const char* RasBuffer_VerdictText(RasBufferVerdict verdict);
