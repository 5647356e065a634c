// The custom send: the request, the NDIS port, the injections and the hand-over of the request to
// the completions (see mac/custom_send.h).
//
// Kernel mode, up to DISPATCH_LEVEL.

#include "mac/custom_send.h"

#include "custom_send_request.h"
#include "km/interlocked.h"
#include "km/status.h"
#include "mac_frame_record.h"
#include "mac_injection.h"
#include "packet_access.h"
#include "wfp/layers.h"

namespace {

// The NDIS port of the MAC-frame classification `reference` came from, when it came from `adapter`;
// else 0. The adapter the reference reports is handed out in *reported, to be released.
NDIS_PORT_NUMBER classification_port(PVOID adapter, PVOID reference, PVOID* reported) {
  *reported = nullptr;
  if (reference == nullptr) return 0;
  const ExternalPacketOps* ops = packet_ops(reference);
  if (ops->GetAdapter == nullptr || !NT_SUCCESS(ops->GetAdapter(reference, TRUE, reported))) return 0;
  if (*reported != adapter || ops != &gExternalPacketOps) return 0;
  const NetPktNblRecord* record = static_cast<const ExternalPacket*>(reference)->owner;
  if (record == nullptr || record->host_ops != &kMacFrameRecordHostOps || !record->host_area_present) return 0;
  return reinterpret_cast<const MacFrameInjectionData*>(record->host_area)->ndis_port;
}

}  // namespace

NTSTATUS CustomSendReceive_Send(PVOID adapter, UCHAR send, PVOID packet, ULONG flags, PVOID reference_packet) {
  if (adapter == nullptr || packet == nullptr) return STATUS_INVALID_PARAMETER;
  auto* target = static_cast<WFPAdapt*>(adapter);
  CustomSendRequest* request = nullptr;
  NTSTATUS status = CustomSendReceive_Prepare(target, packet, flags, &request);
  if (!NT_SUCCESS(status)) {
    if (request != nullptr) CustomSendRequest_Free(request);
    return status;
  }
  // The completions may free the request as soon as the last list is injected: what the send needs
  // of it is read before each injection, and afterwards it only gives back what it did not inject.
  const ULONG count = request->count;
  InterlockedExchangeAdd(&request->pending, static_cast<LONG>(count));
  PVOID reported = nullptr;
  const NDIS_PORT_NUMBER port = classification_port(adapter, reference_packet, &reported);
  ULONG injected = 0;
  if (target->paused) {
    status = STATUS_NDIS_PAUSED;
  } else {
    const UINT16 layer_id = send ? FWPS_LAYER_OUTBOUND_MAC_FRAME_NATIVE : FWPS_LAYER_INBOUND_MAC_FRAME_NATIVE;
    const IF_INDEX if_index = target->if_index;
    while (injected < count) {
      PNET_BUFFER_LIST list = request->entries[injected].net_buffer_list;
      NET_BUFFER_LIST_NEXT_NBL(list) = nullptr;
      status = MacLayerInject(!send, layer_id, if_index, port, list, OnCustomSendInjectComplete, request);
      if (!NT_SUCCESS(status)) break;
      ++injected;
    }
  }
  const auto left = static_cast<LONG>(count - injected);
  if (left != 0 && InterlockedExchangeAdd(&request->pending, -left) == left) CustomSendRequest_Free(request);
  obj_release(reported);
  return status;
}
