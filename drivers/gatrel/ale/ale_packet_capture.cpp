// What a pended packet keeps of its classification: the addresses and protocol, the compartment,
// the classified list and, inbound, the delivery interface and a clone of the whole packet (its IP
// header rebuilt when it arrived IPsec-protected); outbound, the endpoint, scope and control data
// a send injection needs.
//
// Kernel mode, up to DISPATCH_LEVEL.

#include "ale_pending_internal.h"
#include "common/log.h"
#include "common/memory.h"
#include "connections/force_disconnect_layers.h"
#include "km/rtl.h"
#include "km/status.h"
#include "wfp/layers.h"
#include "wfp/net_buffer_lists.h"

namespace {

// Returns null for kNoLayerField and for positions past the values the layer supplied, so callers
// treat an absent field like a missing value.
const FWP_VALUE0* value_at(const FWPS_INCOMING_VALUES0* values, ULONG position) {
  if (position == kNoLayerField || position >= values->valueCount) return nullptr;
  return &values->incomingValue[position].value;
}

// An IPv4 address value (a host-order FWP_UINT32) in network order into the 16-byte field.
VOID store_ipv4(const FWP_VALUE0* value, UCHAR (&address)[16]) {
  // A missing or non-UINT32 value stores address 0.
  StoreIPv4Address(value != nullptr && value->type == FWP_UINT32 ? value->uint32 : 0, address);
}

// Unlike the IPv4 case, a missing or mistyped value leaves the address as it was.
VOID store_ipv6(const FWP_VALUE0* value, UCHAR (&address)[16]) {
  if (value != nullptr && value->type == FWP_BYTE_ARRAY16_TYPE && value->byteArray16 != nullptr) {
    RtlCopyMemory(address, value->byteArray16->byteArray16, sizeof address);
  }
}

// Reads the local and remote addresses and the protocol through the layer's field map; a layer
// with no map fails with GetLayerFieldMap's status before anything is written.
NTSTATUS FillPacketNetworkAddressData(const FWPS_INCOMING_VALUES0* values, USHORT family, ALEPendedPacket* packet) {
  const WFPLayerFieldMap* map = nullptr;
  NTSTATUS status = GetLayerFieldMap(values->layerId, &map);
  if (!NT_SUCCESS(status)) return status;
  const FWP_VALUE0* local = value_at(values, map->local_address);
  const FWP_VALUE0* remote = value_at(values, map->remote_address);
  // Any family other than kNetAddrFamilyIPv4 is read as IPv6.
  if (family == kNetAddrFamilyIPv4) {
    store_ipv4(local, packet->local_address);
    store_ipv4(remote, packet->remote_address);
  } else {
    store_ipv6(local, packet->local_address);
    store_ipv6(remote, packet->remote_address);
  }
  const FWP_VALUE0* protocol = value_at(values, map->protocol);
  // A missing or non-UINT8 protocol is stored as 0.
  packet->protocol = protocol != nullptr && protocol->type == FWP_UINT8 ? protocol->uint8 : 0;
  return STATUS_SUCCESS;
}

// The positions of the delivery interface of an inbound classification (the IPv4 and IPv6 layer
// of a pair number their fields alike).
struct DeliveryFields {
  ULONG interface_index;
  ULONG sub_interface_index;
  ULONG arrival_interface_index;  // kNoLayerField where the sub-interface is taken as it is
};

// Only the accept, inbound transport and connect layers have delivery fields; each V6 layer reuses
// the V4 positions, and any other layer yields STATUS_NOT_SUPPORTED.
NTSTATUS GetDeliveryInterfaceIndexesForLayer(USHORT layer_id, DeliveryFields* fields) {
  switch (layer_id) {
    case FWPS_LAYER_ALE_AUTH_RECV_ACCEPT_V4:
    case FWPS_LAYER_ALE_AUTH_RECV_ACCEPT_V6:
      *fields = {FWPS_FIELD_ALE_AUTH_RECV_ACCEPT_V4_INTERFACE_INDEX,
                 FWPS_FIELD_ALE_AUTH_RECV_ACCEPT_V4_SUB_INTERFACE_INDEX,
                 FWPS_FIELD_ALE_AUTH_RECV_ACCEPT_V4_ARRIVAL_INTERFACE_INDEX};
      return STATUS_SUCCESS;
    case FWPS_LAYER_INBOUND_TRANSPORT_V4:
    case FWPS_LAYER_INBOUND_TRANSPORT_V6:
      *fields = {FWPS_FIELD_INBOUND_TRANSPORT_V4_INTERFACE_INDEX, FWPS_FIELD_INBOUND_TRANSPORT_V4_SUB_INTERFACE_INDEX,
                 kNoLayerField};
      return STATUS_SUCCESS;
    case FWPS_LAYER_ALE_AUTH_CONNECT_V4:
    case FWPS_LAYER_ALE_AUTH_CONNECT_V6:
      *fields = {FWPS_FIELD_ALE_AUTH_CONNECT_V4_INTERFACE_INDEX, FWPS_FIELD_ALE_AUTH_CONNECT_V4_SUB_INTERFACE_INDEX,
                 kNoLayerField};
      return STATUS_SUCCESS;
    default:
      return STATUS_NOT_SUPPORTED;
  }
}

// Returns 0 when the field is absent.
ULONG index_value(const FWPS_INCOMING_VALUES0* values, ULONG position) {
  const FWP_VALUE0* value = value_at(values, position);
  return value != nullptr ? FwpValueToU32(value) : 0;
}

// gConstructIpHeaderForTransportPacket is null when the system has no such routine; the call then
// logs and fails with STATUS_NOT_IMPLEMENTED, which callers must handle.
NTSTATUS ConstructIpHeaderForTransportPacket(NET_BUFFER_LIST* list, ULONG header_size, USHORT family,
                                             const UCHAR* source, const UCHAR* destination, UCHAR protocol) {
  ConstructIpHeaderRoutine construct = gConstructIpHeaderForTransportPacket;
  if (construct == nullptr) {
    LOG_ERR("Prior to Vista SP1, IP address needs to be updated manually");
    return STATUS_NOT_IMPLEMENTED;
  }
  // Only the list, header size, family, addresses and protocol are passed; the remaining arguments
  // are given as zero or null.
  return construct(list, header_size, family, source, destination, protocol, 0, nullptr, 0, 0, nullptr, 0, 0);
}

// The receive checksum bits of a list's offload information, in the log's words.
struct ChecksumText {
  ULONG value;
  const char* words[7];

