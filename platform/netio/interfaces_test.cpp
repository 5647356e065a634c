// NETIO.SYS's interface and address routines: the notifications each change of a NIC brings,
// their types, order and threads, cancellation, the rows and tables read, the failures a test
// switches on and what the kernel's stop reports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "km/control/kernel.h"
#include "km/control/modules.h"
#include "km/control/pool.h"
#include "km/control/routine_failures.h"
#include "km/dispatcher.h"
#include "km/irql.h"
#include "km/status.h"
#include "km/thread.h"
#include "km/time.h"
#include "netio/control/interfaces.h"
#include "netio/control/nics.h"
#include "netio/netioapi.h"
#include "testing/kernel/background_thread.h"
#include "testing/kernel/kernel_fixture.h"

namespace {

using netio::control::Nic;
using netio::control::dual_stack_nic;
using netio::control::ethernet_nic;

// One callback as a recorder saw it.
struct Call {
  // Call is compared with the defaulted ==, so ElementsAre checks every field. A call without a
  // row holds family 0 and index 0, because record_interface and record_address put those in.
  MIB_NOTIFICATION_TYPE type;
  bool has_row;
  ADDRESS_FAMILY family;  // of the row
  NET_IFINDEX index;      // of the row
  bool operator==(const Call&) const = default;
};

// gtest finds this overload by name and uses it to print a Call in failure messages, instead of
// dumping raw bytes.
void PrintTo(const Call& call, std::ostream* out) {
  *out << "{type " << call.type << (call.has_row ? "" : ", no row") << ", family " << call.family << ", index "
       << call.index << "}";
}

// Records the callbacks of one registration, and where they ran.
struct Recorder {
  // The mutex guards calls and threads. Callbacks push to them from worker threads while the test
  // reads them through taken().
  std::mutex mutex;
  std::vector<Call> calls;
  std::vector<HANDLE> threads;
  // This starts true and can only turn false: one callback at a raised IRQL or on a non-system
  // thread clears it for good.
  bool all_passive_on_system_threads = true;

