// The resolver's name cache: `hlNameCache`, its records and their expiry (see name_cache.h).
//
// Kernel mode, up to DISPATCH_LEVEL; the expiry on its own thread at PASSIVE_LEVEL.

#include "name_cache.h"

#include "common/hash_list.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/objects.h"
#include "common/string_buffers.h"
#include "common/utils.h"
#include "km/rtl.h"
#include "km/status.h"

namespace {

constexpr ULONG64 kBuckets = 32;
constexpr LONG64 kCleanupPeriod = 50000000;        // 5 s in 100-ns units
constexpr ULONG64 kResolvedLifetime = 1800000000;  // 180 s
constexpr ULONG64 kNegativeLifetime = 200000000;   // 20 s

static_assert(offsetof(NameCacheRecord, order_link) == offsetof(NameCacheRecord, bucket_link) + sizeof(LIST_ENTRY));

ULONG64 name_bucket(const UNICODE_STRING* name) {
  const auto* bytes = reinterpret_cast<const UCHAR*>(name->Buffer);
  ULONG64 sum = 0;
  for (USHORT index = 0; index < name->Length; ++index) sum += bytes[index];
  return sum & (kBuckets - 1);
}

ULONG64 record_bucket(PVOID entry) { return name_bucket(&static_cast<NameCacheRecord*>(entry)->name); }

NTSTATUS match_name(PVOID entry, PVOID key) {
  const UNICODE_STRING& stored = static_cast<NameCacheRecord*>(entry)->name;
  const auto* name = static_cast<const UNICODE_STRING*>(key);
  if (stored.Length != name->Length) return STATUS_NOT_FOUND;
  return name->Length == 0 || RtlEqualMemory(stored.Buffer, name->Buffer, name->Length) ? STATUS_SUCCESS
                                                                                        : STATUS_NOT_FOUND;
}

HASH_LIST(gNameCache, "hlNameCache", kBuckets, kHashListOwnLock | kHashListReferences | kHashListOrderList,
          NameCacheRecord, bucket_link, record_bucket);

const VarAlloc gRecordAlloc = {kVarAllocDefaultNonPaged, km::pool_tag("tAnc"), NormalPoolPriority, kVarAllocZero};
const ObjClass kRecordClass = {kObjClassSignature, nullptr, nullptr, obj_free_variable, nullptr, &gRecordAlloc};

// The cache's lock, re-entrant: the list routines take it again inside.
VOID lock_cache() { gNameCache.lock(&gNameCache); }
VOID unlock_cache() { gNameCache.unlock(&gNameCache); }

// Under the lock: the record of `name` with a reference for the caller, or null.
NameCacheRecord* find_locked(const UNICODE_STRING* name) {
  PVOID found = nullptr;
  HashListFindEntryInBucket(&gNameCache, name_bucket(name), match_name, const_cast<UNICODE_STRING*>(name), nullptr,
                            &found);
  return static_cast<NameCacheRecord*>(found);
}

VOID stamp(NameCacheRecord* record, BOOLEAN resolved, ULONG address) {
  record->resolved = resolved ? 1 : 0;
  record->address = address;
  record->time_stamp = CurrentTickCount();
}

// Under the lock: a new record of `name`, linked; nothing when it cannot be made.
VOID insert_locked(const UNICODE_STRING* name, BOOLEAN resolved, ULONG address) {
  if (name->Length > kUnicodeStringMaxBytes - sizeof(WCHAR)) return;
  PVOID body;
  if (!NT_SUCCESS(obj_create_n(&kRecordClass, sizeof(NameCacheRecord) + name->Length + sizeof(WCHAR), &body))) return;
  auto* record = static_cast<NameCacheRecord*>(body);
  record->name.Buffer = reinterpret_cast<PWCH>(record + 1);
  record->name.Length = name->Length;
  record->name.MaximumLength = static_cast<USHORT>(name->Length + sizeof(WCHAR));
  if (name->Length != 0) RtlCopyMemory(record->name.Buffer, name->Buffer, name->Length);
  stamp(record, resolved, address);
  HashListInsertHead(&gNameCache, record);
  obj_release(record);  // the list holds its own reference
}

struct ExpiryWalk {
  ULONG64 now;
  ULONG64 resolved_ticks;
  ULONG64 negative_ticks;
  LONG removed;
};

// Under the lock, along the walk: the walk reads the next record first, so this one may go.
NTSTATUS remove_if_expired(PVOID entry, PVOID context) {
  auto* walk = static_cast<ExpiryWalk*>(context);
  const auto* record = static_cast<NameCacheRecord*>(entry);
  const ULONG64 lifetime = record->resolved ? walk->resolved_ticks : walk->negative_ticks;
  // A record written after `now` was read (the walk waited for the lock meanwhile) is fresh.
  if (record->time_stamp <= walk->now && walk->now - record->time_stamp >= lifetime) {
    HashListRemoveEntry(&gNameCache, entry);
    ++walk->removed;
  }
  return STATUS_SUCCESS;
}

NTSTATUS ExpiredNameCacheRecordsCleanup(PVOID) {
  ExpiryWalk walk = {CurrentTickCount(), TicksFromInterval(kResolvedLifetime), TicksFromInterval(kNegativeLifetime), 0};
  hash_list_for_each_item(&gNameCache, remove_if_expired, &walk, nullptr);
  if (walk.removed != 0) LOG_INFO("IPResolver removed %d expired item(s) from the cache", walk.removed);
  return STATUS_SUCCESS;
}

}  // namespace

DEFERRED_ACTION(daExpiredNameCacheRecordsCleanup, "daExpiredNameCacheRecordsCleanup", kCleanupPeriod,
                ExpiredNameCacheRecordsCleanup, nullptr, 0);

NTSTATUS NameCache_Lookup(const UNICODE_STRING* name, ULONG* address) {
  *address = 0;
  NTSTATUS status = STATUS_NOT_FOUND;
  lock_cache();
  if (NameCacheRecord* record = find_locked(name)) {
    if (record->resolved) {
      *address = record->address;
      status = STATUS_SUCCESS;
    } else {
      status = STATUS_NO_SUCH_FILE;
    }
    obj_release(record);
  }
  unlock_cache();
  return status;
}

VOID NameCache_Write(const UNICODE_STRING* name, BOOLEAN resolved, ULONG address) {
  lock_cache();
  if (NameCacheRecord* record = find_locked(name)) {
    stamp(record, resolved, address);
    obj_release(record);
  } else {
    insert_locked(name, resolved, address);
  }
  unlock_cache();
}

VOID NameCache_Clear() { HashListRemoveAll(&gNameCache); }
