// The per-classify processing context: the configuration it holds, the batch of adapter
// references, the objects it keeps referenced until the end of the classify (the reference list)
// and the association statistics it sums before writing them under the association's lock once.
//
// Kernel mode, up to DISPATCH_LEVEL, on the classifying thread; only the flush takes a lock.

#include "common/log.h"
#include "common/objects.h"
#include "corbel/components.h"
#include "corbel/config.h"
#include "km/irql.h"
#include "km/spinlock.h"
#include "km/status.h"
#include "km/time.h"
#include "netpkt/adapter_host.h"
#include "netpkt/frame_processing.h"
#include "support/alloc_class.h"

namespace {

// The current server policy's byte that carries learning mode (bit 1).
constexpr ULONG kServerPolicyLearningByte = 126;
constexpr UCHAR kServerPolicyLearningBit = 2;

// Bit 0 of mode keeps the IRQL promise given to Init. It picks the spin lock calls and the arena
// flag.
bool at_dispatch(const NetPktProcessingContext* context) { return (context->mode & 1) != 0; }

// A chunk's object slots follow its header in memory; add_chunk allocates both in one block.
PVOID* chunk_objects(NetPktReferenceChunk* chunk) { return reinterpret_cast<PVOID*>(chunk + 1); }

bool in_learning_mode(AuthModCfg* configuration) {
  const UCHAR* policy = nullptr;
  // A policy that cannot be fetched, or is null, counts as not in learning mode.
  return NT_SUCCESS(Config_Get_Current_Server_Policy(configuration, &policy)) && policy != nullptr &&
         (policy[kServerPolicyLearningByte] & kServerPolicyLearningBit) != 0;
}

bool listed(NetPktProcessingContext* context, PVOID object) {
  // A linear scan over every chunk. It keeps each object held once per context, so cleanup
  // releases each once.
  for (NetPktReferenceChunk* chunk = context->references; chunk != nullptr; chunk = chunk->next) {
    PVOID* objects = chunk_objects(chunk);
    for (ULONG i = 0; i < chunk->count; ++i) {
      if (objects[i] == object) return true;
    }
  }
  return false;
}

// A new newest chunk of kNetPktChunkReferences slots from the arena, set up on first need.
NTSTATUS add_chunk(NetPktProcessingContext* context) {
  // The arena is set up on first need only. The flag tells cleanup whether it has anything to
  // free.
  if ((context->flags & kNetPktContextArenaInUse) == 0) {
    arena_init(&context->arena, &gPacketScratchClass.header, nullptr);
    context->flags |= kNetPktContextArenaInUse;
  }
  PVOID block = nullptr;
  const NTSTATUS status =
      arena_alloc(&context->arena, sizeof(NetPktReferenceChunk) + kNetPktChunkReferences * sizeof(PVOID),
                  at_dispatch(context) ? kArenaAtDispatch : 0, &block);
  if (!NT_SUCCESS(status)) return status;
  auto* chunk = static_cast<NetPktReferenceChunk*>(block);
  // The chunk is pushed at the head, so `references` is always the chunk being filled and older
  // chunks are full.
  chunk->next = context->references;
  chunk->capacity = kNetPktChunkReferences;
  chunk->count = 0;
  context->references = chunk;
  return STATUS_SUCCESS;
}

// Writes the touched counters into the association under its driver context's lock.
VOID flush_assoc_stats(NetPktProcessingContext* context, NetPktAssocStats* stats) {
  const ULONG touched = stats->touched;
  // With nothing touched, no lock is taken.
  if (touched == 0) return;
  SecurityAssociation* association = stats->association;
  SaDriverContext* driver_context = Config_Association_Get_Driver_Context(association);
  auto* lock = reinterpret_cast<PKSPIN_LOCK>(&driver_context->stats_lock);
  KIRQL old_irql = DISPATCH_LEVEL;
  // At dispatch the lock is taken without raising the IRQL. Otherwise it raises to DISPATCH_LEVEL
  // and the old IRQL is restored at release.
  if (at_dispatch(context)) {
    KeAcquireSpinLockAtDpcLevel(lock);
  } else {
    old_irql = KeAcquireSpinLockRaiseToDpc(lock);
  }
  LARGE_INTEGER now;
  // One timestamp serves both last-sent and last-received.
  KeQuerySystemTime(&now);
  if ((touched & kAssocStatsLastSent) != 0) association->last_sent_time = static_cast<ULONG64>(now.QuadPart);
  // The counters are added, not stored: the record holds sums since NetPktAssocStats_Touch zeroed
  // them.
  if ((touched & kAssocStatsBytesSent) != 0) association->bytes_sent += stats->bytes_sent;
  if ((touched & kAssocStatsPacketsSent) != 0) association->packets_sent += stats->packets_sent;
  if ((touched & kAssocStatsLastReceived) != 0) association->last_received_time = static_cast<ULONG64>(now.QuadPart);
  if ((touched & kAssocStatsBytesValidated) != 0) association->bytes_validated += stats->bytes_validated;
  if ((touched & kAssocStatsBytesReceived) != 0) association->bytes_received += stats->bytes_received;
  if ((touched & kAssocStatsPacketsReceived) != 0) association->packets_received += stats->packets_received;
  if ((touched & kAssocStatsUnsignedMessages) != 0) association->unsigned_messages += stats->unsigned_messages;
  if ((touched & kAssocStatsInvalidSignatures) != 0) association->invalid_signatures += stats->invalid_signatures;
  if ((touched & kAssocStatsDuplicatePackets) != 0) association->duplicate_packets += stats->duplicate_packets;
  if (at_dispatch(context)) {
    KeReleaseSpinLockFromDpcLevel(lock);
  } else {
    KeReleaseSpinLock(lock, old_irql);
  }
  // Cleared so that a repeated flush adds nothing twice.
  stats->touched = 0;
}

// The pending statistics go to their association; the record is empty afterwards.
VOID flush_pending_stats(NetPktProcessingContext* context) {
  if ((context->flags & kNetPktContextAssocStatsPending) != 0 && context->assoc_stats.association != nullptr) {
    flush_assoc_stats(context, &context->assoc_stats);
  }
  // The record is cleared even when nothing was pending.
  context->assoc_stats.association = nullptr;
  context->flags &= ~kNetPktContextAssocStatsPending;
}

}  // namespace

