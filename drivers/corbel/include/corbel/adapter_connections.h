// The host's adapter connections as Corbel keeps them: LAN connections, which Gatrel registers for
// every network adapter it sees (keyed by the adapter's connection GUID), and WAN links behind the
// WAN miniport, which an outside driver registers by the pair of hardware addresses their frames
// carry. Each record carries the connection's user-visible name and, for WAN links, the name and
// string of the matching RAS connection, refreshed whenever the RAS list changes. The same module
// reads the registry lists that exclude adapters from filtration.
//
// Kernel mode, up to DISPATCH_LEVEL, except a LAN registration without a name (PASSIVE_LEVEL to
// read the name; above it the name stays empty).
#pragma once

#include <cstddef>

#include "common/export.h"
#include "km/types.h"

// The interface key of every record: 8 zero bytes and 8 ASCII letters. The WAN marker is also the
// connection GUID of the WAN adapter itself.
struct MediumMarker {
  UCHAR zero[8];
  CHAR letters[8];
};
static_assert(sizeof(MediumMarker) == 16);

inline constexpr MediumMarker kMediumMarkerWAN = {{}, {'W', 'A', 'N', 'A', 'D', 'A', 'P', 'T'}};
inline constexpr MediumMarker kMediumMarkerEthernet = {{}, {'E', 'T', 'H', 'E', 'R', 'N', 'E', 'T'}};

// The longest hardware address a record holds.
constexpr ULONG kAdapterAddressMaxLength = 32;

// One adapter connection, a reference-counted object (pool tag "taci"). Records handed out carry a
// reference of the caller's, dropped with the common library's obj_release (or any of Corbel's
// object-release exports, ReleaseAccessTokenRef for one).
//
// The status word, the local address and its length change through the notices; the two names of
// a WAN link change at every RAS refresh, under the lock of the list by GUID. A refresh writes a
// name in place when its buffer holds it, else stores a larger buffer (and its MaximumLength)
// before the new Length; a replaced buffer stays allocated until the record is destroyed. A reader
// without that lock therefore reads Length first and then Buffer, and may see a name being
// rewritten, never memory that is gone.
struct AdapterConnInfo {
  ULONG status;  // 1 for a WAN link; a LAN record's last AdapterConnInfo_NotifyStatusChanged
  UCHAR remote_address[kAdapterAddressMaxLength];
  UCHAR local_address[kAdapterAddressMaxLength];
  UCHAR address_length;              // bytes used of each address
  UNICODE_STRING registration_name;  // a WAN link's name as registered; empty for LAN records
  UNICODE_STRING ConnectionName;
  UNICODE_STRING ConnectionString;
  GUID connection_guid;
  MediumMarker interface_key;
  LIST_ENTRY by_guid_link;
  LIST_ENTRY by_addr_pair_link;
  LIST_ENTRY by_remote_addr_link;
};
static_assert(offsetof(AdapterConnInfo, registration_name) == 72);

extern "C" {

// Registers a WAN link of that address pair (length 1 to 32 bytes each) and hands nothing out.
// Success, changing nothing, when a link of the pair, or of the remote address registered without
// a local one, exists already; two registrations at once make one link. STATUS_INVALID_PARAMETER
// for a missing address, a length outside 1..32 or an empty name.
DRIVER_EXPORT NTSTATUS AdapterConnInfo_RegisterWANConnection(const UCHAR* remote_address, const UCHAR* local_address,
                                                             ULONG length, PCUNICODE_STRING name);
// Removes every link that the look-up by addresses finds for the pair; success whether or not
// there was one. STATUS_INVALID_PARAMETER for a missing address or a length outside 1..32.
DRIVER_EXPORT NTSTATUS AdapterConnInfo_UnregisterWANConnection(const UCHAR* remote_address, const UCHAR* local_address,
                                                               ULONG length);

// Registers a LAN connection and hands the new record out. Without a name, the connection's name is
// read from the registry's Network class key (PASSIVE_LEVEL); a name that cannot be read stays
// empty. No duplicate check: the same GUID twice makes two records. STATUS_INVALID_PARAMETER for a
// length above 32, a missing GUID, interface key or out pointer.
DRIVER_EXPORT NTSTATUS AdapterConnInfo_RegisterNormalConnection(const GUID* connection_guid,
                                                                const MediumMarker* interface_key,
                                                                PCUNICODE_STRING name, const UCHAR* local_address,
                                                                ULONG length, AdapterConnInfo** info);
// Takes the record out of every list; the caller keeps (and later drops) its reference. Success.
DRIVER_EXPORT NTSTATUS AdapterConnInfo_UnregisterNormalConnection(AdapterConnInfo* info);

// The WAN link of the pair, or one of the remote address registered without a local address (which
// learns this one). STATUS_NOT_FOUND when there is none; STATUS_INVALID_PARAMETER for a missing
// address or out pointer, or a length outside 1..32.
DRIVER_EXPORT NTSTATUS AdapterConnInfo_LookupByAddresses(const UCHAR* remote_address, const UCHAR* local_address,
                                                         ULONG length, AdapterConnInfo** info);
// The record of that GUID; with a null out pointer only the status tells.
DRIVER_EXPORT NTSTATUS AdapterConnInfo_LookupByConnectionGUID(const GUID* connection_guid, AdapterConnInfo** info);
// TRUE when a record of that GUID exists and, with `require_status` set, its status word is not 0.
DRIVER_EXPORT BOOLEAN AdapterConnInfo_EnsureConnectionExistsByGUID(const GUID* connection_guid, UCHAR require_status);
// The first record (bucket by bucket of the list by GUID, newest first within one) whose
// ConnectionName equals the name, without regard to case when `ignore_case` is set; or, for the
// wildcard form, matches the pattern ('*' any run, '?' one character), without regard to case when
// the low byte of `flags` is not 0. STATUS_NOT_FOUND when none; a null out pointer only asks.
// STATUS_INVALID_PARAMETER for a null name or pattern.
DRIVER_EXPORT NTSTATUS AdapterConnInfo_LookupByConnectionName(PCUNICODE_STRING name, UCHAR ignore_case,
                                                              AdapterConnInfo** info);
DRIVER_EXPORT NTSTATUS AdapterConnInfo_LookupByConnectionNameWildcard(PCUNICODE_STRING pattern, ULONG flags,
                                                                      AdapterConnInfo** info);

// Notices from the filter driver, for LAN records. The address goes over the start of the local
// address and the stored length only ever grows; ignored for a null record or address or a length
// above 32.
DRIVER_EXPORT VOID AdapterConnInfo_NotifyLocalAddressChanged(AdapterConnInfo* info, const UCHAR* address, ULONG length);
DRIVER_EXPORT VOID AdapterConnInfo_NotifyStatusChanged(AdapterConnInfo* info, UCHAR status);

// Whether the adapter lists of Corbel's Parameters key ("AdapterListInclude",
// "AdapterListExclude", "AdapterListPriority", read at start) exclude the record's connection from
// filtration. FALSE for null.
DRIVER_EXPORT BOOLEAN AdapterConnInfo_IsAdapterExcluded(const AdapterConnInfo* info);

// Exchanges the two descriptors (nothing when both are the same), each storing its Buffer and
// MaximumLength before its Length: how a freshly built string is handed to its owner.
DRIVER_EXPORT VOID SwapUnicodeStrings(PUNICODE_STRING first, PUNICODE_STRING second);

}  // extern "C"
