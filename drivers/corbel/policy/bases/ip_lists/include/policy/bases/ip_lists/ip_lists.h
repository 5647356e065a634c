// The IP black and white lists (module IPBlackWhiteLists): a content base that the user-mode
// service writes next to the configuration, under the pointer value "USN-ILBW" of Corbel's
// Parameters key: an SD87 container of named lists of IPv4 and IPv6 addresses and ranges, each list
// black or white. A load compiles all black lists into one range table and all white lists into
// another, every range tagged with its list's entry; every configuration snapshot takes a
// reference to the base current when it was loaded, and the stream handlers and the
// intrusion-detection chain check peer addresses against it.
//
// Kernel mode. Reloads at PASSIVE_LEVEL, one at a time; the current pointer is read and swapped
// under a spin lock; a published base is never changed, so checks share it by reference at up to
// DISPATCH_LEVEL (everything in it is non-paged).
#pragma once

#include "corbel/config.h"
#include "corbel/ip_black_white_lists.h"
#include "km/types.h"
#include "policy/bases/ip_ranges/ip_range_table.h"
#include "policy/config/config_store.h"
#include "policy/config/content_base.h"

// The base object: a reference-counted object (pool tag "tAbw"). Each table array holds at most
// one table (pool tag "tban"), left out when its lists hold no address.
struct IPBlackWhiteLists {
  ULONG64 black_count;
  IPRangeTable** black_tables;
  ULONG64 white_count;
  IPRangeTable** white_tables;
  ULONG64 entry_count;
  IPBlackWhiteListEntry* entries;  // the black lists, then the white lists, each in blob order
  UNICODE_STRING name;             // the registry value read; empty for a base made by a disabled reload
};

// Loads the base from the pointer value when enabled, or replaces a loaded base with an empty one
// when disabled; a pointer value that still names the current base's value leaves it, and so does
// a disabled reload without a loaded base. `context` is not read. STATUS_INVALID_LEVEL above
// PASSIVE_LEVEL; success without a change in safe mode. A refused blob (STATUS_UNSUCCESSFUL), a
// failed read or a failed allocation leaves the current base whole.
NTSTATUS IPBlackWhiteLists_Reload(PVOID context, BOOLEAN enabled);

// Whether a snapshot's IDSConfig turns the IP lists on: bit 0 and bit 1 or 2 of byte 134, or the
// same of byte 14.
BOOLEAN IPBlackWhiteLists_Enabled(const AuthModCfg* cfg);

// The current base with a new reference (obj_release it), or null while there is none.
IPBlackWhiteLists* IPBlackWhiteLists_GetCurrent();

// The checks and the snapshot's base are exported: corbel/ip_black_white_lists.h.

// The snapshot's piece: its load-finished step reloads the base with the enable flag of the
// snapshot's IDSConfig and takes a reference to the current base; the piece's release drops it.
extern const ConfigPartHooks kIPBlackWhiteListsPart;

// The base's descriptor: its module steps, reload and piece are the content-base module's.
extern const ContentBaseDescriptor kIPBlackWhiteListsBase;