  explicit ChecksumText(NET_BUFFER_LIST* list)
      : value(static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(NET_BUFFER_LIST_INFO(list, TcpIpChecksumNetBufferListInfo)))) {
    static constexpr struct {
      ULONG bit;
      const char* word;
    } kBits[] = {{0x40, "{Loopback}"},         {0x20, "{IpChecksumSucceeded}"}, {0x10, "{UdpChecksumSucceeded}"},
                 {0x08, "{TcpChecksumSucceeded}"}, {0x04, "{IpChecksumFailed}"},   {0x02, "{UdpChecksumFailed}"},
                 {0x01, "{TcpChecksumFailed}"}};
    for (size_t i = 0; i < RTL_NUMBER_OF(kBits); ++i) words[i] = (value & kBits[i].bit) != 0 ? kBits[i].word : "";
  }
};

// Clones the whole received packet, IP header included, for its re-injection.
NTSTATUS PrepareInboundClone(NET_BUFFER_LIST* list, ALEPendedPacket* packet) {
  FWPS_PACKET_LIST_INFORMATION0 information{};
  NTSTATUS status = FwpsGetPacketListSecurityInformation0(
      list, FWPS_PACKET_LIST_INFORMATION_QUERY_IPSEC | FWPS_PACKET_LIST_INFORMATION_QUERY_INBOUND, &information);
  // When the query fails, the packet's ipsec_protected is left as it was and cloning goes on.
  if (NT_SUCCESS(status)) {
    packet->ipsec_protected = information.ipsecInformation.inboundSecureInfo.isSecure != 0 ? 1 : 0;
  } else {
    LOG_FAILED("FwpsGetPacketListSecurityInformation0", status);
  }

  NET_BUFFER* first = NET_BUFFER_LIST_FIRST_NB(list);
  // The classified list's data start lies past both headers; for a 20-byte IP header and an 8-byte
  // UDP header, headers is 28.
  const ULONG headers = packet->ip_header_size + packet->transport_header_size;
  // A list with no first net buffer is logged under the retreat's name and refused.
  if (first == nullptr) {
    LOG_FAILED("NdisRetreatNetBufferDataStart", STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }
  // Moving the data start back by both headers makes the clone span the whole packet from the IP
  // header on.
  status = NdisRetreatNetBufferDataStart(first, headers, 0, nullptr);
  if (status != NDIS_STATUS_SUCCESS) {
    LOG_FAILED("NdisRetreatNetBufferDataStart", status);
    return status;
  }
  NET_BUFFER_LIST* clone = nullptr;
  status = FwpsAllocateCloneNetBufferList0(list, nullptr, nullptr, 0, &clone);
  // Undone right after cloning, whether or not the clone succeeded, so the classified list is left
  // at the offset it came with.
  NdisAdvanceNetBufferDataStart(first, headers, FALSE, nullptr);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("FwpsAllocateCloneNetBufferList0", status);
    return status;
  }
  // Stored before the header rebuild, so if the rebuild fails the clone is still attached to the
  // packet.
  packet->clone = clone;

  const ChecksumText original(list);
  const ChecksumText cloned(clone);
  LOG_DBG(
      "* Original and cloned buffers checksum information. Original: [Value:%x:%s%s%s%s%s%s%s]; Cloned: "
      "[Value:%x;%s%s%s%s%s%s%s]",
      original.value, original.words[0], original.words[1], original.words[2], original.words[3], original.words[4],
      original.words[5], original.words[6], cloned.value, cloned.words[0], cloned.words[1], cloned.words[2],
      cloned.words[3], cloned.words[4], cloned.words[5], cloned.words[6]);

  // Without a rebuild the clone keeps the received IP header and its checksum.
  if (packet->ipsec_protected != 0) {
    // The IPsec headers were taken off: the clone gets a plain header from the peer to us.
    status = ConstructIpHeaderForTransportPacket(clone, packet->ip_header_size, packet->family,
                                                 packet->remote_address, packet->local_address, packet->protocol);
    // A failure here fails the whole allocation.
    if (!NT_SUCCESS(status)) {
      LOG_FAILED("FwpsConstructIpHeaderForTransportPacket0", status);
      return status;
    }
    const ChecksumText rebuilt(clone);
    LOG_DBG("* Checksum after FwpsConstructIpHeaderForTransportPacket0: Cloned: [Value:%x;%s%s%s%s%s%s%s]",
            rebuilt.value, rebuilt.words[0], rebuilt.words[1], rebuilt.words[2], rebuilt.words[3], rebuilt.words[4],
            rebuilt.words[5], rebuilt.words[6]);
  }
  return STATUS_SUCCESS;
}

