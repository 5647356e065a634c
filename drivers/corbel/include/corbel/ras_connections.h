// The host's RAS (dial-up and VPN) connections as an outside driver of the product last pushed
// them: Corbel keeps a copy of the whole pushed list, replaces it at every push and tells the
// subscribers of spRASConnectionsUpdates. The adapter connections name their WAN links from it.
//
// Kernel mode, up to DISPATCH_LEVEL; callbacks run without Corbel's locks.
#pragma once

#include <cstddef>

#include "common/export.h"
#include "km/types.h"

// ---- The pushed buffer (little-endian): a header, then `data_size` bytes holding an index of
// `count` items at `index_offset` and the entries they point at. Offsets count from the end of
// the header.
struct RASConnectionsHeader {
  ULONG data_size;     // bytes after the header; 0: no entries, whatever the count says
  ULONG index_offset;  // where the index starts
  ULONG count;         // index items
  ULONG reserved;      // not read
};

struct RASConnectionsIndexItem {
  ULONG offset;  // of the entry
  ULONG length;  // of the entry, text area included
};

// One entry: its texts are UTF-16, each possibly ending in a NUL character, at offsets counted
// from the start of the text area (byte 36 of the entry). Entries lie wherever the index puts
// them, not necessarily at a multiple of 4: read their fields with read_le32 (common/bytes.h) or
// copy the 36 bytes out, and copy texts as bytes.
struct RASConnectionEntry {
  GUID guid;
  ULONG name_length;  // bytes
  ULONG name_offset;
  ULONG string_length;  // bytes
  ULONG string_offset;
  ULONG reserved;  // not read
  // the text area follows
};

static_assert(sizeof(RASConnectionsHeader) == 16 && sizeof(RASConnectionsIndexItem) == 8);
static_assert(offsetof(RASConnectionEntry, name_length) == 16 && offsetof(RASConnectionEntry, string_offset) == 28 &&
              sizeof(RASConnectionEntry) == 36);

// A copy of a pushed buffer, a reference-counted object; the current list is replaced, never
// changed, so a holder reads it without a lock.
struct RASConnectionsList {
  RASConnectionsHeader header;
  // `header.data_size` bytes follow
};

// Called per entry, in index order, while it answers TRUE.
typedef BOOLEAN (*RASConnectionsEnumCallback)(PVOID context, const RASConnectionEntry* entry);
// A subscriber of spRASConnectionsUpdates, called with the RASConnectionsList* that has just become
// current (valid for the call; take a reference to keep it). The list is passed as a PVOID
// because the subscription point calls every subscriber through this type.
typedef VOID (*RASConnectionsUpdatedCallback)(PVOID list, PVOID context);

extern "C" {

// Replaces the current list with a copy of `buffer` and tells the subscribers, on the calling
// thread. Success for every buffer: one whose index, entries or texts do not fit is dropped with
// a log line, one that cannot be copied silently; the old list stays and nobody is told.
// STATUS_INVALID_PARAMETER for a null buffer.
DRIVER_EXPORT NTSTATUS RASConnections_Update(const RASConnectionsHeader* buffer);
// The entries of `list`, or of the current list when null. Success; STATUS_INVALID_PARAMETER for
// a null callback.
DRIVER_EXPORT NTSTATUS RASConnections_Enum(const RASConnectionsList* list, PVOID context,
                                           RASConnectionsEnumCallback callback);
// The entries with that GUID, as RASConnections_Enum; STATUS_NOT_FOUND when there is none,
// STATUS_INVALID_PARAMETER for a null GUID or callback.
DRIVER_EXPORT NTSTATUS RASConnections_LookupByGUID(const RASConnectionsList* list, const GUID* guid, PVOID context,
                                                   RASConnectionsEnumCallback callback);
// Clears `*cookie`, then subscribes (STATUS_UNSUCCESSFUL for the same callback and context twice,
// STATUS_INVALID_PARAMETER for a null cookie).
DRIVER_EXPORT NTSTATUS RASConnections_Updates_Subsribe(RASConnectionsUpdatedCallback callback, PVOID context,
                                                       ULONG64* cookie);
// Removes the subscriber and waits for its calls in progress.
DRIVER_EXPORT NTSTATUS RASConnections_Updates_Unsubscribe(ULONG64 cookie);

}  // extern "C"
