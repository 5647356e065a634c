// The resolver's cache of answers, positive and negative: `hlNameCache`, and the deferred action
// `daExpiredNameCacheRecordsCleanup` that removes, every 5 s, each record not written for its
// lifetime (180 s for an address, 20 s for a failure), so a record may outlive it by up to 5 s.
//
// Names are compared byte for byte: names that differ only in case are different records.
//
// Kernel mode, up to DISPATCH_LEVEL: the records and the list are non-paged and every operation
// holds the list's recursive spin lock, the user-mode request never.
#pragma once

#include "common/deferred_actions.h"
#include "km/types.h"

// A reference-counted object ("tAnc", zero-filled) linked in `hlNameCache`, which holds a
// reference on it; its name's bytes follow it.
struct NameCacheRecord {
  LIST_ENTRY bucket_link;
  LIST_ENTRY order_link;  // must follow the bucket link
  UNICODE_STRING name;    // into the bytes that follow, MaximumLength = Length + 2
  UCHAR resolved;         // 1: `address` is the answer; 0: the last resolution failed
  ULONG address;
  ULONG64 time_stamp;  // system tick count of the last write
};

extern DeferredActionThread daExpiredNameCacheRecordsCleanup;

// The cached answer for `name`: success with its address; STATUS_NO_SUCH_FILE (address 0) for a
// negative record; STATUS_NOT_FOUND (address 0) when there is none.
NTSTATUS NameCache_Lookup(const UNICODE_STRING* name, ULONG* address);

// Writes the outcome of a resolution of `name` and stamps it now: the record is created, or
// overwritten when there is one. Find and insert hold the lock together, so two writers of one
// name make one record. A record that cannot be made (memory short, or a name of more than 65532
// bytes, whose MaximumLength would not fit) is not cached.
VOID NameCache_Write(const UNICODE_STRING* name, BOOLEAN resolved, ULONG address);

// Removes every record.
VOID NameCache_Clear();
