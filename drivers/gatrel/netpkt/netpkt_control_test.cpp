// The packet library's control component (15): registration activated with its user-control
// routine, once; refusal while another holder has the component; a failed announcement;
// unregistration, also by the module's clean-up; and its requests (connection tracking, which
// answers requests 2 and 3, lies above this library: the packet filter's tests send those).

#include "netpkt_control.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "base/registry.h"
#include "corbel/components.h"
#include "corbel/state_stats.h"
#include "km/control/pool.h"
#include "km/status.h"
#include "netpkt/adapter_host.h"
#include "netpkt/netpkt_test_support.h"

namespace {

// This is the registry's view of component 15: the status query's result, the reported state, and
// the user-control routine, which stays null when the lookup finds none.
struct Registered {
  NTSTATUS found;
  ULONG status = COMPONENT_UNLOADED;
  ComponentUserControlFn routine = nullptr;
};

// Another driver's component 15: loaded and activated while it lives.
class OtherHolder {
 public:
  // Loads component 15 with its own routine and activates it. status_ keeps the load's result so
  // the destructor undoes only a load that succeeded.
  OtherHolder() {
    const ComponentControl control = {nullptr, nullptr, &OtherHolder::user_control};
    status_ = Component_Notify_Loaded(&kNetPktDrvControlComponent, &control);
    if (NT_SUCCESS(status_)) Component_Notify_Changed_Status(&kNetPktDrvControlComponent, COMPONENT_ACTIVATED);
  }
  // Deactivates and then unloads, the same order NetPktDrv_UnregisterControlComponent uses.
  ~OtherHolder() {
    if (!NT_SUCCESS(status_)) return;
    Component_Notify_Changed_Status(&kNetPktDrvControlComponent, COMPONENT_DEACTIVATED);
    Component_Notify_Unloaded(&kNetPktDrvControlComponent);
  }
  OtherHolder(const OtherHolder&) = delete;
  OtherHolder& operator=(const OtherHolder&) = delete;
  NTSTATUS status() const { return status_; }

