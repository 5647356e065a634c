// The logon-session table: two hash lists over the same objects, one by session identity
// ("hlLogonSessionInfoBySessionID", with its own recursive spin lock and an order list) and one by
// cookie ("hlLogonSessionInfoByCookie", without a lock of its own). Every operation holds the
// identity list's lock across both, so an entry is in both lists or in neither for any observer.
// Each list holds a reference on every entry it links; readers hold their own.
//
// The lists are set up and emptied by the library's hash-list kind; the module has no steps.
//
// Kernel mode, up to DISPATCH_LEVEL: the objects, their names and the lists are non-paged.

#include "corbel/logon_sessions.h"

#include "common/hash_list.h"
#include "common/memory.h"
#include "common/objects.h"
#include "common/string_buffers.h"
#include "common/xor_fold.h"
#include "km/rtl.h"
#include "km/status.h"

namespace {

constexpr ULONG64 kBuckets = 32;

ULONG64 identity_bucket(const SessionIdentity* identity) {
  return mem_xor_fold64(identity, sizeof(SessionIdentity)) & (kBuckets - 1);
}

ULONG64 cookie_bucket(ULONG64 cookie) { return static_cast<ULONG>(cookie) & (kBuckets - 1); }

ULONG64 entry_identity_bucket(PVOID entry) { return identity_bucket(&static_cast<LogonSessionInfo*>(entry)->identity); }

ULONG64 entry_cookie_bucket(PVOID entry) { return cookie_bucket(static_cast<LogonSessionInfo*>(entry)->cookie); }

NTSTATUS match_identity(PVOID entry, PVOID key) {
  const SessionIdentity& identity = static_cast<LogonSessionInfo*>(entry)->identity;
  return RtlEqualMemory(&identity, key, sizeof identity) ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}

NTSTATUS match_cookie(PVOID entry, PVOID key) {
  return static_cast<LogonSessionInfo*>(entry)->cookie == *static_cast<const ULONG64*>(key) ? STATUS_SUCCESS
                                                                                            : STATUS_NOT_FOUND;
}

HASH_LIST(gByIdentity, "hlLogonSessionInfoBySessionID", kBuckets,
          kHashListOwnLock | kHashListReferences | kHashListOrderList, LogonSessionInfo, identity_link,
          entry_identity_bucket);
HASH_LIST(gByCookie, "hlLogonSessionInfoByCookie", kBuckets, kHashListReferences, LogonSessionInfo, cookie_link,
          entry_cookie_bucket);

// Zero-filled, so links read as unlinked and the name as empty until they are set: the destructor
// may run on an object whose name copy failed.
FixedAlloc gLogonSessionBlocks = {NonPagedPool, sizeof(ObjHeader) + sizeof(LogonSessionInfo), km::pool_tag("tAls"),
                                  kFixedAllocZero};

VOID destruct_logon_session(PVOID body) { ustr_free(&static_cast<LogonSessionInfo*>(body)->user_name); }

const ObjClass kLogonSessionClass = {kObjClassSignature,   nullptr, destruct_logon_session, obj_free_fixed,
                                     &gLogonSessionBlocks, nullptr};

// The identity list's lock guards both lists; it is re-entrant, so the list routines take it again
// inside.
VOID lock_tables() { gByIdentity.lock(&gByIdentity); }
VOID unlock_tables() { gByIdentity.unlock(&gByIdentity); }

// Under the lock. Each list drops its own reference.
VOID unlink_from_both(LogonSessionInfo* info) {
  HashListRemoveEntry(&gByIdentity, info);
  HashListRemoveEntry(&gByCookie, info);
}

// Removes every entry of `list` that `match` accepts for `key` from both lists. Each entry found is
// unlinked only once the search has gone on past it, since a search cannot resume after an entry
// that is no longer linked.
NTSTATUS remove_matching(HashList* list, ULONG64 bucket, HashListMatchRoutine match, PVOID key) {
  lock_tables();
  PVOID found = nullptr;
  NTSTATUS status = HashListFindEntryInBucket(list, bucket, match, key, nullptr, &found);
  while (found != nullptr) {
    PVOID next = nullptr;
    status = HashListFindEntryInBucket(list, bucket, match, key, found, &next);
    unlink_from_both(static_cast<LogonSessionInfo*>(found));
    obj_release(found);  // the search's reference
    found = next;
  }
  unlock_tables();
  return status == STATUS_NOT_FOUND ? STATUS_SUCCESS : status;
}

// A counted string of whole characters, whose characters can be read.
bool is_well_formed(const UNICODE_STRING* name) {
  return name != nullptr && name->Length % sizeof(WCHAR) == 0 && (name->Length == 0 || name->Buffer != nullptr);
}

}  // namespace

GVI_FIXED_ALLOC("tAls", gLogonSessionBlocks);

extern "C" {

NTSTATUS LogonSession_Add(const SessionIdentity* identity, ULONG64 cookie, const UNICODE_STRING* user_name) {
  if (identity == nullptr || !is_well_formed(user_name)) return STATUS_INVALID_PARAMETER;

  PVOID body;
  NTSTATUS status = obj_create(&kLogonSessionClass, &body);
  if (!NT_SUCCESS(status)) return status;
  auto* info = static_cast<LogonSessionInfo*>(body);
  info->identity = *identity;
  info->cookie = cookie;
  // A buffer of the name's length + 2 bytes: a name of more than 65532 bytes is STATUS_NAME_TOO_LONG.
  status = ustr_dup(user_name, &info->user_name);

  if (NT_SUCCESS(status)) {
    lock_tables();
    status = HashListInsertHead(&gByIdentity, info);
    if (NT_SUCCESS(status)) {
      status = HashListInsertHead(&gByCookie, info);
      if (!NT_SUCCESS(status)) HashListRemoveEntry(&gByIdentity, info);
    }
    unlock_tables();
  }
  // The lists hold their own references; when neither took one, this destroys the object.
  obj_release(info);
  return status;
}

NTSTATUS LogonSession_Remove(const SessionIdentity* identity) {
  if (identity == nullptr) return STATUS_INVALID_PARAMETER;
  return remove_matching(&gByIdentity, identity_bucket(identity), match_identity,
                         const_cast<SessionIdentity*>(identity));
}

NTSTATUS LogonSession_RemoveByCookie(ULONG64 cookie) {
  return remove_matching(&gByCookie, cookie_bucket(cookie), match_cookie, &cookie);
}

NTSTATUS LogonSession_ClearAll() {
  lock_tables();
  PVOID entry;
  while (NT_SUCCESS(HashListPopEntry(&gByIdentity, &entry, TRUE))) {
    HashListRemoveEntry(&gByCookie, entry);
    obj_release(entry);  // the pop's reference
  }
  unlock_tables();
  return STATUS_SUCCESS;
}

NTSTATUS LogonSession_QueryInfo(const SessionIdentity* identity, LogonSessionInfo** info) {
  if (info == nullptr) return STATUS_INVALID_PARAMETER;
  *info = nullptr;
  if (identity == nullptr) return STATUS_INVALID_PARAMETER;
  // Entries go in at the head of their bucket, so the first match is the one added last.
  PVOID found = nullptr;
  NTSTATUS status = HashListFindEntryInBucket(&gByIdentity, identity_bucket(identity), match_identity,
                                              const_cast<SessionIdentity*>(identity), nullptr, &found);
  if (status == STATUS_NOT_FOUND) return STATUS_SUCCESS;
  *info = static_cast<LogonSessionInfo*>(found);
  return status;
}

VOID LogonSession_ReleaseInfo(LogonSessionInfo* info) { obj_release(info); }

}  // extern "C"
