// Classify field helpers: one constant field map per supported layer (IPv4 and IPv6), the
// decoding of typed values into `NetAddr`, the direction of a classification, the connection
// description a classify routine starts from, and loopback and self connections.
//
// Kernel mode, up to DISPATCH_LEVEL.

#include "wfp/wfp_utils.h"

#include <cstring>

#include "common/log.h"
#include "km/status.h"
#include "wfp/layers.h"

namespace {

// Address types as the platform numbers them; an address-type value that is no integer reads as
// kAddressTypeInvalid, so it is refused and printed like any other unsupported type.
constexpr UCHAR kAddressTypeUnspecified = 0;
constexpr UCHAR kAddressTypeUnicast = 1;
constexpr UCHAR kAddressTypeInvalid = 5;

// ---------------------------------------------------------------------------------------------
// The maps. The two layers of a pair number their fields alike; each shape is written once and
// spelt out for both. Fields the platform offers but the driver never reads stay absent (the
// stream layers' flags, for one).

#define IPPACKET_MAP(L, FAMILY)                                                                         \
  WFPLayerFieldMap {                                                                                    \
    .family = FAMILY, .local_address = FWPS_FIELD_##L##_IP_LOCAL_ADDRESS,                               \
    .remote_address = FWPS_FIELD_##L##_IP_REMOTE_ADDRESS,                                               \
    .local_address_type = FWPS_FIELD_##L##_IP_LOCAL_ADDRESS_TYPE, .remote_address_type = kNoLayerField, \
    .local_port = kNoLayerField, .remote_port = kNoLayerField, .protocol = kNoLayerField,               \
    .flags = FWPS_FIELD_##L##_FLAGS                                                                     \
  }

#define INBOUND_TRANSPORT_MAP(L, FAMILY)                                                                \
  WFPLayerFieldMap {                                                                                    \
    .family = FAMILY, .local_address = FWPS_FIELD_##L##_IP_LOCAL_ADDRESS,                               \
    .remote_address = FWPS_FIELD_##L##_IP_REMOTE_ADDRESS,                                               \
    .local_address_type = FWPS_FIELD_##L##_IP_LOCAL_ADDRESS_TYPE, .remote_address_type = kNoLayerField, \
    .local_port = FWPS_FIELD_##L##_IP_LOCAL_PORT, .remote_port = FWPS_FIELD_##L##_IP_REMOTE_PORT,       \
    .protocol = FWPS_FIELD_##L##_IP_PROTOCOL, .flags = FWPS_FIELD_##L##_FLAGS                           \
  }

// The outbound layers also tell the destination's address type.
#define OUTBOUND_MAP(L, FAMILY)                                                                                        \
  WFPLayerFieldMap {                                                                                                   \
    .family = FAMILY, .local_address = FWPS_FIELD_##L##_IP_LOCAL_ADDRESS,                                              \
    .remote_address = FWPS_FIELD_##L##_IP_REMOTE_ADDRESS,                                                              \
    .local_address_type = FWPS_FIELD_##L##_IP_LOCAL_ADDRESS_TYPE,                                                      \
    .remote_address_type = FWPS_FIELD_##L##_IP_DESTINATION_ADDRESS_TYPE, .local_port = FWPS_FIELD_##L##_IP_LOCAL_PORT, \
    .remote_port = FWPS_FIELD_##L##_IP_REMOTE_PORT, .protocol = FWPS_FIELD_##L##_IP_PROTOCOL,                          \
    .flags = FWPS_FIELD_##L##_FLAGS                                                                                    \
  }

#define STREAM_MAP(L, FAMILY)                                                                           \
  WFPLayerFieldMap {                                                                                    \
    .family = FAMILY, .local_address = FWPS_FIELD_##L##_IP_LOCAL_ADDRESS,                               \
    .remote_address = FWPS_FIELD_##L##_IP_REMOTE_ADDRESS,                                               \
    .local_address_type = FWPS_FIELD_##L##_IP_LOCAL_ADDRESS_TYPE, .remote_address_type = kNoLayerField, \
    .local_port = FWPS_FIELD_##L##_IP_LOCAL_PORT, .remote_port = FWPS_FIELD_##L##_IP_REMOTE_PORT,       \
    .protocol = kNoLayerField, .flags = kNoLayerField                                                   \
  }

// Resource assignment and release: the local endpoint only.
#define ALE_RESOURCE_MAP(L, FAMILY)                                                                        \
  WFPLayerFieldMap {                                                                                       \
    .family = FAMILY, .local_address = FWPS_FIELD_##L##_IP_LOCAL_ADDRESS, .remote_address = kNoLayerField, \
    .local_address_type = FWPS_FIELD_##L##_IP_LOCAL_ADDRESS_TYPE, .remote_address_type = kNoLayerField,    \
    .local_port = FWPS_FIELD_##L##_IP_LOCAL_PORT, .remote_port = kNoLayerField,                            \
    .protocol = FWPS_FIELD_##L##_IP_PROTOCOL, .flags = FWPS_FIELD_##L##_FLAGS                              \
  }

// Receive-accept and endpoint closure: both endpoints, no destination address type.
#define ALE_ENDPOINTS_MAP(L, FAMILY)                                                                    \
  WFPLayerFieldMap {                                                                                    \
    .family = FAMILY, .local_address = FWPS_FIELD_##L##_IP_LOCAL_ADDRESS,                               \
    .remote_address = FWPS_FIELD_##L##_IP_REMOTE_ADDRESS,                                               \
    .local_address_type = FWPS_FIELD_##L##_IP_LOCAL_ADDRESS_TYPE, .remote_address_type = kNoLayerField, \
    .local_port = FWPS_FIELD_##L##_IP_LOCAL_PORT, .remote_port = FWPS_FIELD_##L##_IP_REMOTE_PORT,       \
    .protocol = FWPS_FIELD_##L##_IP_PROTOCOL, .flags = FWPS_FIELD_##L##_FLAGS                           \
  }

struct LayerFieldMapEntry {
  USHORT layer_id;
  WFPLayerFieldMap map;
};

constexpr LayerFieldMapEntry kLayerFieldMaps[] = {
    {FWPS_LAYER_INBOUND_IPPACKET_V4, IPPACKET_MAP(INBOUND_IPPACKET_V4, kNetAddrFamilyIPv4)},
    {FWPS_LAYER_INBOUND_IPPACKET_V6, IPPACKET_MAP(INBOUND_IPPACKET_V6, kNetAddrFamilyIPv6)},
    {FWPS_LAYER_OUTBOUND_IPPACKET_V4, IPPACKET_MAP(OUTBOUND_IPPACKET_V4, kNetAddrFamilyIPv4)},
    {FWPS_LAYER_OUTBOUND_IPPACKET_V6, IPPACKET_MAP(OUTBOUND_IPPACKET_V6, kNetAddrFamilyIPv6)},
    {FWPS_LAYER_INBOUND_TRANSPORT_V4, INBOUND_TRANSPORT_MAP(INBOUND_TRANSPORT_V4, kNetAddrFamilyIPv4)},
    {FWPS_LAYER_INBOUND_TRANSPORT_V6, INBOUND_TRANSPORT_MAP(INBOUND_TRANSPORT_V6, kNetAddrFamilyIPv6)},
    {FWPS_LAYER_OUTBOUND_TRANSPORT_V4, OUTBOUND_MAP(OUTBOUND_TRANSPORT_V4, kNetAddrFamilyIPv4)},
    {FWPS_LAYER_OUTBOUND_TRANSPORT_V6, OUTBOUND_MAP(OUTBOUND_TRANSPORT_V6, kNetAddrFamilyIPv6)},
    {FWPS_LAYER_STREAM_V4, STREAM_MAP(STREAM_V4, kNetAddrFamilyIPv4)},
    {FWPS_LAYER_STREAM_V6, STREAM_MAP(STREAM_V6, kNetAddrFamilyIPv6)},
    {FWPS_LAYER_ALE_RESOURCE_ASSIGNMENT_V4, ALE_RESOURCE_MAP(ALE_RESOURCE_ASSIGNMENT_V4, kNetAddrFamilyIPv4)},
    {FWPS_LAYER_ALE_RESOURCE_ASSIGNMENT_V6, ALE_RESOURCE_MAP(ALE_RESOURCE_ASSIGNMENT_V6, kNetAddrFamilyIPv6)},
    {FWPS_LAYER_ALE_RESOURCE_RELEASE_V4, ALE_RESOURCE_MAP(ALE_RESOURCE_RELEASE_V4, kNetAddrFamilyIPv4)},
    {FWPS_LAYER_ALE_RESOURCE_RELEASE_V6, ALE_RESOURCE_MAP(ALE_RESOURCE_RELEASE_V6, kNetAddrFamilyIPv6)},
    {FWPS_LAYER_ALE_AUTH_RECV_ACCEPT_V4, ALE_ENDPOINTS_MAP(ALE_AUTH_RECV_ACCEPT_V4, kNetAddrFamilyIPv4)},
    {FWPS_LAYER_ALE_AUTH_RECV_ACCEPT_V6, ALE_ENDPOINTS_MAP(ALE_AUTH_RECV_ACCEPT_V6, kNetAddrFamilyIPv6)},
    {FWPS_LAYER_ALE_ENDPOINT_CLOSURE_V4, ALE_ENDPOINTS_MAP(ALE_ENDPOINT_CLOSURE_V4, kNetAddrFamilyIPv4)},
    {FWPS_LAYER_ALE_ENDPOINT_CLOSURE_V6, ALE_ENDPOINTS_MAP(ALE_ENDPOINT_CLOSURE_V6, kNetAddrFamilyIPv6)},
    {FWPS_LAYER_ALE_AUTH_CONNECT_V4, OUTBOUND_MAP(ALE_AUTH_CONNECT_V4, kNetAddrFamilyIPv4)},
    {FWPS_LAYER_ALE_AUTH_CONNECT_V6, OUTBOUND_MAP(ALE_AUTH_CONNECT_V6, kNetAddrFamilyIPv6)},
    {FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4, OUTBOUND_MAP(ALE_FLOW_ESTABLISHED_V4, kNetAddrFamilyIPv4)},
    {FWPS_LAYER_ALE_FLOW_ESTABLISHED_V6, OUTBOUND_MAP(ALE_FLOW_ESTABLISHED_V6, kNetAddrFamilyIPv6)},
};

#undef IPPACKET_MAP
#undef INBOUND_TRANSPORT_MAP
#undef OUTBOUND_MAP
#undef STREAM_MAP
#undef ALE_RESOURCE_MAP
#undef ALE_ENDPOINTS_MAP

constexpr WFPLayerFieldMap kUnsupportedLayerMap = {
    .family = kNetAddrFamilyUnset,
    .local_address = kNoLayerField,
    .remote_address = kNoLayerField,
    .local_address_type = kNoLayerField,
    .remote_address_type = kNoLayerField,
    .local_port = kNoLayerField,
    .remote_port = kNoLayerField,
    .protocol = kNoLayerField,
    .flags = kNoLayerField,
};

// ---------------------------------------------------------------------------------------------
// Reading typed values.

// The value at `position`, or nullptr when the layer has no such field. A position past the
// values' count counts as absent too: reading it would leave the platform's array.
// An integer value of at least `min_bits` bits (up to 64, signed or unsigned), widened to 64
// bits. A 64-bit value without its storage is no integer.
bool IntegerValue(const FWP_VALUE0& value, unsigned min_bits, ULONG64* out) {
  unsigned bits = 0;
  ULONG64 widened = 0;
  switch (value.type) {
    case FWP_UINT8:
      bits = 8, widened = value.uint8;
      break;
    case FWP_INT8:
      bits = 8, widened = static_cast<ULONG64>(static_cast<INT64>(value.int8));
      break;
    case FWP_UINT16:
      bits = 16, widened = value.uint16;
      break;
    case FWP_INT16:
      bits = 16, widened = static_cast<ULONG64>(static_cast<INT64>(value.int16));
      break;
    case FWP_UINT32:
      bits = 32, widened = value.uint32;
      break;
    case FWP_INT32:
      bits = 32, widened = static_cast<ULONG64>(static_cast<INT64>(value.int32));
      break;
    case FWP_UINT64:
      if (value.uint64 == nullptr) return false;
      bits = 64, widened = *value.uint64;
      break;
    case FWP_INT64:
      if (value.int64 == nullptr) return false;
      bits = 64, widened = static_cast<ULONG64>(*value.int64);
      break;
    default:
      return false;
  }
  if (bits < min_bits) return false;
  *out = widened;
  return true;
}

bool IsIPv4AddressValue(const FWP_VALUE0& value) { return value.type == FWP_UINT32 || value.type == FWP_INT32; }

bool IsIPv6AddressValue(const FWP_VALUE0& value) {
  return value.type == FWP_BYTE_ARRAY16_TYPE && value.byteArray16 != nullptr;
}

// Whether the value holds an address of the family. A value of the other family's type is refused
// here rather than handed to FillNetAddrFromValue, which would zero the whole record (protocol
// and family included) and report nothing.
bool IsAddressValueOf(USHORT family, const FWP_VALUE0& value) {
  if (family == kNetAddrFamilyIPv4) return IsIPv4AddressValue(value);
  if (family == kNetAddrFamilyIPv6) return IsIPv6AddressValue(value);
  return false;
}

// Absent: unicast; empty: unspecified; an integer: its low byte; anything else: invalid.
UCHAR AddressTypeOf(const FWP_VALUE0* value) {
  if (value == nullptr) return kAddressTypeUnicast;
  if (value->type == FWP_EMPTY) return kAddressTypeUnspecified;
  ULONG64 integer = 0;
  if (!IntegerValue(*value, 8, &integer)) return kAddressTypeInvalid;
  return static_cast<UCHAR>(integer);
}

bool IsSupportedAddressType(UCHAR type) { return type == kAddressTypeUnspecified || type == kAddressTypeUnicast; }

// The low 16 bits of an integer value of 16 to 64 bits; 0 for any other value. For ICMP the port
// fields carry the message type and code, which are no ports.
USHORT PortOf(const FWP_VALUE0& value, UCHAR protocol) {
  ULONG64 integer = 0;
  if (protocol == kIpProtocolIcmp || protocol == kIpProtocolIcmpV6) return 0;
  return IntegerValue(value, 16, &integer) ? static_cast<USHORT>(integer) : 0;
}

ULONG IPv4AddressOf(const NetAddr& address) {
  ULONG host_order = 0;
  std::memcpy(&host_order, address.address, sizeof(host_order));
  return host_order;
}

// The address at `position`, decoded; false when the layer has no such field or it does not decode.
bool DecodeAddressField(const WFPLayerFieldMap* map, const FWPS_INCOMING_VALUES0* values, ULONG position,
                        NetAddr* address) {
  const FWP_VALUE0* value = IncomingFieldValue(values, position);
  if (value == nullptr) return false;
  return FillNetAddrFromValue(map, value, address) != FALSE;
}

// Whether a field the layer does not give may be missing under `tolerance`; the line when not.
bool MayBeMissing(ULONG tolerance, ULONG optional, const char* field, unsigned layer) {
  if ((tolerance & optional) != 0) return true;
  LOG_ERR("No %s for this layer (%u)", field, layer);
  return false;
}

// The port at `position` into `address`; false when the layer has no such field.
bool FillPortField(const FWPS_INCOMING_VALUES0* values, ULONG position, UCHAR protocol, NetAddr* address) {
  const FWP_VALUE0* value = IncomingFieldValue(values, position);
  if (value == nullptr) return false;
  address->port = PortOf(*value, protocol);
  return true;
}

// FillConnectionInfo's steps; on failure the record holds whatever the steps before reached.
NTSTATUS FillConnectionInfoSteps(ConnectionInfo* info, const FWPS_INCOMING_VALUES0* values, ULONG tolerance) {
  *info = {};
  const WFPLayerFieldMap* map = nullptr;
  NTSTATUS status = GetLayerFieldMap(values->layerId, &map);
  if (!NT_SUCCESS(status)) return status;
  const unsigned layer = values->layerId;

  const UCHAR local_type = AddressTypeOf(IncomingFieldValue(values, map->local_address_type));
  if (!IsSupportedAddressType(local_type)) {
    LOG_ERR("Local address type (%d) is not supported", local_type);
    return STATUS_NOT_SUPPORTED;
  }
  const UCHAR remote_type = AddressTypeOf(IncomingFieldValue(values, map->remote_address_type));
  if (!IsSupportedAddressType(remote_type)) {
    LOG_ERR("Remote address type (%d) is not supported", remote_type);
    return STATUS_NOT_SUPPORTED;
  }

  info->local.family = map->family;
  info->remote.family = map->family;

  const FWP_VALUE0* protocol_value = IncomingFieldValue(values, map->protocol);
  ULONG64 protocol = 0;
  if (protocol_value != nullptr && IntegerValue(*protocol_value, 8, &protocol)) {
    info->flags |= kConnInfoProtocolFromValues;
  } else if ((tolerance & kFillMissingProtocolIsZero) == 0) {
    LOG_ERR("No protocol for this layer (%u) or protocol not filled", layer);
    return STATUS_NOT_SUPPORTED;
  }
  info->protocol = static_cast<UCHAR>(protocol);
  info->local.protocol = info->protocol;
  info->remote.protocol = info->protocol;

  // An unspecified local address (a wildcard bind) stays zero, with the layer's family.
  const FWP_VALUE0* local_address = IncomingFieldValue(values, map->local_address);
  if (local_address == nullptr) {
    if (!MayBeMissing(tolerance, kFillLocalOptional, "local address", layer)) return STATUS_NOT_SUPPORTED;
  } else if (local_type != kAddressTypeUnspecified && IsAddressValueOf(map->family, *local_address)) {
    FillNetAddrFromValue(map, local_address, &info->local);
  }
  if (!FillPortField(values, map->local_port, info->protocol, &info->local)) {
    if (!MayBeMissing(tolerance, kFillLocalOptional, "local port", layer)) return STATUS_NOT_SUPPORTED;
  }

  const FWP_VALUE0* remote_address = IncomingFieldValue(values, map->remote_address);
  if (remote_address != nullptr && IsAddressValueOf(map->family, *remote_address)) {
    FillNetAddrFromValue(map, remote_address, &info->remote);
  } else if (!MayBeMissing(tolerance, kFillRemoteOptional, "remote address", layer)) {
    return STATUS_NOT_SUPPORTED;
  }
  if (!FillPortField(values, map->remote_port, info->protocol, &info->remote)) {
    if (!MayBeMissing(tolerance, kFillRemoteOptional, "remote port", layer)) return STATUS_NOT_SUPPORTED;
  }

  ULONG direction = kPacketOutbound;
  status = GetPacketDirectionForLayer(values->layerId, values, &direction);
  if (NT_SUCCESS(status)) {
    info->flags |= kConnInfoDirectionKnown;
  } else if ((tolerance & kFillDirectionOptional) != 0) {
    direction = kPacketOutbound;
  } else {
    LOG_FAILED("GetPacketDirectionForLayer", status);
    return status;
  }

  info->outbound = direction == kPacketOutbound ? 1 : 0;
  info->flags |= kConnInfoFilled;
  info->not_tcp = info->protocol != kIpProtocolTcp ? 1 : 0;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS GetLayerFieldMap(USHORT layer_id, const WFPLayerFieldMap** map) {
  for (const LayerFieldMapEntry& entry : kLayerFieldMaps) {
    if (entry.layer_id == layer_id) {
      *map = &entry.map;
      return STATUS_SUCCESS;
    }
  }
  *map = &kUnsupportedLayerMap;
  return STATUS_NOT_SUPPORTED;
}

BOOLEAN FillNetAddrFromValue(const WFPLayerFieldMap* map, const FWP_VALUE0* value, NetAddr* address) {
  address->family = map->family;
  if (map->family == kNetAddrFamilyIPv4) {
    if (value->type == FWP_EMPTY || IsIPv4AddressValue(*value)) {
      ULONG host_order = 0;
      if (value->type == FWP_UINT32) host_order = value->uint32;
      if (value->type == FWP_INT32) host_order = static_cast<ULONG>(value->int32);
      std::memset(address->address, 0, kNetAddrBytes);
      std::memcpy(address->address, &host_order, sizeof(host_order));
      return TRUE;
    }
  } else if (map->family == kNetAddrFamilyIPv6) {
    if (value->type == FWP_EMPTY) {
      std::memset(address->address, 0, kNetAddrBytes);
      return TRUE;
    }
    if (IsIPv6AddressValue(*value)) {
      std::memcpy(address->address, value->byteArray16->byteArray16, kNetAddrBytes);
      return TRUE;
    }
  }
  *address = {};
  return FALSE;
}

NTSTATUS GetPacketDirectionForLayer(USHORT layer_id, const FWPS_INCOMING_VALUES0* values, ULONG* direction) {
  ULONG direction_field = kNoLayerField;
  switch (layer_id) {
    case FWPS_LAYER_INBOUND_IPPACKET_V4:
    case FWPS_LAYER_INBOUND_IPPACKET_V6:
    case FWPS_LAYER_INBOUND_TRANSPORT_V4:
    case FWPS_LAYER_INBOUND_TRANSPORT_V6:
    case FWPS_LAYER_ALE_AUTH_RECV_ACCEPT_V4:
    case FWPS_LAYER_ALE_AUTH_RECV_ACCEPT_V6:
      *direction = kPacketInbound;
      return STATUS_SUCCESS;
    case FWPS_LAYER_OUTBOUND_IPPACKET_V4:
    case FWPS_LAYER_OUTBOUND_IPPACKET_V6:
    case FWPS_LAYER_OUTBOUND_TRANSPORT_V4:
    case FWPS_LAYER_OUTBOUND_TRANSPORT_V6:
    case FWPS_LAYER_ALE_AUTH_CONNECT_V4:
    case FWPS_LAYER_ALE_AUTH_CONNECT_V6:
      *direction = kPacketOutbound;
      return STATUS_SUCCESS;
    case FWPS_LAYER_STREAM_V4:
      direction_field = FWPS_FIELD_STREAM_V4_DIRECTION;
      break;
    case FWPS_LAYER_STREAM_V6:
      direction_field = FWPS_FIELD_STREAM_V6_DIRECTION;
      break;
    case FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4:
      direction_field = FWPS_FIELD_ALE_FLOW_ESTABLISHED_V4_DIRECTION;
      break;
    case FWPS_LAYER_ALE_FLOW_ESTABLISHED_V6:
      direction_field = FWPS_FIELD_ALE_FLOW_ESTABLISHED_V6_DIRECTION;
      break;
    default:
      break;
  }
  // A layer that tells the direction in a value: a missing value or one that is no integer leaves
  // it as undetermined as a layer without one.
  const FWP_VALUE0* value = direction_field != kNoLayerField ? IncomingFieldValue(values, direction_field) : nullptr;
  ULONG64 integer = 0;
  if (value != nullptr && IntegerValue(*value, 8, &integer)) {
    *direction = static_cast<ULONG>(integer);
    return STATUS_SUCCESS;
  }
  *direction = kPacketOutbound;
  return STATUS_NOT_SUPPORTED;
}

const FWP_VALUE0* IncomingFieldValue(const FWPS_INCOMING_VALUES0* values, ULONG position) {
  if (position == kNoLayerField || position >= values->valueCount) return nullptr;
  return &values->incomingValue[position].value;
}

BOOLEAN IsLoopbackNetAddr(const NetAddr* address) {
  if (address->family == kNetAddrFamilyIPv4) return (IPv4AddressOf(*address) >> 24) == 127;
  static constexpr UCHAR kIPv6Loopback[kNetAddrBytes] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(address->address, kIPv6Loopback, kNetAddrBytes) == 0;
}

NTSTATUS FillConnectionInfo(ConnectionInfo* info, const FWPS_INCOMING_VALUES0* values,
                            const FWPS_INCOMING_METADATA_VALUES0* /*metadata*/, ULONG tolerance) {
  const NTSTATUS status = FillConnectionInfoSteps(info, values, tolerance);
  // A caller never sees half a description.
  if (!NT_SUCCESS(status)) *info = {};
  return status;
}

BOOLEAN IsLocalConnection(const WFPLayerFieldMap* map, const FWPS_INCOMING_VALUES0* values, NetAddr* remote) {
  NetAddr remote_address{};
  NetAddr local_address{};
  const bool remote_decoded = DecodeAddressField(map, values, map->remote_address, &remote_address);
  const bool local_decoded = DecodeAddressField(map, values, map->local_address, &local_address);
  if (remote != nullptr) *remote = remote_decoded ? remote_address : NetAddr{};
  if (!remote_decoded) return FALSE;
  if (IsLoopbackNetAddr(&remote_address)) return TRUE;
  const size_t compared = map->family == kNetAddrFamilyIPv4 ? sizeof(ULONG) : kNetAddrBytes;
  return local_decoded && std::memcmp(remote_address.address, local_address.address, compared) == 0;
}

UINT64 FwpValueToU64(const FWP_VALUE0* value) {
  if (value->type == FWP_EMPTY) return 0;
  // A 64-bit value whose storage is missing reads like a value of no integer type.
  ULONG64 integer = 0;
  return IntegerValue(*value, 8, &integer) ? integer : ~UINT64{0};
}

UINT32 FwpValueToU32(const FWP_VALUE0* value) {
  if (value->type == FWP_UINT64 || value->type == FWP_INT64) return 0xFFFFFFFF;
  // Sign extension to 64 bits keeps the 32-bit one in its low half.
  return static_cast<UINT32>(FwpValueToU64(value));
}