 private:
  // Every request is refused with STATUS_INVALID_DEVICE_REQUEST. Only the routine's address
  // matters to the tests, as it differs from this driver's routine.
  static NTSTATUS user_control(const ComponentDescriptor*, PVOID) { return STATUS_INVALID_DEVICE_REQUEST; }
  NTSTATUS status_;
};

// The routine lookup's own status is ignored, so the routine stays null when nothing is
// registered. The component object it hands back is unlocked before returning.
Registered registered_component() {
  Registered registered = {};
  registered.found = Component_Mgmt_Get_Status(&kNetPktDrvControlComponent, &registered.status);
  ComponentObject* component = nullptr;
  Component_Get_User_Control_Fn(&kNetPktDrvControlComponent, &component, &registered.routine);
  Component_Unlock(&component);
  return registered;
}

// Gatrel without the MAC-frame layers, whose start then leaves the component alone.
class NetPktControlTest : public netpkt_testing::NetPktTest {
 protected:
  void prepare_gatrel_system() override {
    // The registry value is written before Gatrel starts. The first test relies on it when it
    // expects no component after start.
    platform::registry().put_dword(kCorbelParametersKeyUtf8, "ForceUseLWFForNetPacketAccessChecks", 1);
  }
  // Unregisters before the base teardown so no test leaves the component held. It does nothing
  // when this driver never registered.
  void TearDown() override {
    NetPktDrv_UnregisterControlComponent();
    NetPktTest::TearDown();
  }
};

TEST_F(NetPktControlTest, RegistersTheComponentActivatedWithItsRoutineOnce) {
  EXPECT_EQ(registered_component().found, STATUS_NOT_FOUND) << "the driver's start did not register it";
  NetPktDrv_RegisterControlComponent();
  Registered registered = registered_component();
  EXPECT_EQ(registered.found, STATUS_SUCCESS);
  EXPECT_EQ(registered.status, ULONG{COMPONENT_ACTIVATED});
  EXPECT_EQ(registered.routine, &NetPktDrvControlComponent_UserControlFn);

  // The second call returns on the driver's flag before any registry query, which is why no
  // "already loaded" line appears.
  NetPktDrv_RegisterControlComponent();
  EXPECT_EQ(count_lines_containing("NetPktDrvControlComponent component is already loaded"), 0u)
      << "a second call does nothing";
  EXPECT_EQ(registered_component().status, ULONG{COMPONENT_ACTIVATED});

  NetPktDrv_UnregisterControlComponent();
  EXPECT_EQ(registered_component().found, STATUS_NOT_FOUND);
  NetPktDrv_UnregisterControlComponent();  // nothing more to do
  // The text "(NetPktDrvControlComponent" occurs in every LOG_FAILED message of registration and
  // unregistration, so a count of zero means none of them failed.
  EXPECT_EQ(count_lines_containing("(NetPktDrvControlComponent"), 0u) << "no failure";

  NetPktDrv_RegisterControlComponent();
  EXPECT_EQ(registered_component().status, ULONG{COMPONENT_ACTIVATED}) << "registered again";
}

// While OtherHolder lives, registration is refused and unregistration leaves its component loaded.
// Once its destructor has unloaded it, this driver can register.
TEST_F(NetPktControlTest, AnotherHolderKeepsTheComponent) {
  {
    OtherHolder other;
    ASSERT_EQ(other.status(), STATUS_SUCCESS);
    NetPktDrv_RegisterControlComponent();
    // The exact line appears once, carrying the other holder's status as formatted by %#X.
    EXPECT_EQ(count_lines("NetPktDrvControlComponent component is already loaded (status: 0X2)"), 1u);
    EXPECT_NE(registered_component().routine, &NetPktDrvControlComponent_UserControlFn);

    NetPktDrv_UnregisterControlComponent();
    EXPECT_EQ(registered_component().found, STATUS_SUCCESS) << "what it does not hold it leaves alone";
  }
  NetPktDrv_RegisterControlComponent();
  EXPECT_EQ(registered_component().routine, &NetPktDrvControlComponent_UserControlFn) << "free again";
}

TEST_F(NetPktControlTest, AFailedAnnouncementLeavesNothingRegistered) {
  // The next allocation with this pool tag fails, so Component_Notify_Loaded fails and the
  // driver's flag stays clear.
  km::control::fail_nth_allocation(km::pool_tag("tAci"), 1);
  NetPktDrv_RegisterControlComponent();
  EXPECT_EQ(count_lines("Component_Notify_Loaded(NetPktDrvControlComponent) failed: 0xC000009A"), 1u);
  EXPECT_EQ(registered_component().found, STATUS_NOT_FOUND);
  NetPktDrv_UnregisterControlComponent();
  // No DEACTIVATED line appears because unregistration returned on the clear flag.
  EXPECT_EQ(count_lines_containing("DEACTIVATED"), 0u) << "nothing to unregister";

  NetPktDrv_RegisterControlComponent();
  EXPECT_EQ(registered_component().status, ULONG{COMPONENT_ACTIVATED}) << "the next try registers it";
}

// Unloading Gatrel runs the module's clean-up routine, NetPktDrv_UnregisterControlComponent.
TEST_F(NetPktControlTest, TheModulesCleanupUnregistersIt) {
  NetPktDrv_RegisterControlComponent();
  open_unload_gate();
  ASSERT_EQ(unload_gatrel(), STATUS_SUCCESS);
  EXPECT_EQ(registered_component().found, STATUS_NOT_FOUND);
}

// The requests, as user mode sends them through the registry.
class NetPktControlRequestTest : public NetPktControlTest {
 protected:
  // Every request test starts with this driver's component loaded and activated.
  void SetUp() override {
    NetPktControlTest::SetUp();
    NetPktDrv_RegisterControlComponent();
  }