  void record(const Call& call) {
    // Where the callback runs is checked before the lock is taken, so the check sees the
    // callback's own IRQL and thread.
    const bool fine = KeGetCurrentIrql() == PASSIVE_LEVEL && PsIsSystemThread(PsGetCurrentThread());
    std::lock_guard lock(mutex);
    calls.push_back(call);
    threads.push_back(PsGetCurrentThreadId());
    all_passive_on_system_threads = all_passive_on_system_threads && fine;
  }
  // Returns a copy taken under the lock. The test can then compare it while later callbacks keep
  // appending.
  std::vector<Call> taken() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

// This matches the IP interface callback shape. The row is null for MibInitialNotification, which
// the first test checks as a call without a row.
VOID record_interface(PVOID context, PMIB_IPINTERFACE_ROW row, MIB_NOTIFICATION_TYPE type) {
  static_cast<Recorder*>(context)->record(
      {type, row != nullptr, row != nullptr ? row->Family : ADDRESS_FAMILY{0}, row != nullptr ? row->InterfaceIndex : 0});
}

// A unicast address row keeps its family inside the address itself, so the family is read from
// Address.si_family.
VOID record_address(PVOID context, PMIB_UNICASTIPADDRESS_ROW row, MIB_NOTIFICATION_TYPE type) {
  static_cast<Recorder*>(context)->record({type, row != nullptr, row != nullptr ? row->Address.si_family : ADDRESS_FAMILY{0},
                                           row != nullptr ? row->InterfaceIndex : 0});
}

// A callback with a row of that family and interface index.
Call row_call(MIB_NOTIFICATION_TYPE type, ADDRESS_FAMILY family, NET_IFINDEX index) {
  // Every change of a NIC's rows carries a row, so has_row is always true here.
  return {type, true, family, index};
}

class InterfacesTest : public testing_support::KernelTest {
 protected:
  // The handle starts null, so a failed registration gives null back. EXPECT is used rather than
  // ASSERT because this helper returns a value.
  HANDLE watch_interfaces(Recorder& recorder, ADDRESS_FAMILY family = AF_UNSPEC, bool initial = false) {
    HANDLE handle = nullptr;
    EXPECT_EQ(NotifyIpInterfaceChange(family, record_interface, &recorder, initial ? TRUE : FALSE, &handle),
              STATUS_SUCCESS);
    return handle;
  }
  HANDLE watch_addresses(Recorder& recorder, ADDRESS_FAMILY family = AF_UNSPEC) {
    HANDLE handle = nullptr;
    EXPECT_EQ(NotifyUnicastIpAddressChange(family, record_address, &recorder, FALSE, &handle), STATUS_SUCCESS);
    return handle;
  }
};

// The initial notification alone is checked here: registering with `initial` queues exactly one
// MibInitialNotification, and it carries no row. It runs on a worker thread rather than inside the
// registering call. The cancel then leaves no registration behind.
TEST_F(InterfacesTest, TheInitialNotificationIsOneCallWithoutARowOnASystemThread) {
  ASSERT_TRUE(netio::control::add_nic(ethernet_nic(3)));
  Recorder recorder;
  HANDLE handle = watch_interfaces(recorder, AF_UNSPEC, true);
  ASSERT_NE(handle, nullptr);
  run_until_idle();
  EXPECT_THAT(recorder.taken(), ::testing::ElementsAre(Call{MibInitialNotification, false, 0, 0}));
  EXPECT_TRUE(recorder.all_passive_on_system_threads);
  // Comparing against the test's own thread id shows the initial notification was delivered by a
  // worker, not inline in NotifyIpInterfaceChange.
  EXPECT_NE(recorder.threads[0], PsGetCurrentThreadId());
  EXPECT_EQ(CancelMibChangeNotify2(handle), STATUS_SUCCESS);
  EXPECT_EQ(netio::control::registrations(), 0u);
}

// dual_stack_nic(7) brings an IPv4 and an IPv6 interface, one IPv4 address and two IPv6 addresses.
// Disconnecting the NIC gives one parameter notification for each interface family. Changing the
// IPv4 address's lifetime gives one address parameter notification. Removing the NIC deletes every
// interface and address.
TEST_F(InterfacesTest, EachChangeIsNotifiedWithItsTypeInOrder) {
  Recorder interfaces, addresses;
  HANDLE interface_handle = watch_interfaces(interfaces);
  HANDLE address_handle = watch_addresses(addresses);
  const Nic nic = dual_stack_nic(7);
  ASSERT_TRUE(netio::control::add_nic(nic));
  MIB_IF_ROW2 row = nic.row;
  // NotMediaConnected and MediaConnectState are changed together so the NIC row stays consistent.
  row.InterfaceAndOperStatusFlags.NotMediaConnected = TRUE;
  row.MediaConnectState = MediaConnectStateDisconnected;
  ASSERT_TRUE(netio::control::set_nic_row(row));
  MIB_UNICASTIPADDRESS_ROW address = nic.addresses[0];
  // The address row names its NIC by LUID, just as on() does for the refusals below.
  address.InterfaceLuid = nic.row.InterfaceLuid;
  address.PreferredLifetime = 60;
  ASSERT_TRUE(netio::control::set_address(address));
  ASSERT_TRUE(netio::control::remove_nic(nic.row.InterfaceLuid));
  // The notifications were queued to workers. Waiting until idle makes sure all of them have been
  // delivered before the records are read.
  run_until_idle();

  // Within each change, IPv4 comes before IPv6, following the family order the store keeps.
  EXPECT_THAT(interfaces.taken(), ::testing::ElementsAre(row_call(MibAddInstance, AF_INET, 7),
                                                         row_call(MibAddInstance, AF_INET6, 7),
                                                         row_call(MibParameterNotification, AF_INET, 7),
                                                         row_call(MibParameterNotification, AF_INET6, 7),
                                                         row_call(MibDeleteInstance, AF_INET, 7),
                                                         row_call(MibDeleteInstance, AF_INET6, 7)));
  // There are three adds: one IPv4 and two IPv6 addresses. Only the IPv4 address, addresses[0],
  // got a parameter notification.
  EXPECT_THAT(addresses.taken(), ::testing::ElementsAre(row_call(MibAddInstance, AF_INET, 7),
                                                        row_call(MibAddInstance, AF_INET6, 7),
                                                        row_call(MibAddInstance, AF_INET6, 7),
                                                        row_call(MibParameterNotification, AF_INET, 7),
                                                        row_call(MibDeleteInstance, AF_INET, 7),
                                                        row_call(MibDeleteInstance, AF_INET6, 7),
                                                        row_call(MibDeleteInstance, AF_INET6, 7)));
  EXPECT_TRUE(interfaces.all_passive_on_system_threads);
  EXPECT_TRUE(addresses.all_passive_on_system_threads);
  EXPECT_EQ(CancelMibChangeNotify2(interface_handle), STATUS_SUCCESS);
  EXPECT_EQ(CancelMibChangeNotify2(address_handle), STATUS_SUCCESS);
}

// ethernet_nic(4) starts with only an IPv4 interface and one IPv4 address. The first
// set_ip_interface adds the IPv6 interface, and the second, with the same LUID and family, changes
// its MTU. The address removal deletes the IPv4 address. Removing the IPv6 interface also deletes
// the IPv6 address on it, which is why the last address call is an AF_INET6 delete.
TEST_F(InterfacesTest, IpInterfacesAndAddressesComeAndGoOnTheirOwn) {
  Recorder interfaces, addresses;
  HANDLE interface_handle = watch_interfaces(interfaces);
  HANDLE address_handle = watch_addresses(addresses);
  const Nic nic = ethernet_nic(4);
  ASSERT_TRUE(netio::control::add_nic(nic));
  MIB_IPINTERFACE_ROW v6 = netio::control::ip_interface_row(AF_INET6);
  v6.InterfaceLuid = nic.row.InterfaceLuid;
  ASSERT_TRUE(netio::control::set_ip_interface(v6));
  v6.NlMtu = 1280;
  ASSERT_TRUE(netio::control::set_ip_interface(v6));
  MIB_UNICASTIPADDRESS_ROW address = netio::control::address_row(netio::control::ipv6({0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}), 64);
  address.InterfaceLuid = nic.row.InterfaceLuid;
  ASSERT_TRUE(netio::control::set_address(address));
  ASSERT_TRUE(netio::control::remove_address(nic.row.InterfaceLuid, nic.addresses[0].Address));
  ASSERT_TRUE(netio::control::remove_ip_interface(nic.row.InterfaceLuid, AF_INET6));
  run_until_idle();

  EXPECT_THAT(interfaces.taken(), ::testing::ElementsAre(row_call(MibAddInstance, AF_INET, 4),
                                                         row_call(MibAddInstance, AF_INET6, 4),
                                                         row_call(MibParameterNotification, AF_INET6, 4),
                                                         row_call(MibDeleteInstance, AF_INET6, 4)));
  EXPECT_THAT(addresses.taken(), ::testing::ElementsAre(row_call(MibAddInstance, AF_INET, 4),
                                                        row_call(MibAddInstance, AF_INET6, 4),
                                                        row_call(MibDeleteInstance, AF_INET, 4),
                                                        row_call(MibDeleteInstance, AF_INET6, 4)));
  // What is left is the IPv4 interface with no addresses. So removing the IPv6 interface took its
  // address along, and the IPv4 side was untouched.
  const std::optional<Nic> left = netio::control::nic(nic.row.InterfaceLuid);
  ASSERT_TRUE(left.has_value());
  EXPECT_TRUE(left->ipv4.has_value());
  EXPECT_FALSE(left->ipv6.has_value());
  EXPECT_TRUE(left->addresses.empty());
  EXPECT_EQ(CancelMibChangeNotify2(interface_handle), STATUS_SUCCESS);
  EXPECT_EQ(CancelMibChangeNotify2(address_handle), STATUS_SUCCESS);
  // The notifications were cancelled first, so this removal notifies no one.
  EXPECT_TRUE(netio::control::remove_nic(nic.row.InterfaceLuid));
}

// Each registration filters on its own family. The AF_INET interface watcher sees only the IPv4
// interface add. The AF_INET6 address watcher sees both IPv6 address adds and not the IPv4 one.
TEST_F(InterfacesTest, ARegistrationOfOneFamilySeesOnlyItsRows) {
  Recorder v4, v6;
  HANDLE v4_handle = watch_interfaces(v4, AF_INET);
  HANDLE v6_handle = watch_addresses(v6, AF_INET6);
  ASSERT_TRUE(netio::control::add_nic(dual_stack_nic(5)));
  run_until_idle();
  EXPECT_THAT(v4.taken(), ::testing::ElementsAre(row_call(MibAddInstance, AF_INET, 5)));
  EXPECT_THAT(v6.taken(), ::testing::ElementsAre(row_call(MibAddInstance, AF_INET6, 5),
                                                 row_call(MibAddInstance, AF_INET6, 5)));
  EXPECT_EQ(CancelMibChangeNotify2(v4_handle), STATUS_SUCCESS);
  EXPECT_EQ(CancelMibChangeNotify2(v6_handle), STATUS_SUCCESS);
}

// What the control refuses, changing nothing and notifying nothing.
struct Refusal {
  // The name is passed to SCOPED_TRACE so a failing entry can be identified.
  const char* name;
  // The attempt gets the held NIC so it can copy the held NIC's LUID or index into a clashing
  // change.
  bool (*attempt)(const Nic& held);
};

// Builds an address row that belongs to the held NIC.
MIB_UNICASTIPADDRESS_ROW on(const Nic& held, const SOCKADDR_INET& address) {
  MIB_UNICASTIPADDRESS_ROW row = netio::control::address_row(address, 24);
  row.InterfaceLuid = held.row.InterfaceLuid;
  return row;
}

// Index 9 keeps every new NIC apart from the held ethernet_nic(3), except in the one field an
// entry copies on purpose. The held NIC has only IPv4 and a single address, which is what makes
// the IPv6 entries clash. The family-it-lacks NIC keeps dual_stack_nic's IPv6 addresses after its
// IPv6 interface is dropped.
const Refusal kRefusals[] = {
    {"a second NIC with the LUID", [](const Nic& held) { Nic twin = ethernet_nic(9); twin.row.InterfaceLuid = held.row.InterfaceLuid; return netio::control::add_nic(twin); }},
    {"a second NIC with the index", [](const Nic& held) { Nic twin = ethernet_nic(9); twin.row.InterfaceIndex = held.row.InterfaceIndex; return netio::control::add_nic(twin); }},
    {"a NIC of index 0", [](const Nic&) { Nic nic = ethernet_nic(9); nic.row.InterfaceIndex = 0; return netio::control::add_nic(nic); }},
    {"a NIC with an address of a family it lacks", [](const Nic&) { Nic nic = dual_stack_nic(9); nic.ipv6.reset(); return netio::control::add_nic(nic); }},
    {"a NIC with an address twice", [](const Nic&) { Nic nic = ethernet_nic(9); nic.addresses.push_back(nic.addresses[0]); return netio::control::add_nic(nic); }},
    {"a NIC row of an unknown LUID", [](const Nic&) { return netio::control::set_nic_row(ethernet_nic(9).row); }},
    {"an IP interface of a bad family", [](const Nic& held) { MIB_IPINTERFACE_ROW row = netio::control::ip_interface_row(AF_UNSPEC); row.InterfaceLuid = held.row.InterfaceLuid; return netio::control::set_ip_interface(row); }},
    {"the removal of a family the NIC lacks", [](const Nic& held) { return netio::control::remove_ip_interface(held.row.InterfaceLuid, AF_INET6); }},
    {"an address of a family the NIC lacks", [](const Nic& held) { return netio::control::set_address(on(held, netio::control::ipv6({0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}))); }},
    {"the removal of an address the NIC lacks", [](const Nic& held) { return netio::control::remove_address(held.row.InterfaceLuid, netio::control::ipv4(10, 9, 9, 9)); }},
    {"the removal of an unknown NIC", [](const Nic&) { return netio::control::remove_nic(ethernet_nic(9).row.InterfaceLuid); }},
};

// After every refusal, the held NIC must still be the only NIC, with one address and no IPv6
// interface. The call counts must also not grow at any point in the loop.
TEST_F(InterfacesTest, BadChangesAreRefusedAndChangeNothing) {
  Recorder interfaces, addresses;
  HANDLE interface_handle = watch_interfaces(interfaces);
  HANDLE address_handle = watch_addresses(addresses);
  const Nic held = ethernet_nic(3);
  ASSERT_TRUE(netio::control::add_nic(held));
  run_until_idle();
  // The baseline already includes the add notifications of the held NIC, delivered by the
  // run_until_idle above.
  const size_t interface_calls = interfaces.taken().size();
  const size_t address_calls = addresses.taken().size();
  for (const Refusal& refusal : kRefusals) {
    SCOPED_TRACE(refusal.name);
    EXPECT_FALSE(refusal.attempt(held));
    // Waiting until idle after each attempt means any notification a refusal had queued would be
    // delivered, and would then show in the final counts.
    run_until_idle();
    ASSERT_EQ(netio::control::nics().size(), 1u);
    EXPECT_EQ(netio::control::nics()[0].addresses.size(), 1u);
    EXPECT_FALSE(netio::control::nics()[0].ipv6.has_value());
  }
  EXPECT_EQ(interfaces.taken().size(), interface_calls);
  EXPECT_EQ(addresses.taken().size(), address_calls);
  EXPECT_EQ(CancelMibChangeNotify2(interface_handle), STATUS_SUCCESS);
  EXPECT_EQ(CancelMibChangeNotify2(address_handle), STATUS_SUCCESS);
}

// A callback that holds its thread for ten seconds of virtual time.
struct SlowCallback {
  // Set on the first call so the test knows the callback is inside its sleep.
  KEVENT entered;
  std::atomic<int> calls{0};
  // Set at the end of every call, whether or not that call slept.
  std::atomic<bool> finished{false};
};

VOID slow_interface_callback(PVOID context, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE) {
  auto* slow = static_cast<SlowCallback*>(context);
  // fetch_add returns the count before this call, so only the first call, which sees 0, signals
  // and sleeps. Later calls return at once.
  if (slow->calls.fetch_add(1) == 0) {
    KeSetEvent(&slow->entered, 0, FALSE);
    LARGE_INTEGER ten_seconds;
    // A negative interval is relative, in 100 ns units: 10 × 10,000,000 units is ten seconds.
    ten_seconds.QuadPart = -10 * 10'000'000LL;
    KeDelayExecutionThread(KernelMode, FALSE, &ten_seconds);
  }
  slow->finished.store(true);
}

// dual_stack_nic(3) queues two interface notifications. The first one blocks in its sleep and the
// second waits in the queue. Cancelling must wait for the sleeping call, then drop the queued one,
// so the callback runs just once.
TEST_F(InterfacesTest, CancelWaitsForTheRunningCallbackAndDropsWhatIsQueued) {
  SlowCallback slow;
  KeInitializeEvent(&slow.entered, NotificationEvent, FALSE);
  HANDLE handle = nullptr;
  ASSERT_EQ(NotifyIpInterfaceChange(AF_UNSPEC, slow_interface_callback, &slow, FALSE, &handle), STATUS_SUCCESS);
  ASSERT_TRUE(netio::control::add_nic(dual_stack_nic(3)));  // two notifications: IPv4, IPv6
  // Waiting for `entered` makes sure the cancel happens while the first callback is inside
  // KeDelayExecutionThread.
  ASSERT_EQ(KeWaitForSingleObject(&slow.entered, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(netio::control::notifications_queued(), 1u);
  const ULONGLONG before = KeQueryInterruptTime();
  EXPECT_EQ(CancelMibChangeNotify2(handle), STATUS_SUCCESS);
  EXPECT_TRUE(slow.finished.load());
  // Interrupt time is also kept in 100 ns units. An exact ten-second step shows the cancel blocked
  // for the callback's whole sleep and nothing more.
  EXPECT_EQ(KeQueryInterruptTime() - before, 10 * 10'000'000ULL);
  EXPECT_EQ(netio::control::notifications_queued(), 0u);
  run_until_idle();
  EXPECT_EQ(slow.calls.load(), 1);
  // After the cancel the handle belongs to no registration, so it is refused like any unknown
  // handle.
  EXPECT_EQ(CancelMibChangeNotify2(handle), STATUS_INVALID_PARAMETER);  // gone
}

// A raw notification goes to the registrations whose family matches the row, and the NIC list
// stays as it was. Family 17 reaches only the AF_UNSPEC address watcher. The AF_INET6 interface
// row reaches only the AF_INET6 interface watcher.
TEST_F(InterfacesTest, ARawNotificationReachesTheMatchingRegistrationsAndChangesNoNic) {
  Recorder any_address, ipv4_address, ipv6_interface, ipv4_interface;
  HANDLE handles[] = {watch_addresses(any_address), watch_addresses(ipv4_address, AF_INET),
                      watch_interfaces(ipv6_interface, AF_INET6), watch_interfaces(ipv4_interface, AF_INET)};
  MIB_UNICASTIPADDRESS_ROW address = netio::control::address_row(netio::control::ipv4(10, 0, 9, 2), 24);
  address.Address.si_family = 17;  // no family a NIC takes
  address.InterfaceIndex = 9;
  netio::control::notify_address(address, MibDeleteInstance);
  MIB_IPINTERFACE_ROW ip = netio::control::ip_interface_row(AF_INET6);
  ip.InterfaceIndex = 42;  // no NIC has it
  netio::control::notify_ip_interface(ip, MibParameterNotification);
  // There is no NIC change here, so the test waits on the notification queue itself rather than on
  // idleness.
  netio::control::wait_for_notifications();

  EXPECT_THAT(any_address.taken(), ::testing::ElementsAre(row_call(MibDeleteInstance, 17, 9)));
  EXPECT_TRUE(ipv4_address.taken().empty());
  EXPECT_THAT(ipv6_interface.taken(), ::testing::ElementsAre(row_call(MibParameterNotification, AF_INET6, 42)));
  EXPECT_TRUE(ipv4_interface.taken().empty());
  EXPECT_TRUE(netio::control::nics().empty());
  for (HANDLE handle : handles) EXPECT_EQ(CancelMibChangeNotify2(handle), STATUS_SUCCESS);
}

// wait_for_notifications returns without any virtual time passing when nothing is queued or
// running. Otherwise it returns only after the last callback has finished.
TEST_F(InterfacesTest, WaitingForTheNotificationsReturnsOnceTheLastCallbackEnded) {
  SlowCallback slow;
  KeInitializeEvent(&slow.entered, NotificationEvent, FALSE);
  HANDLE handle = nullptr;
  ASSERT_EQ(NotifyIpInterfaceChange(AF_UNSPEC, slow_interface_callback, &slow, FALSE, &handle), STATUS_SUCCESS);
  ULONGLONG before = KeQueryInterruptTime();
  // Nothing is queued yet, so the clock must not move.
  netio::control::wait_for_notifications();  // nothing queued or running
  EXPECT_EQ(KeQueryInterruptTime(), before);

  ASSERT_TRUE(netio::control::add_nic(dual_stack_nic(3)));  // two notifications, the first slow
  ASSERT_EQ(KeWaitForSingleObject(&slow.entered, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  before = KeQueryInterruptTime();
  netio::control::wait_for_notifications();
  // Ten seconds pass for the first callback's sleep. The second call takes no virtual time, so the
  // total is exactly ten seconds.
  EXPECT_EQ(KeQueryInterruptTime() - before, 10 * 10'000'000ULL);
  // Unlike a cancel, waiting lets the queued second notification run as well, so there are two
  // calls.
  EXPECT_EQ(slow.calls.load(), 2);
  EXPECT_TRUE(slow.finished.load());
  EXPECT_EQ(netio::control::notifications_queued(), 0u);
  EXPECT_EQ(CancelMibChangeNotify2(handle), STATUS_SUCCESS);
}

// Two threads in the callback at once: the first waits (a second of virtual time at most) for
// the second to arrive.
struct Pair {
  // This is a notification event, so once it is set it stays set and releases every waiter until
  // it is cleared.
  KEVENT both;
  std::atomic<int> arrived{0};
  // Counts the callbacks whose wait succeeded before the one-second timeout.
  std::atomic<int> met{0};
  std::mutex mutex;
  std::vector<HANDLE> threads;
  // Records the interface index of each row that arrived, so the test can check both threads got
  // the same notification.
  std::vector<NET_IFINDEX> indices;
};

VOID pair_callback(PVOID context, PMIB_UNICASTIPADDRESS_ROW row, MIB_NOTIFICATION_TYPE) {
  auto* pair = static_cast<Pair*>(context);
  {
    std::lock_guard lock(pair->mutex);
    pair->threads.push_back(PsGetCurrentThreadId());
    pair->indices.push_back(row->InterfaceIndex);
  }
  // fetch_add returns the earlier count. The first arrival sees 0 and the second sees 1, so the
  // second of each pair sets `both` and releases the first.
  if (pair->arrived.fetch_add(1) % 2 == 1) KeSetEvent(&pair->both, 0, FALSE);
  LARGE_INTEGER second;
  second.QuadPart = -10'000'000LL;
  // With a one-second timeout, a callback that has no partner gives up and does not count as met.
  if (KeWaitForSingleObject(&pair->both, Executive, KernelMode, FALSE, &second) == STATUS_SUCCESS) pair->met++;
}

// deliver_on_two_threads(1) makes the next notification run on two threads at the same time.
// ethernet_nic(3)'s single IPv4 address brings one notification, so both threads get index 3 and
// meet each other.
TEST_F(InterfacesTest, ANotificationAskedForOnTwoThreadsRunsOnBothAtOnce) {
  Pair pair;
  KeInitializeEvent(&pair.both, NotificationEvent, FALSE);
  HANDLE handle = nullptr;
  ASSERT_EQ(NotifyUnicastIpAddressChange(AF_INET, pair_callback, &pair, FALSE, &handle), STATUS_SUCCESS);
  netio::control::deliver_on_two_threads(1);
  ASSERT_TRUE(netio::control::add_nic(ethernet_nic(3)));
  run_until_idle();
  EXPECT_EQ(pair.arrived.load(), 2);
  EXPECT_EQ(pair.met.load(), 2);
  ASSERT_EQ(pair.threads.size(), 2u);
  EXPECT_NE(pair.threads[0], pair.threads[1]);
  EXPECT_THAT(pair.indices, ::testing::ElementsAre(3u, 3u));

  // The switch was for one notification: the next runs on one thread, alone.
  KeClearEvent(&pair.both);
  // The third arrival sees count 2, which is even, so it waits. The event was cleared and no
  // partner comes, so it times out and met stays at 2.
  ASSERT_TRUE(netio::control::add_nic(ethernet_nic(4)));
  run_until_idle();
  EXPECT_EQ(pair.arrived.load(), 3);
  EXPECT_EQ(pair.met.load(), 2);
  EXPECT_EQ(CancelMibChangeNotify2(handle), STATUS_SUCCESS);
}

// A table's rows (its array is declared with one element).
template <typename Table>
auto rows_of(const Table* table) {
  // The span reaches past the declared single element by using NumEntries, the count of rows the
  // table was given.
  return std::span(&table->Table[0], table->NumEntries);
}

// With AF_UNSPEC, every NIC's IPv4 row comes first in NIC order, then every IPv6 row. So the order
// is: NIC 8 IPv4, NIC 2 IPv4, NIC 8 IPv6. wan_nic(2) has no IPv6 row, so there are three rows in
// all.
TEST_F(InterfacesTest, TablesListEachFamilyInNicOrderAndAreFreedByFreeMibTable) {
  ASSERT_TRUE(netio::control::add_nic(dual_stack_nic(8)));
  ASSERT_TRUE(netio::control::add_nic(netio::control::wan_nic(2)));
  PMIB_IPINTERFACE_TABLE interfaces = nullptr;
  ASSERT_EQ(GetIpInterfaceTable(AF_UNSPEC, &interfaces), STATUS_SUCCESS);
  const auto ip_rows = rows_of(interfaces);
  ASSERT_EQ(ip_rows.size(), 3u);
  EXPECT_EQ(ip_rows[0].Family, AF_INET);
  EXPECT_EQ(ip_rows[0].InterfaceIndex, 8u);
  EXPECT_EQ(ip_rows[1].Family, AF_INET);
  EXPECT_EQ(ip_rows[1].InterfaceIndex, 2u);
  EXPECT_EQ(ip_rows[1].InterfaceLuid.Value, netio::control::luid(IF_TYPE_PPP, 2).Value);
  EXPECT_EQ(ip_rows[2].Family, AF_INET6);
  EXPECT_EQ(ip_rows[2].InterfaceIndex, 8u);
  PMIB_UNICASTIPADDRESS_TABLE addresses = nullptr;
  ASSERT_EQ(GetUnicastIpAddressTable(AF_INET6, &addresses), STATUS_SUCCESS);
  const auto address_rows = rows_of(addresses);
  ASSERT_EQ(address_rows.size(), 2u);
  EXPECT_EQ(address_rows[0].Address.Ipv6.sin6_addr[0], 0xfd);
  // The two IPv6 addresses of NIC 8 appear in that NIC's own address order.
  EXPECT_EQ(address_rows[1].Address.Ipv6.sin6_addr[0], 0xfe);
  EXPECT_EQ(address_rows[1].InterfaceLuid.Value, netio::control::luid(IF_TYPE_ETHERNET_CSMACD, 8).Value);
  EXPECT_EQ(netio::control::mib_tables_outstanding(), 2u);
  FreeMibTable(interfaces);
  FreeMibTable(addresses);
  // Freeing null is accepted and leaves the record of handed-out tables as it was.
  FreeMibTable(nullptr);
  EXPECT_EQ(netio::control::mib_tables_outstanding(), 0u);
}

// A host with no NICs still gets a table from each read, with zero rows, and that table must be
// freed like any other.
TEST_F(InterfacesTest, TableReadsRefuseBadArgumentsAndFindNothingOnAHostWithoutNics) {
  PMIB_IPINTERFACE_TABLE interfaces = nullptr;
  PMIB_UNICASTIPADDRESS_TABLE addresses = nullptr;
  ASSERT_EQ(GetIpInterfaceTable(AF_INET, &interfaces), STATUS_SUCCESS);
  ASSERT_EQ(GetUnicastIpAddressTable(AF_UNSPEC, &addresses), STATUS_SUCCESS);
  EXPECT_EQ(interfaces->NumEntries, 0u);
  EXPECT_EQ(addresses->NumEntries, 0u);
  FreeMibTable(interfaces);
  FreeMibTable(addresses);
  interfaces = nullptr;
  addresses = nullptr;
  ASSERT_TRUE(netio::control::add_nic(ethernet_nic(3)));
  ASSERT_EQ(GetIpInterfaceTable(AF_INET6, &interfaces), STATUS_SUCCESS);
  // ethernet_nic(3) has no IPv6 interface, so the AF_INET6 read is empty.
  EXPECT_EQ(interfaces->NumEntries, 0u);
  FreeMibTable(interfaces);
  interfaces = nullptr;
  EXPECT_EQ(GetIpInterfaceTable(17, &interfaces), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(GetUnicastIpAddressTable(AF_INET, nullptr), STATUS_INVALID_PARAMETER);
  // The refused reads never wrote to their output pointers.
  EXPECT_EQ(interfaces, nullptr);
  EXPECT_EQ(addresses, nullptr);
  // Makes the first allocation with the MIB table tag fail. The read then reports insufficient
  // resources and records no table.
  km::control::fail_nth_allocation(netio::control::kMibTablePoolTag, 1);
  EXPECT_EQ(GetIpInterfaceTable(AF_INET, &interfaces), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(netio::control::mib_tables_outstanding(), 0u);
}

TEST_F(InterfacesTest, RowsAreFoundByLuidOrByIndex) {
  const Nic nic = dual_stack_nic(6);
  ASSERT_TRUE(netio::control::add_nic(nic));
  MIB_IF_ROW2 by_luid{};
  by_luid.InterfaceLuid = nic.row.InterfaceLuid;
  ASSERT_EQ(GetIfEntry2(&by_luid), STATUS_SUCCESS);
  // A lookup by LUID copies the NIC's whole stored row, byte for byte.
  EXPECT_EQ(std::memcmp(&by_luid, &nic.row, sizeof by_luid), 0);
  MIB_IF_ROW2 by_index{};
  by_index.InterfaceIndex = 6;
  ASSERT_EQ(GetIfEntry2(&by_index), STATUS_SUCCESS);
  // A lookup by index fills in the LUID of the NIC that has that index.
  EXPECT_EQ(by_index.InterfaceLuid.Value, nic.row.InterfaceLuid.Value);
  MIB_IF_ROW2 unknown{};
  unknown.InterfaceIndex = 99;
  EXPECT_EQ(GetIfEntry2(&unknown), STATUS_NOT_FOUND);
  MIB_IF_ROW2 no_key{};
  EXPECT_EQ(GetIfEntry2(&no_key), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(GetIfEntry2(nullptr), STATUS_INVALID_PARAMETER);

  MIB_IPINTERFACE_ROW ip{};
  // The entry is initialized before the key fields are set, so the LUID and family written next
  // are not overwritten.
  InitializeIpInterfaceEntry(&ip);
  EXPECT_EQ(ip.RouterDiscoveryBehavior, RouterDiscoveryUnchanged);
  ip.Family = AF_INET6;
  ip.InterfaceLuid = nic.row.InterfaceLuid;
  ASSERT_EQ(GetIpInterfaceEntry(&ip), STATUS_SUCCESS);
  EXPECT_EQ(ip.InterfaceIndex, 6u);
  // 1500 is the MTU dual_stack_nic gives its IPv6 interface.
  EXPECT_EQ(ip.NlMtu, 1500u);
  EXPECT_EQ(ip.Family, AF_INET6);
  MIB_IPINTERFACE_ROW by_ip_index{};
  by_ip_index.Family = AF_INET;
  by_ip_index.InterfaceIndex = 6;
  ASSERT_EQ(GetIpInterfaceEntry(&by_ip_index), STATUS_SUCCESS);
  EXPECT_EQ(by_ip_index.InterfaceLuid.Value, nic.row.InterfaceLuid.Value);
  ASSERT_TRUE(netio::control::remove_ip_interface(nic.row.InterfaceLuid, AF_INET6));
  // The same LUID and family key is not found once the NIC's IPv6 interface is gone.
  EXPECT_EQ(GetIpInterfaceEntry(&ip), STATUS_NOT_FOUND);
  MIB_IPINTERFACE_ROW unspecified{};
  unspecified.InterfaceIndex = 6;
  // Family is left unspecified here. Without a family the lookup is refused, even though NIC 6
  // exists.
  EXPECT_EQ(GetIpInterfaceEntry(&unspecified), STATUS_INVALID_PARAMETER);
}

// Each routine's failure switch: the routine answers the status and does nothing else.
struct Failure {
  const char* routine;
  // The table and entry routines ignore `registered`, so for them it stays null.
  NTSTATUS (*call)(HANDLE* registered);
};

// The entry routines look up index 3, which is the ethernet NIC the test adds before the loop.
const Failure kFailures[] = {
    {"NotifyIpInterfaceChange",
     [](HANDLE* registered) { return NotifyIpInterfaceChange(AF_UNSPEC, record_interface, nullptr, TRUE, registered); }},
    {"NotifyUnicastIpAddressChange",
     [](HANDLE* registered) {
       return NotifyUnicastIpAddressChange(AF_UNSPEC, record_address, nullptr, TRUE, registered);
     }},
    {"GetIpInterfaceTable",
     [](HANDLE*) {
       PMIB_IPINTERFACE_TABLE table = nullptr;
       return GetIpInterfaceTable(AF_UNSPEC, &table);
     }},
    {"GetUnicastIpAddressTable",
     [](HANDLE*) {
       PMIB_UNICASTIPADDRESS_TABLE table = nullptr;
       return GetUnicastIpAddressTable(AF_UNSPEC, &table);
     }},
    {"GetIpInterfaceEntry",
     [](HANDLE*) {
       MIB_IPINTERFACE_ROW row{};
       row.Family = AF_INET;
       row.InterfaceIndex = 3;
       return GetIpInterfaceEntry(&row);
     }},
    {"GetIfEntry2",
     [](HANDLE*) {
       MIB_IF_ROW2 row{};
       row.InterfaceIndex = 3;
       return GetIfEntry2(&row);
     }},
};

// For each routine: switch its failure on, check that exactly that status comes back with no
// handle, switch it off, and check that no registration or table was left behind.
TEST_F(InterfacesTest, EachRoutineFailsWhileItsSwitchIsOn) {
  ASSERT_TRUE(netio::control::add_nic(ethernet_nic(3)));
  for (const Failure& failure : kFailures) {
    SCOPED_TRACE(failure.routine);
    ASSERT_TRUE(km::control::fail_routine(failure.routine, STATUS_INSUFFICIENT_RESOURCES));
    HANDLE registered = nullptr;
    EXPECT_EQ(failure.call(&registered), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(registered, nullptr);
    ASSERT_TRUE(km::control::fail_routine(failure.routine, STATUS_SUCCESS));
    EXPECT_EQ(netio::control::registrations(), 0u);
    EXPECT_EQ(netio::control::mib_tables_outstanding(), 0u);
  }
  run_until_idle();
  Recorder recorder;
  HANDLE handle = watch_interfaces(recorder);
  ASSERT_TRUE(km::control::fail_routine("CancelMibChangeNotify2", STATUS_ACCESS_DENIED));
  // A cancel failed by its switch leaves the registration in place, so the later cancel can still
  // succeed.
  EXPECT_EQ(CancelMibChangeNotify2(handle), STATUS_ACCESS_DENIED);
  EXPECT_EQ(netio::control::registrations(), 1u);
  ASSERT_TRUE(km::control::fail_routine("CancelMibChangeNotify2", STATUS_SUCCESS));
  EXPECT_EQ(CancelMibChangeNotify2(handle), STATUS_SUCCESS);
}

// A null callback, family 5, a null handle pointer and a null cancel handle are each refused. The
// handle stays unset and nothing is registered.
TEST_F(InterfacesTest, RegistrationsRefuseBadArguments) {
  HANDLE handle = nullptr;
  EXPECT_EQ(NotifyIpInterfaceChange(AF_INET, nullptr, nullptr, FALSE, &handle), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(NotifyIpInterfaceChange(5, record_interface, nullptr, FALSE, &handle), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(NotifyUnicastIpAddressChange(AF_INET, record_address, nullptr, FALSE, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(CancelMibChangeNotify2(nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(netio::control::registrations(), 0u);
}

TEST_F(InterfacesTest, TheRoutinesAreNetioExports) {
  for (const char* name : {"NotifyIpInterfaceChange", "NotifyUnicastIpAddressChange", "CancelMibChangeNotify2",
                           "GetIpInterfaceTable", "GetUnicastIpAddressTable", "GetIpInterfaceEntry", "GetIfEntry2",
                           "FreeMibTable", "InitializeIpInterfaceEntry"}) {
    EXPECT_NE(km::control::module_export(kNetioModuleFileName, name), nullptr) << name;
  }
  ASSERT_TRUE(netio::control::add_nic(ethernet_nic(3)));
  // Calling through the exported pointer reaches the same routine, which finds NIC 3.
  auto get_if_entry = reinterpret_cast<decltype(&GetIfEntry2)>(km::control::module_export(kNetioModuleFileName, "GetIfEntry2"));
  MIB_IF_ROW2 row{};
  row.InterfaceIndex = 3;
  EXPECT_EQ(get_if_entry(&row), STATUS_SUCCESS);
  EXPECT_EQ(row.InterfaceLuid.Value, netio::control::luid(IF_TYPE_ETHERNET_CSMACD, 3).Value);
}

TEST_F(InterfacesTest, TheKernelsStopReportsRegistrationsAndTablesAndTheNextStartBeginsEmpty) {
  ASSERT_TRUE(netio::control::add_nic(ethernet_nic(3)));
  Recorder recorder;
  watch_interfaces(recorder);
  PMIB_IPINTERFACE_TABLE table = nullptr;
  ASSERT_EQ(GetIpInterfaceTable(AF_UNSPEC, &table), STATUS_SUCCESS);
  // Stopping the kernel returns the problem strings. Each one is checked only after the kernel has
  // started again.
  const std::vector<std::string> problems = km::control::stop_kernel();
  km::control::start_kernel(kernel_config());
  EXPECT_THAT(problems, ::testing::Contains("1 change notification registration(s) of NETIO.SYS not cancelled"));
  EXPECT_THAT(problems, ::testing::Contains("1 MIB table(s) of NETIO.SYS not freed"));
  // The restart cleared the record of handed-out tables, so FreeMibTable would not know this
  // block. It is freed with its pool tag instead.
  ExFreePoolWithTag(table, netio::control::kMibTablePoolTag);
  EXPECT_TRUE(netio::control::nics().empty());
  EXPECT_EQ(netio::control::registrations(), 0u);
  EXPECT_EQ(netio::control::mib_tables_outstanding(), 0u);
}

// Changes from two host threads while callbacks run on two threads at once: every notification
// arrives, and a cancel leaves no callback running.
class ConcurrentInterfacesTest : public InterfacesTest {};

// Counts only calls that carry a row. No initial notification was asked for, so every call here
// carries one.
VOID count_address(PVOID context, PMIB_UNICASTIPADDRESS_ROW row, MIB_NOTIFICATION_TYPE) {
  if (row != nullptr) static_cast<std::atomic<int>*>(context)->fetch_add(1);
}

TEST_F(ConcurrentInterfacesTest, ChangesFromSeveralThreadsAreEachNotified) {
  std::atomic<int> count{0};
  HANDLE handle = nullptr;
  ASSERT_EQ(NotifyUnicastIpAddressChange(AF_UNSPEC, count_address, &count, FALSE, &handle), STATUS_SUCCESS);
  netio::control::deliver_on_two_threads(10);
  // Each churn adds and removes 20 NICs. The ranges 10–29 and 100–119 never share an index, so no
  // add is refused as a duplicate.
  auto churn = [](NET_IFINDEX first) {
    for (NET_IFINDEX index = first; index < first + 20; ++index) {
      ASSERT_TRUE(netio::control::add_nic(ethernet_nic(index)));
      ASSERT_TRUE(netio::control::remove_nic(ethernet_nic(index).row.InterfaceLuid));
    }
  };
  // The second churn runs on a host thread at the same time as the test thread's churn. join()
  // comes before run_until_idle so every change is queued by then.
  testing_support::BackgroundThread other([&] { churn(100); });
  churn(10);
  other.join();
  run_until_idle();
  // Each ethernet NIC has one IPv4 address, so 40 NICs give 40 adds and 40 deletes.
  // deliver_on_two_threads(10) makes ten of those notifications run twice, which adds 10.
  EXPECT_EQ(count.load(), 80 + 10);  // 40 adds and 40 deletes, ten of them twice
  EXPECT_EQ(CancelMibChangeNotify2(handle), STATUS_SUCCESS);
}

using InterfacesDeathTest = InterfacesTest;

TEST_F(InterfacesDeathTest, ATableReadAbovePassiveLevelAndAFreeOfAForeignBlockStop) {
  // The "threadsafe" style re-executes the test binary for each death statement instead of forking
  // a process that already has the kernel's threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        KIRQL old_irql;
        KeRaiseIrql(DISPATCH_LEVEL, &old_irql);
        PMIB_IPINTERFACE_TABLE table = nullptr;
        GetIpInterfaceTable(AF_UNSPEC, &table);
      },
      "GetIpInterfaceTable above PASSIVE_LEVEL");
  // The block carries the MIB table tag but no table routine recorded it, so FreeMibTable stops.
  EXPECT_DEATH(
      {
        PVOID foreign = ExAllocatePoolWithTag(NonPagedPoolNx, 8, netio::control::kMibTablePoolTag);
        FreeMibTable(foreign);
      },
      "FreeMibTable of a block no MIB table routine handed out");
}

}  // namespace
