// What the manager's tests share: Corbel running (Quillon's double installed only when a test asks
// for it), the manager's items started as Gatrel's module table starts them and the manager
// started; addresses, clients and controls to create vconns with, and inspector doubles that a
// factory attaches to TCP vconns.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/registry.h"
#include "common/auto_init.h"
#include "common/log.h"
#include "common/objects.h"
#include "corbel/config.h"
#include "km/interlocked.h"
#include "km/status.h"
#include "sd87/writer.h"
#include "testing/common/mem_test_support.h"
#include "testing/corbel/quillon_fixture.h"
#include "testing/sd87/net_addr.h"
#include "testing/vconn_manager/fake_control.h"
#include "inspector/inspector_double.h"
#include "vconn/interim/inspector_factory.h"
#include "vconn_manager.h"

namespace vconn_manager_testing {

using vconn_testing::FakeControl;
using peers::inspector::InspectorDouble;

// The library's first steps, then the manager's items and steps in the order Gatrel lists them.
inline std::vector<const char*> manager_table() {
  std::vector<const char*> names = mem_testing::kMemUtilsTable;
  for (const char* name :
       {"tbtw", "tcvc", "tcun", "gvHashLists", "hlVConnByAddr", "hlVConnByContext", "hlPendedRemovingVConnByAddr",
        "hlVConnByUserCtx", "gvDeferredThreads", "daVconnExpiredConnectionChecker",
        "daPendedRemovingVconnReadyToCleanupChecker", "Initialize_Early_VirtualConnectionsMgr", "gvThreadPools",
        "stpUserNotify", "gvDeferredThreadsAutorun"}) {
    names.push_back(name);
  }
  return names;
}

// An IPv4 endpoint a.b.c.d and an IPv6 one.
inline NetAddr ipv4(UCHAR a, UCHAR b, UCHAR c, UCHAR d, USHORT port, UCHAR protocol = kIpProtocolTcp) {
  const std::string text =
      std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) + "." + std::to_string(d);
  return sd87_testing::net_addr(text, port, protocol);
}

inline NetAddr ipv6(const UCHAR (&bytes)[16], USHORT port, UCHAR protocol = kIpProtocolTcp) {
  NetAddr address = {};
  std::memcpy(address.address, bytes, sizeof(bytes));
  address.protocol = protocol;
  address.port = port;
  address.family = kNetAddrFamilyIPv6;
  return address;
}

inline ConnClientInfo client(ULONG pid) {
  ConnClientInfo info = {};
  info.filled = 1;
  info.process_id = pid;
  return info;
}

// Inspector doubles for TCP vconns, made by the factory the fixture attaches; they borrow no
// control (the manager's tests never make them inject).
class Inspectors : public peers::inspector::ControlLender {
 public:
  VConnControl* borrow_control(ULONG64) override { return nullptr; }
  void give_back_control(ULONG64) override {}

  static Inspectors& instance() {
    static Inspectors inspectors;
    return inspectors;
  }
  static NTSTATUS create(VconnObj* vconn, VconnDataInspector** inspector) {
    Inspectors& self = instance();
    std::lock_guard lock(self.mutex_);
    if (self.failure_ != STATUS_SUCCESS) return self.failure_;
    auto made = std::make_unique<InspectorDouble>(self, vconn->cookie);
    *inspector = made->inspector();
    self.made_[vconn->cookie] = std::move(made);
    return STATUS_SUCCESS;
  }

  InspectorDouble* of(ULONG64 cookie) {
    std::lock_guard lock(mutex_);
    auto found = made_.find(cookie);
    return found == made_.end() ? nullptr : found->second.get();
  }
  void fail_with(NTSTATUS status) {
    std::lock_guard lock(mutex_);
    failure_ = status;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    made_.clear();
    failure_ = STATUS_SUCCESS;
  }

 private:
  std::mutex mutex_;
  std::map<ULONG64, std::unique_ptr<InspectorDouble>> made_;
  NTSTATUS failure_ = STATUS_SUCCESS;
};