  // Sends a request the way a client does: fetch the routine, call it with a request record of
  // this code and data, then unlock the component.
  static NTSTATUS send(ULONG64 code, PVOID data) {
    ComponentObject* component = nullptr;
    ComponentUserControlFn routine = nullptr;
    EXPECT_EQ(Component_Get_User_Control_Fn(&kNetPktDrvControlComponent, &component, &routine), STATUS_SUCCESS);
    NetPktControlRequest request = {code, data};
    NTSTATUS status = routine(&kNetPktDrvControlComponent, &request);
    Component_Unlock(&component);
    return status;
  }
};

// Without intrusion detection the status block says detection off, no host blocked, before and
// after an unblocking.
TEST_F(NetPktControlRequestTest, TheIdsStatusTellsNoDetectionAndNoBlockedHosts) {
  std::array<UCHAR, kStateStatsStatusBlockSize> expected = {};
  expected[0] = 1;  // valid
  expected[1] = 1;  // valid, detection off
  for (const bool after_unblocking : {false, true}) {
    SCOPED_TRACE(after_unblocking ? "after request 1" : "before request 1");
    if (after_unblocking) {
      EXPECT_EQ(send(NETPKT_CONTROL_UNBLOCK_HOSTS, nullptr), STATUS_SUCCESS);
    }
    std::array<UCHAR, kStateStatsStatusBlockSize> block;
    // The 0xCC fill makes any byte the routine leaves unwritten differ from the expected zeros.
    block.fill(0xCC);
    // Corbel's state record asks with its own request record.
    StateStatsStatusRequest request = {kNetPktControlIdsStatus, 0, block.data()};
    ComponentObject* component = nullptr;
    ComponentUserControlFn routine = nullptr;
    ASSERT_EQ(Component_Get_User_Control_Fn(&kNetPktDrvControlComponent, &component, &routine), STATUS_SUCCESS);
    EXPECT_EQ(routine(&kNetPktDrvControlComponent, &request), STATUS_SUCCESS);
    Component_Unlock(&component);
    EXPECT_EQ(block, expected);
  }
}

TEST_F(NetPktControlRequestTest, TheAdapterGuidsAreListed) {
  constexpr GUID kAdapter = {0xA1, 0xB2, 0xC3, {1, 2, 3, 4, 5, 6, 7, 8}};
  USHORT index;
  USHORT index2;
  // Registers one adapter with the common list so the GUID request has exactly one entry to
  // return.
  ASSERT_EQ(AdapterCommonList_RegisterAdapter(nullptr, &kAdapter, &index, &index2), STATUS_SUCCESS);

  std::array<UCHAR, 20> buffer;
  ULONG needed = 0;
  AdapterGUIDsRequest guids = {buffer.data(), 4, &needed};
  // A 4-byte buffer is too small. The request still reports the 20 bytes it needs through
  // `needed`.
  EXPECT_EQ(send(NETPKT_CONTROL_ADAPTER_GUIDS, &guids), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(needed, 20u);
  guids.buffer_size = 20;
  EXPECT_EQ(send(NETPKT_CONTROL_ADAPTER_GUIDS, &guids), STATUS_SUCCESS);
  // Expected layout: a first byte of 1, zeros up to byte 4, then the 16-byte GUID, which fills all
  // 20 bytes.
  std::array<UCHAR, 20> expected = {1};
  std::memcpy(&expected[4], &kAdapter, sizeof(GUID));
  EXPECT_EQ(buffer, expected);
}

TEST_F(NetPktControlRequestTest, OtherCodesAndBadRequestsAreRefused) {
  struct Case {
    ULONG64 code;
    NTSTATUS status;
    const char* why;
  };
  UCHAR data[64] = {};
  const Case cases[] = {
      {NETPKT_CONTROL_CONN_SNAPSHOT, STATUS_INVALID_PARAMETER, "a snapshot request without its out fields"},
      {5, STATUS_NOT_IMPLEMENTED, "no such code"},
      {0x100000000ull, STATUS_NOT_IMPLEMENTED, "the whole 64-bit code counts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(send(c.code, data), c.status);
  }
  for (const ULONG64 code : {NETPKT_CONTROL_IDS_STATUS, NETPKT_CONTROL_CONN_SNAPSHOT, NETPKT_CONTROL_FREE_SNAPSHOT,
                             NETPKT_CONTROL_ADAPTER_GUIDS}) {
    EXPECT_EQ(send(code, nullptr), STATUS_INVALID_PARAMETER) << "code " << code << " needs its data";
  }
  // The free request's snapshot is null, so it succeeds without reaching connection tracking.
  const NetPktSnapshotFreeRequest no_snapshot = {0, nullptr};
  EXPECT_EQ(send(NETPKT_CONTROL_FREE_SNAPSHOT, const_cast<NetPktSnapshotFreeRequest*>(&no_snapshot)), STATUS_SUCCESS)
      << "no snapshot, nothing to free";
  // Called directly because send always passes a request record, never null.
  EXPECT_EQ(NetPktDrvControlComponent_UserControlFn(&kNetPktDrvControlComponent, nullptr), STATUS_INVALID_PARAMETER);
}

}  // namespace
