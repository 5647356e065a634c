// Gatrel's entry and unload: the interface check against Corbel, the device, the filtering-engine
// objects made at load when the engine runs, the unload gate, and the undo after every failure.

#include "wfp_driver.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "corbel/internal_state.h"
#include "km/control/driver.h"
#include "km/control/pool.h"
#include "km/status.h"
#include "moriad/moriad.h"
#include "moriad/state_file.h"
#include "settings/gatrel_test_support.h"
#include "wfp/control/engine.h"

namespace {

// The version Corbel answers Gatrel, when a test makes it answer another one (docs/drivers.md);
// kAskCorbel while none is set (a plain 64-bit word: lock-free without libatomic).
constexpr uint64_t kAskCorbel = ~0ull;
std::atomic<uint64_t> gAnsweredVersion{kAskCorbel};

}  // namespace

// The seam: this executable's own CommonDrv_Version, which Gatrel's archive binds to before
// libcorbel.so's; without an answer set it asks Corbel.
extern "C" ULONG CommonDrv_Version() {
  if (const uint64_t answer = gAnsweredVersion.load(); answer != kAskCorbel) return static_cast<ULONG>(answer);
  static auto* corbel = reinterpret_cast<ULONG (*)()>(dlsym(RTLD_NEXT, "CommonDrv_Version"));
  return corbel();
}

namespace {

using gatrel_testing::GatrelTest;
using wfp::control::EngineCall;

using WfpDriverTest = GatrelTest;

std::string hex_status(NTSTATUS status) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<ULONG>(status));
  return text;
}

TEST_F(WfpDriverTest, LoadsWithAnUnnamedNetworkDeviceAndNoObjectsWhileTheEngineIsStopped) {
  ASSERT_EQ(load_gatrel(), STATUS_SUCCESS);
  EXPECT_EQ(km::control::device_names(driver()), std::vector<std::u16string>{u""});
  ASSERT_NE(gWfpDeviceObject, nullptr);
  EXPECT_EQ(gWfpDeviceObject->DeviceType, ULONG{FILE_DEVICE_NETWORK});
  EXPECT_EQ(gWfpDriverObject, driver());
  const wfp::control::EngineObjects objects = wfp::control::engine_objects();
  EXPECT_TRUE(objects.providers.empty());
  EXPECT_TRUE(objects.registrations.empty());
  EXPECT_EQ(objects.subscriptions, 1u) << "it follows the engine's state";
  EXPECT_EQ(count_lines("Loading driver"), 1u);
  EXPECT_EQ(count_lines("BFE service state changed to 0 (Not available)"), 1u);
  EXPECT_EQ(count_lines("Leaving function  (DriverEntry status:0)"), 1u);

  ASSERT_EQ(unload_gatrel(), STATUS_SUCCESS);
  EXPECT_EQ(gWfpDeviceObject, nullptr);
  EXPECT_EQ(gWfpDriverObject, nullptr);
  EXPECT_EQ(wfp::control::engine_objects().subscriptions, 0u);
  EXPECT_EQ(count_lines("Unloading driver"), 1u);
  EXPECT_EQ(count_lines("Leaving function  (WFPDrvUnloadDriver) "), 1u);
}

class WfpDriverEngineRunningTest : public GatrelTest {
 protected:
  bool filter_engine_running() const override { return true; }
};

TEST_F(WfpDriverEngineRunningTest, MakesTheObjectsDuringEntryAndRemovesThemAtUnload) {
  ASSERT_EQ(load_gatrel(), STATUS_SUCCESS);
  wfp::control::EngineObjects objects = wfp::control::engine_objects();
  EXPECT_EQ(objects.providers.size(), 1u);
  EXPECT_EQ(objects.sublayers.size(), 3u);
  EXPECT_FALSE(objects.registrations.empty());
  EXPECT_FALSE(objects.filters.empty());
  ASSERT_EQ(unload_gatrel(), STATUS_SUCCESS);
  objects = wfp::control::engine_objects();
  EXPECT_TRUE(objects.providers.empty());
  EXPECT_TRUE(objects.registrations.empty());
  EXPECT_EQ(objects.sessions, 0u);
  EXPECT_EQ(objects.subscriptions, 0u);
}

