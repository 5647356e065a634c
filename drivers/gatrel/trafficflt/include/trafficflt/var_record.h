// Packed variable-size records, as the intrusion detection builds its reports: a fixed part with
// {u32 length, u32 offset} references to fields laid one after the other in a variable part that
// follows the u32 holding its size. Offsets count from the first byte after that u32.
//
// Kernel mode, any IRQL at which the record may be touched. Fields are read through
// common/bytes.h: records are packed.
#pragma once

#include "km/types.h"

// VarRecordLayout.field_offsets: the offset sits in the low 30 bits, the top two are not read.
constexpr ULONG kVarRecordFieldOffsetMask = 0x3FFFFFFF;

// One record kind.
struct VarRecordLayout {
  ULONG unused;
  LONG size_offset;  // of the u32 holding the variable part's size
  ULONG field_count;
  const ULONG* field_offsets;  // of the field references in the fixed part
};

// A field's place in the variable part.
struct VarFieldRef {
  ULONG length;
  ULONG offset;
};

// Appends `length` bytes of `data` (zeros when it is null) after the fields the record's
// references already count, and writes their reference to *ref for the caller to store. *ref is
// zeroed first; FALSE, with nothing written, when they do not fit into the variable part. A length
// of 0 fits and copies nothing.
BOOLEAN VarRecord_AppendField(PVOID record, const VarRecordLayout* layout, VarFieldRef* ref, const VOID* data,
                              ULONG length);
