// The adapter list: adapter objects and their interface records, their creation from the
// interface rows, updates, deletion and address changes, and the module steps that empty the lists
// (see adapters/adapter_info.h for the locks).
//
// Kernel mode: the changing operations at PASSIVE_LEVEL; look-ups and releases up to DISPATCH_LEVEL.

#include <cstddef>
#include <cstring>

#include "adapter_lists.h"
#include "adapters/adapter_info.h"
#include "common/log.h"
#include "common/memory.h"
#include "km/irql.h"
#include "km/rtl.h"
#include "km/status.h"
#include "netpkt/defrag/defragmentation.h"
#include "support/library_extensions.h"

RecursiveSpinLock gAdaptListsLock;
LIST_ENTRY gAdaptList;
LIST_ENTRY gAdaptInterfaceList;

namespace {

FixedAlloc adapter_blocks = {NonPagedPool, sizeof(ObjHeader) + sizeof(WFPAdapt), km::pool_tag("tWai"),
                             kFixedAllocZero};
const VarAlloc interface_bytes = {kVarAllocDefaultNonPaged, km::pool_tag("tWaf"), NormalPoolPriority, kVarAllocZero};

// Serialises the changing operations, so that one interface LUID never gets two adapters.
RecursiveWaitLock gAdaptChangeLock;

NTSTATUS construct_adapter(PVOID body) {
  auto* adapter = static_cast<WFPAdapt*>(body);
  InitializeListHead(&adapter->link);
  return obj_weak_create(adapter, &adapter->weak);
}

VOID destroy_interface(PVOID body) {
  auto* record = static_cast<WFPAdaptInterface*>(body);
  obj_release(record->adapter);
}

const ObjClass interface_class = {kObjClassSignature, nullptr, destroy_interface, obj_free_variable, nullptr,
                                  &interface_bytes};

// A record for `count` addresses, unlisted, without a weak reference.
NTSTATUS create_interface(ULONG count, WFPAdaptInterface** record) {
  const SIZE_T size = offsetof(WFPAdaptInterface, addresses) + (count > 0 ? count : 1) * sizeof(record[0]->addresses[0]);
  PVOID body = nullptr;
  NTSTATUS status = obj_create_n(&interface_class, size, &body);
  if (!NT_SUCCESS(status)) return status;
  *record = static_cast<WFPAdaptInterface*>(body);
  InitializeListHead(&(*record)->link);
  return STATUS_SUCCESS;
}

// Unlinks the record from the interface list when it is linked there: TRUE when it was (the
// caller then owns the list's reference). Under the list lock.
BOOLEAN unlink_interface(WFPAdaptInterface* record) {
  if (record == nullptr || IsListEmpty(&record->link)) return FALSE;
  RemoveEntryList(&record->link);
  InitializeListHead(&record->link);
  return TRUE;
}

BOOLEAN is_ip_family(USHORT family) { return family == AF_INET || family == AF_INET6; }

// Puts `record` (with a new reference) into the adapter's slot of its family and hands out the
// record that was there. Under the list lock.
WFPAdaptInterface* swap_family_slot(WFPAdapt* adapter, USHORT family, WFPAdaptInterface* record) {
  recursive_spinlock_acquire(&adapter->lock);
  WFPAdaptInterface** slot = family == AF_INET ? &adapter->ipv4 : &adapter->ipv6;
  WFPAdaptInterface* old = *slot;
  if (record != nullptr) obj_addref(record);
  *slot = record;
  recursive_spinlock_release(&adapter->lock);
  return old;
}

// What a changing operation gives back once the list lock is released.
struct DeferredReleases {
  PVOID objects[6];
  ULONG count;
};

VOID defer_release(DeferredReleases* releases, PVOID object) {
  if (object != nullptr) releases->objects[releases->count++] = object;
}

VOID run_releases(DeferredReleases* releases) {
  for (ULONG i = 0; i < releases->count; ++i) obj_release(releases->objects[i]);
  releases->count = 0;
}

// Takes the replaced record out of the list and hands both its references to `releases`.
VOID retire_interface(WFPAdaptInterface* record, DeferredReleases* releases) {
  if (record == nullptr) return;
  if (unlink_interface(record)) defer_release(releases, record);
  defer_release(releases, record);
}

// The record of (family, LUID), without a reference. Under the list lock.
WFPAdaptInterface* find_interface(USHORT family, ULONG64 luid) {
  for (PLIST_ENTRY entry = gAdaptInterfaceList.Flink; entry != &gAdaptInterfaceList; entry = entry->Flink) {
    auto* record = CONTAINING_RECORD(entry, WFPAdaptInterface, link);
    if (record->family == family && record->luid == luid) return record;
  }
  return nullptr;
}

VOID acquire_lists() { recursive_spinlock_acquire(&gAdaptListsLock); }
VOID release_lists() { recursive_spinlock_release(&gAdaptListsLock); }

BOOLEAN same_address(const UCHAR* a, ULONG a_length, const UCHAR* b, ULONG b_length) {
  return a_length == b_length && std::memcmp(a, b, a_length) == 0;
}

ULONG clipped_length(ULONG length) { return length < kAdapterAddressMaxLength ? length : kAdapterAddressMaxLength; }

// The plain fields from the rows, and, once the adapter has its connection, what Corbel keeps of
// it: the hardware address, the excluded flag and the connection's status.
VOID update_adapter(WFPAdapt* adapter, const MIB_IPINTERFACE_ROW* ip_row, const MIB_IF_ROW2* if_row) {
  const ULONG length = clipped_length(if_row->PhysicalAddressLength);
  if (!same_address(adapter->current_address, adapter->current_address_length, if_row->PhysicalAddress, length)) {
    std::memcpy(adapter->current_address, if_row->PhysicalAddress, length);
    adapter->current_address_length = length;
    AdapterConnInfo_NotifyLocalAddressChanged(adapter->conn, adapter->current_address, length);
  }
  adapter->ip_mtu = ip_row->NlMtu;
  adapter->paused = if_row->InterfaceAndOperStatusFlags.Paused ? 1 : 0;
  adapter->link_mtu = if_row->Mtu;
  adapter->connected = if_row->InterfaceAndOperStatusFlags.NotMediaConnected ? 0 : 1;
  adapter->if_type = if_row->Type;
  adapter->tunnel_type = if_row->TunnelType;
  adapter->media_type = if_row->MediaType;
  adapter->physical_medium_type = if_row->PhysicalMediumType;
  adapter->access_type = if_row->AccessType;
  adapter->direction_type = if_row->DirectionType;

  const UCHAR excluded = AdapterConnInfo_IsAdapterExcluded(adapter->conn) ? 1 : 0;
  if (excluded != adapter->excluded && excluded != 0) {
    CHAR guid_text[kGuidTextLength];
    LOG_DBG("AdapterMonitor. Adapter was excluded from traffic filtration: IF_INDEX: %d; AdapterGUID: %s",
            adapter->if_index, guid_to_astr(&adapter->adapter_guid, guid_text));
  }
  adapter->excluded = excluded;
  AdapterConnInfo_NotifyStatusChanged(adapter->conn, adapter->connected);
}

// The alias as a counted string of its whole length, up to its terminating zero.
UNICODE_STRING alias_of(const MIB_IF_ROW2* if_row) {
  USHORT chars = 0;
  const USHORT room = sizeof(if_row->Alias) / sizeof(if_row->Alias[0]);
  while (chars < room && if_row->Alias[chars] != 0) ++chars;
  const auto bytes = static_cast<USHORT>(chars * sizeof(WCHAR));
  return UNICODE_STRING{bytes, bytes, const_cast<PWCH>(if_row->Alias)};
}

NTSTATUS create_defragmentators(WFPAdapt* adapter) {
  DefragmentatorSettings settings;
  DefragmentatorSettings_Init(adapter, FALSE, &settings);
  NTSTATUS status = IPv4Defragmentator_Create(&adapter->defrag_v4_in, &settings);
  if (!NT_SUCCESS(status)) return status;
  DefragmentatorSettings_Init(adapter, TRUE, &settings);
  status = IPv4Defragmentator_Create(&adapter->defrag_v4_out, &settings);
  if (!NT_SUCCESS(status)) return status;
  DefragmentatorSettings_Init(adapter, FALSE, &settings);
  status = IPv6Defragmentator_Create(&adapter->defrag_v6_in, &settings);
  if (!NT_SUCCESS(status)) return status;
  DefragmentatorSettings_Init(adapter, TRUE, &settings);
  return IPv6Defragmentator_Create(&adapter->defrag_v6_out, &settings);
}

// A new adapter of the rows, registered and with its defragmentators, not yet listed; the caller
// holds its reference. PASSIVE_LEVEL, outside the list lock, so that Corbel reads the connection's
// name.
NTSTATUS create_adapter(const MIB_IPINTERFACE_ROW* ip_row, const MIB_IF_ROW2* if_row, WFPAdapt** out) {
  const UNICODE_STRING alias = alias_of(if_row);
  ULONG flags = 0;
  GUID adapter_guid = if_row->InterfaceGuid;
  GUID interface_guid;
  MediumMarker medium_id;
  ExtractAdapterGUIDFromDeviceName(&alias, if_row->MediaType, &flags, &adapter_guid, &interface_guid, &medium_id);

  PVOID body = nullptr;
  NTSTATUS status = obj_create(&gWFPAdaptClass, &body);
  if (!NT_SUCCESS(status)) return status;
  auto* adapter = static_cast<WFPAdapt*>(body);
  adapter->luid = if_row->InterfaceLuid.Value;
  adapter->if_index = if_row->InterfaceIndex;
  adapter->interface_identifier = ip_row->InterfaceIdentifier;
  adapter->adapter_guid = adapter_guid;
  adapter->interface_guid = interface_guid;
  adapter->medium_id = medium_id;
  adapter->flags = flags;
  adapter->current_address_length = clipped_length(if_row->PhysicalAddressLength);
  std::memcpy(adapter->current_address, if_row->PhysicalAddress, adapter->current_address_length);
  adapter->permanent_address_length = clipped_length(if_row->PhysicalAddressLength);
  std::memcpy(adapter->permanent_address, if_row->PermanentPhysicalAddress, adapter->permanent_address_length);
  update_adapter(adapter, ip_row, if_row);

  // A failure leaves the indices unwritten and does not stop the creation.
  AdapterCommonList_RegisterAdapter(nullptr, &adapter->interface_guid, &adapter->index, &adapter->index2);
  status = AdapterConnInfo_RegisterNormalConnection(&adapter->adapter_guid, &adapter->medium_id, nullptr,
                                                    adapter->current_address, adapter->current_address_length,
                                                    &adapter->conn);
  if (NT_SUCCESS(status)) {
    update_adapter(adapter, ip_row, if_row);
    status = create_defragmentators(adapter);
  }
  if (!NT_SUCCESS(status)) {
    obj_release(adapter);  // the destructor undoes what was done
    return status;
  }
  *out = adapter;
  return STATUS_SUCCESS;
}

// The adapter of the rows, with a reference: the listed one updated, or a new one listed.
NTSTATUS adapter_for_rows(const MIB_IPINTERFACE_ROW* ip_row, const MIB_IF_ROW2* if_row, WFPAdapt** adapter) {
  if (WFPAdapt_GetByLUID(adapter, if_row->InterfaceLuid.Value)) {
    update_adapter(*adapter, ip_row, if_row);
    return STATUS_SUCCESS;
  }
  NTSTATUS status = create_adapter(ip_row, if_row, adapter);
  if (!NT_SUCCESS(status)) return status;
  acquire_lists();
  obj_addref(*adapter);  // the list's
  InsertHeadList(&gAdaptList, &(*adapter)->link);
  release_lists();
  return STATUS_SUCCESS;
}

// Replaces the adapter's record of the family by `record` (unlisted, with the caller's reference,
// which the list takes over) and gathers what it replaced.
VOID install_interface(WFPAdapt* adapter, WFPAdaptInterface* record, WFPAdaptInterface* replaced,
                       DeferredReleases* releases) {
  acquire_lists();
  InsertHeadList(&gAdaptInterfaceList, &record->link);
  WFPAdaptInterface* old = swap_family_slot(adapter, record->family, record);
  retire_interface(old, releases);
  if (replaced != old && unlink_interface(replaced)) defer_release(releases, replaced);
  release_lists();
}

// The adapter of the record, with a reference, or null once it is gone.
WFPAdapt* adapter_of(const WFPAdaptInterface* record) {
  PVOID adapter = nullptr;
  obj_weak_get_strong(record->adapter, &adapter);
  return static_cast<WFPAdapt*>(adapter);
}

BOOLEAN same_key_address(const UCHAR* stored, const WFPAdaptAddressKey* key) {
  const SIZE_T compared = key->family == AF_INET ? sizeof(ULONG) : sizeof(key->address);
  return std::memcmp(stored, key->address, compared) == 0;
}

VOID destroy_adapter(PVOID body) {
  auto* adapter = static_cast<WFPAdapt*>(body);
  AdapterCommonList_RemoveAdapter(&adapter->interface_guid);
  if (adapter->conn != nullptr) {
    AdapterConnInfo_UnregisterNormalConnection(adapter->conn);
    obj_release_and_clear(reinterpret_cast<PVOID*>(&adapter->conn));
  }
  obj_weak_detach(&adapter->weak);

  recursive_spinlock_acquire(&adapter->lock);
  WFPAdaptInterface* ipv4 = adapter->ipv4;
  WFPAdaptInterface* ipv6 = adapter->ipv6;
  adapter->ipv4 = nullptr;
  adapter->ipv6 = nullptr;
  recursive_spinlock_release(&adapter->lock);
  IPv4Defragmentator_Destroy(&adapter->defrag_v4_in);
  IPv4Defragmentator_Destroy(&adapter->defrag_v4_out);
  IPv6Defragmentator_Destroy(&adapter->defrag_v6_in);
  IPv6Defragmentator_Destroy(&adapter->defrag_v6_out);

  DeferredReleases releases = {};
  recursive_spinlock_acquire_ex(&gAdaptListsLock, KeGetCurrentIrql() == DISPATCH_LEVEL);
  retire_interface(ipv4, &releases);
  retire_interface(ipv6, &releases);
  release_lists();
  run_releases(&releases);
}

// Empties a list one entry at a time, dropping each list reference with the lock released.
VOID empty_list(PLIST_ENTRY list, SIZE_T link_offset, BOOLEAN at_dispatch) {
  recursive_spinlock_acquire_ex(&gAdaptListsLock, at_dispatch);
  while (!IsListEmpty(list)) {
    PLIST_ENTRY entry = RemoveHeadList(list);
    InitializeListHead(entry);
    release_lists();
    obj_release(reinterpret_cast<PUCHAR>(entry) - link_offset);
    recursive_spinlock_acquire_ex(&gAdaptListsLock, at_dispatch);
  }
  release_lists();
}

}  // namespace

