// The checks an AccessTokenRecord passes before Corbel keeps it. A record comes from outside the
// driver and its readers (access rules, Gatrel's reports) follow its offsets without asking, so
// every piece it locates must lie within its variable part: the user name, the identifier set, the
// typed-item list, each index entry of that list, and each item's 13-byte head and data.
//
// What the checks do not judge: the identifier set's order, an item's kind, variable-size word and
// the length in its index entry, and what a user SID item holds; a trailing part of a UTF-16 unit
// or of a 16-byte identifier, which readers ignore. An empty piece locates nothing, so its offset
// is not checked.
//
// Pure: bytes in, verdict out. Reads nothing outside [record, record + size), keeps no state and
// calls no kernel routine, so Corbel and the fuzz target link the same code. Kernel mode, any IRQL.
#pragma once

#include "corbel/access_tokens.h"
#include "km/types.h"

enum AccessTokenRecordVerdict : ULONG {
  ACCESS_TOKEN_RECORD_SOUND = 0,
  ACCESS_TOKEN_RECORD_TRUNCATED,  // fewer bytes than the copy takes (AccessTokenRecord_CopySize)
  ACCESS_TOKEN_RECORD_USER_NAME_OUTSIDE,
  ACCESS_TOKEN_RECORD_IDENTIFIERS_OUTSIDE,
  ACCESS_TOKEN_RECORD_ITEM_LIST_OUTSIDE,
  ACCESS_TOKEN_RECORD_INDEX_ENTRY_OUTSIDE,
  ACCESS_TOKEN_RECORD_ITEM_HEAD_OUTSIDE,
  ACCESS_TOKEN_RECORD_ITEM_DATA_OUTSIDE,
};

// The bytes Corbel copies of a record: max(48 + L, 56), L the user name, identifier set and
// typed-item list sizes summed in 64 bits, so that sizes near 2^32 cannot wrap to a short copy
// whose pieces reach past it. Reads the 48-byte fixed part only.
ULONG64 AccessTokenRecord_CopySize(const UCHAR* record);

// Zero bytes that follow Corbel's copy, so that a reader of the user name as a zero-terminated
// string stops inside the block even when the name has no terminator of its own: two make a zero
// character at an even distance from the copy's end, the third one at an odd distance, since a
// name may start at an odd offset.
constexpr ULONG kAccessTokenRecordZeroTail = 3;

// The verdict on a record of which `size` bytes may be read; a null record is no bytes. Pieces are
// checked in the order the verdicts are listed, items in their index's order.
AccessTokenRecordVerdict AccessTokenRecord_Check(const UCHAR* record, ULONG64 size);

// What is wrong, in words, for log lines ("user name outside the variable part").
const char* AccessTokenRecord_VerdictText(AccessTokenRecordVerdict verdict);
