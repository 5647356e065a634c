// The processing context, and what every stand-in of the pipeline's processing does around the
// decision it makes for each packet.
//
// Kernel mode, up to DISPATCH_LEVEL.

#include <cstring>

#include "common/log.h"
#include "common/objects.h"
#include "corbel/config.h"
#include "netpkt/adapter_host.h"
#include "netpkt/interim/packet_objects.h"

namespace {

// NetPktProcessingContext.flags: active_configuration holds a reference.
constexpr ULONG kContextConfigurationHeld = 1;

}  // namespace

// Leaves the context zeroed except for its mode (1 for any nonzero at_dispatch) and, when the
// active configuration could be obtained, a reference marked by kContextConfigurationHeld. A
// failed lookup leaves the pointer null and the flag clear, so Cleanup releases nothing.
VOID NetPktProcessingContext_Init(NetPktProcessingContext* context, UCHAR at_dispatch) {
  if (context == nullptr) return;
  std::memset(context, 0, sizeof *context);
  context->mode = at_dispatch != 0 ? 1 : 0;
  AuthModCfg* configuration = nullptr;
  if (NT_SUCCESS(Config_Get_Active_Cfg(&configuration))) {
    context->active_configuration = configuration;
    context->flags |= kContextConfigurationHeld;
  }
}

VOID NetPktProcessingContext_Cleanup(NetPktProcessingContext* context) {
  if (context == nullptr) return;
  if ((context->flags & kContextConfigurationHeld) != 0) {
    auto* configuration = static_cast<AuthModCfg*>(context->active_configuration);
    Config_Release_Cfg(&configuration);
    context->active_configuration = nullptr;
  }
  if ((context->flags & kNetPktContextBatchedReferences) != 0 && context->batch_adapter != nullptr) {
    if (context->batch_references != 0) {
      gExternalAdaptOps.ExternalAdaptReleaseRefs(context->batch_adapter, static_cast<LONG>(context->batch_references));
    }
    context->batch_adapter = nullptr;
    context->batch_references = 0;
  }
  // Clearing every flag makes a second Cleanup do nothing, since both releases above depend on a
  // flag.
  context->flags = 0;
}

BOOLEAN NetPktInterim_FilterEveryFrame(PNET_BUFFER_LIST net_buffer_list, ULONG64* index) {
  const bool empty = net_buffer_list == nullptr || net_buffer_list->FirstNetBuffer == nullptr;
  // All bits set (the -1 of the header) marks a frame without a NET_BUFFER, otherwise filtering
  // starts at index 0. The frame is filtered either way.
  if (index != nullptr) *index = empty ? ~ULONG64{0} : 0;
  return TRUE;
}

VOID NetPktInterim_ProcessPackets(PVOID adapter, NetPktNblRecord* record, UCHAR outgoing,
                                  NetPktProcessingContext* context, const ExternalPacketOps* ops,
                                  NetPktPacketDecision decide, PVOID decision_context) {
  if (record == nullptr) return;
  if (record->packet_count > 1) {
    LOG_DBG("Processing %s packet (%Iu fragments)", outgoing != 0 ? "outgoing" : "incoming", record->packet_count);
  }
  for (ULONG64 i = 0; i < record->packet_count; ++i) {
    ExternalPacket* packet = record->packets[i];
    if (packet == nullptr) continue;
    if (packet->ops == nullptr) packet->ops = ops;
    packet->ops->AddRef(packet);
    // The record is referenced once per packet before the packet names it as completion owner, so
    // every bound packet holds its own reference to it.
    obj_addref(record);
    if (packet->completion_routine != nullptr) {
      ExternalPacketCompletion earlier = packet->completion_routine;
      PVOID earlier_owner = packet->completion_owner;
      // The earlier binding is cleared before its routine runs, so it is run once here, with the
      // packet already unbound.
      packet->completion_routine = nullptr;
      packet->completion_owner = nullptr;
      earlier(packet, earlier_owner, 0, 0);
    }
    packet->completion_owner = record;
    packet->completion_routine = NetPkt_OnPacketReleased;
    // Permit is set first, so a decision that returns success leaves the verdict at permit unless
    // it changed it itself. A failing status turns it into a drop that records that status.
    packet->ops->SetVerdict(packet, TRUE);
    NTSTATUS status = decide != nullptr ? decide(decision_context, adapter, packet, outgoing, context) : STATUS_SUCCESS;
    if (!NT_SUCCESS(status)) {
      packet->ops->SetVerdict(packet, FALSE);
      packet->drop_status = status;
    }
    packet->ops->Release(packet, 0, 0, 0);
  }
}

NTSTATUS ExternalPacketSetPayloadBytes(ExternalPacket* packet, const UCHAR* bytes, ULONG length) {
  if (packet == nullptr || packet->payload.initialized == 0 || bytes == nullptr || length == 0) {
    return STATUS_INVALID_PARAMETER;
  }
  const ExternalPacketOps& ops = gExternalPacketOps;
  // For a payload of 100 bytes and length 150, 50 bytes of growth are requested. For length 60
  // none are, and SetPayloadSize then shrinks the payload.
  const ULONG64 size = ops.GetPayloadSize(packet);
  // One writable block with room for the growth, so nothing below can fail for want of memory.
  NTSTATUS status = ops.MakeWritable(packet, 0, size, 0, 0, length > size ? length - size : 0);
  if (NT_SUCCESS(status)) status = ops.SetPayloadSize(packet, length);
  for (ULONG64 offset = 0; NT_SUCCESS(status) && offset < length;) {
    PUCHAR data = nullptr;
    ULONG64 run = 0;
    status = ops.GetPayloadBlock(packet, kPacketBlockWrite, offset, &data, &run);
    if (!NT_SUCCESS(status)) break;
    // Each block is clipped to what is left, so a block longer than the remaining bytes never
    // copies past `length`.
    if (run > length - offset) run = length - offset;
    std::memcpy(data, bytes + offset, run);
    offset += run;
  }
  return status;
}
