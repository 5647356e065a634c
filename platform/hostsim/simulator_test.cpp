#include "hostsim/simulator.h"

#include <gtest/gtest.h>

#include "hostsim_test_support.h"

namespace {

using hostsim::Outcome;
using hostsim::Step;
using hostsim_testing::HostSimTest;
using hostsim_testing::seen;

std::vector<UINT8> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST_F(HostSimTest, APermittedOutboundTcpLifePassesEveryLayerAndDeliversBothWays) {
  hostsim::LifeScript life = tcp_out();
  life.steps = {{Step::Kind::kSend, 0, bytes_of("GET /")},
                {Step::Kind::kReceive, platform::milliseconds(5), bytes_of("200 OK")},
                {Step::Kind::kFin, 0, {}},
                {Step::Kind::kPeerFin, 0, {}}};
  hostsim::Simulator simulator;
  hostsim::LifeResult result = simulator.run(life);
  EXPECT_EQ(result.outcome, Outcome::kClosed);
  EXPECT_EQ(result.outbound.delivered, bytes_of("GET /"));
  EXPECT_EQ(result.inbound.delivered, bytes_of("200 OK"));
  EXPECT_EQ(seen_layers(), (std::vector<UINT16>{FWPS_LAYER_ALE_RESOURCE_ASSIGNMENT_V4, FWPS_LAYER_ALE_AUTH_CONNECT_V4,
                                                FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4, FWPS_LAYER_ALE_ENDPOINT_CLOSURE_V4,
                                                FWPS_LAYER_ALE_RESOURCE_RELEASE_V4}));
  ASSERT_EQ(result.trace.size(), 5u);
  EXPECT_EQ(result.trace[1].layer, "ALE_AUTH_CONNECT_V4");
  EXPECT_EQ(result.trace[1].verdict.action, FWP_ACTION_PERMIT);
}

}  // namespace
