// The MAC-frame callouts' classify and notify (see mac/mac_frame_layers.h).
//
// Kernel mode: classify up to DISPATCH_LEVEL, notify at PASSIVE_LEVEL.

#include "mac/mac_frame_layers.h"

#include <atomic>
#include <cstring>

#include "adapters/adapter_info.h"
#include "common/log.h"
#include "common/objects.h"
#include "km/irql.h"
#include "km/status.h"
#include "mac_frame_contexts.h"
#include "mac_frame_record.h"
#include "netpkt/defragmenting.h"
#include "netpkt/frame_processing.h"
#include "settings/wfp_driver_settings.h"
#include "wfp/callout_notify.h"
#include "wfp/injection.h"
#include "wfp/layers.h"
#include "wfp/net_buffer_lists.h"
#include "wfp/wfp_objects.h"
#include "wfp/wfp_utils.h"

namespace {

// Active features bits 5 and 6: the packet pipeline filters frames.
constexpr ULONG kFrameFilteringFeatures = 0x60;

// The incoming values, at the same positions on both native MAC-frame layers.
constexpr ULONG kMediaTypeValue = FWPS_FIELD_INBOUND_MAC_FRAME_NATIVE_NDIS_MEDIA_TYPE;
// The layer's incoming values are read by these positions on both the inbound and the outbound
// layer. Only the compartment position is checked at compile time to match the outbound layer.
constexpr ULONG kPhysicalMediaTypeValue = FWPS_FIELD_INBOUND_MAC_FRAME_NATIVE_NDIS_PHYSICAL_MEDIA_TYPE;
constexpr ULONG kInterfaceValue = FWPS_FIELD_INBOUND_MAC_FRAME_NATIVE_INTERFACE;
constexpr ULONG kInterfaceTypeValue = FWPS_FIELD_INBOUND_MAC_FRAME_NATIVE_INTERFACE_TYPE;
constexpr ULONG kInterfaceIndexValue = FWPS_FIELD_INBOUND_MAC_FRAME_NATIVE_INTERFACE_INDEX;
constexpr ULONG kNdisPortValue = FWPS_FIELD_INBOUND_MAC_FRAME_NATIVE_NDIS_PORT;
constexpr ULONG kL2FlagsValue = FWPS_FIELD_INBOUND_MAC_FRAME_NATIVE_L2_FLAGS;
constexpr ULONG kCompartmentValue = FWPS_FIELD_INBOUND_MAC_FRAME_NATIVE_COMPARTMENT_ID;
static_assert(kCompartmentValue == FWPS_FIELD_OUTBOUND_MAC_FRAME_NATIVE_COMPARTMENT_ID);

// What the classify answers.
enum class FrameVerdict { kPermit, kBlock, kAbsorb };

// Reads a field as a 32-bit number. It gives 0 when IncomingFieldValue returns null, so the trace
// and the classify go on with 0 instead of failing.
UINT32 ValueU32(const FWPS_INCOMING_VALUES0* values, ULONG position) {
  const FWP_VALUE0* value = IncomingFieldValue(values, position);
  return value != nullptr ? FwpValueToU32(value) : 0;
}

// Same as ValueU32 for 64-bit fields such as the interface LUID, with 0 on a null value.
UINT64 ValueU64(const FWPS_INCOMING_VALUES0* values, ULONG position) {
  const FWP_VALUE0* value = IncomingFieldValue(values, position);
  return value != nullptr ? FwpValueToU64(value) : 0;
}

// Only 802.3, WAN and wireless WAN media are filtered. ClassifyFrame permits frames of any other
// medium unchanged.
BOOLEAN SupportedMediaType(UINT32 media_type) {
  return media_type == NdisMedium802_3 || media_type == NdisMediumWan || media_type == NdisMediumWirelessWan;
}

// Logs the direction, sizes and layer values of a classified frame at debug level, with no effect
// on the verdict.
VOID TraceFrame(const FWPS_INCOMING_VALUES0* values, const NET_BUFFER_LIST* lists, UINT64 flow_context,
                UCHAR incoming) {
  // Returns before the walk below, so the per-frame cost is paid only when debug logging is on.
  if (!LOG_ENABLED(LOG_LEVEL_DBG)) return;
  SIZE_T bytes = 0;
  ULONG net_buffers = 0;
  ULONG net_buffer_lists = 0;
  // Counts every list in the chain and every net buffer in each list. For example, two lists of 3
  // and 1 buffers give NBs: 4 and NBLs: 2.
  for (const NET_BUFFER_LIST* list = lists; list != nullptr; list = NET_BUFFER_LIST_NEXT_NBL(list)) {
    ++net_buffer_lists;
    for (const NET_BUFFER* nb = NET_BUFFER_LIST_FIRST_NB(list); nb != nullptr; nb = NET_BUFFER_NEXT_NB(nb)) {
      ++net_buffers;
      bytes += NET_BUFFER_DATA_LENGTH(nb);
    }
  }
  LOG_DBG(
      "Entering function (HvMACFrameNativeClassifyCommon) %s frame: %Iu bytes; NBs: %u; NBLs: %u; layerData: %#p; "
      "flowContext: %#I64x",
      incoming ? "incoming" : "outgoing", bytes, net_buffers, net_buffer_lists, lists, flow_context);
  const UINT32 media = ValueU32(values, kMediaTypeValue);
  const UINT32 physical = ValueU32(values, kPhysicalMediaTypeValue);
  const UINT64 luid = ValueU64(values, kInterfaceValue);
  const UINT32 if_type = ValueU32(values, kInterfaceTypeValue);
  const UINT32 if_index = ValueU32(values, kInterfaceIndexValue);
  const UINT32 port = ValueU32(values, kNdisPortValue);
  const UINT32 l2_flags = ValueU32(values, kL2FlagsValue);
  // The compartment ID is printed only when the layer supplied a value at its position. Otherwise
  // the shorter line without it is logged.
  if (values->valueCount > kCompartmentValue) {
    LOG_DBG(
        "MediaType: %u; PhysicalMediaType: %u; InterfaceLuid: %#I64x; InterfaceType: %u; InterfaceIndex: %u; "
        "NdisPort: %u; L2Flags: %#x; CompartmentId: %u",
        media, physical, luid, if_type, if_index, port, l2_flags, ValueU32(values, kCompartmentValue));
  } else {
    LOG_DBG(
        "MediaType: %u; PhysicalMediaType: %u; InterfaceLuid: %#I64x; InterfaceType: %u; InterfaceIndex: %u; "
        "NdisPort: %u; L2Flags: %#x",
        media, physical, luid, if_type, if_index, port, l2_flags);
  }
}

// Frames this driver injected through its MAC injection handle come back to the callout. They are
// recognised here so that ClassifyFrame permits them without filtering them twice.
BOOLEAN InjectedBySelf(const NET_BUFFER_LIST* list) {
  const FWPS_PACKET_INJECTION_STATE state =
      FwpsQueryPacketInjectionState0(gWFPLayers.macInjectionHandle, list, nullptr);
  return state == FWPS_PACKET_INJECTED_BY_SELF || state == FWPS_PACKET_PREVIOUSLY_INJECTED_BY_SELF;
}

// The number of packets MakeRecord allocates, one per net buffer of the clone.
ULONG CountNetBuffers(const NET_BUFFER_LIST* list) {
  ULONG count = 0;
  for (const NET_BUFFER* nb = NET_BUFFER_LIST_FIRST_NB(list); nb != nullptr; nb = NET_BUFFER_NEXT_NB(nb)) ++count;
  return count;
}

// The packet's private area: the direction, three zero bytes, the low 32 bits of the frame's
// checksum offload information. The fast check's bits come later.
VOID TagPacket(ExternalPacket* packet, UCHAR incoming, ULONG checksum_info) {
  // Clears the whole area first, so bytes 1 to 3 and anything past the checksum word start at 0.
  std::memset(packet->private_area, 0, sizeof packet->private_area);
  packet->private_area[0] = incoming ? kPacketTagIncoming : 0;
  // Copies the checksum word in native byte order into bytes 4 to 7.
  std::memcpy(packet->private_area + 4, &checksum_info, sizeof checksum_info);
}

// A record over the clone, which from its creation owns the clone and the adapter reference of
// `data` (before it, a failure gives them back here): one packet per net buffer, in order, each
// tagged. Ready on success; on failure the record is gone.
NTSTATUS MakeRecord(const NET_BUFFER_LIST* list, WFPAdapt* adapter, MacFrameInjectionData* data,
                    NetPktNblRecord** out) {
  NetPktNblRecord* record = nullptr;
  NTSTATUS status = NetPktNblRecord_Create(&record);
  if (!NT_SUCCESS(status)) {
    MacFrameReleaseClone(data);
    return status;
  }
  record->host_ops = &kMacFrameRecordHostOps;
  record->source_adapter = adapter;
  record->clone = data->clone;
  // The record keeps its own copy of the injection data. The caller's `data` can be a stack local.
  std::memcpy(record->host_area, data, sizeof *data);
  record->host_area_present = 1;
  status = NetPktNblRecord_AllocatePackets(record, CountNetBuffers(data->clone));
  // The checksum info is stored as a pointer-sized value. Only its low 32 bits are kept for the
  // packet tags.
  const auto checksum_info =
      static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(NET_BUFFER_LIST_INFO(list, TcpIpChecksumNetBufferListInfo)));
  ULONG64 index = 0;
  // Packets fill record->packets in the clone's net-buffer order, so `index` matches the position
  // of each buffer. The loop stops at the first failed packet creation.
  for (PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(data->clone); NT_SUCCESS(status) && nb != nullptr;
       nb = NET_BUFFER_NEXT_NB(nb), ++index) {
    status = ExternalPacketCreateFromNetBuffer(&record->packets[index], nb, adapter, record);
    if (NT_SUCCESS(status)) TagPacket(record->packets[index], data->incoming, checksum_info);
  }
  // Releasing the record on failure also gives back the clone and the adapter reference it took
  // over.
  if (!NT_SUCCESS(status)) {
    obj_release(record);
    return status;
  }
  // The record is marked ready only after every packet exists and is tagged.
  record->ready = 1;
  *out = record;
  return STATUS_SUCCESS;
}

