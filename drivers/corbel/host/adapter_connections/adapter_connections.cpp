// The adapter connections: the records, their three hash lists (by GUID, every record; by address
// pair and by remote address, WAN links only), registration, look-ups and the filter driver's
// notices. Each list has its own recursive spin lock and holds a reference on every record in it.
//
// WAN links change only under the lock of the list by address pair: registration looks up and
// inserts under it, so two registrations of one pair at once make one link, and the look-up by
// addresses holds it too (taking the remote-address lock inside it, the one nested order), so a
// link learning its local address is never seen half re-filed.
//
// Kernel mode, up to DISPATCH_LEVEL; a LAN registration without a name reads it at PASSIVE_LEVEL.

#include "adapter_connections_internal.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/objects.h"
#include "common/string_compare.h"
#include "common/wildcard.h"
#include "km/interlocked.h"
#include "km/rtl.h"
#include "km/status.h"

// The arguments of "{%08X-%04X-%04X-%04X-%04X%08X}", the registry's text of a GUID.
#define ADAPTER_GUID_LOG_ARGS(g)                                                          \
  (g).Data1, ULONG{(g).Data2}, ULONG{(g).Data3}, ULONG{(g).Data4[0]} << 8 | (g).Data4[1], \
      ULONG{(g).Data4[2]} << 8 | (g).Data4[3],                                            \
      ULONG{(g).Data4[4]} << 24 | ULONG{(g).Data4[5]} << 16 | ULONG{(g).Data4[6]} << 8 | (g).Data4[7]
// The arguments of "%02X:%02X:%02X:%02X:%02X:%02X": the first six bytes of an address.
#define ADAPTER_ADDRESS_LOG_ARGS(a) (a)[0], (a)[1], (a)[2], (a)[3], (a)[4], (a)[5]

namespace {

constexpr ULONG64 kBuckets = 64;
// Addresses of this length (Ethernet's) are hashed as three 16-bit words.
constexpr ULONG kWordHashedLength = 6;

ULONG word_sum(const UCHAR* address) {
  return ULONG{address[0]} + (ULONG{address[1]} << 8) + address[2] + (ULONG{address[3]} << 8) + address[4] +
         (ULONG{address[5]} << 8);
}

ULONG64 remote_bucket(const UCHAR* remote, ULONG length) {
  ULONG sum = 0;
  if (length == kWordHashedLength) {
    sum = word_sum(remote);
  } else {
    for (ULONG i = 0; i < length; ++i) sum += remote[i];
  }
  return sum & (kBuckets - 1);
}

ULONG64 pair_bucket(const UCHAR* remote, const UCHAR* local, ULONG length) {
  ULONG sum = 0;
  if (length == kWordHashedLength) {
    sum = word_sum(remote) + word_sum(local);
  } else {
    for (ULONG i = 0; i < length; ++i) sum += remote[i] + 8u * local[i];
  }
  return sum & (kBuckets - 1);
}

ULONG64 record_guid_bucket(PVOID entry) {
  return adapter_guid_bucket(&static_cast<AdapterConnInfo*>(entry)->connection_guid);
}
ULONG64 record_remote_bucket(PVOID entry) {
  const auto* info = static_cast<AdapterConnInfo*>(entry);
  return remote_bucket(info->remote_address, info->address_length);
}
ULONG64 record_pair_bucket(PVOID entry) {
  const auto* info = static_cast<AdapterConnInfo*>(entry);
  return pair_bucket(info->remote_address, info->local_address, info->address_length);
}

}  // namespace

HASH_LIST(gAdaptConnByGUID, "hlAdaptConnByGUID", kBuckets, kHashListOwnLock | kHashListReferences, AdapterConnInfo,
          by_guid_link, record_guid_bucket);

