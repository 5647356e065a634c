// The adapter monitor over the system's NICs: the first walk (interfaces before addresses) and its
// failures, the start's failures, notifications after the start (add, parameter change, delete,
// addresses, an address of another family), the row refresh and the interface row read failing,
// the control component with and without the MAC-frame layers, and one notification delivered on
// two threads at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters_test_support.h"
#include "corbel/components.h"
#include "km/control/pool.h"
#include "km/control/routine_failures.h"
#include "netio/control/interfaces.h"
#include "netio/control/nics.h"
#include "netio/netioapi.h"

namespace adapters_testing {
namespace {

using netio::control::dual_stack_nic;
using netio::control::ethernet_nic;

constexpr NTSTATUS kFailure = STATUS_UNSUCCESSFUL;  // 0xC0000001

// The log line of an interface notification of a NIC of netio/control/nics.h (an Ethernet hardware address
// and interface GUID follow from the index), or of one whose interface row could not be read.
std::string interface_line(int type, ULONG index, int family, bool row_read = true) {
  // For index 3 the hex text is "03", giving the MAC "02:00:00:00:00:03".
  char hex[3];
  std::snprintf(hex, sizeof hex, "%02X", index);
  // An unread row is logged with "<invalid>" for the MAC and "<empty>" for the GUID.
  const std::string mac = row_read ? "02:00:00:00:00:" + std::string(hex) : "<invalid>";
  char guid[64];
  std::snprintf(guid, sizeof guid, "{%08X-1F2E-4A5B-8001-0203040506%02X}", 0x6e657400u + index, index);
  return "AdapterMonitor. IF change notification type " + std::to_string(type) + ": IF_INDEX: " +
         std::to_string(index) + "; Family: " + std::to_string(family) + "; MAC: " + mac +
         "; AdapterGUID: " + (row_read ? std::string(guid) : "<empty>");
}

std::string address_line(int type, ULONG index, int family, std::string_view address) {
  return "AdapterMonitor. IF addr change notification type " + std::to_string(type) + ": IF_INDEX: " +
         std::to_string(index) + "; Family: " + std::to_string(family) + "; Address: " + std::string(address);
}

// The LUID value under which the adapter list files this NIC.
ULONG64 luid_of(const netio::control::Nic& nic) { return nic.row.InterfaceLuid.Value; }

// The host-order addresses of an interface record.
std::vector<ULONG> ipv4_addresses(const WFPAdaptInterface* record) {
  std::vector<ULONG> addresses;
  if (record == nullptr) return addresses;
  for (ULONG i = 0; i < record->count; ++i) {
    ULONG address = 0;
    std::memcpy(&address, record->addresses[i], sizeof address);
    addresses.push_back(address);
  }
  return addresses;
}

// Gatrel over the NICs the test sets up; the test loads it.
class AdapterMonitorTest : public gatrel_testing::GatrelTest {
 protected:
  void TearDown() override {
    // Routine failures armed by a test must not carry over into the next test.
    km::control::clear_routine_failures();
    GatrelTest::TearDown();
  }

  // Loads Gatrel and lets the monitor's first walk end.
  void start() {
    ASSERT_EQ(load_gatrel(), STATUS_SUCCESS);
    // Lets the initial notification, and so the first walk, finish before the test looks at the
    // lists.
    run_until_idle();
  }

  void stop() {
    if (driver()->DriverUnload == nullptr) open_unload_gate();
    ASSERT_EQ(unload_gatrel(), STATUS_SUCCESS);
  }

  // Arms a failure of the named routine. Passing STATUS_SUCCESS is how the tests disarm it again.
  static void fail(std::string_view routine, NTSTATUS status = kFailure) {
    ASSERT_TRUE(km::control::fail_routine(routine, status));
  }