// Corbel answering any other version fails the load before anything is made.
class WfpDriverVersionTest : public GatrelTest, public testing::WithParamInterface<ULONG> {
 protected:
  bool filter_engine_running() const override { return true; }
  void TearDown() override {
    gAnsweredVersion = kAskCorbel;
    GatrelTest::TearDown();
  }
};

TEST_P(WfpDriverVersionTest, AnotherInterfaceVersionFailsTheLoadWithNothingMade) {
  gAnsweredVersion = GetParam();
  EXPECT_EQ(load_gatrel(), STATUS_INVALID_KERNEL_INFO_VERSION);
  EXPECT_EQ(count_lines("common drv version mismatch, expected: 33554432, received: " + std::to_string(GetParam())),
            1u);
  EXPECT_EQ(count_lines("Loading driver"), 0u);
  const wfp::control::EngineObjects objects = wfp::control::engine_objects();
  EXPECT_TRUE(objects.registrations.empty());
  EXPECT_EQ(objects.subscriptions, 0u);
  // No device: the kernel's stop at the end of the test would name one left behind.
}

INSTANTIATE_TEST_SUITE_P(Versions, WfpDriverVersionTest,
                         testing::Values(0u, 0x1000000u, 0x1FFFFFFu, 0x2000001u, 0x3000000u, 0xFFFFFFFFu));

TEST_F(WfpDriverTest, CorbelsOwnVersionPassesTheSeam) { EXPECT_EQ(CommonDrv_Version(), 0x2000000u); }

// A failure at each step of the engine-side build fails the load with its status and leaves nothing.
struct BuildFailure {
  EngineCall call;
  const char* line;
};

const BuildFailure kBuildFailures[] = {
    {EngineCall::kBfeStateSubscribeChanges, "FwpmBfeStateSubscribeChanges0 failed: "},
    {EngineCall::kEngineOpen, "FwpmEngineOpen0 failed: "},
    {EngineCall::kTransactionBegin, "FwpmTransactionBegin0 failed: "},
    {EngineCall::kProviderAdd, "FwpmProviderAdd0 failed: "},
    {EngineCall::kSubLayerAdd, "FwpmSubLayerAdd0 failed: "},
    {EngineCall::kSubLayerGet, "SubLayerGetByKey0 failed: "},
    {EngineCall::kTransactionCommit, "FwpmTransactionCommit0 failed: "},
    {EngineCall::kCalloutRegister, "FwpsCalloutRegister1 failed: "},  // the endpoint-closure callout comes first
    {EngineCall::kCalloutAdd, "FwpmCalloutAdd0 failed: "},
    {EngineCall::kFilterAdd, "FwpmFilterAdd0 failed: "},
};

class WfpDriverBuildFailureTest : public GatrelTest, public testing::WithParamInterface<BuildFailure> {
 protected:
  bool filter_engine_running() const override { return true; }
};

TEST_P(WfpDriverBuildFailureTest, FailsTheLoadWithItsStatusAndLeavesNothing) {
  constexpr NTSTATUS kFailure = STATUS_FWP_NULL_POINTER;
  wfp::control::fail_call(GetParam().call, kFailure);
  EXPECT_EQ(load_gatrel(), kFailure);
  wfp::control::fail_call(GetParam().call, STATUS_SUCCESS);
  EXPECT_EQ(count_lines(std::string(GetParam().line) + hex_status(kFailure)), 1u);
  EXPECT_EQ(count_lines("Initialize_WFPLayers failed: " + hex_status(kFailure)), 1u);
  EXPECT_EQ(count_lines("DriverEntry failed: " + hex_status(kFailure)), 1u);
  const wfp::control::EngineObjects objects = wfp::control::engine_objects();
  EXPECT_TRUE(objects.providers.empty());
  EXPECT_TRUE(objects.registrations.empty());
  EXPECT_EQ(objects.sessions, 0u);
  EXPECT_EQ(objects.subscriptions, 0u);
}

