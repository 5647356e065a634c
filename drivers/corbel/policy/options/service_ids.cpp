// The service-ID dictionary over "dicServiceIDs_hash_list": registration, lookup and the module
// step that fixes the built-in numbers. Rules, audit records and the drivers' checks rely on
// those numbers, so the step refuses to start when they do not come out as listed.
//
// Kernel mode, up to DISPATCH_LEVEL; the module step at PASSIVE_LEVEL during start-up.

#include "corbel/service_ids.h"

#include <iterator>

#include "common/auto_init.h"
#include "common/dictionary.h"
#include "common/hash_list.h"
#include "common/log.h"
#include "common/objects.h"
#include "km/interlocked.h"
#include "km/status.h"

namespace {

constexpr ULONG64 kBuckets = 16;

// A UNICODE_STRING counts bytes in 16 bits and the name's MaximumLength includes its terminator,
// so the longest name it can carry has this many characters.
constexpr SIZE_T kMaxNameCharacters = (0xFFFF - sizeof(WCHAR)) / sizeof(WCHAR);

// (n + the sum of the key's bytes, each taken as signed) AND 15. Summed in unsigned 64-bit
// arithmetic: a negative sum keeps the low four bits that two's complement gives it.
ULONG64 key_bucket(const UCHAR* key, ULONG length) {
  ULONG64 sum = length;
  for (ULONG i = 0; i < length; ++i) sum += static_cast<ULONG64>(static_cast<LONG64>(static_cast<signed char>(key[i])));
  return sum & (kBuckets - 1);
}

ULONG64 item_bucket(PVOID entry) {
  auto* item = static_cast<DicEntry*>(entry);
  return key_bucket(DicEntryKey(item), item->key_length);
}

HASH_LIST(dicServiceIDs_hash_list, "dicServiceIDs_hash_list", kBuckets, kHashListOwnLock | kHashListReferences,
          DicEntry, link, item_bucket);

// The item's value area follows its key, which is not padded: the entry sits at the first address
// in the area that suits it, so that importers may read its fields and pass its name on. The area
// holds the entry wherever the key ends.
constexpr ULONG kValueAreaSize = sizeof(ServiceIdEntry) + alignof(ServiceIdEntry) - 1;

Dictionary gServiceIds = {&dicServiceIDs_hash_list, kValueAreaSize};

// The last id handed out: set back to 0 by the start once "*" is in, afterwards changed only by
// atomic increment, so the next id is this + 1.
LONG gLastServiceId = 0;

ServiceIdEntry* entry_of(DicEntry* item) {
  auto area = reinterpret_cast<ULONG_PTR>(DicEntryValue(item));
  constexpr ULONG_PTR kMask = alignof(ServiceIdEntry) - 1;
  return reinterpret_cast<ServiceIdEntry*>((area + kMask) & ~kMask);
}

// The dictionary key of a name: its characters and the terminating zero, as bytes. False for a
// name too long to be counted.
bool name_key(PCWSTR name, ULONG* key_length) {
  SIZE_T characters = 0;
  while (name[characters] != 0) {
    if (++characters > kMaxNameCharacters) return false;
  }
  *key_length = static_cast<ULONG>((characters + 1) * sizeof(WCHAR));
  return true;
}

const WCHAR* const kBuiltInNames[] = {
    u"NDIS_Eth",  u"NDIS_Sys",   u"NDIS_Norm", u"NDIS_Auth", u"NDIS_IPS",  u"NDIS_Trans",
    u"Pipes",     u"SMBFolders", u"TDI&WFP",   u"ISAKMP",    u"CONFIG_GP", u"KDC&CFGSRV-UP-CHECKER",
    u"SMBClient",
};
static_assert(std::size(kBuiltInNames) == SERVICE_ID_SMB_CLIENT);

}  // namespace

// The module step "Initialize_CfgDictionaries": registers the built-in names with their ids.
NTSTATUS Initialize_CfgDictionaries();
// Nothing to undo: the clean-up of "dicServiceIDs_hash_list" frees the items at unload.
VOID Cleanup_CfgDictionaries();

GVI_MODULE("Initialize_CfgDictionaries", nullptr, Initialize_CfgDictionaries, "Cleanup_CfgDictionaries",
           Cleanup_CfgDictionaries);

extern "C" {

NTSTATUS Config_RegisterDicServiceID(PCWSTR name, ServiceIdEntry** entry) {
  if (entry == nullptr) return STATUS_UNSUCCESSFUL;
  *entry = nullptr;
  ULONG key_length = 0;
  if (name == nullptr || !name_key(name, &key_length)) return STATUS_UNSUCCESSFUL;
  const auto* key = reinterpret_cast<const UCHAR*>(name);

  // The list's lock is re-entrant: holding it across the lookup and the filling makes both one
  // step for every other registration of the name.
  HashList* list = gServiceIds.list;
  list->lock(list);
  DicEntry* item = nullptr;
  ServiceIdEntry* found = nullptr;
  if (DicLookupOrAddItem(&gServiceIds, key_bucket(key, key_length), key_length, key, TRUE, &item)) {
    found = entry_of(item);
    if (found->item == nullptr) {
      found->item = item;
      found->id = static_cast<ULONG>(InterlockedIncrement(&gLastServiceId));
      found->name.Buffer = reinterpret_cast<PWCH>(DicEntryKey(item));
      found->name.Length = static_cast<USHORT>(key_length - sizeof(WCHAR));
      found->name.MaximumLength = static_cast<USHORT>(key_length);
    }
    obj_release(item);  // the list's own reference keeps the item until unload
  }
  list->unlock(list);

  if (found == nullptr) return STATUS_UNSUCCESSFUL;
  *entry = found;
  return STATUS_SUCCESS;
}

ServiceIdEntry* Config_LookupDicServiceID(PCWSTR name) {
  ULONG key_length = 0;
  if (name == nullptr || !name_key(name, &key_length)) return nullptr;
  const auto* key = reinterpret_cast<const UCHAR*>(name);
  DicEntry* item = nullptr;
  if (!DicLookupOrAddItem(&gServiceIds, key_bucket(key, key_length), key_length, key, FALSE, &item)) return nullptr;
  ServiceIdEntry* found = entry_of(item);
  obj_release(item);
  return found;
}

}  // extern "C"

NTSTATUS Initialize_CfgDictionaries() {
  ServiceIdEntry* entry = nullptr;
  NTSTATUS status = Config_RegisterDicServiceID(u"*", &entry);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("Config_RegisterDicServiceID", status);
    return status;
  }
  InterlockedExchange(&gLastServiceId, 0);
  entry->id = SERVICE_ID_ANY;

  for (ULONG expected = SERVICE_ID_NDIS_ETH; expected <= SERVICE_ID_SMB_CLIENT; ++expected) {
    status = Config_RegisterDicServiceID(kBuiltInNames[expected - 1], &entry);
    if (!NT_SUCCESS(status)) {
      LOG_FAILED("Config_RegisterDicServiceID", status);
      return status;
    }
    if (entry->id != expected) {
      LOG_ERR("Unexpected ServiceID registration order");
      return STATUS_UNSUCCESSFUL;
    }
  }
  return STATUS_SUCCESS;
}

VOID Cleanup_CfgDictionaries() {}
