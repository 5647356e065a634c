// Gatrel's switches: what each value of its Parameters key sets, values that set nothing, the
// re-read every 65 seconds, the MAC-frame layer decision and the cached features word.

#include "settings/wfp_driver_settings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/registry.h"
#include "base/text.h"
#include "corbel/config.h"
#include "km/control/system.h"
#include "sd87/writer.h"
#include "settings/gatrel_test_support.h"
#include "wfp/control/engine.h"

namespace {

using gatrel_testing::GatrelTest;
using gatrel_testing::kGatrelParametersKey;
using gatrel_testing::kGatrelParametersKeyUtf8;
using platform::seconds;

// The switches as one comparable record, in their order.
struct Switches {
  // The fields are int so PrintTo writes each switch as a digit; UCHAR fields would stream as
  // characters.
  int local, leak_fix, buffered, inbound_suspend, outbound_suspend, non_tcp_udp;
  bool operator==(const Switches&) const = default;
};

// The six switches in the order of Switches; UseMACFrameLayers is not among them.
Switches current_switches() {
  return {WFPSettings.HandleLocalConnections,
          WFPSettings.UseWFPStreamInspectionNBLLeakFix,
          WFPSettings.UseWFPStreamBufferedInspectionCode,
          WFPSettings.ForceInboundConnectionsSuspend,
          WFPSettings.ForceOutboundConnectionsSuspend,
          WFPSettings.ConnLvlAccessCheckForNonTCPUDP};
}

constexpr Switches kAllOff = {0, 0, 0, 0, 0, 0};

// gtest finds this by name to print a failed comparison; for example, {1, 0, 0, 1, 1, 0} prints as
// {100110}.
void PrintTo(const Switches& s, std::ostream* out) {
  *out << "{" << s.local << s.leak_fix << s.buffered << s.inbound_suspend << s.outbound_suspend << s.non_tcp_udp << "}";
}

using WfpDriverSettingsTest = GatrelTest;

// The start zeroes the switches before reading, so a key without values leaves every switch at 0.
TEST_F(WfpDriverSettingsTest, WithoutValuesEverySwitchIsOffAndTheDriverLoads) {
  ASSERT_EQ(load_gatrel(), STATUS_SUCCESS);
  EXPECT_EQ(current_switches(), kAllOff);
}

// data is the value as stored. A REG_DWORD's four bytes are little-endian, so {0, 0, 0, 0x80} is
// 0x80000000.
struct ValueCase {
  const char* name;
  platform::RegType type;
  std::vector<std::uint8_t> data;
  Switches expected;
  const char* why;
};

// query_dword refuses the last five cases: a type other than REG_DWORD, fewer than 4 data bytes,
// or 9 bytes that overflow its 20-byte answer, which holds 8 data bytes. Each of these leaves
// every switch off.
const ValueCase kValueCases[] = {
    {"HandleLocalConnections", platform::RegType::Dword, {1, 0, 0, 0}, {1, 0, 0, 0, 0, 0}, "any non-zero number"},
    {"HandleLocalConnections", platform::RegType::Dword, {0, 0, 0, 0x80}, {1, 0, 0, 0, 0, 0}, "the high byte counts"},
    {"UseWFPStreamInspectionNBLLeakFix", platform::RegType::Dword, {7, 0, 0, 0}, {0, 1, 0, 0, 0, 0}, ""},
    {"UseWFPStreamBufferedInspectionCode", platform::RegType::Dword, {1, 0, 0, 0}, {0, 0, 1, 0, 0, 0}, ""},
    {"ForceConnectionsSuspend", platform::RegType::Dword, {1, 0, 0, 0}, {0, 0, 0, 1, 0, 0}, "bit 0: inbound"},
    {"ForceConnectionsSuspend", platform::RegType::Dword, {2, 0, 0, 0}, {0, 0, 0, 0, 1, 0}, "bit 1 only: outbound"},
    {"ForceConnectionsSuspend", platform::RegType::Dword, {3, 0, 0, 0}, {0, 0, 0, 1, 1, 0}, "both suspend switches"},
    {"ForceConnectionsSuspend", platform::RegType::Dword, {4, 0, 0, 0}, kAllOff, "other bits set nothing"},
    {"ConnLvlAccessCheckForNonTCPUDP", platform::RegType::Dword, {1, 0, 0, 0}, {0, 0, 0, 0, 0, 1}, ""},
    {"HandleLocalConnections", platform::RegType::Dword, {0, 0, 0, 0}, kAllOff, "zero is off"},
    {"HandleLocalConnections", platform::RegType::Binary, {1, 0, 0, 0}, kAllOff, "REG_BINARY is not read"},
    {"HandleLocalConnections", platform::RegType::Sz, {'1', 0}, kAllOff, "a string is not read"},
    {"HandleLocalConnections", platform::RegType::Qword, {1, 0, 0, 0, 0, 0, 0, 0}, kAllOff, "REG_QWORD is not read"},
    {"HandleLocalConnections", platform::RegType::Dword, {1, 0}, kAllOff, "a DWORD shorter than 4 bytes"},
    {"HandleLocalConnections", platform::RegType::Dword, std::vector<std::uint8_t>(9, 1), kAllOff,
     "data longer than the 20-byte answer"},
};

// Each case loads, checks, unloads and then deletes its value, so the key holds only the current
// case's value. The start zeroes the switches, so nothing carries over between cases.
TEST_F(WfpDriverSettingsTest, EachValueSetsItsSwitchesAtStart) {
  for (const ValueCase& c : kValueCases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.why);
    platform::registry().put_value(kGatrelParametersKey, platform::to_utf16(c.name), c.type, c.data);
    ASSERT_EQ(load_gatrel(), STATUS_SUCCESS);
    EXPECT_EQ(current_switches(), c.expected);
    ASSERT_EQ(unload_gatrel(), STATUS_SUCCESS);
    platform::registry().delete_value(kGatrelParametersKey, platform::to_utf16(c.name));
  }
}