// Every packet has its verdict and is dropped.
BOOLEAN EveryPacketDropped(NetPktNblRecord* record) {
  // Reads `completed` atomically, since it can be set at the same time the verdicts are being
  // reached. A record that is not complete, for example one with a fragment held for
  // defragmentation, is never reported as all dropped.
  if (std::atomic_ref<UCHAR>(record->completed).load() == 0) return FALSE;
  for (ULONG64 i = 0; i < record->packet_count; ++i) {
    const ExternalPacket* packet = record->packets[i];
    // A single kept packet, or a missing one, means the frame must be absorbed rather than
    // blocked. For example, three dropped packets give TRUE, but dropped, kept, dropped gives
    // FALSE.
    if (packet == nullptr || packet->dropped == 0) return FALSE;
  }
  return TRUE;
}

// A frame the fast check did not pass: cloned, made into a record and processed.
FrameVerdict FilterFrame(const FWPS_INCOMING_VALUES0* values, NET_BUFFER_LIST* list, UCHAR incoming, UINT16 layer_id,
                         WFPAdapt* adapter, NetPktProcessingContext* context, ULONG64 index, NTSTATUS* status) {
  // The classify works on a clone. Each failure before the record exists gives back what was taken
  // so far and blocks the frame.
  PNET_BUFFER_LIST clone = nullptr;
  *status = FwpsAllocateCloneNetBufferList0(list, gWFPLayers.netBufferListPool, gWFPLayers.netBufferPool, 0, &clone);
  if (!NT_SUCCESS(*status)) {
    LOG_FAILED("FwpsAllocateCloneNetBufferList", *status);
    return FrameVerdict::kBlock;
  }
  PVOID reference = nullptr;
  *status = MacFrameAdapterReference(context, adapter, &reference);
  if (!NT_SUCCESS(*status)) {
    FwpsFreeCloneNetBufferList0(clone, 0);
    return FrameVerdict::kBlock;
  }
  MacFrameInjectionData data = {
      clone, reference, ValueU32(values, kInterfaceIndexValue), ValueU32(values, kNdisPortValue), incoming, layer_id};
  NetPktNblRecord* record = nullptr;
  *status = MakeRecord(list, adapter, &data, &record);
  // MakeRecord has already released the clone and the adapter reference on failure, so nothing is
  // left to free here.
  if (!NT_SUCCESS(*status)) return FrameVerdict::kBlock;
  // Passes on where the fast check stopped (`index`), so the packets it already answered are not
  // asked about again.
  MacFrameMarkFastCheck(record, index);
  const NetPktDefragmentators defragmentators = {incoming ? adapter->defrag_v4_in : adapter->defrag_v4_out,
                                                 incoming ? adapter->defrag_v6_in : adapter->defrag_v6_out};
  // The direction is passed as 0 for incoming and 1 for outgoing. The defragmentators are the
  // adapter's pair for that direction.
  NetPkt_ProcessPackets(adapter, record, incoming ? 0 : 1, context, &defragmentators);
  // Block only when every packet was dropped. Otherwise the original frame is absorbed and the
  // survivors travel in the clone.
  const FrameVerdict verdict = EveryPacketDropped(record) ? FrameVerdict::kBlock : FrameVerdict::kAbsorb;
  // Gives up the reference MakeRecord returned.
  obj_release(record);
  return verdict;
}