  // The position of the first logged line ending with `message`, or none.
  std::optional<size_t> line_at(std::string_view message) const {
    const std::vector<std::string> lines = debug_lines();
    const auto found = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
      // Logged lines carry a prefix, so matching is on the ending.
      return line.ends_with(message);
    });
    if (found == lines.end()) return std::nullopt;
    return static_cast<size_t>(found - lines.begin());
  }

  // A NIC added after the start while its interface row cannot be read: notified, but no adapter.
  void add_unread_nic(const netio::control::Nic& nic) {
    fail("GetIfEntry2");
    ASSERT_TRUE(netio::control::add_nic(nic));
    run_until_idle();
    fail("GetIfEntry2", STATUS_SUCCESS);
    ASSERT_EQ(get(luid_of(nic)), nullptr);
  }
};

// NIC 3 has one IPv4 address. NIC 4 has one IPv4 and two IPv6 addresses, hence 2 adapters and 1 +
// 2 = 3 family records. Every MIB table the walk got must have been freed.
TEST_F(AdapterMonitorTest, TheFirstWalkAddsEveryInterfaceAndThenEveryAddress) {
  ASSERT_TRUE(netio::control::add_nic(ethernet_nic(3)));
  ASSERT_TRUE(netio::control::add_nic(dual_stack_nic(4)));
  start();

  Held ethernet = get(luid_of(ethernet_nic(3)));
  ASSERT_NE(ethernet, nullptr);
  EXPECT_EQ(ipv4_addresses(ethernet->ipv4), std::vector<ULONG>{0x0A000302});
  EXPECT_EQ(ethernet->ipv6, nullptr);
  Held dual = get(luid_of(dual_stack_nic(4)));
  ASSERT_NE(dual, nullptr);
  EXPECT_EQ(ipv4_addresses(dual->ipv4), std::vector<ULONG>{0x0A000402});
  ASSERT_NE(dual->ipv6, nullptr);
  EXPECT_EQ(dual->ipv6->count, 2u);
  EXPECT_EQ(linked(&gAdaptList), 2u);
  EXPECT_EQ(linked(&gAdaptInterfaceList), 3u);
  EXPECT_EQ(netio::control::mib_tables_outstanding(), 0u) << "both tables freed";

  // Every interface (IPv4 rows first, then IPv6) before any address.
  const std::optional<size_t> last_interface = line_at(interface_line(1, 4, AF_INET6));
  const std::optional<size_t> first_address = line_at(address_line(1, 3, AF_INET, "10.0.3.2"));
  ASSERT_TRUE(last_interface && first_address);
  EXPECT_LT(*last_interface, *first_address);
  EXPECT_EQ(count_lines(interface_line(1, 3, AF_INET)), 1u);
  EXPECT_EQ(count_lines(interface_line(1, 4, AF_INET)), 1u);
  EXPECT_EQ(count_lines(address_line(1, 4, AF_INET6, "[fd00::4:2]")), 1u);
  EXPECT_EQ(count_lines(address_line(1, 4, AF_INET6, "[fe80::4]")), 1u);
}

// One routine failing during the first walk. Fields: the error line expected, the adapters left,
// whether the interface row was read, and whether the address table was walked.
struct WalkFailureCase {
  const char* name;
  const char* routine;
  const char* line;  // null: the failure is not logged
  size_t adapters;
  bool interface_row_read;
  bool addresses_walked;
};

class WalkFailureTest : public AdapterMonitorTest, public ::testing::WithParamInterface<WalkFailureCase> {};

