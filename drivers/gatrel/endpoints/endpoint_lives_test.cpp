// The endpoint owners as the host simulator's sockets make and end them: bound before and after
// Gatrel loads, closed, and run down when their process ends; with and without the
// resource-release layer.

#include <gtest/gtest.h>

#include <string>

#include "endpoints_test_support.h"
#include "km/status.h"

namespace {

using namespace endpoints_testing;

class EndpointSocketsTest : public EndpointsTest, public ::testing::WithParamInterface<bool> {
 protected:
  wfp::control::OsProfile os_profile() const override {
    return GetParam() ? wfp::control::OsProfile{} : without_resource_release();
  }
  bool resource_release() const { return GetParam(); }

  // The record's removal reached: at once with the release layer, at the next snapshot without.
  void let_the_store_learn() {
    if (!resource_release()) advance(kMonitorPeriod);
    run_until_idle();
  }
};

TEST_P(EndpointSocketsTest, SocketsHaveOwnersFromTheirBindToTheirCloseOrTheirProcessEnd) {
  // Before Gatrel: only the first snapshot can tell their owners.
  const hostsim::SocketResult dns = bind(server_pid(), Protocol::kUdp, "0.0.0.0:53");
  bind(server_pid(), Protocol::kTcp, "10.0.0.5:443", true);
  load();
  run_until_idle();
  // After: the assignment tells.
  const hostsim::SocketResult web = bind(server_pid(), Protocol::kTcp, "[2001:db8::5]:8080", true);
  bind(client_pid(), Protocol::kUdp, "10.0.0.5:5353");
  for (const hostsim::SocketResult* socket : {&dns, &web}) ASSERT_TRUE(socket->bound);

  EXPECT_EQ(owner_pid(owner_of(Protocol::kUdp, "192.168.1.5:53")), server_pid());
  EXPECT_EQ(owner_pid(owner_of(Protocol::kTcp, "10.0.0.5:443")), server_pid());
  EXPECT_EQ(owner_pid(owner_of(Protocol::kTcp, "[2001:db8::5]:8080")), server_pid());
  EXPECT_EQ(owner_pid(owner_of(Protocol::kUdp, "10.0.0.5:5353")), client_pid());

  simulator().close(dns.endpoint_handle);
  let_the_store_learn();
  EXPECT_EQ(owner_of(Protocol::kUdp, "192.168.1.5:53").status, STATUS_NOT_FOUND);
  EXPECT_EQ(owner_pid(owner_of(Protocol::kTcp, "10.0.0.5:443")), server_pid());

  simulator().end_process(server_pid());
  run_until_idle();
  EXPECT_EQ(owner_of(Protocol::kTcp, "10.0.0.5:443").status, STATUS_NOT_FOUND);
  EXPECT_EQ(owner_of(Protocol::kTcp, "[2001:db8::5]:8080").status, STATUS_NOT_FOUND);
  EXPECT_EQ(owner_pid(owner_of(Protocol::kUdp, "10.0.0.5:5353")), client_pid());
  // The exit notification comes first: the releases of the sockets run down after it find nothing.
  EXPECT_EQ(lines_with("(by process monitor)"), 2u);
  EXPECT_EQ(lines_with("(by Callback)"), resource_release() ? 1u : 0u);
}

TEST_P(EndpointSocketsTest, ALifesEndpointHasAnOwnerOnlyWhileItLives) {
  load();
  run_until_idle();
  hostsim::LifeScript life;
  life.name = "dns query";
  life.protocol = Protocol::kUdp;
  life.process_id = client_pid();
  life.local = *Endpoint::parse("10.0.0.5:50000");
  life.remote = *Endpoint::parse("192.0.2.53:53");
  life.steps.push_back({hostsim::Step::Kind::kSend, 0, {'q'}});
  EXPECT_EQ(simulator().run(life).outcome, hostsim::Outcome::kClosed);
  let_the_store_learn();
  EXPECT_EQ(owner_of(Protocol::kUdp, "10.0.0.5:50000").status, STATUS_NOT_FOUND);
  // With the release layer the record went by its handle; without it the snapshot removed it.
  EXPECT_EQ(lines_with("(by Callback)"), resource_release() ? 1u : 0u);
  EXPECT_EQ(lines_with("(by NSI monitor)"), resource_release() ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(ReleaseLayer, EndpointSocketsTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param_info) {
                           return std::string(param_info.param ? "Present" : "Absent");
                         });

}  // namespace