TEST_F(WfpDriverSettingsTest, AChangeIsSeenWithin65Seconds) {
  ASSERT_EQ(load_gatrel(), STATUS_SUCCESS);
  put_setting("HandleLocalConnections", 1);
  put_setting("ForceConnectionsSuspend", 3);
  // Values written after the start are not read until the deferred action's first run, one
  // 65-second period later.
  advance(seconds(64));
  run_until_idle();
  EXPECT_EQ(current_switches(), kAllOff) << "the first re-read is one period after the start";
  advance(seconds(1));
  run_until_idle();
  EXPECT_EQ(current_switches(), (Switches{1, 0, 0, 1, 1, 0}));
  // A value of 2 clears bit 0, so the next re-read turns inbound suspend off and keeps outbound
  // suspend on.
  put_setting("ForceConnectionsSuspend", 2);
  advance(seconds(65));
  run_until_idle();
  EXPECT_EQ(current_switches(), (Switches{1, 0, 0, 0, 1, 0}));
}

TEST_F(WfpDriverSettingsTest, ADeletedValueKeepsItsSwitchUntilTheNextStart) {
  put_setting("HandleLocalConnections", 1);
  ASSERT_EQ(load_gatrel(), STATUS_SUCCESS);
  // The re-read skips a missing value, so the switch stays 1.
  platform::registry().delete_value(kGatrelParametersKey, u"HandleLocalConnections");
  advance(seconds(65));
  run_until_idle();
  EXPECT_EQ(WFPSettings.HandleLocalConnections, 1);
  ASSERT_EQ(unload_gatrel(), STATUS_SUCCESS);
  // A new start zeroes every switch before reading, and with the value gone the switch stays 0.
  ASSERT_EQ(load_gatrel(), STATUS_SUCCESS);
  EXPECT_EQ(WFPSettings.HandleLocalConnections, 0);
}

TEST_F(WfpDriverSettingsTest, ReadWFPSettingsWithoutAKeyChangesNothingAndSucceeds) {
  put_setting("HandleLocalConnections", 1);
  ASSERT_EQ(load_gatrel(), STATUS_SUCCESS);
  // With the key gone, RegOpenKeyRead fails and ReadWFPSettings returns at once, still with
  // STATUS_SUCCESS.
  ASSERT_EQ(platform::registry().delete_tree(kGatrelParametersKey), platform::RegStatus::Ok);
  EXPECT_EQ(ReadWFPSettings(), STATUS_SUCCESS);
  EXPECT_EQ(WFPSettings.HandleLocalConnections, 1);
}

// The MAC-frame layers: decided once at start from the system version and Corbel's option.
struct MacCase {
  ULONG major, minor;
  ULONG force_lwf;
  UCHAR expected;
};