GVI_FIXED_ALLOC("tWai", adapter_blocks);

const ObjClass gWFPAdaptClass = {kObjClassSignature, construct_adapter, destroy_adapter,
                                 obj_free_fixed,     &adapter_blocks,  nullptr};

NTSTATUS ExtractAdapterGUIDFromDeviceName(PCUNICODE_STRING alias, ULONG media_type, ULONG* flags, GUID* adapter_guid,
                                          GUID* interface_guid, MediumMarker* medium_id) {
  *interface_guid = *adapter_guid;
  *medium_id = kMediumMarkerEthernet;
  CHAR guid_text[kGuidTextLength];
  LOG_DBG("Detected adapter GUID: %s", guid_to_astr(adapter_guid, guid_text));
  if (media_type == NdisMediumWan) {
    LOG_DBG("Detected WAN adapter ('%wZ')", alias);
    *flags |= kWFPAdaptWan;
    std::memcpy(adapter_guid, &kMediumMarkerWAN, sizeof(GUID));
    *medium_id = kMediumMarkerWAN;
  } else if (media_type == NdisMediumWirelessWan) {
    LOG_DBG("Detected WirelessWAN adapter ('%wZ')", alias);
    *flags |= kWFPAdaptWirelessWan;
  }
  return STATUS_SUCCESS;
}