TEST_P(WalkFailureTest, EndsTheWalkOrSkipsTheInterfaceAndStillStarts) {
  const WalkFailureCase& c = GetParam();
  const netio::control::Nic nic = ethernet_nic(3);
  ASSERT_TRUE(netio::control::add_nic(nic));
  // The failure is armed before the start and disarmed after it, so only the first walk meets it.
  fail(c.routine);
  start();
  fail(c.routine, STATUS_SUCCESS);

  if (c.line != nullptr) {
    EXPECT_EQ(count_lines(c.line), 1u);
  }
  // A GetIfEntry2 failure is not logged as a failure, so that case expects no "failed: 0x" line at
  // all.
  EXPECT_EQ(count_lines_containing("failed: 0x"), c.line != nullptr ? 1u : 0u);
  EXPECT_EQ(linked(&gAdaptList), c.adapters);
  // The interface line appears when an adapter was made, or when the row read failed after the
  // interface table was walked. Traced: InterfaceTable 0,true → no line; AddressTable 1 → one;
  // InterfaceRow 0,false → one, with "<invalid>".
  const bool interfaces_walked = c.adapters != 0 || !c.interface_row_read;
  EXPECT_EQ(count_lines(interface_line(1, 3, AF_INET, c.interface_row_read)), interfaces_walked ? 1u : 0u);
  EXPECT_EQ(count_lines(address_line(1, 3, AF_INET, "10.0.3.2")), c.addresses_walked ? 1u : 0u);
  if (c.adapters != 0) {
    Held adapter = get(luid_of(nic));
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(adapter->ipv4->count, 0u) << "no address was walked";
  }
  EXPECT_EQ(netio::control::mib_tables_outstanding(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Routines, WalkFailureTest,
    ::testing::Values(WalkFailureCase{"InterfaceTable", "GetIpInterfaceTable", "GetIpInterfaceTable failed: 0xC0000001",
                                      0, true, false},
                      WalkFailureCase{"AddressTable", "GetUnicastIpAddressTable",
                                      "GetUnicastIpAddressTable failed: 0xC0000001", 1, true, false},
                      // The address is walked but finds no record.
                      WalkFailureCase{"InterfaceRow", "GetIfEntry2", nullptr, 0, false, true}),
    [](const ::testing::TestParamInfo<WalkFailureCase>& param_info) { return std::string(param_info.param.name); });

class StartFailureTest : public AdapterMonitorTest, public ::testing::WithParamInterface<const char*> {};

// Either subscription failing makes the load return its status. The failure line is logged with
// 0xC000009A (STATUS_INSUFFICIENT_RESOURCES), and no subscription stays registered.
TEST_P(StartFailureTest, FailsGatrelsStartWithItsLineAndLeavesNothingSubscribed) {
  fail(GetParam(), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(load_gatrel(), STATUS_INSUFFICIENT_RESOURCES);
  fail(GetParam(), STATUS_SUCCESS);
  run_until_idle();
  EXPECT_EQ(count_lines(std::string(GetParam()) + " failed: 0xC000009A"), 1u);
  EXPECT_EQ(netio::control::registrations(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Subscriptions, StartFailureTest,
                         ::testing::Values("NotifyIpInterfaceChange", "NotifyUnicastIpAddressChange"));

// Types in the log lines are the MIB_NOTIFICATION_TYPE values: 0 parameter change, 1 add, 2
// delete. Removing only the IPv4 interface leaves its row readable and the IPv6 record alive.
// Removing the NIC then deletes the IPv6 record with no row to read.
TEST_F(AdapterMonitorTest, NotificationsAfterTheStartAddAndRemoveInterfacesAndAddresses) {
  start();
  const netio::control::Nic nic = dual_stack_nic(5);
  ASSERT_TRUE(netio::control::add_nic(nic));
  run_until_idle();
  Held adapter = get(luid_of(nic));
  ASSERT_NE(adapter, nullptr);
  EXPECT_EQ(ipv4_addresses(adapter->ipv4), std::vector<ULONG>{0x0A000502});
  ASSERT_NE(adapter->ipv6, nullptr);
  EXPECT_EQ(adapter->ipv6->count, 2u);

  MIB_UNICASTIPADDRESS_ROW second = netio::control::address_row(netio::control::ipv4(10, 0, 5, 3), 24);
  second.InterfaceLuid = nic.row.InterfaceLuid;
  ASSERT_TRUE(netio::control::set_address(second));
  run_until_idle();
  EXPECT_EQ(ipv4_addresses(adapter->ipv4), (std::vector<ULONG>{0x0A000502, 0x0A000503}));
  ASSERT_TRUE(netio::control::remove_address(nic.row.InterfaceLuid, netio::control::ipv4(10, 0, 5, 2)));
  run_until_idle();
  EXPECT_EQ(ipv4_addresses(adapter->ipv4), std::vector<ULONG>{0x0A000503});
  EXPECT_EQ(count_lines(address_line(2, 5, AF_INET, "10.0.5.2")), 1u);

  ASSERT_TRUE(netio::control::remove_ip_interface(nic.row.InterfaceLuid, AF_INET));
  run_until_idle();
  EXPECT_EQ(count_lines(interface_line(2, 5, AF_INET)), 1u) << "the NIC's row is still there";
  EXPECT_EQ(adapter->ipv4, nullptr);
  EXPECT_NE(get(luid_of(nic)), nullptr) << "its IPv6 interface keeps it";

  ASSERT_TRUE(netio::control::remove_nic(nic.row.InterfaceLuid));
  run_until_idle();
  EXPECT_EQ(count_lines(interface_line(2, 5, AF_INET6, false)), 1u);
  EXPECT_EQ(get(luid_of(nic)), nullptr);
  EXPECT_EQ(linked(&gAdaptList), 0u);
  EXPECT_EQ(linked(&gAdaptInterfaceList), 0u);
  EXPECT_EQ(count_lines_containing("WFPAdapt_"), 0u) << "no operation failed";
}

// The add finds no interface row, so no adapter is made. The address notification that follows is
// logged, and its create finds no record and changes nothing.
TEST_F(AdapterMonitorTest, AnUnreadInterfaceRowMakesTheAddANoOp) {
  start();
  const netio::control::Nic nic = ethernet_nic(6);
  add_unread_nic(nic);
  EXPECT_EQ(count_lines(interface_line(1, 6, AF_INET, false)), 1u);
  EXPECT_EQ(count_lines(address_line(1, 6, AF_INET, "10.0.6.2")), 1u) << "notified, but no record takes it";
  EXPECT_EQ(linked(&gAdaptList), 0u);
  EXPECT_EQ(linked(&gAdaptInterfaceList), 0u);
  EXPECT_TRUE(pipeline_guids().empty());
}

// A parameter change with a readable row goes through the same create-or-update as an add. It
// creates the adapter missing since the unread add, then updates that same object in place on the
// next change.
TEST_F(AdapterMonitorTest, AParameterChangeCreatesAMissingAdapterAndUpdatesAnExistingOne) {
  start();
  const netio::control::Nic nic = ethernet_nic(7);
  add_unread_nic(nic);

  MIB_IF_ROW2 row = nic.row;
  row.Mtu = 1400;
  ASSERT_TRUE(netio::control::set_nic_row(row));
  run_until_idle();
  EXPECT_EQ(count_lines(interface_line(0, 7, AF_INET)), 1u);
  Held adapter = get(luid_of(nic));
  ASSERT_NE(adapter, nullptr) << "created";
  EXPECT_EQ(adapter->link_mtu, 1400u);
  // The address arrived while there was no adapter, and parameter changes do not re-read
  // addresses.
  EXPECT_EQ(adapter->ipv4->count, 0u) << "its address was notified before it existed";

  row.Mtu = 1300;
  row.PhysicalAddress[5] = 0x77;
  ASSERT_TRUE(netio::control::set_nic_row(row));
  run_until_idle();
  EXPECT_EQ(adapter->link_mtu, 1300u);
  EXPECT_EQ(adapter->current_address[5], 0x77);
  EXPECT_EQ(get(luid_of(nic)).get(), adapter.get()) << "updated, not replaced";
  EXPECT_EQ(linked(&gAdaptList), 1u);
}

// Both the address delete and the interface delete for a LUID with no adapter succeed, so no
// WFPAdapt_ failure is logged.
TEST_F(AdapterMonitorTest, DeletesForAnInterfaceWithoutRecordSucceedSilently) {
  start();
  const netio::control::Nic nic = ethernet_nic(8);
  add_unread_nic(nic);
  ASSERT_TRUE(netio::control::remove_nic(nic.row.InterfaceLuid));
  run_until_idle();
  EXPECT_EQ(count_lines(address_line(2, 8, AF_INET, "10.0.8.2")), 1u);
  EXPECT_EQ(count_lines(interface_line(2, 8, AF_INET, false)), 1u);
  EXPECT_EQ(count_lines_containing("WFPAdapt_"), 0u);
  EXPECT_EQ(linked(&gAdaptList), 0u);
}

// With GetIpInterfaceEntry failing, the adapter takes its MTU and identifier from the row
// delivered with the notification.
TEST_F(AdapterMonitorTest, AFailedRefreshUsesTheDeliveredRow) {
  start();
  netio::control::Nic nic = ethernet_nic(9);
  nic.ipv4->NlMtu = 1280;
  nic.ipv4->InterfaceIdentifier = 0x1234;
  fail("GetIpInterfaceEntry");
  ASSERT_TRUE(netio::control::add_nic(nic));
  run_until_idle();
  Held adapter = get(luid_of(nic));
  ASSERT_NE(adapter, nullptr);
  EXPECT_EQ(adapter->ip_mtu, 1280u);
  EXPECT_EQ(adapter->interface_identifier, 0x1234u);
  EXPECT_EQ(ipv4_addresses(adapter->ipv4), std::vector<ULONG>{0x0A000902});
  EXPECT_EQ(count_lines(interface_line(1, 9, AF_INET)), 1u);
}

// One address change run while the record copy cannot be allocated: an add when add is true, a
// removal otherwise, plus the line then expected.
struct AddressFailureCase {
  const char* name;
  bool add;
  const char* line;
};

class AddressFailureTest : public AdapterMonitorTest, public ::testing::WithParamInterface<AddressFailureCase> {};

TEST_P(AddressFailureTest, IsLoggedAndKeepsTheRecord) {
  const AddressFailureCase& c = GetParam();
  const netio::control::Nic nic = ethernet_nic(10);
  ASSERT_TRUE(netio::control::add_nic(nic));
  start();
  Held adapter = get(luid_of(nic));
  ASSERT_NE(adapter, nullptr);
  const WFPAdaptInterface* record = adapter->ipv4;

  km::control::fail_allocations(km::pool_tag("tWaf"), true);
  if (c.add) {
    MIB_UNICASTIPADDRESS_ROW row = netio::control::address_row(netio::control::ipv4(10, 0, 10, 3), 24);
    row.InterfaceLuid = nic.row.InterfaceLuid;
    ASSERT_TRUE(netio::control::set_address(row));
  } else {
    ASSERT_TRUE(netio::control::remove_address(nic.row.InterfaceLuid, netio::control::ipv4(10, 0, 10, 2)));
  }
  run_until_idle();
  km::control::fail_allocations(km::pool_tag("tWaf"), false);
  EXPECT_EQ(count_lines(c.line), 1u);
  EXPECT_EQ(adapter->ipv4, record);
  EXPECT_EQ(ipv4_addresses(record), std::vector<ULONG>{0x0A000A02});
}

INSTANTIATE_TEST_SUITE_P(
    Changes, AddressFailureTest,
    ::testing::Values(AddressFailureCase{"Add", true, "WFPAdapt_IP_Create failed: 0xC000009A"},
                      AddressFailureCase{"Remove", false, "WFPAdapt_IP_Delete failed: 0xC000009A"}),
    [](const ::testing::TestParamInfo<AddressFailureCase>& param_info) { return std::string(param_info.param.name); });

// An address notification of a family other than IPv4 and IPv6, with the bytes and interface of
// an address the adapter holds: logged with family 0 and no address, and nothing changes.
struct OtherFamilyCase {
  const char* name;
  ADDRESS_FAMILY family;
  MIB_NOTIFICATION_TYPE type;
};

class OtherFamilyTest : public AdapterMonitorTest, public ::testing::WithParamInterface<OtherFamilyCase> {};

TEST_P(OtherFamilyTest, IsLoggedAsUnspecifiedAndChangesNothing) {
  const OtherFamilyCase& c = GetParam();
  const netio::control::Nic nic = dual_stack_nic(5);
  ASSERT_TRUE(netio::control::add_nic(nic));
  start();
  Held adapter = get(luid_of(nic));
  ASSERT_NE(adapter, nullptr);
  const WFPAdaptInterface* ipv4 = adapter->ipv4;
  const WFPAdaptInterface* ipv6 = adapter->ipv6;
  ASSERT_NE(ipv6, nullptr);

  // The row carries the bytes and interface of the IPv4 address the adapter holds. Only the family
  // is changed, so a match could only come from the family being misread.
  MIB_UNICASTIPADDRESS_ROW row = netio::control::address_row(netio::control::ipv4(10, 0, 5, 2), 24);
  row.InterfaceLuid = nic.row.InterfaceLuid;
  row.InterfaceIndex = nic.row.InterfaceIndex;
  row.Address.si_family = c.family;
  netio::control::notify_address(row, c.type);
  run_until_idle();
  EXPECT_EQ(count_lines(address_line(c.type, 5, 0, "<unspecified>")), 1u);
  EXPECT_EQ(get(luid_of(nic)), adapter);
  EXPECT_EQ(adapter->ipv4, ipv4);
  EXPECT_EQ(ipv4_addresses(ipv4), std::vector<ULONG>{0x0A000502});
  EXPECT_EQ(adapter->ipv6, ipv6);
  EXPECT_EQ(ipv6->count, 2u);
  EXPECT_EQ(linked(&gAdaptList), 1u);
  EXPECT_EQ(linked(&gAdaptInterfaceList), 2u);
  EXPECT_EQ(count_lines_containing("WFPAdapt_"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Families, OtherFamilyTest,
                         ::testing::Values(OtherFamilyCase{"UnspecifiedAdd", AF_UNSPEC, MibAddInstance},
                                           OtherFamilyCase{"UnspecifiedDelete", AF_UNSPEC, MibDeleteInstance},
                                           OtherFamilyCase{"OtherAdd", 17, MibAddInstance},
                                           OtherFamilyCase{"OtherDelete", 17, MibDeleteInstance},
                                           OtherFamilyCase{"OtherParameterChange", 17, MibParameterNotification}),
                         [](const ::testing::TestParamInfo<OtherFamilyCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

// The packet library's control component as user mode reaches it: {code, data}.
struct ControlRequest {
  ULONG64 code;
  PVOID data;
};
// Identifies the packet library's control component to the component manager.
constexpr ComponentDescriptor kControlComponent = {COMPONENT_NETPKTDRV_CONTROL, 0, 0};

// Gets the component's user control routine, calls it with the request, then unlocks the
// component. If the component is not found, the status comes back without any call.
NTSTATUS send(ULONG64 code, PVOID data) {
  ComponentObject* component = nullptr;
  ComponentUserControlFn routine = nullptr;
  NTSTATUS status = Component_Get_User_Control_Fn(&kControlComponent, &component, &routine);
  if (!NT_SUCCESS(status)) return status;
  ControlRequest request = {code, data};
  status = routine(&kControlComponent, &request);
  Component_Unlock(&component);
  return status;
}

class MacFrameLayersTest : public AdapterMonitorTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The parameter decides the registry value: true writes 0 and false writes 1. The test treats
  // true as the MAC-frame layers being in use.
  void prepare_gatrel_system() override {
    platform::registry().put_dword(kCorbelParametersKeyUtf8, "ForceUseLWFForNetPacketAccessChecks",
                                   GetParam() ? 0 : 1);
  }

  static NTSTATUS component_status(ULONG* status) { return Component_Mgmt_Get_Status(&kControlComponent, status); }
};

// Without the layers, the component is never registered and the stop logs nothing about it. With
// them it is activated, answers requests 0 and 4, and is gone again after the stop.
TEST_P(MacFrameLayersTest, TheControlComponentLivesWithTheMonitorOnlyWithTheLayers) {
  const netio::control::Nic nic = ethernet_nic(11);
  ASSERT_TRUE(netio::control::add_nic(nic));
  start();
  ULONG status = COMPONENT_UNLOADED;
  if (!GetParam()) {
    EXPECT_EQ(component_status(&status), STATUS_NOT_FOUND);
    stop();
    EXPECT_EQ(count_lines_containing("NetPktDrvControlComponent"), 0u) << "the stop did nothing for it";
    return;
  }
  ASSERT_EQ(component_status(&status), STATUS_SUCCESS);
  EXPECT_EQ(status, ULONG{COMPONENT_ACTIVATED});

  std::array<UCHAR, 22> ids_status;
  // Filling with 0xCC first shows that request 0 writes every one of the 22 bytes.
  ids_status.fill(0xCC);
  EXPECT_EQ(send(0, ids_status.data()), STATUS_SUCCESS);
  std::array<UCHAR, 22> no_detection = {1, 1};
  EXPECT_EQ(ids_status, no_detection);

  std::array<UCHAR, 4 + sizeof(GUID)> guids;
  ULONG needed = 0;
  // The buffer has room for a 4-byte field and one GUID. The reply must contain exactly the walked
  // NIC's interface GUID after a leading field whose first byte is 1.
  AdapterGUIDsRequest request = {guids.data(), static_cast<ULONG>(guids.size()), &needed};
  EXPECT_EQ(send(4, &request), STATUS_SUCCESS);
  std::array<UCHAR, 4 + sizeof(GUID)> expected = {1};
  const GUID guid = netio::control::interface_guid(11);
  std::memcpy(&expected[4], &guid, sizeof guid);
  EXPECT_EQ(guids, expected) << "the walked adapter";

  stop();
  EXPECT_EQ(component_status(&status), STATUS_NOT_FOUND);
}

INSTANTIATE_TEST_SUITE_P(Layers, MacFrameLayersTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param_info) {
                           return param_info.param ? "On" : "Off";
                         });

// Both notifications of a NIC (its interface, its address) run on two threads at once.
TEST_F(AdapterMonitorTest, OneInterfaceDeliveredOnTwoThreadsAtOnceGetsOneAdapter) {
  start();
  const netio::control::Nic nic = ethernet_nic(12);
  netio::control::deliver_on_two_threads(2);
  ASSERT_TRUE(netio::control::add_nic(nic));
  run_until_idle();
  // The add is handled on both threads and logged twice, yet the adapter list must still end with
  // one adapter, one record, one address and one pipeline GUID.
  EXPECT_EQ(count_lines(interface_line(1, 12, AF_INET)), 2u);
  EXPECT_EQ(linked(&gAdaptList), 1u);
  EXPECT_EQ(linked(&gAdaptInterfaceList), 1u);
  Held adapter = get(luid_of(nic));
  ASSERT_NE(adapter, nullptr);
  EXPECT_EQ(ipv4_addresses(adapter->ipv4), std::vector<ULONG>{0x0A000C02});
  EXPECT_EQ(pipeline_guids().size(), 1u);
}

}  // namespace
}  // namespace adapters_testing
