// IPResolver_Resolve: the sources its flags choose, in order (literal, cache, the user-mode client,
// the cache again), and the outcome written back to the cache when the client was to be asked; the
// module's steps start and stop the cache's expiry.
//
// Kernel mode (see corbel/ip_resolver.h).

#include "corbel/ip_resolver.h"

#include "common/auto_init.h"
#include "common/deferred_actions.h"
#include "host/ip_resolver/ip_literal.h"
#include "km/status.h"
#include "name_cache.h"
#include "name_request.h"

namespace {

NTSTATUS Initialize_IPResolver() { return DeferredActionsThreadManualStart(&daExpiredNameCacheRecordsCleanup); }

VOID Cleanup_IPResolver() {
  DeferredActionsThreadManualShutdown(&daExpiredNameCacheRecordsCleanup);
  NameCache_Clear();
}

bool has(UCHAR flags, UCHAR flag) { return (flags & flag) != 0; }

// The sources after the literal, before the write-back: the status and address the last one tried
// left; `status` when none was.
NTSTATUS resolve_from_sources(const UNICODE_STRING* name, UCHAR flags, NTSTATUS status, ULONG* address) {
  if (has(flags, IPRESOLVER_CACHE)) {
    status = NameCache_Lookup(name, address);
    if (NT_SUCCESS(status)) return status;
    if (status == STATUS_NO_SUCH_FILE && !has(flags, IPRESOLVER_PAST_NEGATIVE)) return status;
  }
  if (has(flags, IPRESOLVER_ASK_CLIENT)) {
    status = IPResolver_AskClient(name, address);
    if (NT_SUCCESS(status)) return status;
  }
  if (has(flags, IPRESOLVER_CACHE_AFTER_CLIENT)) status = NameCache_Lookup(name, address);
  return status;
}

}  // namespace

GVI_MODULE("Initialize_IPResolver", nullptr, Initialize_IPResolver, "Cleanup_IPResolver", Cleanup_IPResolver);

extern "C" NTSTATUS IPResolver_Resolve(const UNICODE_STRING* name, UCHAR flags, ULONG* address) {
  if (address == nullptr) return STATUS_INVALID_PARAMETER;
  *address = 0;
  if (name == nullptr || (name->Length != 0 && name->Buffer == nullptr)) return STATUS_INVALID_PARAMETER;

  NTSTATUS status = STATUS_SUCCESS;
  if (has(flags, IPRESOLVER_LITERAL)) {
    status = IPResolver_ParseLiteral(name, address);
    // A literal is its own answer: nothing else is asked and nothing cached.
    if (NT_SUCCESS(status)) return status;
  }
  ULONG resolved = 0;
  status = resolve_from_sources(name, flags, status, &resolved);
  // Every resolution that may ask the client refreshes the name's record, a cache hit too, so a
  // name resolved again and again stays cached.
  if (has(flags, IPRESOLVER_ASK_CLIENT)) NameCache_Write(name, NT_SUCCESS(status), resolved);
  *address = resolved;
  return status;
}