class WfpMacFrameDecisionTest : public GatrelTest, public testing::WithParamInterface<MacCase> {
 protected:
  // Runs before Corbel starts, so the version and the option are in place when the module step
  // makes its one decision.
  void prepare_gatrel_system() override {
    km::control::set_os_version(GetParam().major, GetParam().minor, 9600);
    platform::registry().put_dword(kCorbelParametersKeyUtf8, "ForceUseLWFForNetPacketAccessChecks",
                                   GetParam().force_lwf);
  }
};

// expected is 1 only for version 6.3 or newer with the option at 0. Any non-zero option, such as
// the 2 in the last case, turns the layers off.
const MacCase kMacCases[] = {
    {6, 1, 0, 0}, {6, 2, 0, 0}, {6, 2, 1, 0}, {6, 3, 0, 1}, {6, 3, 1, 0}, {6, 4, 0, 1}, {10, 0, 0, 1}, {10, 0, 2, 0},
};

TEST_P(WfpMacFrameDecisionTest, FollowsTheSystemVersionAndTheOption) {
  ASSERT_EQ(load_gatrel(), STATUS_SUCCESS);
  EXPECT_EQ(WFPSettings.UseMACFrameLayers, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Versions, WfpMacFrameDecisionTest, testing::ValuesIn(kMacCases));

// The decision reaches the layers: without the MAC-frame layers their two callouts are not
// registered and the build says so.
struct MacLayersCase {
  ULONG major, minor, force_lwf;
  size_t registrations;
  const char* line;
};

class WfpMacFrameLayersTest : public GatrelTest, public testing::WithParamInterface<MacLayersCase> {
 protected:
  // The filter engine is reported as running so that the callouts get registered and can be
  // counted.
  bool filter_engine_running() const override { return true; }
  void prepare_gatrel_system() override {
    km::control::set_os_version(GetParam().major, GetParam().minor, 9200);
    platform::registry().put_dword(kCorbelParametersKeyUtf8, "ForceUseLWFForNetPacketAccessChecks",
                                   GetParam().force_lwf);
  }
};

// Without the MAC-frame layers the count is two lower: 21 against 23.
const MacLayersCase kMacLayersCases[] = {
    {6, 2, 0, 21, "Using WFP for packet level access checks: NO"},
    {10, 0, 1, 21, "Using WFP for packet level access checks: NO"},
    {10, 0, 0, 23, "Using WFP for packet level access checks: YES"},
};

TEST_P(WfpMacFrameLayersTest, DecideWhetherTheMacFrameCalloutsAreRegistered) {
  ASSERT_EQ(load_gatrel(), STATUS_SUCCESS);
  EXPECT_EQ(wfp::control::engine_objects().registrations.size(), GetParam().registrations);
  // The build's decision line appears exactly once.
  EXPECT_EQ(count_lines(GetParam().line), 1u);
}

INSTANTIATE_TEST_SUITE_P(Versions, WfpMacFrameLayersTest, testing::ValuesIn(kMacLayersCases));

// The service's way of publishing a configuration with `features`, and Corbel's reload.
void publish_features(uint32_t features, int generation) {
  using sd87::writer::ConfigInformationRecord;
  using sd87::writer::ContainerBuilder;
  // A GUID-shaped name whose last digit is the generation; the shape holds only for generations 0
  // to 9.
  const std::string name = "{00000000-0000-0000-0000-00000000000" + std::to_string(generation) + "}";
  platform::registry().put_binary(kCorbelParametersKeyUtf8, name,
                                  ContainerBuilder().add(ConfigInformationRecord().active_features(features)).build());
  // "USN" is pointed at the value just written before Config_Refresh runs.
  platform::registry().put_sz(kCorbelParametersKeyUtf8, "USN", name);
  ASSERT_EQ(Config_Refresh(), STATUS_SUCCESS);
}

TEST_F(WfpDriverSettingsTest, TheFeaturesWordFollowsEveryConfigurationUpdate) {
  // Published before the load, so the features already exist when the module step subscribes.
  publish_features(0x15, 1);
  ASSERT_EQ(load_gatrel(), STATUS_SUCCESS);
  EXPECT_EQ(WfpActiveFeatures(), 0x15u) << "the subscription calls at once";
  publish_features(0x2, 2);
  // Each later update reaches WFPDriverSettingsOnCfgUpdated and replaces the cached word.
  EXPECT_EQ(WfpActiveFeatures(), 0x2u);
  ASSERT_EQ(unload_gatrel(), STATUS_SUCCESS);
  // The clean-up resets the word to 0 on unload.
  EXPECT_EQ(WfpActiveFeatures(), 0u);
}

}  // namespace
