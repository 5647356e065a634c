/*
 * Checks GetAddressFamilyForLayer against a table of layer ids. Each IPv4 or IPv6 layer the field
 * maps know returns success and its family. The stream layers, layers without a map and
 * out-of-range ids return STATUS_NOT_SUPPORTED and leave the output untouched.
 */
#include "connections/force_disconnect_layers.h"

#include <gtest/gtest.h>

#include "corbel/net_addr.h"
#include "km/status.h"
#include "wfp/layers.h"

namespace {

struct LayerFamilyCase {
  USHORT layer;
  NTSTATUS status;
  USHORT family;  // kept at 0xBEEF when refused
};

TEST(ForceDisconnectLayersTest, TheFamilyOfEachLayerIsThatOfItsFieldMapWithoutTheStreamLayers) {
  // A sentinel equal to neither family, so any write to the output shows up in the comparison.
  constexpr USHORT kUntouched = 0xBEEF;
  // The stream layers are refused even though they have a family; the discard, datagram, forward,
  // listen, MAC-frame and vSwitch ids are refused as layers outside the helpers' maps.
  const LayerFamilyCase cases[] = {
      {FWPS_LAYER_INBOUND_IPPACKET_V4, STATUS_SUCCESS, kNetAddrFamilyIPv4},
      {FWPS_LAYER_INBOUND_IPPACKET_V6, STATUS_SUCCESS, kNetAddrFamilyIPv6},
      {FWPS_LAYER_OUTBOUND_IPPACKET_V4, STATUS_SUCCESS, kNetAddrFamilyIPv4},
      {FWPS_LAYER_OUTBOUND_IPPACKET_V6, STATUS_SUCCESS, kNetAddrFamilyIPv6},
      {FWPS_LAYER_INBOUND_TRANSPORT_V4, STATUS_SUCCESS, kNetAddrFamilyIPv4},
      {FWPS_LAYER_INBOUND_TRANSPORT_V6, STATUS_SUCCESS, kNetAddrFamilyIPv6},
      {FWPS_LAYER_OUTBOUND_TRANSPORT_V4, STATUS_SUCCESS, kNetAddrFamilyIPv4},
      {FWPS_LAYER_OUTBOUND_TRANSPORT_V6, STATUS_SUCCESS, kNetAddrFamilyIPv6},
      {FWPS_LAYER_ALE_RESOURCE_ASSIGNMENT_V4, STATUS_SUCCESS, kNetAddrFamilyIPv4},
      {FWPS_LAYER_ALE_RESOURCE_ASSIGNMENT_V6, STATUS_SUCCESS, kNetAddrFamilyIPv6},
      {FWPS_LAYER_ALE_AUTH_RECV_ACCEPT_V4, STATUS_SUCCESS, kNetAddrFamilyIPv4},
      {FWPS_LAYER_ALE_AUTH_RECV_ACCEPT_V6, STATUS_SUCCESS, kNetAddrFamilyIPv6},
      {FWPS_LAYER_ALE_AUTH_CONNECT_V4, STATUS_SUCCESS, kNetAddrFamilyIPv4},
      {FWPS_LAYER_ALE_AUTH_CONNECT_V6, STATUS_SUCCESS, kNetAddrFamilyIPv6},
      {FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4, STATUS_SUCCESS, kNetAddrFamilyIPv4},
      {FWPS_LAYER_ALE_FLOW_ESTABLISHED_V6, STATUS_SUCCESS, kNetAddrFamilyIPv6},
      {FWPS_LAYER_ALE_RESOURCE_RELEASE_V4, STATUS_SUCCESS, kNetAddrFamilyIPv4},
      {FWPS_LAYER_ALE_RESOURCE_RELEASE_V6, STATUS_SUCCESS, kNetAddrFamilyIPv6},
      {FWPS_LAYER_ALE_ENDPOINT_CLOSURE_V4, STATUS_SUCCESS, kNetAddrFamilyIPv4},
      {FWPS_LAYER_ALE_ENDPOINT_CLOSURE_V6, STATUS_SUCCESS, kNetAddrFamilyIPv6},
      {FWPS_LAYER_STREAM_V4, STATUS_NOT_SUPPORTED, kUntouched},
      {FWPS_LAYER_STREAM_V6, STATUS_NOT_SUPPORTED, kUntouched},
      {FWPS_LAYER_INBOUND_IPPACKET_V4_DISCARD, STATUS_NOT_SUPPORTED, kUntouched},
      {FWPS_LAYER_DATAGRAM_DATA_V4, STATUS_NOT_SUPPORTED, kUntouched},
      {FWPS_LAYER_IPFORWARD_V4, STATUS_NOT_SUPPORTED, kUntouched},
      {FWPS_LAYER_ALE_AUTH_LISTEN_V4, STATUS_NOT_SUPPORTED, kUntouched},
      {FWPS_LAYER_OUTBOUND_MAC_FRAME_NATIVE, STATUS_NOT_SUPPORTED, kUntouched},
      {62, STATUS_NOT_SUPPORTED, kUntouched},  // a vSwitch layer here
      {0xFFFF, STATUS_NOT_SUPPORTED, kUntouched},
  };
  // SCOPED_TRACE labels each failure with the layer id. family is reset to the sentinel on every
  // pass, so a refused call must leave it exactly as it was.
  for (const LayerFamilyCase& c : cases) {
    SCOPED_TRACE(c.layer);
    USHORT family = kUntouched;
    EXPECT_EQ(GetAddressFamilyForLayer(c.layer, &family), c.status);
    EXPECT_EQ(family, c.family);
  }
}

}  // namespace