BOOLEAN WFPAdapt_GetByLUID(WFPAdapt** adapter, ULONG64 luid) {
  if (adapter == nullptr) return FALSE;
  *adapter = nullptr;
  acquire_lists();
  for (PLIST_ENTRY entry = gAdaptList.Flink; entry != &gAdaptList; entry = entry->Flink) {
    auto* candidate = CONTAINING_RECORD(entry, WFPAdapt, link);
    if (candidate->luid == luid) {
      // A listed adapter holds the list's reference, so this one cannot fail.
      obj_addref(candidate);
      *adapter = candidate;
      break;
    }
  }
  release_lists();
  return *adapter != nullptr;
}

NTSTATUS WFPAdapt_CreateOrUpdate(const MIB_IPINTERFACE_ROW* ip_row, const MIB_IF_ROW2* if_row) {
  if (ip_row == nullptr || if_row == nullptr) return STATUS_INVALID_PARAMETER;
  recursive_waitlock_acquire(&gAdaptChangeLock);
  WFPAdapt* adapter = nullptr;
  NTSTATUS status = adapter_for_rows(ip_row, if_row, &adapter);
  if (NT_SUCCESS(status)) {
    acquire_lists();
    const BOOLEAN has_record = find_interface(ip_row->Family, if_row->InterfaceLuid.Value) != nullptr;
    release_lists();
    WFPAdaptInterface* record = nullptr;
    if (!has_record) status = create_interface(0, &record);
    if (record != nullptr) {
      record->family = ip_row->Family;
      record->luid = if_row->InterfaceLuid.Value;
      record->if_index = if_row->InterfaceIndex;
      record->adapter = adapter->weak;
      obj_addref(record->adapter);
      DeferredReleases releases = {};
      if (is_ip_family(record->family)) {
        install_interface(adapter, record, nullptr, &releases);
      } else {
        acquire_lists();
        InsertHeadList(&gAdaptInterfaceList, &record->link);
        release_lists();
      }
      run_releases(&releases);
    }
    obj_release(adapter);
  }
  recursive_waitlock_release(&gAdaptChangeLock);
  return status;
}

