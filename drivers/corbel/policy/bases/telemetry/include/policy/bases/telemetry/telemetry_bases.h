// The telemetry bases (module WinTMBases): a content base that the user-mode service writes under
// the pointer value "USN-WINTM" of Corbel's Parameters key, an SD87 container of address lists
// (type 81) and DNS name lists (type 82). The address lists are compiled into one IPRangeTable
// whose tags are the lists' entries; each DNS list stays a private copy of its record, whose name
// trie (sd87/name_trie.h) the name check walks. Every configuration snapshot takes a reference to
// the base current when it was loaded, and the checks (corbel/telemetry_bases.h) read that one.
//
// Kernel mode. Reloads at PASSIVE_LEVEL, one at a time; the current pointer is read and swapped
// under a spin lock; a published base is never changed, so checks share it by reference at up to
// DISPATCH_LEVEL (everything in it is non-paged).
#pragma once

#include "corbel/config.h"
#include "corbel/telemetry_bases.h"
#include "km/types.h"
#include "policy/bases/ip_ranges/ip_range_table.h"
#include "policy/config/config_store.h"
#include "policy/config/content_base.h"
#include "sd87/name_trie.h"

// The loaded base: a reference-counted object (pool tag "tWtm").
struct WinTMBases {
  ULONG64 address_table_count;  // 0 or 1
  IPRangeTable** address_tables;
  // Private copies of the DNS list records, each a reference-counted block (pool tag "tMdn") of
  // the record's first V + 24 bytes (at least 25), in blob order.
  ULONG64 dns_list_count;
  UCHAR** dns_lists;
  ULONG64 address_list_count;
  // The lists' names: the address lists in blob order, then the DNS lists. An address table's tags
  // are addresses of these entries.
  ULONG64 entry_count;
  ANSI_STRING* entries;
  UNICODE_STRING name;  // the registry value read; empty for a base loaded disabled
};

// Loads the base from the pointer value when enabled, or replaces a loaded base with an empty one
// when disabled (no base, or an empty one, stays as it is); a pointer value that still names the
// current base's blob leaves it. `context` is not read. STATUS_INVALID_LEVEL above PASSIVE_LEVEL;
// success without a change in safe mode. A refused blob (STATUS_UNSUCCESSFUL), a failed read or a
// failed allocation leaves the current base whole.
NTSTATUS WinTMBases_Reload(PVOID context, BOOLEAN enabled);

// The current base with a new reference (obj_release it), or null while there is none.
WinTMBases* WinTMBases_GetCurrent();

// The base a snapshot took, or null.
WinTMBases* WinTMBases_OfConfig(const AuthModCfg* cfg);

// The IDSConfig byte that turns the base and its checks on: bit 0 the bases, bit 1 the address
// check, bit 2 the DNS name check; and the u32 action word of a hit.
constexpr ULONG kWinTMFlagsOffset = kIDSConfigTelemetryFlagsOffset;
constexpr ULONG kWinTMActionOffset = 208;
constexpr UCHAR kWinTMOn = 0x01;
constexpr UCHAR kWinTMCheckAddresses = 0x02;
constexpr UCHAR kWinTMCheckNames = 0x04;

// How many bytes of a DNS list record (type 82, its layout checked) the base copies: its fixed part
// and variable part, V + 24, and at least the layout's minimum.
inline ULONG64 WinTMDNSList_CopySize(const UCHAR* record) {
  const ULONG64 size =
      ULONG64{kTelemetryDNSListVariablePartOffset} + read_le32(record + kTelemetryDNSListVariableLengthOffset);
  return size > kTelemetryDNSListMinimumSize ? size : kTelemetryDNSListMinimumSize;
}

// The trie of a DNS list record of WinTMDNSList_CopySize bytes.
inline NameTrie WinTMDNSList_Trie(const UCHAR* record) {
  return {record + kTelemetryDNSListVariablePartOffset, read_le32(record + kTelemetryDNSListVariableLengthOffset),
          WinTMDNSList_CopySize(record) - kTelemetryDNSListVariablePartOffset,
          ReadBlobRef(record + kTelemetryDNSListRootRef)};
}

// The snapshot's piece: its load-finished step reloads the base, enabled by bit 0 of the
// snapshot's IDSConfig byte 207, and takes a reference to the current base; the piece's release
// drops it.
extern const ConfigPartHooks kWinTMBasesPart;

// The base's descriptor: its module steps, reload and piece are the content-base module's.
extern const ContentBaseDescriptor kWinTMBasesBase;