class VconnManagerTest : public corbel_testing::CorbelWithQuillonTest {
 protected:
  void SetUp() override {
    CorbelWithQuillonTest::SetUp();
    const std::vector<const char*> names = manager_table();
    table_ = mem_testing::registered_table(names);
    ASSERT_EQ(table_.size(), names.size());
    ASSERT_EQ(process_auto_init_table(table_, AutoInitStepInit, nullptr, FALSE), STATUS_SUCCESS);
    VconnSetInspectorFactory(Inspectors::create);
    ASSERT_EQ(Initialize_Vconn(), STATUS_SUCCESS);
    started_ = true;
  }

  void TearDown() override {
    stop_manager();
    VconnSetInspectorFactory(nullptr);
    process_auto_init_table(table_, AutoInitStepCleanup, nullptr, TRUE);
    Inspectors::instance().clear();
    CorbelWithQuillonTest::TearDown();
  }

  void stop_manager() {
    if (started_) Cleanup_Vconn();
    started_ = false;
  }

  // A transport's announcement, as the connection glue makes it (wait mode 0: no reply asked), and
  // its notice settled.
  ULONG64 create(const NetAddr& local, const NetAddr& remote, ULONG direction, ULONG pid, FakeControl& control) {
    const ConnClientInfo info = client(pid);
    ULONG64 cookie = 0;
    ULONG notify_status = 0;
    EXPECT_EQ(VconnCreateConnection(remote.protocol, &local, &remote, direction, 0, 0, &info, 0, 0, control.control(),
                                    nullptr, &cookie, &notify_status, nullptr),
              STATUS_SUCCESS);
    EXPECT_NE(notify_status, 0u);
    // The new-connection notice holds the vconn until its work item is cleaned up.
    run_until_idle();
    return cookie;
  }

  // A creation record of the remote's protocol without a control or client, by default for a vconn
  // that expires when idle.
  static VconnCreateParams record_params(const NetAddr& local, const NetAddr& remote, ULONG direction,
                                         ULONG kind = kVconnKindExpiring) {
    VconnCreateParams params = {};
    params.field_mask = kVconnFieldKind | kVconnFieldDirection | kVconnFieldState;
    params.protocol = remote.protocol;
    params.local = &local;
    params.remote = &remote;
    params.direction = direction;
    params.state = kVconnStateConnecting;
    params.kind = kind;
    return params;
  }

  // A vconn made from that record; the caller holds the returned reference.
  static VconnObj* create_from_record(const NetAddr& local, const NetAddr& remote, ULONG direction,
                                      ULONG kind = kVconnKindExpiring) {
    const VconnCreateParams params = record_params(local, remote, direction, kind);
    VconnObj* vconn = nullptr;
    EXPECT_EQ(CreateVconnConnection(&params, &vconn), STATUS_SUCCESS);
    return vconn;
  }

  // Closes a vconn made from a record and gives back the caller's reference.
  static void close_record(VconnObj** vconn) {
    VconnCloseMatching([](VconnObj* candidate, PVOID self) -> BOOLEAN { return candidate == self; }, *vconn);
    VconnRelease(vconn);
  }

  static bool is_live(ULONG64 cookie) {
    VconnObj* vconn = nullptr;
    if (!NT_SUCCESS(VconnGetConnectionStrongPtrByCookie(cookie, &vconn))) return false;
    VconnRelease(&vconn);
    return true;
  }

  // Whether an address look-up finds the pair, live or closed.
  static NTSTATUS info_of(const NetAddr& local, const NetAddr& remote, ULONG* direction, ConnClientInfo info[2]) {
    return VconnGetConnectionInfoByAddresses(&local, &remote, direction, info);
  }

  // The server policy the service publishes, and Corbel's reload.
  static void publish_policy(const sd87::writer::CurrentServerPolicyRecord& policy, int generation) {
    const std::string name = "{00000000-0000-0000-0000-0000000000" + std::to_string(10 + generation) + "}";
    platform::registry().put_binary(kCorbelParametersKeyUtf8, name,
                                    sd87::writer::ContainerBuilder().add(policy).build());
    platform::registry().put_sz(kCorbelParametersKeyUtf8, "USN", name);
    ASSERT_EQ(Config_Refresh(), STATUS_SUCCESS);
  }

 private:
  std::vector<const AutoInitEntry*> table_;
  bool started_ = false;
};

}  // namespace vconn_manager_testing