// A frame of a known adapter, from the adapter's state on.
FrameVerdict ClassifyAdapterFrame(const FWPS_INCOMING_VALUES0* values, NET_BUFFER_LIST* list, UCHAR incoming,
                                  UINT16 layer_id, WFPAdapt* adapter, NTSTATUS* status) {
  // An adapter on the exclude list is permitted before the paused check. A paused adapter that is
  // also excluded still passes.
  if (adapter->excluded) {
    LOG_DBG("Adapter is in exclude list");
    return FrameVerdict::kPermit;
  }
  if (adapter->paused) {
    LOG_DBG("Filter is now in paused state => blocking packet");
    return FrameVerdict::kBlock;
  }
  // Frames flagged for multi-destination reclassification are absorbed without being checked or
  // filtered.
  if ((ValueU32(values, kL2FlagsValue) & FWPS_L2_INCOMING_FLAG_RECLASSIFY_MULTI_DESTINATION) != 0) {
    return FrameVerdict::kAbsorb;
  }
  NetPktProcessingContext* context = MacFrameContextTake();
  // Without a free processing context the frame passes unfiltered.
  if (context == nullptr) return FrameVerdict::kPermit;
  // The context is told whether the classify runs at DISPATCH_LEVEL.
  NetPktProcessingContext_Init(context, KeGetCurrentIrql() == DISPATCH_LEVEL ? 1 : 0);
  FrameVerdict verdict = FrameVerdict::kPermit;
  ULONG64 index = 0;
  // FastMatch returning FALSE means no packet needs filtering, so the frame is permitted. When it
  // returns TRUE, `index` marks the packet where it stopped.
  if (!FastMatch_CheckNetBufferList(list, incoming, adapter->flags, context, &index)) {
    LOG_DBG("Filtering for NBL %#p will be skipped (FastMatch!)", list);
  } else {
    verdict = FilterFrame(values, list, incoming, layer_id, adapter, context, index, status);
  }
  // The context is cleaned up and given back on both paths, so the next frame can take it.
  NetPktProcessingContext_Cleanup(context);
  MacFrameContextGive(context);
  return verdict;
}