NTSTATUS WFPAdapt_Delete(const MIB_IPINTERFACE_ROW* ip_row) {
  if (ip_row == nullptr) return STATUS_INVALID_PARAMETER;
  recursive_waitlock_acquire(&gAdaptChangeLock);
  DeferredReleases releases = {};
  acquire_lists();
  WFPAdaptInterface* record = find_interface(ip_row->Family, ip_row->InterfaceLuid.Value);
  if (record != nullptr) {
    unlink_interface(record);
    defer_release(&releases, record);
    WFPAdapt* adapter = adapter_of(record);
    if (adapter != nullptr) {
      defer_release(&releases, adapter);
      if (is_ip_family(record->family)) defer_release(&releases, swap_family_slot(adapter, record->family, nullptr));
      recursive_spinlock_acquire(&adapter->lock);
      const BOOLEAN empty = adapter->ipv4 == nullptr && adapter->ipv6 == nullptr;
      recursive_spinlock_release(&adapter->lock);
      if (empty && !IsListEmpty(&adapter->link)) {
        RemoveEntryList(&adapter->link);
        InitializeListHead(&adapter->link);
        defer_release(&releases, adapter);
      }
    }
  }
  release_lists();
  run_releases(&releases);
  recursive_waitlock_release(&gAdaptChangeLock);
  return STATUS_SUCCESS;
}

