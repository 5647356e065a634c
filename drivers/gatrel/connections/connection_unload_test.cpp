// Gatrel unloaded while connections it follows have established flows: the platform deletes their
// stream callout's flow contexts while unregistering it (which answers busy once), the flow
// deletions announce the connections DISCONNECTED and let them go, their ends remove the
// inspection contexts, and the retry unregisters everything.

#include <string>
#include <vector>

#include "connections/connection_lists_test_support.h"
#include "settings/gatrel_test_support.h"
#include "wfp/control/engine.h"
#include "wfp/fwpsk.h"
#include "wfp/layers.h"
#include "wfp/wfp_objects.h"

namespace {

using conn_lists_testing::tcp_connection;

class ConnectionUnloadTest : public gatrel_testing::GatrelTest {
 protected:
  bool filter_engine_running() const override { return true; }

  size_t count_lines(const std::string& text) const {
    size_t found = 0;
    for (const std::string& line : debug_lines()) found += line.find(text) != std::string::npos;
    return found;
  }

  // A connection established as the flow-established classification leaves it: announced,
  // in the connected list, and with both flow contexts on a new flow through Gatrel's callouts.
  static void establish(USHORT local_port) {
    wfp::control::ClassifyRequest request;
    request.layer_key = FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4;
    request.layer_id = FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4;
    const UINT64 flow = wfp::control::classify(request).flow_id;
    ASSERT_NE(flow, 0u);

    const ConnectionInfo info = tcp_connection(local_port);
    ConnObj* connection = nullptr;
    ASSERT_EQ(CreateConnection(&info, nullptr, &connection), STATUS_SUCCESS);
    conn_lists_testing::request_connecting(connection);
    ASSERT_EQ(AddConnectionToConnectedList(connection), STATUS_SUCCESS);
    conn_lists_testing::request_connected(connection);
    EXPECT_EQ(AssociateConnectionFlowContext(connection, kConnStreamSlot, flow, FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4,
                                             g_StreamV4Callout.calloutId),
              STATUS_SUCCESS);
    EXPECT_EQ(AssociateConnectionFlowContext(connection, kConnStreamInspectionSlot, flow, FWPS_LAYER_STREAM_V4,
                                             g_StreamV4InspectionCallout.calloutId),
              STATUS_SUCCESS);
    obj_release(connection);  // the list holds it
  }
};

TEST_F(ConnectionUnloadTest, EndsWithTheFlowContextsDeletedAndEveryCalloutUnregistered) {
  vconn_testing::VconnManagerDouble manager;
  ASSERT_EQ(load_gatrel(), STATUS_SUCCESS);
  establish(50000);
  establish(50001);
  ASSERT_EQ(wfp::control::engine_objects().flow_contexts.size(), 4u);
  ASSERT_EQ(manager.established().size(), 2u);

  clear_debug_lines();
  ASSERT_EQ(unload_gatrel(), STATUS_SUCCESS);

  EXPECT_EQ(count_lines("UnregisterCallout(STREAM_V4) failed: 0x80000011"), 1u);
  EXPECT_EQ(count_lines("UnregisterCallout(STREAM_V4_TRAFFIC_INSPECTION) failed"), 0u) << "its contexts went first";
  EXPECT_EQ(count_lines("Callouts are busy... We will retry after timeout."), 1u) << "one retry";
  EXPECT_EQ(count_lines("[DISCONNECTED] "), 2u);
  EXPECT_EQ(manager.closes().size(), 2u);
  EXPECT_EQ(count_lines("Disassociated flow context"), 4u);
  EXPECT_EQ(count_lines("FwpsFlowRemoveContext0 failed"), 0u);
  EXPECT_EQ(count_lines("DisassociateConnectionFlowContext failed"), 0u);
  const wfp::control::EngineObjects objects = wfp::control::engine_objects();
  EXPECT_TRUE(objects.flow_contexts.empty());
  EXPECT_TRUE(objects.registrations.empty());
  EXPECT_EQ(manager.references_held(), 0);
}

}  // namespace