// The classify's decision from the injection state on.
FrameVerdict ClassifyFrame(const FWPS_INCOMING_VALUES0* values, NET_BUFFER_LIST* list, UCHAR incoming, UINT16 layer_id,
                           NTSTATUS* status) {
  // The checks run in this order: the driver's own injections, the media type, the adapter lookup,
  // then the adapter's state.
  if (InjectedBySelf(list)) return FrameVerdict::kPermit;
  const UINT32 media_type = ValueU32(values, kMediaTypeValue);
  if (!SupportedMediaType(media_type)) {
    LOG_INFO("Filter doesn't support this media type: %u", media_type);
    return FrameVerdict::kPermit;
  }
  WFPAdapt* adapter = nullptr;
  // A frame of an interface the driver has no adapter for is blocked. STATUS_NOT_FOUND is reported
  // so that the common classify logs the failure.
  if (!WFPAdapt_GetByLUID(&adapter, ValueU64(values, kInterfaceValue))) {
    *status = STATUS_NOT_FOUND;
    LOG_FAILED("WFPAdapt_GetByLUID", *status);
    return FrameVerdict::kBlock;
  }
  const FrameVerdict verdict = ClassifyAdapterFrame(values, list, incoming, layer_id, adapter, status);
  // Releases the reference WFPAdapt_GetByLUID took, after the adapter's last use.
  obj_release(adapter);
  return verdict;
}

