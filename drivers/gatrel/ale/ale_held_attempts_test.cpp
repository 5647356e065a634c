// Held attempts no single life makes: a UDP endpoint closing while its sends to three peers are
// held, and a held packet whose re-authorization goes to another connection of the same address
// pair, which the collector then takes.

#include <string>
#include <vector>

#include "connections/ale_callouts_test_support.h"
#include "ndis/control/shapes.h"
#include "wfp/control/pend.h"

namespace {

using ale_callouts_testing::AleCalloutsTest;
using ale_callouts_testing::answered_after;
using ale_callouts_testing::injections;
using ale_callouts_testing::LayerKind;
using ale_callouts_testing::Protocol;
using wfp::control::ReauthorizationMode;
using wfp::control::TransportDirection;

constexpr UINT64 kSendingEndpoint = 0x2000;

class AleHeldAttemptTest : public AleCalloutsTest {
 protected:
  // A first datagram from 10.0.0.5:5353 to the remote, held by Gatrel.
  Attempt datagram(std::string_view remote, ndis::control::BuiltLists& data, ULONG_PTR process_id,
                   UINT64 endpoint_handle = kSendingEndpoint) const {
    Attempt a = attempt("10.0.0.5:5353", remote, endpoint_handle);
    a.facts.protocol = Protocol::kUdp;
    a.process_id = process_id;
    a.layer_data = data.first();
    return a;
  }
};

TEST_F(AleHeldAttemptTest, AUdpEndpointClosingWithThreeHeldSendsRemovesEachOwner) {
  manager().create_always(answered_after(1000));
  start();
  std::vector<ndis::control::BuiltLists> data;
  for (const char* remote : {"192.0.2.1:53", "192.0.2.2:53", "192.0.2.3:53"}) {
    data.push_back(ndis::control::single_list("query"));
    const wfp::control::ClassifyVerdict verdict = classify(datagram(remote, data.back(), app_id()));
    EXPECT_NE(verdict.pended_operation, 0u);
  }
  ASSERT_EQ(manager().creations().size(), 3u);

  Attempt closure = datagram("192.0.2.1:53", data.front(), app_id());
  closure.kind = LayerKind::kEndpointClosure;
  closure.layer_data = nullptr;
  EXPECT_FALSE(blocked(classify(closure)));
  EXPECT_EQ(lines_with("[NOT CONNECTED:TIMEOUT] "), 3u);
  EXPECT_EQ(manager().closes().size(), 3u);

  // Their answers still come; each re-authorization finds its connection gone and applies its held
  // packet's owner's decision.
  advance(platform::milliseconds(1500));
  EXPECT_EQ(count_lines("FindConnection for ALE_AUTH_CONNECT layer re-authorization failed: 0xC0000225"), 3u);
  EXPECT_EQ(injections(TransportDirection::kSend), 3u);
  for (const auto& operation : wfp::control::pended_operations()) {
    ASSERT_TRUE(operation.reauthorization.has_value());
    EXPECT_EQ(operation.reauthorization->action, FWP_ACTION_PERMIT);
  }
}

TEST_F(AleHeldAttemptTest, AHeldPacketWhoseReauthorizationFindsAnotherConnectionGoesWithTheCollector) {
  manager().create_always(answered_after(1000));
  start();
  wfp::control::set_reauthorization_mode(ReauthorizationMode::kEngineThread);
  const platform::Time start_time = platform::scheduler().interrupt_time();
  ndis::control::BuiltLists first = ndis::control::single_list("first");
  ndis::control::BuiltLists second = ndis::control::single_list("second");
  // The same address pair from two processes: two connections, the newer one first in the list.
  EXPECT_NE(classify(datagram("192.0.2.1:53", first, app_id())).pended_operation, 0u);
  EXPECT_NE(classify(datagram("192.0.2.1:53", second, other_id(), kSendingEndpoint + 8)).pended_operation, 0u);
  ASSERT_EQ(manager().creations().size(), 2u);

  // Both re-authorizations find the newer connection: only its packet is re-injected.
  advance(platform::seconds(2));
  EXPECT_EQ(injections(TransportDirection::kSend), 1u);
  EXPECT_EQ(lines_with("(completion type: 2)"), 1u);

  // The other waits on the re-authorization list for the collector: more than 40 s after its
  // completion, at the collector's first pass (46 s after the start).
  advance(start_time + platform::seconds(45) - platform::scheduler().interrupt_time());
  EXPECT_EQ(lines_with("with reauth timeout"), 0u);
  advance(platform::seconds(2));
  EXPECT_EQ(lines_with("with reauth timeout"), 1u);
  EXPECT_EQ(lines_with("(completion type: 3)"), 1u);
  EXPECT_EQ(injections(TransportDirection::kSend), 2u);
}

}  // namespace