INSTANTIATE_TEST_SUITE_P(Steps, WfpDriverBuildFailureTest, testing::ValuesIn(kBuildFailures));

TEST_F(WfpDriverEngineRunningTest, AFailureOfTheNdisPoolsFailsTheLoadAndLeavesNothing) {
  km::control::fail_allocations(km::pool_tag("tWNP"), true);
  const NTSTATUS status = load_gatrel();
  km::control::fail_allocations(km::pool_tag("tWNP"), false);
  EXPECT_FALSE(NT_SUCCESS(status));
  EXPECT_EQ(count_lines("InitializeNDISPool failed: " + hex_status(status)), 1u);
  EXPECT_EQ(count_lines("DriverEntry failed: " + hex_status(status)), 1u);
  EXPECT_TRUE(wfp::control::engine_objects().registrations.empty());
}

TEST_F(WfpDriverTest, AFailedModuleTableLeavesNoModuleStarted) {
  // Small blocks come from the 136-byte size class: the first module that takes one fails, and
  // every module before it is undone, once, although the clean-up pass runs twice. The engine-state
  // monitor never started, so the unload leaves it alone: its teardown takes the endpoint monitor's
  // snapshot lock, which a later module initializes (first in its process, this case once waited
  // on that lock for ever).
  km::control::fail_allocations(km::pool_tag("tb01"), true);
  const NTSTATUS status = load_gatrel();
  km::control::fail_allocations(km::pool_tag("tb01"), false);
  EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(count_lines("process_auto_init failed: 0xC000009A"), 1u);
  EXPECT_EQ(count_lines("DriverEntry failed: 0xC000009A"), 1u);
  EXPECT_EQ(wfp::control::engine_objects().subscriptions, 0u);
  // The fixture's end finds no pool block, thread or handle of Gatrel's left.
}

TEST_F(WfpDriverTest, ASlotTakenByAnotherDriverFailsTheLoadAndStaysItsOwner) {
  ULONG other_mask = 0;
  UNICODE_STRING other_key;
  RtlInitUnicodeString(&other_key, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Other");
  ASSERT_EQ(InternalState_Subscribe(kInternalStateSlotFilterDriver, &other_mask, &other_key, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(load_gatrel(), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(count_lines("DriverEntry failed: 0xC0000001"), 1u);
  EXPECT_EQ(InternalState_Subscribe(kInternalStateSlotFilterDriver, &other_mask, &other_key, nullptr),
            STATUS_UNSUCCESSFUL)
      << "the failed load left the slot with its owner";
  InternalState_UnSubscribe(kInternalStateSlotFilterDriver);
}

// With Moriad reporting active protection, Corbel's gate stays closed and the driver cannot be
// unloaded until an administrator allows it.
class WfpDriverGateClosedTest : public GatrelTest {
 protected:
  void prepare_gatrel_system() override {
    moriad_.emplace(peers::moriad::state_file_in(sandbox_root()));
    moriad_->set_state(1);
    moriad_->install();
  }
  void TearDown() override {
    GatrelTest::TearDown();
    moriad_.reset();
  }

 private:
  std::optional<peers::moriad::Moriad> moriad_;
};

TEST_F(WfpDriverGateClosedTest, HasNoUnloadRoutineUntilTheGateOpens) {
  ASSERT_EQ(load_gatrel(), STATUS_SUCCESS);
  EXPECT_EQ(driver()->DriverUnload, nullptr);
  EXPECT_EQ(unload_gatrel(), STATUS_INVALID_DEVICE_REQUEST);
  GetInternalState(TRUE);
  EXPECT_EQ(driver()->DriverUnload, nullptr) << "protection is still on";
  open_unload_gate();
  EXPECT_EQ(driver()->DriverUnload, &WFPDrvUnloadDriver);
  EXPECT_EQ(unload_gatrel(), STATUS_SUCCESS);
}

}  // namespace
