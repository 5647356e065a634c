// The positions of each layer's values (wfp/layers.h) and the values a life gives them.

#include "hostsim/layer_values.h"

#include <cstring>
#include <stdexcept>

#include "wfp/layers.h"

namespace hostsim {
namespace {

// Marks a value the layer does not carry; put() skips it, so that slot keeps its
// default-constructed ClassifyField.
constexpr int kAbsent = -1;

// Where a layer keeps the values a life fills in; the IPv4 and IPv6 layers of a pair agree.
struct Positions {
  // Each member is the index of that value in the layer's incoming-value array, taken from the V4
  // field enumerators and used for V6 as well.
  int local_address = kAbsent;
  int local_address_type = kAbsent;
  int local_port = kAbsent;
  int protocol = kAbsent;
  int remote_address = kAbsent;
  int remote_port = kAbsent;
  int destination_address_type = kAbsent;
  int flags = kAbsent;
  int direction = kAbsent;
  int interface_index = kAbsent;
  int sub_interface_index = kAbsent;
  int arrival_interface_index = kAbsent;
  int compartment_id = kAbsent;
  // The layer's _MAX, the size of the field vector; it must exceed every position set above, since
  // put() indexes without a bounds check.
  int count = 0;
};

// Both families' run-time ids and management keys, and the name without its "_V4"/"_V6" suffix,
// which layer_name() appends.
struct LayerInfo {
  UINT16 id_v4, id_v6;
  GUID key_v4, key_v6;
  const char* name;
  Positions positions;
};

// The four values the ALE layers here lead with. Designated initializers must follow declaration
// order, so these come first and later members follow them.
#define HOSTSIM_ALE_LEADING(L)                                                                      \
  .local_address = FWPS_FIELD_##L##_V4_IP_LOCAL_ADDRESS,                                            \
  .local_address_type = FWPS_FIELD_##L##_V4_IP_LOCAL_ADDRESS_TYPE,                                  \
  .local_port = FWPS_FIELD_##L##_V4_IP_LOCAL_PORT, .protocol = FWPS_FIELD_##L##_V4_IP_PROTOCOL

// Each table is a function-local static, built once on the first call for its kind and returned by
// reference for the program's lifetime.
const LayerInfo& info(LayerKind kind) {
  static const LayerInfo kResourceAssignment{
      FWPS_LAYER_ALE_RESOURCE_ASSIGNMENT_V4,
      FWPS_LAYER_ALE_RESOURCE_ASSIGNMENT_V6,
      FWPM_LAYER_ALE_RESOURCE_ASSIGNMENT_V4,
      FWPM_LAYER_ALE_RESOURCE_ASSIGNMENT_V6,
      "ALE_RESOURCE_ASSIGNMENT",
      {HOSTSIM_ALE_LEADING(ALE_RESOURCE_ASSIGNMENT), .flags = FWPS_FIELD_ALE_RESOURCE_ASSIGNMENT_V4_FLAGS,
       .compartment_id = FWPS_FIELD_ALE_RESOURCE_ASSIGNMENT_V4_COMPARTMENT_ID,
       .count = FWPS_FIELD_ALE_RESOURCE_ASSIGNMENT_V4_MAX}};
  // Auth-connect alone also carries the destination address type alongside the interface,
  // sub-interface and arrival interface indexes.
  static const LayerInfo kAuthConnect{
      FWPS_LAYER_ALE_AUTH_CONNECT_V4,
      FWPS_LAYER_ALE_AUTH_CONNECT_V6,
      FWPM_LAYER_ALE_AUTH_CONNECT_V4,
      FWPM_LAYER_ALE_AUTH_CONNECT_V6,
      "ALE_AUTH_CONNECT",
      {HOSTSIM_ALE_LEADING(ALE_AUTH_CONNECT), .remote_address = FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_REMOTE_ADDRESS,
       .remote_port = FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_REMOTE_PORT,
       .destination_address_type = FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_DESTINATION_ADDRESS_TYPE,
       .flags = FWPS_FIELD_ALE_AUTH_CONNECT_V4_FLAGS,
       .interface_index = FWPS_FIELD_ALE_AUTH_CONNECT_V4_INTERFACE_INDEX,
       .sub_interface_index = FWPS_FIELD_ALE_AUTH_CONNECT_V4_SUB_INTERFACE_INDEX,
       .arrival_interface_index = FWPS_FIELD_ALE_AUTH_CONNECT_V4_ARRIVAL_INTERFACE_INDEX,
       .compartment_id = FWPS_FIELD_ALE_AUTH_CONNECT_V4_COMPARTMENT_ID, .count = FWPS_FIELD_ALE_AUTH_CONNECT_V4_MAX}};
  // Like auth-connect but with no destination address type.
  static const LayerInfo kAuthRecvAccept{
      FWPS_LAYER_ALE_AUTH_RECV_ACCEPT_V4,
      FWPS_LAYER_ALE_AUTH_RECV_ACCEPT_V6,
      FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4,
      FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6,
      "ALE_AUTH_RECV_ACCEPT",
      {HOSTSIM_ALE_LEADING(ALE_AUTH_RECV_ACCEPT),
       .remote_address = FWPS_FIELD_ALE_AUTH_RECV_ACCEPT_V4_IP_REMOTE_ADDRESS,
       .remote_port = FWPS_FIELD_ALE_AUTH_RECV_ACCEPT_V4_IP_REMOTE_PORT,
       .flags = FWPS_FIELD_ALE_AUTH_RECV_ACCEPT_V4_FLAGS,
       .interface_index = FWPS_FIELD_ALE_AUTH_RECV_ACCEPT_V4_INTERFACE_INDEX,
       .sub_interface_index = FWPS_FIELD_ALE_AUTH_RECV_ACCEPT_V4_SUB_INTERFACE_INDEX,
       .arrival_interface_index = FWPS_FIELD_ALE_AUTH_RECV_ACCEPT_V4_ARRIVAL_INTERFACE_INDEX,
       .compartment_id = FWPS_FIELD_ALE_AUTH_RECV_ACCEPT_V4_COMPARTMENT_ID,
       .count = FWPS_FIELD_ALE_AUTH_RECV_ACCEPT_V4_MAX}};
  // Carries the connection's direction but no interface indexes.
  static const LayerInfo kFlowEstablished{
      FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4,
      FWPS_LAYER_ALE_FLOW_ESTABLISHED_V6,
      FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4,
      FWPM_LAYER_ALE_FLOW_ESTABLISHED_V6,
      "ALE_FLOW_ESTABLISHED",
      {HOSTSIM_ALE_LEADING(ALE_FLOW_ESTABLISHED),
       .remote_address = FWPS_FIELD_ALE_FLOW_ESTABLISHED_V4_IP_REMOTE_ADDRESS,
       .remote_port = FWPS_FIELD_ALE_FLOW_ESTABLISHED_V4_IP_REMOTE_PORT,
       .destination_address_type = FWPS_FIELD_ALE_FLOW_ESTABLISHED_V4_IP_DESTINATION_ADDRESS_TYPE,
       .flags = FWPS_FIELD_ALE_FLOW_ESTABLISHED_V4_FLAGS, .direction = FWPS_FIELD_ALE_FLOW_ESTABLISHED_V4_DIRECTION,
       .compartment_id = FWPS_FIELD_ALE_FLOW_ESTABLISHED_V4_COMPARTMENT_ID,
       .count = FWPS_FIELD_ALE_FLOW_ESTABLISHED_V4_MAX}};
  // Written out rather than through the macro because this table sets no protocol position, so the
  // protocol value is never filled in at this layer.
  static const LayerInfo kStream{
      FWPS_LAYER_STREAM_V4,
      FWPS_LAYER_STREAM_V6,
      FWPM_LAYER_STREAM_V4,
      FWPM_LAYER_STREAM_V6,
      "STREAM",
      {.local_address = FWPS_FIELD_STREAM_V4_IP_LOCAL_ADDRESS,
       .local_address_type = FWPS_FIELD_STREAM_V4_IP_LOCAL_ADDRESS_TYPE,
       .local_port = FWPS_FIELD_STREAM_V4_IP_LOCAL_PORT, .remote_address = FWPS_FIELD_STREAM_V4_IP_REMOTE_ADDRESS,
       .remote_port = FWPS_FIELD_STREAM_V4_IP_REMOTE_PORT, .flags = FWPS_FIELD_STREAM_V4_FLAGS,
       .direction = FWPS_FIELD_STREAM_V4_DIRECTION, .compartment_id = FWPS_FIELD_STREAM_V4_COMPARTMENT_ID,
       .count = FWPS_FIELD_STREAM_V4_MAX}};
  // The closure carries the remote endpoint; resource assignment and release below carry only the
  // local one.
  static const LayerInfo kEndpointClosure{
      FWPS_LAYER_ALE_ENDPOINT_CLOSURE_V4,
      FWPS_LAYER_ALE_ENDPOINT_CLOSURE_V6,
      FWPM_LAYER_ALE_ENDPOINT_CLOSURE_V4,
      FWPM_LAYER_ALE_ENDPOINT_CLOSURE_V6,
      "ALE_ENDPOINT_CLOSURE",
      {HOSTSIM_ALE_LEADING(ALE_ENDPOINT_CLOSURE),
       .remote_address = FWPS_FIELD_ALE_ENDPOINT_CLOSURE_V4_IP_REMOTE_ADDRESS,
       .remote_port = FWPS_FIELD_ALE_ENDPOINT_CLOSURE_V4_IP_REMOTE_PORT,
       .flags = FWPS_FIELD_ALE_ENDPOINT_CLOSURE_V4_FLAGS,
       .compartment_id = FWPS_FIELD_ALE_ENDPOINT_CLOSURE_V4_COMPARTMENT_ID,
       .count = FWPS_FIELD_ALE_ENDPOINT_CLOSURE_V4_MAX}};
  static const LayerInfo kResourceRelease{
      FWPS_LAYER_ALE_RESOURCE_RELEASE_V4,
      FWPS_LAYER_ALE_RESOURCE_RELEASE_V6,
      FWPM_LAYER_ALE_RESOURCE_RELEASE_V4,
      FWPM_LAYER_ALE_RESOURCE_RELEASE_V6,
      "ALE_RESOURCE_RELEASE",
      {HOSTSIM_ALE_LEADING(ALE_RESOURCE_RELEASE), .flags = FWPS_FIELD_ALE_RESOURCE_RELEASE_V4_FLAGS,
       .compartment_id = FWPS_FIELD_ALE_RESOURCE_RELEASE_V4_COMPARTMENT_ID,
       .count = FWPS_FIELD_ALE_RESOURCE_RELEASE_V4_MAX}};
  switch (kind) {
    case LayerKind::kResourceAssignment:
      return kResourceAssignment;
    case LayerKind::kAuthConnect:
      return kAuthConnect;
    case LayerKind::kAuthRecvAccept:
      return kAuthRecvAccept;
    case LayerKind::kFlowEstablished:
      return kFlowEstablished;
    case LayerKind::kStream:
      return kStream;
    case LayerKind::kEndpointClosure:
      return kEndpointClosure;
    case LayerKind::kResourceRelease:
      return kResourceRelease;
  }
  // Reached only for a LayerKind value outside the enumerators, such as one made by a cast.
  throw std::logic_error("unknown layer kind");
}

#undef HOSTSIM_ALE_LEADING

// Reported for both the local and the destination address type, whatever the address, loopback
// included.
constexpr UINT8 kNlatUnicast = 1;

// These helpers value-initialize the FWP_VALUE0, so union bytes beyond the set member are zero.
FWP_VALUE0 uint8_value(UINT8 v) {
  FWP_VALUE0 value{};
  value.type = FWP_UINT8;
  value.uint8 = v;
  return value;
}

FWP_VALUE0 uint16_value(UINT16 v) {
  FWP_VALUE0 value{};
  value.type = FWP_UINT16;
  value.uint16 = v;
  return value;
}

FWP_VALUE0 uint32_value(UINT32 v) {
  FWP_VALUE0 value{};
  value.type = FWP_UINT32;
  value.uint32 = v;
  return value;
}

// An IPv4 address is a host-order integer, an IPv6 address a 16-byte array kept in `storage`.
FWP_VALUE0 address_value(const Address& address, FWP_BYTE_ARRAY16& storage) {
  // Any family other than kFamilyV4 is treated as IPv6. The returned value points at `storage`,
  // which must outlive it.
  if (address.family == kFamilyV4) return uint32_value(address.v4_host_order());
  std::memcpy(storage.byteArray16, address.bytes.data(), 16);
  FWP_VALUE0 value{};
  value.type = FWP_BYTE_ARRAY16_TYPE;
  value.byteArray16 = &storage;
  return value;
}

}  // namespace

// Any family but kFamilyV4 selects V6; e.g. layer_name(kAuthConnect, kFamilyV6) gives
// "ALE_AUTH_CONNECT_V6".
UINT16 layer_id(LayerKind kind, USHORT family) {
  return family == kFamilyV4 ? info(kind).id_v4 : info(kind).id_v6;
}

GUID layer_key(LayerKind kind, USHORT family) {
  return family == kFamilyV4 ? info(kind).key_v4 : info(kind).key_v6;
}

std::string layer_name(LayerKind kind, USHORT family) {
  return std::string(info(kind).name) + (family == kFamilyV4 ? "_V4" : "_V6");
}

// Sizes the vector to the layer's count, then fills only the positions the layer has; the rest
// stay default-constructed.
LayerValues::LayerValues(LayerKind kind, const ConnectionFacts& facts) {
  const Positions& at = info(kind).positions;
  fields_.resize(static_cast<size_t>(at.count));
  auto put = [&](int position, const GUID& condition, FWP_VALUE0 value) {
    if (position == kAbsent) return;
    // Assigns by index, so fields_ never reallocates after the resize and pointers into members
    // stay put.
    fields_[static_cast<size_t>(position)] = {condition, value};
  };
  // The IPv6 bytes live in local_address_, which is why LayerValues can be neither copied nor
  // assigned.
  put(at.local_address, FWPM_CONDITION_IP_LOCAL_ADDRESS, address_value(facts.local.address, local_address_));
  put(at.local_address_type, FWPM_CONDITION_IP_LOCAL_ADDRESS_TYPE, uint8_value(kNlatUnicast));
  put(at.local_port, FWPM_CONDITION_IP_LOCAL_PORT, uint16_value(facts.local.port));
  put(at.protocol, FWPM_CONDITION_IP_PROTOCOL, uint8_value(static_cast<UINT8>(facts.protocol)));
  put(at.remote_address, FWPM_CONDITION_IP_REMOTE_ADDRESS, address_value(facts.remote.address, remote_address_));
  put(at.remote_port, FWPM_CONDITION_IP_REMOTE_PORT, uint16_value(facts.remote.port));
  put(at.destination_address_type, FWPM_CONDITION_IP_DESTINATION_ADDRESS_TYPE, uint8_value(kNlatUnicast));
  put(at.flags, FWPM_CONDITION_FLAGS, uint32_value(facts.flags));
  // Maps the simulator's Direction onto the engine's FWP_DIRECTION_* constants.
  put(at.direction, FWPM_CONDITION_DIRECTION,
      uint32_value(facts.direction == Direction::kOutbound ? FWP_DIRECTION_OUTBOUND : FWP_DIRECTION_INBOUND));
  // These four values get a zero GUID as their condition key rather than a FWPM_CONDITION_* key.
  put(at.interface_index, GUID{}, uint32_value(facts.interface_index));
  put(at.sub_interface_index, GUID{}, uint32_value(facts.sub_interface_index));
  // The arrival interface is always reported as the interface the connection uses.
  put(at.arrival_interface_index, GUID{}, uint32_value(facts.interface_index));
  put(at.compartment_id, GUID{}, uint32_value(facts.compartment_id));
}

// The LUID is kept in luid_ because the engine's 64-bit values are carried by pointer; the
// INTERFACE field points here.
FrameValues::FrameValues(const FrameFacts& facts) : inbound_(facts.inbound), luid_(facts.interface_luid.Value) {
  // Both native layers keep their values at the same positions.
  static_assert(static_cast<int>(FWPS_FIELD_INBOUND_MAC_FRAME_NATIVE_L2_FLAGS) ==
                static_cast<int>(FWPS_FIELD_OUTBOUND_MAC_FRAME_NATIVE_L2_FLAGS));
  // Sized by the inbound layer's count and filled through the inbound field enumerators for both
  // directions.
  fields_.resize(FWPS_FIELD_INBOUND_MAC_FRAME_NATIVE_MAX);
  auto put = [&](FWPS_FIELDS_INBOUND_MAC_FRAME_NATIVE position, FWP_VALUE0 value) {
    fields_[position] = {GUID{}, value};
  };
  put(FWPS_FIELD_INBOUND_MAC_FRAME_NATIVE_NDIS_MEDIA_TYPE, uint32_value(facts.media_type));
  put(FWPS_FIELD_INBOUND_MAC_FRAME_NATIVE_NDIS_PHYSICAL_MEDIA_TYPE, uint32_value(facts.physical_media_type));
  // A UINT64 value holds a pointer, so it cannot go through the by-value helpers above.
  FWP_VALUE0 luid{};
  luid.type = FWP_UINT64;
  luid.uint64 = &luid_;
  put(FWPS_FIELD_INBOUND_MAC_FRAME_NATIVE_INTERFACE, luid);
  put(FWPS_FIELD_INBOUND_MAC_FRAME_NATIVE_INTERFACE_TYPE, uint32_value(facts.interface_type));
  put(FWPS_FIELD_INBOUND_MAC_FRAME_NATIVE_INTERFACE_INDEX, uint32_value(facts.interface_index));
  put(FWPS_FIELD_INBOUND_MAC_FRAME_NATIVE_NDIS_PORT, uint32_value(facts.ndis_port));
  put(FWPS_FIELD_INBOUND_MAC_FRAME_NATIVE_L2_FLAGS, uint32_value(facts.l2_flags));
  put(FWPS_FIELD_INBOUND_MAC_FRAME_NATIVE_COMPARTMENT_ID, uint32_value(facts.compartment_id));
  // Only the compartment is flagged as present among the regular metadata values.
  metadata_.currentMetadataValues = FWPS_METADATA_FIELD_COMPARTMENT_ID;
  metadata_.compartmentId = facts.compartment_id;
  // Among the L2 values only the Ethernet MAC header size is flagged, e.g. 14 for Ethernet framing
  // and 0 for bare IP.
  metadata_.currentL2MetadataValues = FWPS_L2_METADATA_FIELD_ETHERNET_MAC_HEADER_SIZE;
  metadata_.ethernetMacHeaderSize = facts.mac_header_size;
  metadata_.l2Flags = facts.l2_flags;
}

// The direction fixed at construction picks the inbound or outbound native layer.
UINT16 FrameValues::layer_id() const {
  return inbound_ ? FWPS_LAYER_INBOUND_MAC_FRAME_NATIVE : FWPS_LAYER_OUTBOUND_MAC_FRAME_NATIVE;
}

GUID FrameValues::layer_key() const {
  return inbound_ ? FWPM_LAYER_INBOUND_MAC_FRAME_NATIVE : FWPM_LAYER_OUTBOUND_MAC_FRAME_NATIVE;
}

}  // namespace hostsim