NTSTATUS CaptureInbound(const FWPS_INCOMING_VALUES0* values, const FWPS_INCOMING_METADATA_VALUES0* metadata,
                        NET_BUFFER_LIST* list, ALEPendedPacket* packet) {
  DeliveryFields fields{};
  // Checked first: an unsupported layer fails before any field is read.
  NTSTATUS status = GetDeliveryInterfaceIndexesForLayer(values->layerId, &fields);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("GetDeliveryInterfaceIndexesForLayer", status);
    return status;
  }
  packet->interface_index = index_value(values, fields.interface_index);
  packet->sub_interface_index = index_value(values, fields.sub_interface_index);
  const FWP_VALUE0* arrival = value_at(values, fields.arrival_interface_index);
  // When the packet arrived on the interface numbered like its sub-interface, the sub-interface is
  // stored as 0; for example arrival 7 with sub-interface 7 gives 0, while arrival 5 with
  // sub-interface 7 keeps 7.
  if (arrival != nullptr && arrival->type == FWP_UINT32 && arrival->uint32 == packet->sub_interface_index) {
    packet->sub_interface_index = 0;
  }
  // Both header sizes are required even when there is no list to clone.
  if (!FWPS_IS_METADATA_FIELD_PRESENT(metadata, FWPS_METADATA_FIELD_IP_HEADER_SIZE)) {
    LOG_ERR("There is no FIELD_IP_HEADER_SIZE in inMetaValues");
    return STATUS_NOT_SUPPORTED;
  }
  if (!FWPS_IS_METADATA_FIELD_PRESENT(metadata, FWPS_METADATA_FIELD_TRANSPORT_HEADER_SIZE)) {
    LOG_ERR("There is no FIELD_TRANSPORT_HEADER_SIZE in inMetaValues");
    return STATUS_NOT_SUPPORTED;
  }
  packet->ip_header_size = metadata->ipHeaderSize;
  packet->transport_header_size = metadata->transportHeaderSize;
  // Without a list there is nothing to clone, and the capture succeeds with only the interfaces
  // and header sizes.
  return list != nullptr ? PrepareInboundClone(list, packet) : STATUS_SUCCESS;
}

