// The checks a pushed list of local addresses passes before Corbel makes it the current list. The
// list comes from an outside driver, and queries walk its index, its attribute lists and their
// entries at DISPATCH_LEVEL without asking, so the index must lie within the data, and so must
// every attribute list it locates, each at least its header and itself sound as an attribute list
// (association_record/attribute_list_check.h): its index and entries within it, address entries
// of their type's length. A list or attribute list whose `total` is 0 holds nothing, whatever its
// count says, and is sound.
//
// What the checks do not judge: entries of other types beyond their 4 bytes, attribute lists
// without an address, and pieces that overlap each other or the index.
//
// Pure: bytes in, verdict out. Reads nothing outside [buffer, buffer + size), keeps no state and
// calls no kernel routine, so Corbel and the fuzz target link the same code. Kernel mode, any IRQL.
#pragma once

#include "km/types.h"

enum LocalAddrListVerdict : ULONG {
  LOCAL_ADDR_LIST_SOUND = 0,
  LOCAL_ADDR_LIST_TRUNCATED,              // fewer bytes than the header and its data size
  LOCAL_ADDR_LIST_INDEX_OUTSIDE,          // the index reaches past the data
  LOCAL_ADDR_LIST_ENTRY_OUTSIDE,          // an attribute list reaches past the data
  LOCAL_ADDR_LIST_ENTRY_TOO_SHORT,        // an attribute list shorter than its header
  LOCAL_ADDR_LIST_ATTR_INDEX_OUTSIDE,     // an attribute list's index reaches past it
  LOCAL_ADDR_LIST_ATTR_ENTRY_OUTSIDE,     // an attribute list's entry reaches past it
  LOCAL_ADDR_LIST_ATTR_ENTRY_TOO_SHORT,   // an entry shorter than its type
  LOCAL_ADDR_LIST_ATTR_ENTRY_WRONG_SIZE,  // an entry of a known type of another length
};

// The bytes a list takes: its header and its data size, summed in 64 bits. Reads the header only.
ULONG64 LocalAddrList_Size(const UCHAR* buffer);

// The verdict on a list of which `size` bytes may be read; a null list is no bytes.
LocalAddrListVerdict LocalAddrList_Check(const UCHAR* buffer, ULONG64 size);

// What is wrong, in words, for log lines ("attribute list outside the data").
const char* LocalAddrList_VerdictText(LocalAddrListVerdict verdict);
