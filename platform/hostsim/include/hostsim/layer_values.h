// The layers a life passes and the incoming values the stack gives each of them; also for tests
// that classify a single attempt no life makes.
#pragma once

#include <vector>

#include "hostsim/life.h"
#include "ndis/ndis.h"
#include "netio/netioapi.h"
#include "wfp/control/engine.h"

namespace hostsim {

enum class LayerKind {
  kResourceAssignment,
  kAuthConnect,
  kAuthRecvAccept,
  kFlowEstablished,
  kStream,
  kEndpointClosure,
  kResourceRelease,
};

// The run-time id of the kind's layer for the family.
UINT16 layer_id(LayerKind kind, USHORT family);
GUID layer_key(LayerKind kind, USHORT family);
// "ALE_AUTH_CONNECT_V4".
std::string layer_name(LayerKind kind, USHORT family);

// What the stack knows of a connection when it classifies it.
struct ConnectionFacts {
  Protocol protocol = Protocol::kTcp;
  Direction direction = Direction::kOutbound;
  Endpoint local;
  Endpoint remote;
  UINT32 flags = 0;  // FWP_CONDITION_FLAG_*
  ULONG interface_index = 0;
  ULONG sub_interface_index = 0;
  ULONG compartment_id = 0;
};

// The incoming values of one classification at a layer, every position the layer has, each with
// the condition key filters match it by. The values point into this object, which therefore
// stays where it was made.
class LayerValues {
 public:
  LayerValues(LayerKind kind, const ConnectionFacts& facts);
  LayerValues(const LayerValues&) = delete;
  LayerValues& operator=(const LayerValues&) = delete;

  const std::vector<wfp::control::ClassifyField>& fields() const { return fields_; }

 private:
  FWP_BYTE_ARRAY16 local_address_{};
  FWP_BYTE_ARRAY16 remote_address_{};
  std::vector<wfp::control::ClassifyField> fields_;
};

// What the NIC's driver stack knows of a frame it sends or receives, for the native MAC-frame
// layers (FWPS_LAYER_INBOUND_MAC_FRAME_NATIVE, FWPS_LAYER_OUTBOUND_MAC_FRAME_NATIVE).
struct FrameFacts {
  bool inbound = false;
  NET_LUID interface_luid{};
  IFTYPE interface_type = 0;
  NET_IFINDEX interface_index = 0;
  NDIS_MEDIUM media_type = NdisMedium802_3;
  NDIS_PHYSICAL_MEDIUM physical_media_type = NdisPhysicalMediumUnspecified;
  NDIS_PORT_NUMBER ndis_port = 0;
  UINT32 l2_flags = 0;  // FWPS_L2_INCOMING_FLAG_*
  ULONG compartment_id = 0;
  // The length of the link header before the network header: 14 for Ethernet framing, 0 for
  // bare IP.
  UINT32 mac_header_size = 0;
};

// The incoming values and metadata of one classification at the native MAC-frame layer of the
// frame's direction. The values point into this object, which therefore stays where it was made.
class FrameValues {
 public:
  explicit FrameValues(const FrameFacts& facts);
  FrameValues(const FrameValues&) = delete;
  FrameValues& operator=(const FrameValues&) = delete;

  UINT16 layer_id() const;
  GUID layer_key() const;
  const std::vector<wfp::control::ClassifyField>& fields() const { return fields_; }
  // The compartment, the L2 flags and the MAC header size.
  const FWPS_INCOMING_METADATA_VALUES0& metadata() const { return metadata_; }

 private:
  bool inbound_;
  UINT64 luid_;
  std::vector<wfp::control::ClassifyField> fields_;
  FWPS_INCOMING_METADATA_VALUES0 metadata_{};
};

}  // namespace hostsim