// The endpoint handle is kept whenever the metadata has it, also without a packet (a TCP connect),
// so that a re-authorization of the same endpoint can find the packet.
NTSTATUS CaptureOutbound(const FWPS_INCOMING_METADATA_VALUES0* metadata, NET_BUFFER_LIST* list,
                         ALEPendedPacket* packet) {
  const bool has_endpoint = FWPS_IS_METADATA_FIELD_PRESENT(metadata, FWPS_METADATA_FIELD_TRANSPORT_ENDPOINT_HANDLE);
  if (has_endpoint) packet->endpoint_handle = metadata->transportEndpointHandle;
  if (FWPS_IS_METADATA_FIELD_PRESENT(metadata, FWPS_METADATA_FIELD_REMOTE_SCOPE_ID)) {
    packet->remote_scope_id = metadata->remoteScopeId;
  }
  // Packetless captures stop here with only the endpoint and scope.
  if (list == nullptr) return STATUS_SUCCESS;
  // A packet to re-inject as a send needs the endpoint handle.
  if (!has_endpoint) {
    LOG_ERR("There is no FIELD_TRANSPORT_ENDPOINT_HANDLE in inMetaValues");
    return STATUS_NOT_SUPPORTED;
  }
  if (!FWPS_IS_METADATA_FIELD_PRESENT(metadata, FWPS_METADATA_FIELD_TRANSPORT_CONTROL_DATA)) return STATUS_SUCCESS;
  // A null pointer is accepted only with length 0; null with a nonzero length is treated as
  // corrupt and fails.
  if (metadata->controlData == nullptr) {
    if (metadata->controlDataLength == 0) return STATUS_SUCCESS;
    LOG_ERR("Corrupted controlData field");
    return STATUS_UNSUCCESSFUL;
  }
  if (metadata->controlDataLength == 0) return STATUS_SUCCESS;
  PVOID copy = nullptr;
  // The packet gets its own copy of the control data, sized to controlDataLength, instead of
  // keeping the request's pointer.
  NTSTATUS status = mem_alloc_n(&gTbanAlloc, metadata->controlDataLength, &copy);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("mem_alloc_n", status);
    return status;
  }
  RtlCopyMemory(copy, metadata->controlData, metadata->controlDataLength);
  packet->control_data = static_cast<WSACMSGHDR*>(copy);
  packet->control_data_length = metadata->controlDataLength;
  return STATUS_SUCCESS;
}

}  // namespace

// Checks the required metadata and the layer's direction and family before creating the object;
// after creation every failure releases it, so *packet ends either as a fully captured packet
// holding a reference on the connection, or as null.
NTSTATUS AllocateALEPendedPacket(ConnObj* connection, const FWPS_INCOMING_VALUES0* inFixedValues,
                                 const FWPS_INCOMING_METADATA_VALUES0* inMetaValues, void* layerData,
                                 ALEPendedPacket** packet) {
  *packet = nullptr;
  // The process id and compartment id must both be present, whatever the direction.
  if (!FWPS_IS_METADATA_FIELD_PRESENT(inMetaValues, FWPS_METADATA_FIELD_PROCESS_ID)) {
    LOG_ERR("There is no FIELD_PROCESS_ID in inMetaValues");
    return STATUS_NOT_SUPPORTED;
  }
  if (!FWPS_IS_METADATA_FIELD_PRESENT(inMetaValues, FWPS_METADATA_FIELD_COMPARTMENT_ID)) {
    LOG_ERR("There is no FIELD_COMPARTMENT_ID in inMetaValues");
    return STATUS_NOT_SUPPORTED;
  }
  ULONG direction = kPacketOutbound;
  NTSTATUS status = GetPacketDirectionForLayer(inFixedValues->layerId, inFixedValues, &direction);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("GetPacketDirectionForLayer", status);
    return status;
  }
  USHORT family = 0;
  status = GetAddressFamilyForLayer(inFixedValues->layerId, &family);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("GetAddressFamilyForLayer", status);
    return status;
  }

  PVOID body = nullptr;
  status = obj_create(&gALEPendedPacketClass, &body);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("obj_create(ALEPendedPacket)", status);
    return status;
  }
  auto* created = static_cast<ALEPendedPacket*>(body);
  created->direction = direction;
  created->family = family;
  created->process_id = inMetaValues->processId;
  status = FillPacketNetworkAddressData(inFixedValues, family, created);
  // On failure the list is not referenced and the capture and owner steps are skipped; the object
  // is released below.
  if (!NT_SUCCESS(status)) LOG_FAILED("FillPacketNetworkAddressData", status);
  auto* list = static_cast<NET_BUFFER_LIST*>(layerData);
  if (NT_SUCCESS(status) && list != nullptr) {
    // Referenced before it is stored, so the packet keeps the classified list alive past the
    // classification.
    FwpsReferenceNetBufferList0(list, TRUE);
    created->classified_list = list;
  }
  // Stored whatever the fill's status; a failure releases the object anyway.
  created->compartment_id = inMetaValues->compartmentId;
  if (NT_SUCCESS(status)) {
    // Inbound captures the interfaces, header sizes and a clone; outbound captures the endpoint,
    // scope and control data.
    status = direction == kPacketInbound ? CaptureInbound(inFixedValues, inMetaValues, list, created)
                                         : CaptureOutbound(inMetaValues, list, created);
  }
  if (NT_SUCCESS(status)) {
    // The connection reference is taken last, once no step that could fail remains after it.
    status = UseConnObj(connection, &created->owner);
    if (!NT_SUCCESS(status)) LOG_FAILED("UseConnObj", status);
  }
  if (!NT_SUCCESS(status)) {
    obj_release(created);
    return status;
  }
  LOG_DBG("Allocated pended packed %#p (connObj: %#p)", body, static_cast<PVOID>(connection));
  *packet = created;
  return STATUS_SUCCESS;
}
