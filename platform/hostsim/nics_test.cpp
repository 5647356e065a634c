// The host's NICs: the one each life plays on, and the changes the simulator makes to them, which
// NETIO.SYS notifies with their types.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <vector>

#include "hostsim/simulator.h"
#include "hostsim_test_support.h"
#include "netio/control/interfaces.h"
#include "netio/control/nics.h"
#include "netio/netioapi.h"

namespace {

using hostsim_testing::HostSimTest;
using hostsim_testing::Seen;
using hostsim_testing::seen;

// Reads `field` as a uint32 from the first recorded classify at the IPv4 ALE connect layer, or
// returns 0 when none was recorded.
UINT32 interface_index_seen(FWPS_FIELDS_ALE_AUTH_CONNECT_V4 field) {
  for (const Seen& s : seen()) {
    if (s.layer_id == FWPS_LAYER_ALE_AUTH_CONNECT_V4) return s.values[field].value.uint32;
  }
  return 0;
}

TEST_F(HostSimTest, ALifePlaysOnTheNicItNamesAndOnTheFirstByDefault) {
  hostsim::HostConfig config;
  config.nics = {netio::control::ethernet_nic(5), netio::control::wan_nic(9)};
  hostsim::Simulator simulator(config);
  EXPECT_EQ(netio::control::nics().size(), 2u);
  // Each pair is a life's nic value and the interface index expected for it. The value 0 falls
  // back to the first NIC, index 5.
  for (const auto& [nic, expected] : {std::pair{0u, 5u}, std::pair{9u, 9u}, std::pair{5u, 5u}}) {
    SCOPED_TRACE(nic);
    hostsim::LifeScript life = tcp_out();
    life.nic = nic;
    // Clearing first makes the helper read only this run's classify.
    seen().clear();
    simulator.run(life);
    EXPECT_EQ(interface_index_seen(FWPS_FIELD_ALE_AUTH_CONNECT_V4_INTERFACE_INDEX), expected);
    EXPECT_EQ(interface_index_seen(FWPS_FIELD_ALE_AUTH_CONNECT_V4_SUB_INTERFACE_INDEX), expected);
  }
  hostsim::LifeScript elsewhere = tcp_out();
  elsewhere.nic = 42;
  // No NIC has index 42. After its removal, index 9 is refused the same way.
  EXPECT_THROW(simulator.run(elsewhere), std::invalid_argument);
  simulator.remove_nic(netio::control::wan_nic(9).row.InterfaceLuid);
  elsewhere.nic = 9;
  EXPECT_THROW(simulator.run(elsewhere), std::invalid_argument);
}

TEST_F(HostSimTest, AHostNeedsANicNetioTakes) {
  hostsim::HostConfig config;
  config.nics.clear();
  EXPECT_THROW(hostsim::Simulator{config}, std::invalid_argument);
  config.nics = {netio::control::ethernet_nic(0)};
  // A list holding one NIC built with index 0 is refused just like an empty list.
  EXPECT_THROW(hostsim::Simulator{config}, std::invalid_argument);
}

TEST_F(HostSimTest, ASecondSimulatorSharesTheNicsTheFirstAdded) {
  hostsim::Simulator first;
  hostsim::Simulator second;
  // Both simulators come from default configs, yet only one NIC, index 3 with both IPv4 and IPv6,
  // is registered.
  ASSERT_EQ(netio::control::nics().size(), 1u);
  EXPECT_EQ(netio::control::nics()[0].row.InterfaceIndex, 3u);
  EXPECT_TRUE(netio::control::nics()[0].ipv4.has_value());
  EXPECT_TRUE(netio::control::nics()[0].ipv6.has_value());
}

struct Notified {
  std::mutex mutex;
  std::vector<std::pair<MIB_NOTIFICATION_TYPE, NET_IFINDEX>> calls;
};

VOID note(PVOID context, PMIB_IPINTERFACE_ROW row, MIB_NOTIFICATION_TYPE type) {
  auto* notified = static_cast<Notified*>(context);
  std::lock_guard lock(notified->mutex);
  // Only IPv4 rows record their index. A null row or a row of another family records 0.
  notified->calls.emplace_back(type, row != nullptr && row->Family == AF_INET ? row->InterfaceIndex : 0);
}

TEST_F(HostSimTest, EachNicChangeIsNotifiedWithItsType) {
  Notified notified;
  HANDLE handle = nullptr;
  // Registered before the simulator exists, so the default NIC's addition, index 3, is the first
  // call.
  ASSERT_EQ(NotifyIpInterfaceChange(AF_INET, note, &notified, FALSE, &handle), STATUS_SUCCESS);
  hostsim::Simulator simulator;
  const netio::control::Nic wan = netio::control::wireless_wan_nic(12);
  simulator.add_nic(wan);
  MIB_IF_ROW2 paused = wan.row;
  paused.InterfaceAndOperStatusFlags.Paused = TRUE;
  simulator.set_nic_row(paused);
  simulator.remove_nic(wan.row.InterfaceLuid);
  // These three calls throw, and the expected list below shows that they notify nothing.
  EXPECT_THROW(simulator.remove_nic(wan.row.InterfaceLuid), std::invalid_argument);
  EXPECT_THROW(simulator.set_nic_row(wan.row), std::invalid_argument);
  EXPECT_THROW(simulator.add_nic(hostsim::default_nic()), std::invalid_argument);
  run_until_idle();
  EXPECT_THAT(notified.calls, ::testing::ElementsAre(std::pair{MibAddInstance, 3u}, std::pair{MibAddInstance, 12u},
                                                     std::pair{MibParameterNotification, 12u},
                                                     std::pair{MibDeleteInstance, 12u}));
  // Cancelling before `notified` goes out of scope keeps later callbacks from reaching it.
  EXPECT_EQ(CancelMibChangeNotify2(handle), STATUS_SUCCESS);
}

}  // namespace
