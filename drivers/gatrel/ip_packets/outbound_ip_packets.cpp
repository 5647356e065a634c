// The OUTBOUND_IPPACKET_V4 callout: the identifications of each list's packets, stored in the
// security association of their address pair.
//
// Kernel mode: classify up to DISPATCH_LEVEL, notify at PASSIVE_LEVEL.

#include "common/ip_addr_text.h"
#include "common/log.h"
#include "connections/force_disconnect_layers.h"
#include "corbel/associations.h"
#include "corbel/options.h"
#include "ip_packets/ip_packet_layers.h"
#include "km/interlocked.h"
#include "km/status.h"
#include "settings/wfp_driver_settings.h"
#include "wfp/callout_notify.h"
#include "wfp/wfp_utils.h"

namespace {

// Active features bits 3 and 4: the identifications of outbound packets are wanted.
constexpr ULONG kPacketIdFeatures = 0x18;
// Config_Association_StorePacketsID's flags and direction byte for outbound packets.
constexpr ULONG kStoreFlags = 3;
constexpr UCHAR kStoreDirection = 0;

ULONG AddressValue(const FWPS_INCOMING_VALUES0* values, ULONG position) {
  const FWP_VALUE0* value = IncomingFieldValue(values, position);
  return value != nullptr ? FwpValueToU32(value) : 0;
}

VOID TraceOutgoingPacket(const FWPS_INCOMING_VALUES0* values, void* layer_data, UINT64 flow_context) {
  if (!LOG_ENABLED(LOG_LEVEL_DBG)) return;
  const WFPLayerFieldMap* map = nullptr;
  GetLayerFieldMap(values->layerId, &map);  // a layer without a map gives the all-absent one
  const ULONG local = AddressValue(values, map->local_address);
  const ULONG remote = AddressValue(values, map->remote_address);
  LOG_DBG(
      "Entering function (HvIPPacketClassifyOutboundV4) Detected outgoing packet: Local: %u.%u.%u.%u; Remote: "
      "%u.%u.%u.%u; layerData: %#p; flowContext: %#I64x",
      local >> 24, (local >> 16) & 0xFF, (local >> 8) & 0xFF, local & 0xFF, remote >> 24, (remote >> 16) & 0xFF,
      (remote >> 8) & 0xFF, remote & 0xFF, layer_data, flow_context);
}

BOOLEAN PacketIdsRequired() {
  return (WfpActiveFeatures() & kPacketIdFeatures) != 0 &&
         ReadUCharNoFence(&GetFastOptionsTablePtr()->NoSAPacketIds) == 0;
}

VOID LogGroup(const PacketIdRange& range, ULONG64 first_packet) {
  if (!LOG_ENABLED(LOG_LEVEL_INFO)) return;
  char local[kIPAddrTextChars];
  char remote[kIPAddrTextChars];
  IPAddrToStringA(range.local.address, range.local.family, local);
  IPAddrToStringA(range.remote.address, range.remote.family, remote);
  LOG_INFO("* Packets %Iu..%Iu info: Proto: %u; PktID: %04x..%04x: local: %s:%u; remote: %s:%u",
           static_cast<SIZE_T>(first_packet), static_cast<SIZE_T>(first_packet + range.packets - 1),
           static_cast<ULONG>(range.local.protocol), static_cast<ULONG>(range.first_identification),
           static_cast<ULONG>(range.last_identification), local, static_cast<ULONG>(range.local.port), remote,
           static_cast<ULONG>(range.remote.port));
}

// Whether the identification lies in the range first..last, which ends 0x10000 higher when it
// wraps past 0xFFFF.
BOOLEAN InRange(USHORT identification, const PacketIdRange& range) {
  const ULONG first = range.first_identification;
  ULONG last = range.last_identification;
  if (last < first) last += 0x10000;
  return (identification >= first && identification <= last) ||
         (identification + 0x10000u >= first && identification + 0x10000u <= last);
}

// A group of the same pair whose identifications the previous group stored already.
BOOLEAN RepeatsPreviousGroup(const PacketIdRange& group, const PacketIdRange* previous) {
  if (previous == nullptr || !SamePacketIdPair(group, *previous)) return FALSE;
  return InRange(group.first_identification, *previous) || InRange(group.last_identification, *previous);
}

NTSTATUS StoreGroup(const PacketIdRange& group) {
  NTSTATUS status = Config_Association_StorePacketsID(kStoreFlags, kStoreDirection, &group.local, &group.remote,
                                                      group.first_identification, group.last_identification);
  if (status == STATUS_NOT_FOUND) return STATUS_SUCCESS;  // no association for the pair
  if (!NT_SUCCESS(status)) LOG_FAILED("Config_Association_StorePacketID", status);
  return status;
}

// Every group of the list, each stored unless it repeats the one before; the first net buffer that
// does not parse ends the walk.
NTSTATUS StoreListPacketIds(USHORT layer_id, const FWPS_INCOMING_METADATA_VALUES0* metadata, NET_BUFFER_LIST* list) {
  NTSTATUS result = STATUS_SUCCESS;
  NET_BUFFER* current = NET_BUFFER_LIST_FIRST_NB(list);
  ULONG64 packet_number = 1;
  PacketIdRange previous;
  BOOLEAN has_previous = FALSE;
  BOOLEAN more = current != nullptr;
  while (more) {
    PacketIdRange group;
    NTSTATUS status = FillPacketIDInfo(layer_id, metadata, &current, &group, &more);
    if (!NT_SUCCESS(status)) {
      LOG_FAILED("FillPacketIDInfo", status);
      return status;
    }
    LogGroup(group, packet_number);
    packet_number += group.packets;
    if (!RepeatsPreviousGroup(group, has_previous ? &previous : nullptr)) {
      status = StoreGroup(group);
      if (!NT_SUCCESS(status)) result = status;
    }
    previous = group;
    has_previous = TRUE;
  }
  return result;
}

}  // namespace

void HvIPPacketClassifyOutboundV4(const FWPS_INCOMING_VALUES0* inFixedValues,
                                  const FWPS_INCOMING_METADATA_VALUES0* inMetaValues, void* layerData,
                                  const FWPS_FILTER0*, UINT64 flowContext, FWPS_CLASSIFY_OUT0* classifyOut) {
  TraceOutgoingPacket(inFixedValues, layerData, flowContext);
  NTSTATUS status = STATUS_SUCCESS;
  if (!PacketIdsRequired()) {
    LOG_INFO("Packet ID's are not required");
  } else {
    USHORT family = 0;
    status = GetAddressFamilyForLayer(inFixedValues->layerId, &family);
    if (!NT_SUCCESS(status)) {
      LOG_FAILED("GetAddressFamilyForLayer", status);
    } else if (family == kNetAddrFamilyIPv4 && classifyOut->actionType != FWP_ACTION_BLOCK && layerData != nullptr) {
      status = StoreListPacketIds(inFixedValues->layerId, inMetaValues, static_cast<NET_BUFFER_LIST*>(layerData));
    }
  }
  classifyOut->actionType = FWP_ACTION_CONTINUE;
  classifyOut->flags = 0;
  if (!NT_SUCCESS(status)) LOG_FAILED("HvIPPacketClassifyOutboundV4", status);
}

NTSTATUS HvIPPacketNotify(FWPS_CALLOUT_NOTIFY_TYPE notifyType, const GUID* filterKey, const FWPS_FILTER0* filter) {
  return LogCalloutNotification("HvIPPacketNotify", notifyType, filterKey, filter);
}
