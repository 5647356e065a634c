// The checks a SecurityAssociation record passes before Corbel keeps it. The record comes from the
// outside driver that authenticates hosts, and look-ups read its address lists at DISPATCH_LEVEL
// without asking, so every reference must lie within the variable part and each non-empty address
// list must pass the attribute-list checks (attribute_list_check.h). An empty list (length 0) is
// sound: it matches nothing.
//
// What the checks do not judge: the lists' total and capacity fields, entries of other types
// beyond their 4 bytes, and the pipeline's references beyond lying within the variable part.
//
// Pure: bytes in, verdict out. Reads nothing outside [record, record + size), keeps no state and
// calls no kernel routine, so Corbel and the fuzz target link the same code. Kernel mode, any IRQL.
#pragma once

#include "association_record/attribute_list_check.h"
#include "corbel/associations.h"
#include "km/types.h"

enum SaRecordVerdict : ULONG {
  SA_RECORD_SOUND = 0,
  SA_RECORD_TOO_LARGE,              // a variable part larger than its u32 size field holds
  SA_RECORD_TRUNCATED,              // fewer bytes than the record's size (SaRecord_Size)
  SA_RECORD_REFERENCE_OUTSIDE,      // a reference reaches past the variable part
  SA_RECORD_LIST_HEADER_OUTSIDE,    // a non-empty address list shorter than its header
  SA_RECORD_LIST_INDEX_OUTSIDE,     // its index reaches past the list's reference
  SA_RECORD_LIST_ENTRY_OUTSIDE,     // an indexed entry reaches past the list's reference
  SA_RECORD_LIST_ENTRY_TOO_SHORT,   // an entry shorter than its type
  SA_RECORD_LIST_ENTRY_WRONG_SIZE,  // an address, protocol or port entry of another length
};

// The record's size: max(252 + the lengths of its six references, 256), summed in 64 bits so that
// lengths near 2^32 cannot wrap to a short record whose references reach past it. Reads the fixed
// part only.
ULONG64 SaRecord_Size(const UCHAR* record);

// The largest size a record may have: its variable-part size field is a u32.
constexpr ULONG64 kSaMaxRecordBytes = kSaFixedPartBytes + ULONG64{0xFFFFFFFF};

// The verdict on a record of which `size` bytes may be read; a null record is no bytes. The
// references are checked first, in record order, then the local list and the remote list.
SaRecordVerdict SaRecord_Check(const UCHAR* record, ULONG64 size);

// What is wrong, in words, for log lines ("reference outside the variable part").
const char* SaRecord_VerdictText(SaRecordVerdict verdict);
