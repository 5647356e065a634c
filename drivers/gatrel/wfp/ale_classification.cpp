// The steps every classify routine of the ALE and flow layers shares (see ale_classification.h).
//
// Kernel mode, up to DISPATCH_LEVEL.

#include "wfp/ale_classification.h"

#include "common/log.h"
#include "km/rtl.h"
#include "km/status.h"
#include "wfp/injection.h"
#include "wfp/layers.h"
#include "wfp/wfp_objects.h"

namespace {

// Written, terminator included, for any address that cannot be decoded; the static_assert in
// AddressText keeps it within the caller's kIPAddrTextChars buffer.
constexpr char kUndecodedAddress[] = "<unexpected>";

// A missing port reads as 0; otherwise the cast keeps the low 16 bits of FwpValueToU32, so a value
// of an unsupported type (all ones) shows as 0xFFFF.
USHORT PortText(const FWP_VALUE0* value) { return value != nullptr ? static_cast<USHORT>(FwpValueToU32(value)) : 0; }

VOID AddressText(const AleClassification* c, ULONG position, char (&text)[kIPAddrTextChars]) {
  // Null for kNoLayerField or a position past the value count, and FillNetAddrFromValue refuses a
  // value of the other family's type; both fall to the fixed text.
  const FWP_VALUE0* value = IncomingFieldValue(c->values, position);
  NetAddr address{};
  if (value != nullptr && FillNetAddrFromValue(c->map, value, &address)) {
    IPAddrToStringA(address.address, address.family, text);
  } else {
    static_assert(sizeof(kUndecodedAddress) <= kIPAddrTextChars);
    RtlCopyMemory(text, kUndecodedAddress, sizeof(kUndecodedAddress));
  }
}

// The client record a connection's description carries, as the classification's process has it.

}  // namespace

NTSTATUS BeginAleClassification(AleClassification* c, const char* routine, const FWPS_INCOMING_VALUES0* values,
                                const FWPS_INCOMING_METADATA_VALUES0* metadata, void* layer_data, UINT64 flow_context,
                                FWPS_CLASSIFY_OUT0* out) {
  *c = {};
  // The record was zeroed just before, so blocked, may_write, endpoint_handle and status stay
  // FALSE or 0 unless set below.
  c->routine = routine;
  c->values = values;
  c->metadata = metadata;
  c->layer_data = layer_data;
  c->flow_context = flow_context;
  c->out = out;
  if (FWPS_IS_METADATA_FIELD_PRESENT(metadata, FWPS_METADATA_FIELD_TRANSPORT_ENDPOINT_HANDLE)) {
    c->endpoint_handle = metadata->transportEndpointHandle;
  }
  if ((out->rights & FWPS_RIGHT_ACTION_WRITE) != 0) {
    out->actionType = FWP_ACTION_PERMIT;
    c->may_write = TRUE;
  }
  // The map is looked up after the permit, so on STATUS_NOT_SUPPORTED the permit already written
  // stands and status keeps the failure for EndAleClassification to log.
  c->status = GetLayerFieldMap(values->layerId, &c->map);
  return c->status;
}

VOID EndAleClassification(const AleClassification* c) {
  if (!NT_SUCCESS(c->status)) LOG_ERR("%s failed: 0x%08X", c->routine, static_cast<ULONG>(c->status));
  LOG_DBG("Leaving function  (%s status:%#X)", c->routine, static_cast<ULONG>(c->status));
}

VOID AleBlock(AleClassification* c) {
  // Clearing the write right keeps filters evaluated later from overwriting this block.
  c->out->rights &= ~FWPS_RIGHT_ACTION_WRITE;
  c->out->actionType = FWP_ACTION_BLOCK;
  c->blocked = TRUE;
}

ULONG AleFlags(const AleClassification* c) {
  const FWP_VALUE0* value = IncomingFieldValue(c->values, c->map->flags);
  return value != nullptr ? FwpValueToU32(value) : 0;
}

BOOLEAN AleIsReauthorization(const AleClassification* c) {
  // An absent FLAGS field reads 0, so such a classification is never a reauthorization.
  return (AleFlags(c) & FWP_CONDITION_FLAG_IS_REAUTHORIZE) != 0;
}

UCHAR AleProtocol(const AleClassification* c) {
  const FWP_VALUE0* value = IncomingFieldValue(c->values, c->map->protocol);
  return value != nullptr ? static_cast<UCHAR>(FwpValueToU32(value)) : 0;
}

BOOLEAN AlePassesOwnInjection(const AleClassification* c) {
  // Queries the transport injection handle; injected now or earlier by this driver both count, and
  // anything else returns FALSE without a log line.
  if (c->layer_data == nullptr) return FALSE;
  const FWPS_PACKET_INJECTION_STATE state = FwpsQueryPacketInjectionState0(
      gWFPLayers.injectionHandle, static_cast<const NET_BUFFER_LIST*>(c->layer_data), nullptr);
  if (state != FWPS_PACKET_INJECTED_BY_SELF && state != FWPS_PACKET_PREVIOUSLY_INJECTED_BY_SELF) return FALSE;
  LOG_DBG("Packet with layerData: %#p is already injected by self", c->layer_data);
  return TRUE;
}

VOID DescribeAleEndpoints(const AleClassification* c, AleEndpointTexts* texts) {
  AddressText(c, c->map->local_address, texts->local);
  AddressText(c, c->map->remote_address, texts->remote);
  texts->local_port = PortText(IncomingFieldValue(c->values, c->map->local_port));
  texts->remote_port = PortText(IncomingFieldValue(c->values, c->map->remote_port));
}
