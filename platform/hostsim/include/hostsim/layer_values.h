// The layers a life passes and the incoming values the stack gives each of them; also for tests
// that classify a single attempt no life makes.
#pragma once

#include <vector>

#include "hostsim/life.h"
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

}  // namespace hostsim
