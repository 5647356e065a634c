// The contexts of the remote servers: `hlSMBClientContextsByRemoteIP`, their creation, the
// acquires by address and by name, and the release that marks a context released.
//
// Kernel mode, up to DISPATCH_LEVEL; SMBClientAcquireCtx at PASSIVE_LEVEL when it must resolve.

#include "common/hash_list.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/objects.h"
#include "common/string_buffers.h"
#include "common/utils.h"
#include "corbel/ip_resolver.h"
#include "km/interlocked.h"
#include "km/irql.h"
#include "km/list.h"
#include "km/rtl.h"
#include "km/status.h"
#include "smb_client_context.h"

namespace {

constexpr ULONG64 kBuckets = 32;
// The name resolver's sources for a server name: its cache, then the user-mode client.
constexpr UCHAR kResolveFlags = IPRESOLVER_CACHE | IPRESOLVER_ASK_CLIENT;

static_assert(offsetof(SMBClientContext, order_link) == offsetof(SMBClientContext, bucket_link) + sizeof(LIST_ENTRY));

ULONG64 context_bucket(PVOID entry) { return static_cast<SMBClientContext*>(entry)->server_ip & (kBuckets - 1); }

VOID free_name(SMBClientServerName* record) { mem_free_n(&gSmbClientAlloc, record); }

VOID destruct_context(PVOID body) {
  auto* context = static_cast<SMBClientContext*>(body);
  while (context->names.Flink != nullptr && !IsListEmpty(&context->names)) {
    free_name(CONTAINING_RECORD(RemoveHeadList(&context->names), SMBClientServerName, link));
  }
  if (context->associations != nullptr) mem_free_n(&gSmbClientAlloc, context->associations);
  context->associations = nullptr;
  context->association_count = 0;
}

const ObjClass kContextClass = {kObjClassSignature, nullptr, destruct_context,
                                obj_free_variable,  nullptr, &gSmbClientAlloc};

NTSTATUS match_server_ip(PVOID entry, PVOID key) {
  return static_cast<SMBClientContext*>(entry)->server_ip == *static_cast<const ULONG*>(key) ? STATUS_SUCCESS
                                                                                             : STATUS_NOT_FOUND;
}

bool same_name(const UNICODE_STRING& stored, const UNICODE_STRING* name) {
  return stored.Length == name->Length &&
         (name->Length == 0 || RtlEqualMemory(stored.Buffer, name->Buffer, name->Length));
}

// Under the list lock: the context's first record of `name`, or null.
SMBClientServerName* find_name(SMBClientContext* context, const UNICODE_STRING* name) {
  for (LIST_ENTRY* link = context->names.Flink; link != &context->names; link = link->Flink) {
    auto* record = CONTAINING_RECORD(link, SMBClientServerName, link);
    if (same_name(record->name, name)) return record;
  }
  return nullptr;
}

struct NameSearch {
  const UNICODE_STRING* name;
  SMBClientServerName* found;
};

NTSTATUS match_server_name(PVOID entry, PVOID key) {
  auto* search = static_cast<NameSearch*>(key);
  search->found = find_name(static_cast<SMBClientContext*>(entry), search->name);
  return search->found != nullptr ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}

// A record of `name`, its check time now; null when memory is short.
SMBClientServerName* new_name(const UNICODE_STRING* name) {
  PVOID block = nullptr;
  if (!NT_SUCCESS(mem_alloc_n(&gSmbClientAlloc, sizeof(SMBClientServerName) + name->Length + sizeof(WCHAR), &block))) {
    return nullptr;
  }
  auto* record = static_cast<SMBClientServerName*>(block);
  record->name.Buffer = reinterpret_cast<PWCH>(record + 1);
  record->name.Length = name->Length;
  record->name.MaximumLength = static_cast<USHORT>(name->Length + sizeof(WCHAR));
  if (name->Length != 0) RtlCopyMemory(record->name.Buffer, name->Buffer, name->Length);
  record->check_time = CurrentTickCount();
  return record;
}

// Under the list lock: a user's reference on a found context, which is in use from now on.
VOID mark_in_use(SMBClientContext* context) { context->released_time = 0; }

NTSTATUS LookupSMBLockContextByServerIP(ULONG server_ip, SMBClientContext** context) {
  SMBClient_LockList();
  PVOID found = nullptr;
  NTSTATUS status = HashListFindEntryInBucket(&gSmbClientContexts, server_ip & (kBuckets - 1), match_server_ip,
                                              &server_ip, nullptr, &found);
  if (NT_SUCCESS(status)) mark_in_use(static_cast<SMBClientContext*>(found));
  SMBClient_UnlockList();
  *context = static_cast<SMBClientContext*>(found);
  return status;
}

NTSTATUS create_context(ULONG server_ip, SMBClientContext** context) {
  PVOID body = nullptr;
  NTSTATUS status = obj_create_n(&kContextClass, sizeof(SMBClientContext), &body);
  if (!NT_SUCCESS(status)) return status;
  auto* created = static_cast<SMBClientContext*>(body);
  created->server_ip = server_ip;
  InitializeListHead(&created->names);
  KeInitializeMutex(&created->mutex, 0);
  *context = created;
  return STATUS_SUCCESS;
}

struct NameLookup {
  SMBClientContext* context;
  BOOLEAN refresh;
};

NTSTATUS LookupSMBLockContextByServerName(const UNICODE_STRING* name, KIRQL irql, NameLookup* lookup) {
  NameSearch search = {name, nullptr};
  SMBClient_LockList();
  PVOID found = nullptr;
  NTSTATUS status = HashListFindEntry(&gSmbClientContexts, match_server_name, &search, nullptr, &found);
  if (NT_SUCCESS(status)) {
    mark_in_use(static_cast<SMBClientContext*>(found));
    // Only a caller that may resolve refreshes; stamping the check now leaves the refresh to it
    // alone.
    const ULONG64 now = CurrentTickCount();
    if (irql == PASSIVE_LEVEL && now - search.found->check_time > SMBClient_LifetimeTicks()) {
      search.found->check_time = now;
      lookup->refresh = TRUE;
    }
  }
  SMBClient_UnlockList();
  lookup->context = static_cast<SMBClientContext*>(found);
  return status;
}

// Under the list lock, the move of a name to another address: its record leaves the old context.
VOID forget_name(SMBClientContext* context, const UNICODE_STRING* name) {
  SMBClient_LockList();
  SMBClientServerName* record = find_name(context, name);
  if (record != nullptr) RemoveEntryList(&record->link);
  SMBClient_UnlockList();
  if (record != nullptr) free_name(record);
}

// The context of the resolved address, given the name when it has no record of it yet.
NTSTATUS acquire_for_name(const UNICODE_STRING* name, ULONG server_ip, SMBClientContext** context) {
  SMBClientContext* acquired = nullptr;
  NTSTATUS status = SMBClientAcquireCtxByServerIP(server_ip, &acquired);
  if (!NT_SUCCESS(status)) return status;
  // Made before the lock, so the allocation never runs under it; dropped when it is not needed.
  SMBClientServerName* record = new_name(name);
  SMBClient_LockList();
  if (find_name(acquired, name) == nullptr) {
    if (record != nullptr) {
      LOG_DBG("Adding server name to SMB client context for serverIP=0x%08X", acquired->server_ip);
      InsertTailList(&acquired->names, &record->link);
      record = nullptr;
    } else {
      status = STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  SMBClient_UnlockList();
  if (record != nullptr) free_name(record);
  if (!NT_SUCCESS(status)) {
    SMBClient_Release(acquired);
    return status;
  }
  *context = acquired;
  return STATUS_SUCCESS;
}

}  // namespace

const VarAlloc gSmbClientAlloc = {kVarAllocDefaultNonPaged, km::pool_tag("tAsl"), NormalPoolPriority, kVarAllocZero};

HASH_LIST(gSmbClientContexts, "hlSMBClientContextsByRemoteIP", kBuckets,
          kHashListOwnLock | kHashListReferences | kHashListOrderList, SMBClientContext, bucket_link, context_bucket);

VOID SMBClient_LockList() { gSmbClientContexts.lock(&gSmbClientContexts); }
VOID SMBClient_UnlockList() { gSmbClientContexts.unlock(&gSmbClientContexts); }

BOOLEAN SMBClient_IsListed(const SMBClientContext* context) {
  return ReadPointerNoFence(reinterpret_cast<PVOID const volatile*>(&context->bucket_link.Flink)) != nullptr;
}

VOID SMBClient_Release(SMBClientContext* context) {
  if (context == nullptr) return;
  // The reference is dropped under the list lock, where every acquire takes its own: a context is
  // marked released only while nobody but the list holds it. While the context is listed the
  // list's reference keeps this release from destroying it under the lock.
  SMBClient_LockList();
  if (SMBClient_IsListed(context)) {
    if (obj_release(context) == 1 && context->released_time == 0) {
      LOG_DBG3("Marking SMB client context for ServerIP=0x%08X as released", context->server_ip);
      context->released_time = CurrentTickCount();
    }
    SMBClient_UnlockList();
    return;
  }
  SMBClient_UnlockList();
  obj_release(context);
}

NTSTATUS SMBClientAcquireCtxByServerIP(ULONG server_ip, SMBClientContext** context) {
  *context = nullptr;
  SMBClientContext* found = nullptr;
  NTSTATUS status = LookupSMBLockContextByServerIP(server_ip, &found);
  if (NT_SUCCESS(status)) {
    *context = found;
    return status;
  }
  if (status != STATUS_NOT_FOUND) {
    LOG_FAILED("LookupSMBLockContextByServerIP", status);
    return status;
  }

  LOG_DBG("SMBClientContext not found - creating new");
  SMBClientContext* created = nullptr;
  status = create_context(server_ip, &created);
  if (!NT_SUCCESS(status)) return status;
  SMBClient_LockList();
  status = LookupSMBLockContextByServerIP(server_ip, &found);
  if (NT_SUCCESS(status)) {
    LOG_DBG("Existing SMBClientContext for ServerIP=0x%08X was found", server_ip);
  } else if (status == STATUS_NOT_FOUND) {
    status = HashListInsertHead(&gSmbClientContexts, created);
    if (NT_SUCCESS(status)) {
      LOG_DBG("SMBClientContext for ServerIP=0x%08X was created", server_ip);
      found = created;  // the creation's reference is the caller's, the list took its own
      created = nullptr;
    }
  } else {
    LOG_FAILED("LookupSMBLockContextByServerIP", status);
  }
  SMBClient_UnlockList();
  obj_release(created);  // unlisted, so its destructor runs here, outside the lock
  if (NT_SUCCESS(status)) *context = found;
  return status;
}

extern "C" NTSTATUS SMBClientAcquireCtx(const UNICODE_STRING* server_name, SMBClientContext** context) {
  if (context == nullptr) return STATUS_INVALID_PARAMETER;
  *context = nullptr;
  if (server_name == nullptr || (server_name->Length != 0 && server_name->Buffer == nullptr)) {
    return STATUS_INVALID_PARAMETER;
  }
  // A record holds the name and a zero character within a USHORT length.
  if (server_name->Length > kUnicodeStringMaxBytes - sizeof(WCHAR)) return STATUS_NAME_TOO_LONG;
  LOG_DBG3("SMBClientAcquireCtx server=%wZ", server_name);

  const KIRQL irql = KeGetCurrentIrql();
  NameLookup lookup = {nullptr, FALSE};
  NTSTATUS status = LookupSMBLockContextByServerName(server_name, irql, &lookup);
  if (!NT_SUCCESS(status) && status != STATUS_NOT_FOUND) {
    LOG_FAILED("LookupSMBLockContextByServerName", status);
    return status;
  }

  ULONG server_ip = 0;
  if (lookup.context == nullptr) {
    // The resolver may ask user mode, which only a thread at PASSIVE_LEVEL may wait for.
    if (irql != PASSIVE_LEVEL) return STATUS_INVALID_LEVEL;
    LOG_DBG("SMBClientContext not found by name - resolving to IP");
    status = IPResolver_Resolve(server_name, kResolveFlags, &server_ip);
    if (!NT_SUCCESS(status)) return status;
    LOG_DBG("IPResolver_Resolve(server=%wZ) result: IP=0x%08X", server_name, server_ip);
  } else {
    if (!lookup.refresh) {
      *context = lookup.context;
      return STATUS_SUCCESS;
    }
    LOG_DBG("SMBClientContext found, IP refreshing required");
    status = IPResolver_Resolve(server_name, kResolveFlags, &server_ip);
    if (!NT_SUCCESS(status)) {
      // The known context goes out with the failure: the caller releases it whatever the status.
      LOG_FAILED("IPResolver_Resolve", status);
      *context = lookup.context;
      return status;
    }
    if (server_ip == 0 || server_ip == lookup.context->server_ip) {
      *context = lookup.context;
      return STATUS_SUCCESS;
    }
    LOG_DBG("Server %wZ IP changed from 0x%08X to 0x%08X", server_name, lookup.context->server_ip, server_ip);
    forget_name(lookup.context, server_name);
    SMBClient_Release(lookup.context);
  }
  return acquire_for_name(server_name, server_ip, context);
}

extern "C" VOID SMBClientReleaseCtx(SMBClientContext* context) { SMBClient_Release(context); }