// A permit leaves the classify out as it is. A block or an absorb clears the write right and sets
// BLOCK, and an absorb also sets the absorb flag.
VOID WriteVerdict(FWPS_CLASSIFY_OUT0* out, FrameVerdict verdict) {
  if (verdict == FrameVerdict::kPermit) return;
  out->rights &= ~FWPS_RIGHT_ACTION_WRITE;
  if (verdict == FrameVerdict::kAbsorb) out->flags |= FWPS_CLASSIFY_OUT_FLAG_ABSORB;
  out->actionType = FWP_ACTION_BLOCK;
}

}  // namespace

void HvMACFrameNativeClassifyCommon(const FWPS_INCOMING_VALUES0* inFixedValues, const FWPS_INCOMING_METADATA_VALUES0*,
                                    void* layerData, UINT64 flowContext, UCHAR incoming, UINT16 layerId,
                                    FWPS_CLASSIFY_OUT0* classifyOut) {
  // layerData is the chain of net buffer lists. When it is null, only the default permit below is
  // written.
  auto* list = static_cast<NET_BUFFER_LIST*>(layerData);
  TraceFrame(inFixedValues, list, flowContext, incoming);
  // Sets the default permit only when this callout holds the write right. An action an earlier
  // callout fixed is left alone.
  if ((classifyOut->rights & FWPS_RIGHT_ACTION_WRITE) != 0) classifyOut->actionType = FWP_ACTION_PERMIT;
  NTSTATUS status = STATUS_SUCCESS;
  // Filtering needs one of the frame features, an action that is not already BLOCK, and a frame to
  // check. If any is missing, the frame keeps its current action.
  if ((WfpActiveFeatures() & kFrameFilteringFeatures) != 0 && classifyOut->actionType != FWP_ACTION_BLOCK &&
      list != nullptr) {
    WriteVerdict(classifyOut, ClassifyFrame(inFixedValues, list, incoming, layerId, &status));
  }
  if (!NT_SUCCESS(status)) LOG_FAILED("HvMACFrameNativeClassifyCommon", status);
  LOG_DBG(
      "Leaving function  (HvMACFrameNativeClassifyCommon status:%#X) layerData: %#p; flowContext: %#I64x; action=%s%s",
      static_cast<ULONG>(status), layerData, flowContext,
      classifyOut->actionType == FWP_ACTION_BLOCK ? "block" : "permit",
      (classifyOut->flags & FWPS_CLASSIFY_OUT_FLAG_ABSORB) != 0 ? "; absorb" : "");
}

void HvInboundMACFrameNativeClassify(const FWPS_INCOMING_VALUES0* inFixedValues,
                                     const FWPS_INCOMING_METADATA_VALUES0* inMetaValues, void* layerData,
                                     const FWPS_FILTER0*, UINT64 flowContext, FWPS_CLASSIFY_OUT0* classifyOut) {
  // The inbound layer passes incoming = 1 and its own layer ID.
  HvMACFrameNativeClassifyCommon(inFixedValues, inMetaValues, layerData, flowContext, 1,
                                 FWPS_LAYER_INBOUND_MAC_FRAME_NATIVE, classifyOut);
}

void HvOutboundMACFrameNativeClassify(const FWPS_INCOMING_VALUES0* inFixedValues,
                                      const FWPS_INCOMING_METADATA_VALUES0* inMetaValues, void* layerData,
                                      const FWPS_FILTER0*, UINT64 flowContext, FWPS_CLASSIFY_OUT0* classifyOut) {
  // The outbound layer passes incoming = 0, which selects the outbound defragmentators and the
  // direction value 1 for processing.
  HvMACFrameNativeClassifyCommon(inFixedValues, inMetaValues, layerData, flowContext, 0,
                                 FWPS_LAYER_OUTBOUND_MAC_FRAME_NATIVE, classifyOut);
}

// Filter add and delete notifications are only logged, and the result of the logging call is
// returned.
NTSTATUS HvMACFrameNativeNotify(FWPS_CALLOUT_NOTIFY_TYPE notifyType, const GUID* filterKey,
                                const FWPS_FILTER0* filter) {
  return LogCalloutNotification("HvMACFrameNativeNotify", notifyType, filterKey, filter);
}
