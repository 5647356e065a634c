#include "wfp/wfp_v1_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wfp_test_support.h"
#include "km/control/modules.h"
#include "wfp/control/injection.h"

namespace {

// What the client module lacks, and what the look-up then finds and says.
struct LookupCase {
  const char* name;
  bool module_present;
  std::vector<const char*> missing;  // exports taken out of the module
  bool v1_available;
  bool mac_inject_available;
  std::vector<std::string> lines;
};

class WfpV1SupportTest : public wfp_testing::WfpLayersFixture, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(WfpV1SupportTest, FindsWhatTheClientModuleExports) {
  const LookupCase& c = GetParam();
  if (!c.module_present) {
    ASSERT_TRUE(km::control::remove_module("FWPKCLNT.SYS"));
  }
  for (const char* name : c.missing) {
    ASSERT_TRUE(km::control::set_module_export("FWPKCLNT.SYS", name, nullptr));
  }

  EXPECT_EQ(Initialize_WFPv1Support(), STATUS_SUCCESS) << "nothing here fails the driver";
  EXPECT_TRUE(gWFPv1Support.initialized);
  EXPECT_EQ(gWFPv1Support.v1Available != 0, c.v1_available);
  EXPECT_EQ(gWFPv1Support.macInjectAvailable != 0, c.mac_inject_available);
  std::vector<std::string> lines = lines_with("failed: 0x");
  ASSERT_EQ(lines.size(), c.lines.size());
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_NE(lines[i].find(c.lines[i]), std::string::npos) << lines[i];

  // Without both MAC routines, both wrappers refuse before looking at their arguments.
  if (!c.mac_inject_available) {
    EXPECT_EQ(WFPInjectMacSendAsync(nullptr, nullptr, 0, 0, 0, 0, nullptr, nullptr, nullptr), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(WFPInjectMacReceiveAsync(nullptr, nullptr, 0, 0, 0, 0, nullptr, nullptr, nullptr), STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(wfp::control::mac_injections().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    ClientModules, WfpV1SupportTest,
    ::testing::Values(
        LookupCase{"Everything", true, {}, true, true, {}},
        // The first group's look-up stops at its first gap: the MAC routines are not looked up.
        LookupCase{"NoAcquireClassifyHandle",
                   true,
                   {"FwpsAcquireClassifyHandle0"},
                   false,
                   false,
                   {"MmGetKernelModuleRoutineAddress(FwpsAcquireClassifyHandle0) failed: 0xC0000225"}},
        LookupCase{"NoRegistrationRoutine",
                   true,
                   {"FwpsCalloutRegister1", "FwpsPendClassify0"},
                   false,
                   false,
                   {"MmGetKernelModuleRoutineAddress(FwpsCalloutRegister1) failed: 0xC0000225"}},
        LookupCase{"NoMacReceive",
                   true,
                   {"FwpsInjectMacReceiveAsync0"},
                   true,
                   false,
                   {"MmGetKernelModuleRoutineAddress(FwpsInjectMacReceiveAsync0) failed: 0xC0000225"}},
        LookupCase{"NoMacRoutines",
                   true,
                   {"FwpsInjectMacSendAsync0", "FwpsInjectMacReceiveAsync0"},
                   true,
                   false,
                   {"MmGetKernelModuleRoutineAddress(FwpsInjectMacSendAsync0) failed: 0xC0000225",
                    "MmGetKernelModuleRoutineAddress(FwpsInjectMacReceiveAsync0) failed: 0xC0000225"}},
        LookupCase{
            "NoClientModule", false, {}, false, false, {"KeQueryKernelModuleHandle(FWPKCLNT.SYS) failed: 0xC0000225"}}),
    [](const ::testing::TestParamInfo<LookupCase>& param_info) { return std::string(param_info.param.name); });

class WfpV1SupportOnceTest : public wfp_testing::WfpLayersFixture {};

TEST_F(WfpV1SupportOnceTest, ASecondStartLooksNothingUpAndCleanUpForgets) {
  ASSERT_EQ(Initialize_WFPv1Support(), STATUS_SUCCESS);
  ASSERT_TRUE(gWFPv1Support.v1Available);
  ASSERT_TRUE(km::control::set_module_export("FWPKCLNT.SYS", "FwpsPendClassify0", nullptr));
  EXPECT_EQ(Initialize_WFPv1Support(), STATUS_SUCCESS);
  EXPECT_TRUE(gWFPv1Support.v1Available) << "looked up once";
  EXPECT_EQ(count_lines("MmGetKernelModuleRoutineAddress"), 0u);

  Cleanup_WFPv1Support();
  EXPECT_FALSE(gWFPv1Support.initialized);
  EXPECT_EQ(Initialize_WFPv1Support(), STATUS_SUCCESS);
  EXPECT_FALSE(gWFPv1Support.v1Available);
}

TEST_F(WfpV1SupportOnceTest, TheMacWrappersForwardEveryArgument) {
  ASSERT_EQ(Initialize_WFPv1Support(), STATUS_SUCCESS);
  ASSERT_TRUE(gWFPv1Support.macInjectAvailable);
  HANDLE handle = nullptr;
  ASSERT_EQ(FwpsInjectionHandleCreate0(AF_UNSPEC, FWPS_INJECTION_TYPE_L2, &handle), STATUS_SUCCESS);
  NET_BUFFER_LIST list = {};
  FWPS_INJECT_COMPLETE0 complete = [](PVOID, NET_BUFFER_LIST*, BOOLEAN) {};
  auto* context = reinterpret_cast<HANDLE>(0x1234);
  auto* completion_context = reinterpret_cast<HANDLE>(0x5678);

  EXPECT_EQ(WFPInjectMacSendAsync(handle, context, 0, 59, 7, 2, &list, complete, completion_context), STATUS_SUCCESS);
  EXPECT_EQ(WFPInjectMacReceiveAsync(handle, context, 0, 58, 8, 3, &list, complete, completion_context),
            STATUS_SUCCESS);
  std::vector<wfp::control::MacInjection> injections = wfp::control::mac_injections();
  ASSERT_EQ(injections.size(), 2u);
  struct Expected {
    wfp::control::MacDirection direction;
    UINT16 layer;
    IF_INDEX interface_index;
    NDIS_PORT_NUMBER port;
  };
  const Expected expected[] = {{wfp::control::MacDirection::kSend, 59, 7, 2},
                               {wfp::control::MacDirection::kReceive, 58, 8, 3}};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(injections[i].direction, expected[i].direction);
    EXPECT_EQ(injections[i].injection_handle, handle);
    EXPECT_EQ(injections[i].injection_context, context);
    EXPECT_EQ(injections[i].layer_id, expected[i].layer);
    EXPECT_EQ(injections[i].interface_index, expected[i].interface_index);
    EXPECT_EQ(injections[i].port_number, expected[i].port);
    EXPECT_EQ(injections[i].net_buffer_lists, &list);
    EXPECT_EQ(injections[i].completion_fn, complete);
    EXPECT_EQ(injections[i].completion_context, completion_context);
  }
  EXPECT_EQ(FwpsInjectionHandleDestroy0(handle), STATUS_SUCCESS);
}

}  // namespace