VOID NetPktProcessingContext_Init(NetPktProcessingContext* context, UCHAR at_dispatch_level) {
  if (context == nullptr) return;
  context->flags = 0;
  context->mode = at_dispatch_level != 0 ? 1 : 0;
  context->active_configuration = nullptr;
  context->batch_adapter = nullptr;
  context->batch_references = 0;
  // The first chunk is inline with kNetPktInlineReferences slots; the arena is touched only when
  // it fills.
  context->first_chunk.head = {nullptr, kNetPktInlineReferences, 0};
  context->references = &context->first_chunk.head;
  context->assoc_stats.association = nullptr;
  context->assoc_stats.touched = 0;
  context->component_use = nullptr;
  context->query_routine = nullptr;
  AuthModCfg* configuration = nullptr;
  // Without an active configuration the context still works, with neither the held flag nor the
  // learning flag set.
  if (NT_SUCCESS(Config_Get_Active_Cfg(&configuration))) {
    context->active_configuration = configuration;
    context->flags |= kNetPktContextConfigurationHeld;
    if (in_learning_mode(configuration)) context->flags |= kNetPktContextLearningMode;
  }
}

VOID NetPktProcessingContext_Cleanup(NetPktProcessingContext* context) {
  if (context == nullptr) return;
  // Stats are flushed first, while the reference list still holds the association that
  // NetPktProcessingContext_GetAssocStats referenced.
  flush_pending_stats(context);
  if ((context->flags & kNetPktContextConfigurationHeld) != 0) {
    auto* configuration = static_cast<AuthModCfg*>(context->active_configuration);
    Config_Release_Cfg(&configuration);
  }
  context->active_configuration = nullptr;
  if ((context->flags & kNetPktContextBatchedReferences) != 0 && context->batch_adapter != nullptr &&
      context->batch_references != 0) {
    // All batched adapter references are dropped in one call.
    gExternalAdaptOps.ExternalAdaptReleaseRefs(context->batch_adapter, static_cast<LONG>(context->batch_references));
  }
  context->batch_adapter = nullptr;
  context->batch_references = 0;
  for (NetPktReferenceChunk* chunk = context->references; chunk != nullptr; chunk = chunk->next) {
    PVOID* objects = chunk_objects(chunk);
    // Objects are released newest first within each chunk, and chunks newest first. Arena chunks
    // are freed only afterwards, since this walk reads their links.
    for (ULONG i = chunk->count; i != 0; --i) obj_release(objects[i - 1]);
    chunk->count = 0;
  }
  context->first_chunk.head.count = 0;
  // Back on the inline chunk, as Init left it.
  context->references = &context->first_chunk.head;
  if ((context->flags & kNetPktContextArenaInUse) != 0) arena_free_all(&context->arena);
  if ((context->flags & kNetPktContextComponentHeld) != 0) {
    auto* use = static_cast<ComponentObject*>(context->component_use);
    Component_Unlock(&use);
  }
  context->component_use = nullptr;
  context->flags = 0;
}