namespace {

HASH_LIST(gByAddrPair, "hlAdaptConnByAddrPair", kBuckets, kHashListOwnLock | kHashListReferences, AdapterConnInfo,
          by_addr_pair_link, record_pair_bucket);
HASH_LIST(gByRemoteAddr, "hlAdaptConnByRemoteAddr", kBuckets, kHashListOwnLock | kHashListReferences, AdapterConnInfo,
          by_remote_addr_link, record_remote_bucket);

// Zero-filled: a record starts with status 0, zero addresses and empty names.
FixedAlloc gRecordBlocks = {NonPagedPool, sizeof(ObjHeader) + sizeof(AdapterConnInfo), km::pool_tag("taci"),
                            kFixedAllocZero};

VOID destroy_record(PVOID body) {
  auto* info = static_cast<AdapterConnInfo*>(body);
  adapter_name_free(&info->registration_name);
  adapter_name_free(&info->ConnectionName);
  adapter_name_free(&info->ConnectionString);
}

const ObjClass kRecordClass = {kObjClassSignature, nullptr, destroy_record, obj_free_fixed, &gRecordBlocks, nullptr};

// ---- Matching

struct AddressKey {
  const UCHAR* remote;
  const UCHAR* local;
  ULONG length;
};

NTSTATUS match_pair(PVOID entry, PVOID key) {
  const auto* info = static_cast<AdapterConnInfo*>(entry);
  const auto* address = static_cast<const AddressKey*>(key);
  return info->address_length == address->length &&
                 RtlEqualMemory(info->remote_address, address->remote, address->length) &&
                 RtlEqualMemory(info->local_address, address->local, address->length)
             ? STATUS_SUCCESS
             : STATUS_NOT_FOUND;
}

NTSTATUS match_remote(PVOID entry, PVOID key) {
  const auto* info = static_cast<AdapterConnInfo*>(entry);
  const auto* address = static_cast<const AddressKey*>(key);
  return info->address_length == address->length &&
                 RtlEqualMemory(info->remote_address, address->remote, address->length)
             ? STATUS_SUCCESS
             : STATUS_NOT_FOUND;
}

NTSTATUS match_guid(PVOID entry, PVOID key) {
  return RtlEqualMemory(&static_cast<AdapterConnInfo*>(entry)->connection_guid, key, sizeof(GUID)) ? STATUS_SUCCESS
                                                                                                   : STATUS_NOT_FOUND;
}

enum class NameMatch { exact, ignore_case, wildcard };

struct NameKey {
  PCUNICODE_STRING name;
  NameMatch kind;
  ULONG wildcard_flags;
};

// Under the lock of the list by GUID, so the record's name is whole.
NTSTATUS match_name(PVOID entry, PVOID key) {
  const UNICODE_STRING& name = static_cast<AdapterConnInfo*>(entry)->ConnectionName;
  const auto* sought = static_cast<const NameKey*>(key);
  bool matched = false;
  switch (sought->kind) {
    case NameMatch::exact:
      matched = name.Length == sought->name->Length && RtlEqualMemory(name.Buffer, sought->name->Buffer, name.Length);
      break;
    case NameMatch::ignore_case:
      matched = str_equal_nocase_w(name.Buffer, name.Length / sizeof(WCHAR), sought->name->Buffer,
                                   sought->name->Length / sizeof(WCHAR));
      break;
    case NameMatch::wildcard:
      matched = str_wildcard_match_ex_w(name.Buffer, name.Length / sizeof(WCHAR), sought->name->Buffer,
                                        sought->name->Length / sizeof(WCHAR), sought->wildcard_flags);
      break;
  }
  return matched ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}

// Hands a found record to the caller, or drops it when the caller only asks.
VOID hand_out(PVOID found, AdapterConnInfo** info) {
  if (info != nullptr) {
    *info = static_cast<AdapterConnInfo*>(found);
  } else {
    obj_release(found);
  }
}

NTSTATUS lookup_by_name(PCUNICODE_STRING name, NameMatch kind, ULONG wildcard_flags, AdapterConnInfo** info) {
  if (info != nullptr) *info = nullptr;
  if (name == nullptr || (name->Length != 0 && name->Buffer == nullptr)) return STATUS_INVALID_PARAMETER;
  NameKey key = {name, kind, wildcard_flags};
  PVOID found = nullptr;
  const NTSTATUS status = HashListFindEntry(&gAdaptConnByGUID, match_name, &key, nullptr, &found);
  if (NT_SUCCESS(status)) hand_out(found, info);
  return status;
}

// ---- Lists

bool is_address_length(ULONG length) { return length >= 1 && length <= kAdapterAddressMaxLength; }

// A counted string with characters to read.
bool is_readable(PCUNICODE_STRING name) { return name->Length == 0 || name->Buffer != nullptr; }

bool all_zero(const UCHAR* bytes, ULONG length) {
  for (ULONG i = 0; i < length; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

// Out of every list that holds it (the others are skipped).
VOID unlink_everywhere(AdapterConnInfo* info) {
  HashListRemoveEntry(&gAdaptConnByGUID, info);
  HashListRemoveEntry(&gByRemoteAddr, info);
  HashListRemoveEntry(&gByAddrPair, info);
}

bool is_linked(const LIST_ENTRY& link) {
  return ReadPointerNoFence(reinterpret_cast<PVOID const volatile*>(&link.Flink)) != nullptr;
}

// A link registered without its local address takes the one it was found with. Under the lock of
// the pair list; takes the remote-address lock inside it.
VOID learn_local_address(AdapterConnInfo* info, const UCHAR* local) {
  gByRemoteAddr.lock(&gByRemoteAddr);
  const bool in_pairs = is_linked(info->by_addr_pair_link);
  const bool in_remotes = is_linked(info->by_remote_addr_link);
  if (in_pairs) HashListRemoveEntry(&gByAddrPair, info);
  if (in_remotes) HashListRemoveEntry(&gByRemoteAddr, info);
  RtlCopyMemory(info->local_address, local, info->address_length);
  if (in_pairs) HashListInsertHead(&gByAddrPair, info);
  if (in_remotes) HashListInsertHead(&gByRemoteAddr, info);
  gByRemoteAddr.unlock(&gByRemoteAddr);
  LOG_INFO("Updated adapter local address");
}

// The look-up by addresses, its arguments checked; the caller holds the pair list's lock.
NTSTATUS lookup_locked(const AddressKey& key, AdapterConnInfo** info) {
  PVOID found = nullptr;
  NTSTATUS status = HashListFindEntryInBucket(&gByAddrPair, pair_bucket(key.remote, key.local, key.length), match_pair,
                                              const_cast<AddressKey*>(&key), nullptr, &found);
  if (NT_SUCCESS(status)) {
    *info = static_cast<AdapterConnInfo*>(found);
    return status;
  }
  status = HashListFindEntryInBucket(&gByRemoteAddr, remote_bucket(key.remote, key.length), match_remote,
                                     const_cast<AddressKey*>(&key), nullptr, &found);
  if (!NT_SUCCESS(status)) return STATUS_NOT_FOUND;
  auto* record = static_cast<AdapterConnInfo*>(found);
  if (all_zero(record->local_address, key.length) && !all_zero(key.local, key.length)) {
    learn_local_address(record, key.local);
  }
  *info = record;
  return STATUS_SUCCESS;
}

// The derived connection GUID of a WAN link: a 16-byte name is the GUID itself; any other is folded
// byte by byte into 16 bytes through a running 8-bit sum.
GUID wan_connection_guid(PCUNICODE_STRING name) {
  GUID guid{};
  auto* bytes = reinterpret_cast<UCHAR*>(&guid);
  const auto* text = reinterpret_cast<const UCHAR*>(name->Buffer);
  if (name->Length == sizeof(GUID)) {
    RtlCopyMemory(bytes, text, sizeof(GUID));
    return guid;
  }
  UCHAR sum = 0;
  for (ULONG i = 0; i < name->Length; ++i) {
    sum = static_cast<UCHAR>(sum + text[i]);
    bytes[i % sizeof(GUID)] ^= sum;
    sum = bytes[i % sizeof(GUID)];
  }
  return guid;
}

NTSTATUS create_wan_record(const AddressKey& key, PCUNICODE_STRING name, AdapterConnInfo** created) {
  PVOID body = nullptr;
  NTSTATUS status = obj_create(&kRecordClass, &body);
  if (!NT_SUCCESS(status)) return status;
  auto* info = static_cast<AdapterConnInfo*>(body);
  info->status = 1;
  status = adapter_name_dup(name, &info->registration_name);
  // Room for the RAS names, so that most refreshes write in place.
  constexpr USHORT kRasNameBytes = 256;
  if (NT_SUCCESS(status)) status = adapter_name_alloc(&info->ConnectionName, kRasNameBytes);
  if (NT_SUCCESS(status)) status = adapter_name_alloc(&info->ConnectionString, kRasNameBytes);
  if (!NT_SUCCESS(status)) {
    obj_release(info);
    return status;
  }
  info->address_length = static_cast<UCHAR>(key.length);
  RtlCopyMemory(info->local_address, key.local, key.length);
  RtlCopyMemory(info->remote_address, key.remote, key.length);
  info->connection_guid = wan_connection_guid(&info->registration_name);
  info->interface_key = kMediumMarkerWAN;
  adapter_names_from_ras(info);
  *created = info;
  return STATUS_SUCCESS;
}

NTSTATUS insert_wan_record(AdapterConnInfo* info) {
  NTSTATUS status = HashListInsertHead(&gByAddrPair, info);
  if (NT_SUCCESS(status)) status = HashListInsertHead(&gByRemoteAddr, info);
  if (NT_SUCCESS(status)) status = HashListInsertHead(&gAdaptConnByGUID, info);
  if (!NT_SUCCESS(status)) unlink_everywhere(info);
  return status;
}

}  // namespace

GVI_FIXED_ALLOC("taci", gRecordBlocks);

ULONG64 adapter_guid_bucket(const GUID* guid) {
  ULONG words[4];
  RtlCopyMemory(words, guid, sizeof words);
  return (words[0] + words[1] + words[2] + words[3]) & (kBuckets - 1);
}

extern "C" {

NTSTATUS AdapterConnInfo_RegisterWANConnection(const UCHAR* remote_address, const UCHAR* local_address, ULONG length,
                                               PCUNICODE_STRING name) {
  if (remote_address == nullptr || local_address == nullptr || !is_address_length(length) || name == nullptr ||
      name->Length == 0 || !is_readable(name)) {
    return STATUS_INVALID_PARAMETER;
  }
  const AddressKey key = {remote_address, local_address, length};
  gByAddrPair.lock(&gByAddrPair);
  AdapterConnInfo* info = nullptr;
  if (NT_SUCCESS(lookup_locked(key, &info))) {
    gByAddrPair.unlock(&gByAddrPair);
    LOG_DBG("Such adapter is already registered");
    obj_release(info);
    return STATUS_SUCCESS;
  }
  NTSTATUS status = create_wan_record(key, name, &info);
  if (NT_SUCCESS(status)) status = insert_wan_record(info);
  gByAddrPair.unlock(&gByAddrPair);
  if (!NT_SUCCESS(status)) {
    obj_release(info);  // null when the creation failed
    return status;
  }
  LOG_DBG(
      "Registered WAN adapter GUID: {%08X-%04X-%04X-%04X-%04X%08X} Local: %02X:%02X:%02X:%02X:%02X:%02X Remote: "
      "%02X:%02X:%02X:%02X:%02X:%02X",
      ADAPTER_GUID_LOG_ARGS(info->connection_guid), ADAPTER_ADDRESS_LOG_ARGS(info->local_address),
      ADAPTER_ADDRESS_LOG_ARGS(info->remote_address));
  obj_release(info);  // the lists keep it
  return STATUS_SUCCESS;
}

NTSTATUS AdapterConnInfo_UnregisterWANConnection(const UCHAR* remote_address, const UCHAR* local_address,
                                                 ULONG length) {
  if (remote_address == nullptr || local_address == nullptr || !is_address_length(length)) {
    return STATUS_INVALID_PARAMETER;
  }
  const AddressKey key = {remote_address, local_address, length};
  gByAddrPair.lock(&gByAddrPair);
  AdapterConnInfo* info = nullptr;
  while (NT_SUCCESS(lookup_locked(key, &info))) {
    unlink_everywhere(info);
    LOG_DBG(
        "Unregistered WAN adapter GUID: {%08X-%04X-%04X-%04X-%04X%08X} Local: %02X:%02X:%02X:%02X:%02X:%02X "
        "Remote: %02X:%02X:%02X:%02X:%02X:%02X",
        ADAPTER_GUID_LOG_ARGS(info->connection_guid), ADAPTER_ADDRESS_LOG_ARGS(info->local_address),
        ADAPTER_ADDRESS_LOG_ARGS(info->remote_address));
    obj_release(info);
  }
  gByAddrPair.unlock(&gByAddrPair);
  return STATUS_SUCCESS;
}

NTSTATUS AdapterConnInfo_RegisterNormalConnection(const GUID* connection_guid, const MediumMarker* interface_key,
                                                  PCUNICODE_STRING name, const UCHAR* local_address, ULONG length,
                                                  AdapterConnInfo** info) {
  if (info != nullptr) *info = nullptr;
  if (length > kAdapterAddressMaxLength || connection_guid == nullptr || interface_key == nullptr || info == nullptr ||
      (name != nullptr && !is_readable(name))) {
    return STATUS_INVALID_PARAMETER;
  }
  PVOID body = nullptr;
  NTSTATUS status = obj_create(&kRecordClass, &body);
  if (!NT_SUCCESS(status)) return status;
  auto* record = static_cast<AdapterConnInfo*>(body);
  if (name != nullptr) {
    status = adapter_name_dup(name, &record->ConnectionName);
  } else {
    // A name that cannot be read leaves the connection registered with an empty one.
    const NTSTATUS query = Internal_Query_Interface_Name(connection_guid, &record->ConnectionName);
    if (!NT_SUCCESS(query)) {
      LOG_FAILED("Internal_Query_Interface_Name", query);
    } else {
      LOG_DBG("Detected connection name: '%wZ'", &record->ConnectionName);
    }
  }
  record->address_length = static_cast<UCHAR>(length);
  if (local_address != nullptr) RtlCopyMemory(record->local_address, local_address, length);
  record->connection_guid = *connection_guid;
  record->interface_key = *interface_key;
  if (NT_SUCCESS(status)) status = HashListInsertHead(&gAdaptConnByGUID, record);
  if (!NT_SUCCESS(status)) {
    unlink_everywhere(record);
    obj_release(record);
    return status;
  }
  LOG_DBG("Registered adapter GUID: {%08X-%04X-%04X-%04X-%04X%08X}", ADAPTER_GUID_LOG_ARGS(record->connection_guid));
  *info = record;  // the creator's reference, the list holding its own
  return STATUS_SUCCESS;
}

NTSTATUS AdapterConnInfo_UnregisterNormalConnection(AdapterConnInfo* info) {
  if (info == nullptr) return STATUS_SUCCESS;
  unlink_everywhere(info);
  LOG_DBG("Unregistered adapter GUID: {%08X-%04X-%04X-%04X-%04X%08X}", ADAPTER_GUID_LOG_ARGS(info->connection_guid));
  return STATUS_SUCCESS;
}

NTSTATUS AdapterConnInfo_LookupByAddresses(const UCHAR* remote_address, const UCHAR* local_address, ULONG length,
                                           AdapterConnInfo** info) {
  if (info == nullptr) return STATUS_INVALID_PARAMETER;
  *info = nullptr;
  if (remote_address == nullptr || local_address == nullptr || !is_address_length(length)) {
    return STATUS_INVALID_PARAMETER;
  }
  const AddressKey key = {remote_address, local_address, length};
  gByAddrPair.lock(&gByAddrPair);
  const NTSTATUS status = lookup_locked(key, info);
  gByAddrPair.unlock(&gByAddrPair);
  return status;
}

NTSTATUS AdapterConnInfo_LookupByConnectionGUID(const GUID* connection_guid, AdapterConnInfo** info) {
  if (info != nullptr) *info = nullptr;
  if (connection_guid == nullptr) return STATUS_INVALID_PARAMETER;
  PVOID found = nullptr;
  const NTSTATUS status = HashListFindEntryInBucket(&gAdaptConnByGUID, adapter_guid_bucket(connection_guid), match_guid,
                                                    const_cast<GUID*>(connection_guid), nullptr, &found);
  if (NT_SUCCESS(status)) hand_out(found, info);
  return status;
}

BOOLEAN AdapterConnInfo_EnsureConnectionExistsByGUID(const GUID* connection_guid, UCHAR require_status) {
  AdapterConnInfo* info = nullptr;
  if (!NT_SUCCESS(AdapterConnInfo_LookupByConnectionGUID(connection_guid, &info))) return FALSE;
  const bool exists = require_status == 0 || ReadNoFence(reinterpret_cast<LONG volatile*>(&info->status)) != 0;
  obj_release(info);
  return exists;
}

NTSTATUS AdapterConnInfo_LookupByConnectionName(PCUNICODE_STRING name, UCHAR ignore_case, AdapterConnInfo** info) {
  return lookup_by_name(name, ignore_case != 0 ? NameMatch::ignore_case : NameMatch::exact, 0, info);
}

NTSTATUS AdapterConnInfo_LookupByConnectionNameWildcard(PCUNICODE_STRING pattern, ULONG flags, AdapterConnInfo** info) {
  // Any bit of the low byte asks to ignore case: the packet pipeline's callers pass 1.
  const ULONG match_flags = (flags & 0xFF) != 0 ? STR_WILDCARD_CASE_INSENSITIVE : 0;
  return lookup_by_name(pattern, NameMatch::wildcard, match_flags, info);
}

VOID AdapterConnInfo_NotifyLocalAddressChanged(AdapterConnInfo* info, const UCHAR* address, ULONG length) {
  if (info == nullptr || address == nullptr || length > kAdapterAddressMaxLength) return;
  RtlCopyMemory(info->local_address, address, length);
  if (length > ReadUCharNoFence(&info->address_length)) {
    WriteUCharNoFence(&info->address_length, static_cast<UCHAR>(length));
  }
}

VOID AdapterConnInfo_NotifyStatusChanged(AdapterConnInfo* info, UCHAR status) {
  if (info != nullptr) WriteNoFence(reinterpret_cast<LONG volatile*>(&info->status), status);
}

}  // extern "C"