NTSTATUS WFPAdapt_IP_Change(ULONG64 luid, const WFPAdaptAddressKey* key, WFPAdaptAddressChange change) {
  if (key == nullptr) return STATUS_INVALID_PARAMETER;
  recursive_waitlock_acquire(&gAdaptChangeLock);
  DeferredReleases releases = {};
  NTSTATUS status = STATUS_SUCCESS;
  acquire_lists();
  WFPAdaptInterface* found = find_interface(key->family, luid);
  WFPAdapt* adapter = found != nullptr ? adapter_of(found) : nullptr;
  if (found != nullptr && adapter == nullptr) {
    // The adapter is gone: its record goes too.
    unlink_interface(found);
    defer_release(&releases, found);
    found = nullptr;
  }
  // The writers are serialised, so the record stays as it is while it is copied.
  release_lists();

  if (found != nullptr) {
    const ULONG old_count = found->count;
    ULONG position = old_count;
    for (ULONG i = 0; i < old_count; ++i) {
      if (same_key_address(found->addresses[i], key)) {
        position = i;
        break;
      }
    }
    const ULONG new_count = change == WFPAdaptAddressChange::Add ? old_count + 1 : old_count;
    WFPAdaptInterface* record = nullptr;
    status = create_interface(new_count, &record);
    if (NT_SUCCESS(status)) {
      record->family = found->family;
      record->luid = found->luid;
      record->if_index = found->if_index;
      record->count = old_count;
      std::memcpy(record->addresses, found->addresses, old_count * sizeof(found->addresses[0]));
      if (change == WFPAdaptAddressChange::Add && position == old_count) {
        std::memcpy(record->addresses[old_count], key->address, sizeof(key->address));
        record->count = old_count + 1;
      } else if (change == WFPAdaptAddressChange::Remove && position < old_count) {
        std::memmove(record->addresses[position], record->addresses[position + 1],
                     (old_count - position - 1) * sizeof(record->addresses[0]));
        record->count = old_count - 1;
      }
      record->adapter = adapter->weak;
      obj_addref(record->adapter);
      install_interface(adapter, record, found, &releases);
    }
    defer_release(&releases, adapter);
  }
  run_releases(&releases);
  recursive_waitlock_release(&gAdaptChangeLock);
  return status;
}

NTSTATUS Initialize_WFPPacketProcessing_Early() {
  InitializeListHead(&gAdaptList);
  InitializeListHead(&gAdaptInterfaceList);
  gAdaptListsLock = {};
  recursive_waitlock_init(&gAdaptChangeLock);
  return STATUS_SUCCESS;
}

VOID Cleanup_WFPPacketProcessing() {
  const BOOLEAN at_dispatch = KeGetCurrentIrql() == DISPATCH_LEVEL;
  empty_list(&gAdaptInterfaceList, offsetof(WFPAdaptInterface, link), at_dispatch);
  empty_list(&gAdaptList, offsetof(WFPAdapt, link), at_dispatch);
}

VOID Cleanup_WFPPacketProcessing_Late() { Cleanup_WFPPacketProcessing(); }

GVI_MODULE("Initialize_WFPPacketProcessing_Early", nullptr, Initialize_WFPPacketProcessing_Early,
           "Cleanup_WFPPacketProcessing_Late", Cleanup_WFPPacketProcessing_Late);