NTSTATUS NetPktProcessingContext_HoldReference(NetPktProcessingContext* context, PVOID object) {
  if (context == nullptr) return STATUS_INVALID_PARAMETER;
  // Null objects and objects already held succeed without another reference.
  if (object == nullptr || listed(context, object)) return STATUS_SUCCESS;
  // A slot is secured before obj_addref, so a failed chunk allocation leaves no extra reference
  // behind.
  if (context->references->count == context->references->capacity) {
    const NTSTATUS status = add_chunk(context);
    if (!NT_SUCCESS(status)) return status;
  }
  NetPktReferenceChunk* chunk = context->references;
  obj_addref(object);
  chunk_objects(chunk)[chunk->count++] = object;
  return STATUS_SUCCESS;
}

NetPktAssocStats* NetPktProcessingContext_GetAssocStats(NetPktProcessingContext* context,
                                                        SecurityAssociation* association) {
  if (context == nullptr || association == nullptr) return nullptr;
  NetPktAssocStats* stats = &context->assoc_stats;
  // The same association keeps its record, and the sums go on growing.
  if ((context->flags & kNetPktContextAssocStatsPending) != 0 && stats->association == association) return stats;
  // A different association first writes out the previous one's sums.
  flush_pending_stats(context);
  // The association stays referenced until cleanup flushes its stats. If the hold fails, null is
  // returned with nothing pending.
  if (!NT_SUCCESS(NetPktProcessingContext_HoldReference(context, association))) return nullptr;
  stats->association = association;
  stats->touched = 0;
  context->flags |= kNetPktContextAssocStatsPending;
  return stats;
}

ULONG NetPktAssocStats_Touch(NetPktAssocStats* stats, ULONG flags) {
  if (stats == nullptr) return 0;
  // Only counters newly marked are zeroed, so later touches keep their sums. Example: with touched
  // = BytesSent and flags = BytesSent | PacketsSent, added is PacketsSent and only packets_sent
  // resets. The time flags have no counter: they only make the flush stamp the time.
  const ULONG added = flags & ~stats->touched;
  if ((added & kAssocStatsBytesSent) != 0) stats->bytes_sent = 0;
  if ((added & kAssocStatsPacketsSent) != 0) stats->packets_sent = 0;
  if ((added & kAssocStatsBytesValidated) != 0) stats->bytes_validated = 0;
  if ((added & kAssocStatsBytesReceived) != 0) stats->bytes_received = 0;
  if ((added & kAssocStatsPacketsReceived) != 0) stats->packets_received = 0;
  if ((added & kAssocStatsUnsignedMessages) != 0) stats->unsigned_messages = 0;
  if ((added & kAssocStatsInvalidSignatures) != 0) stats->invalid_signatures = 0;
  if ((added & kAssocStatsDuplicatePackets) != 0) stats->duplicate_packets = 0;
  stats->touched |= flags;
  return added;
}
