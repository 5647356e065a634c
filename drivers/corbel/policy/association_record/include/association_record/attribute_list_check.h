// The checks an address attribute list passes before readers walk it without asking, and the one
// reader of its entries. Attribute lists come inside what outside drivers hand Corbel (the address
// lists of security associations, the host's local addresses): a list of `length` bytes must hold
// its header, its index and every entry it indexes (sums in 64 bits, common/indexed_container.h);
// an entry is at least its 4-byte type, and an entry of a type this system reads has that type's
// length.
//
// What the checks do not judge: the header's first and last fields (their meaning differs between
// the lists' users), and entries of other types beyond their 4 bytes.
//
// Pure: reads nothing outside [list, list + length), keeps no state and calls no kernel routine.
// Kernel mode, any IRQL.
#pragma once

#include "km/types.h"

enum AddrAttrListVerdict : ULONG {
  ADDR_ATTR_LIST_SOUND = 0,
  ADDR_ATTR_LIST_HEADER_OUTSIDE,    // fewer bytes than the header
  ADDR_ATTR_LIST_INDEX_OUTSIDE,     // the index reaches past the list
  ADDR_ATTR_LIST_ENTRY_OUTSIDE,     // an indexed entry reaches past the list
  ADDR_ATTR_LIST_ENTRY_TOO_SHORT,   // an entry shorter than its type
  ADDR_ATTR_LIST_ENTRY_WRONG_SIZE,  // an entry of a known type of another length
};

// The verdict on the list at `list`, of which `length` bytes may be read.
AddrAttrListVerdict AddrAttrList_Check(const UCHAR* list, ULONG64 length);

// The length an entry of `type` has, type included, or 0 for a type whose length the checks do not
// know.
ULONG SaAddrAttr_EntryLength(ULONG type);

// The value (the bytes after the type) of the list's first entry of `type`, in index order, or null
// when it has none. For lists that passed AddrAttrList_Check, or that Corbel built itself: the value
// then holds the type's length less 4 bytes.
const UCHAR* AddrAttrList_FirstValue(const UCHAR* list, ULONG type);
