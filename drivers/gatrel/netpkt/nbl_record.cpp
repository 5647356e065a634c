// The per-frame record ("tLpg" objects): the packets of one classified frame, counted down as they
// complete, and the host's routines: 0 once every packet is complete, 1 and 2 when the record goes.
//
// Kernel mode, up to DISPATCH_LEVEL. Records count their references interlocked (injection
// completions release them on any processor); the pending count is plain until a packet of the
// record is shared.

#include <atomic>
#include <limits>

#include "common/log.h"
#include "common/memory.h"
#include "common/objects.h"
#include "km/status.h"
#include "km/thread.h"
#include "netpkt/frame_processing.h"
#include "netpkt/shared_counting.h"
#include "support/alloc_class.h"

namespace {

// Zeroed blocks holding the object header and the record, per CPU, with the tag tLpg.
FixedAlloc record_blocks = {NonPagedPool, sizeof(ObjHeader) + sizeof(NetPktNblRecord), km::pool_tag("tLpg"),
                            kFixedAllocZero | kFixedAllocPerCpu};
// Arrays for records past kNetPktRecordInlinePackets packets, zeroed so that unset entries read as
// null.
const VarAlloc packet_arrays = {kVarAllocDefaultNonPaged, km::pool_tag("tLpa"), NormalPoolPriority, kVarAllocZero};

// Records constructed and not yet destroyed, as NetPkt_LiveRecords reports them.
std::atomic<LONG> live_records{0};

NetPktNblRecord* as_record(PVOID body) { return static_cast<NetPktNblRecord*>(body); }

NTSTATUS construct_record(PVOID body) {
  NetPktNblRecord* record = as_record(body);
  record->owning_thread = PsGetCurrentThread();
  // The arena serves the record's packet scratch memory and is freed whole at destruction.
  arena_init(&record->arena, &gPacketScratchClass.header, nullptr);
  ++live_records;
  return STATUS_SUCCESS;
}

// Every packet counts as dropped when the record never completed.
VOID log_dropped_packets(const NetPktNblRecord* record) {
  ULONG dropped = 0;
  for (ULONG64 i = 0; i < record->packet_count; ++i) {
    const ExternalPacket* packet = record->packets[i];
    // A completed record counts only the packets marked dropped; a record that never completed
    // counts every packet present.
    if (packet == nullptr || (record->completed != 0 && packet->dropped == 0)) continue;
    LOG_DBG("Packet %p was dropped", packet);
    ++dropped;
  }
  if (dropped != 0) LOG_WARN("%u packet was dropped", dropped);
}

// Runs on the last reference. RecordDestroyed (routine 1) runs only for a ready record, then the
// packet references and any heap array go, then ReleaseHostArea (routine 2), then the arena.
VOID destroy_record(PVOID body) {
  NetPktNblRecord* record = as_record(body);
  const NetPktNblRecordHostOps* host = record->host_ops;
  if (record->ready != 0 && host != nullptr && host->RecordDestroyed != nullptr) {
    host->RecordDestroyed(record, record->host_area, 0, 0);
  }
  if (record->packets != nullptr) {
    log_dropped_packets(record);
    for (ULONG64 i = 0; i < record->packet_count; ++i) obj_release(record->packets[i]);
    // The inline array is part of the record and is not freed.
    if (record->packets != record->inline_packets) mem_free_n(&packet_arrays, record->packets);
    record->packets = nullptr;
    record->packet_count = 0;
  }
  if (record->host_area_present != 0) {
    record->host_area_present = 0;
    if (host != nullptr && host->ReleaseHostArea != nullptr) host->ReleaseHostArea(record->host_area);
  }
  arena_free_all(&record->arena);
  --live_records;
}

const ObjClass record_class = {kObjClassSignature, construct_record, destroy_record,
                               obj_free_fixed,     &record_blocks,   nullptr};

}  // namespace

GVI_FIXED_ALLOC("tLpg", record_blocks);

NTSTATUS NetPktNblRecord_Create(NetPktNblRecord** record) {
  if (record == nullptr) return STATUS_INVALID_PARAMETER;
  PVOID body = nullptr;
  NTSTATUS status = obj_create(&record_class, &body);
  if (NT_SUCCESS(status)) *record = as_record(body);
  return status;
}

NTSTATUS NetPktNblRecord_AllocatePackets(NetPktNblRecord* record, ULONG64 count) {
  // Packets are allocated once per record. Counts past ULONG are refused because pending is a
  // ULONG.
  if (record == nullptr || record->packets != nullptr || count > std::numeric_limits<ULONG>::max())
    return STATUS_INVALID_PARAMETER;
  ExternalPacket** packets = record->inline_packets;
  if (count > kNetPktRecordInlinePackets) {
    PVOID array = nullptr;
    NTSTATUS status = mem_alloc_n(&packet_arrays, count * sizeof(ExternalPacket*), &array);
    // On failure the record keeps no packets, so a later call may retry.
    if (!NT_SUCCESS(status)) return status;
    packets = static_cast<ExternalPacket**>(array);
  }
  record->packets = packets;
  record->packet_count = count;
  record->pending = static_cast<ULONG>(count);
  return STATUS_SUCCESS;
}

VOID NetPkt_CompletePacket(ExternalPacket* packet, NetPktNblRecord* record) {
  if (packet == nullptr || record == nullptr) return;
  std::atomic_ref<ULONG> completed(packet->completed);
  // A plain check-and-set while the packet is not shared; otherwise the compare-exchange lets just
  // one of several completions through. A repeated completion returns here.
  if (counts_plainly(packet)) {
    if (completed.load(std::memory_order_relaxed) != 0) return;
    completed.store(1, std::memory_order_relaxed);
  } else {
    ULONG not_completed = 0;
    if (!completed.compare_exchange_strong(not_completed, 1)) return;
  }
  // count_down is told whether the record is unshared, so it can count plainly; a nonzero result
  // means packets still pend.
  if (count_down(&record->pending, std::atomic_ref<UCHAR>(record->shared).load(std::memory_order_relaxed) == 0) != 0) {
    return;
  }
  const NetPktNblRecordHostOps* host = record->host_ops;
  if (host != nullptr && host->AllPacketsComplete != nullptr) host->AllPacketsComplete(record, record->host_area);
  // completed is set only after routine 0 has run.
  std::atomic_ref<UCHAR>(record->completed).store(1);
}

// Each binding holds a record reference, released here even when the packet had already completed.
VOID NetPkt_OnPacketReleased(PVOID packet, PVOID record, ULONG_PTR, ULONG_PTR) {
  if (packet == nullptr || record == nullptr) return;
  NetPkt_CompletePacket(static_cast<ExternalPacket*>(packet), as_record(record));
  obj_release(record);
}

LONG NetPkt_LiveRecords() { return live_records.load(); }
