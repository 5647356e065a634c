// OS profiles: the known ones, their text form, and what playing one changes.
#include "wfp/control/os_profile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "km/control/modules.h"
#include "km/system.h"
#include "wfp/control/engine.h"
#include "wfp/layers.h"

namespace {

using wfp::control::OsProfile;
using wfp_testing::test_key;

class OsProfileTest : public wfp_testing::EngineTest {};

TEST_F(OsProfileTest, AFreshEnginePlaysTheDefault) {
  // A fresh engine plays the default profile, which is also the entry named "10.0.19045".
  EXPECT_EQ(wfp::control::os_profile(), OsProfile{});
  EXPECT_EQ(wfp::control::named_os_profile("10.0.19045"), OsProfile{});
  EXPECT_EQ(wfp::control::os_profile_names(), (std::vector<std::string>{"10.0.19045", "6.1.7601", "6.0.6002"}));
  // Names must match whole; a prefix finds nothing.
  EXPECT_FALSE(wfp::control::named_os_profile("10.0"));
}

struct ParseCase {
  const char* text;
  bool accepted;
  // Holds the profile's name when the text is accepted, otherwise the expected error text.
  std::string name_or_error;
};

TEST_F(OsProfileTest, TheTextFormIsReadLineByLine) {
  const ParseCase cases[] = {
      {"", true, "10.0.19045"},
      {"# nothing but a comment\n\n", true, "10.0.19045"},
      {"base = 6.1.7601", true, "6.1.7601"},
      {"base = 6.1.7601\nmac-frame = yes\n", true, "custom"},
      {"version = 6.3.9600\r\ntcp-dynamic-entry-size = 12", true, "custom"},
      {"mac-frame = yes\nbase = 6.0.6002", false, "line 2: base must come first"},
      {"base = 5.1.2600", false, "line 1: unknown profile \"5.1.2600\""},
      {"version = 10.0", false, "line 1: bad value \"10.0\" for version"},
      {"version = 10.0.x", false, "line 1: bad value \"10.0.x\" for version"},
      {"resource-release = maybe", false, "line 1: bad value \"maybe\" for resource-release"},
      {"tcp-dynamic-entry-size = 20", false, "line 1: bad value \"20\" for tcp-dynamic-entry-size"},
      {"\nendpoint-closure", false, "line 2: no '=' in \"endpoint-closure\""},
      {"colour = blue", false, "line 1: unknown key \"colour\""},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    std::optional<OsProfile> profile = wfp::control::parse_os_profile(c.text, &error);
    ASSERT_EQ(profile.has_value(), c.accepted) << error;
    EXPECT_EQ(c.accepted ? profile->name : error, c.name_or_error);
  }
  // A NULL error pointer is allowed; settings after base change only what they name, keeping
  // resource_release, mac_frame and the entry size of 6.1.7601.
  std::optional<OsProfile> custom =
      wfp::control::parse_os_profile("base = 6.1.7601\nversion = 6.2.9200\nendpoint-closure = no", nullptr);
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->build, 9200u);
  EXPECT_TRUE(custom->resource_release);
  EXPECT_FALSE(custom->endpoint_closure);
  EXPECT_FALSE(custom->mac_frame);
  EXPECT_EQ(custom->tcp_dynamic_entry_size, 12u);
}

// A profile without the resource-release layers: the version drivers read, the layer's objects and
// the named callout refused, the layers it has untouched.
TEST_F(OsProfileTest, PlayingAProfileChangesTheVersionAndTheLayers) {
  // 6.0.6002 has none of the optional layers.
  const OsProfile profile = *wfp::control::named_os_profile("6.0.6002");
  const GUID release_callout = test_key(1);
  const GUID connect_callout = test_key(2);
  // Only release_callout names a layer the profile lacks, so it alone is refused.
  wfp::control::apply_os_profile(profile, {{release_callout, FWPM_LAYER_ALE_RESOURCE_RELEASE_V4},
                                           {connect_callout, FWPM_LAYER_ALE_AUTH_CONNECT_V4}});
  EXPECT_EQ(wfp::control::os_profile(), profile);
  RTL_OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof version;
  ASSERT_EQ(RtlGetVersion(&version), STATUS_SUCCESS);
  EXPECT_EQ(version.dwMajorVersion, 6u);
  EXPECT_EQ(version.dwMinorVersion, 0u);
  EXPECT_EQ(version.dwBuildNumber, 6002u);

  FWPS_CALLOUT0 callout{release_callout, 0, wfp_testing::classify0, nullptr, nullptr};
  UINT32 id = 0;
  // Registering on the absent layer fails, while the callout on a present layer registers and
  // unregisters.
  EXPECT_EQ(FwpsCalloutRegister0(device(), &callout, &id), STATUS_FWP_LAYER_NOT_FOUND);
  UINT32 connect = register_callout(connect_callout);
  EXPECT_EQ(FwpsCalloutUnregisterById0(connect), STATUS_SUCCESS);

  HANDLE engine = open_session();
  ASSERT_EQ(add_sublayer(engine, wfp_testing::kHighSubLayer, 1), STATUS_SUCCESS);
  // Adding callouts through the management engine fails for the other absent layer groups too, not
  // just the one named at apply time.
  EXPECT_EQ(add_callout(engine, test_key(3), FWPM_LAYER_ALE_ENDPOINT_CLOSURE_V6), STATUS_FWP_LAYER_NOT_FOUND);
  EXPECT_EQ(add_callout(engine, test_key(4), FWPM_LAYER_OUTBOUND_MAC_FRAME_NATIVE), STATUS_FWP_LAYER_NOT_FOUND);
  EXPECT_EQ(add_callout(engine, test_key(5), FWPM_LAYER_ALE_AUTH_CONNECT_V6), STATUS_SUCCESS);
  EXPECT_EQ(FwpmEngineClose0(engine), STATUS_SUCCESS);
}

// A system without the optional layers lacks the client module's routines that came with them,
// so a driver looking them up finds what that system has; the next engine puts them back.
TEST_F(OsProfileTest, TheClientModuleExportsWhatTheProfilesSystemHas) {
  const auto exported = [](const char* name) {
    // Lists the names the client module exports at this moment.
    const std::vector<std::string> names = km::control::module_export_names("FWPKCLNT.SYS");
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  struct Case {
    const char* profile;
    bool version1;
    bool mac;
  };
  // Profiles are applied one after another, each compared with the one before, so moving from
  // 6.0.6002 to 6.1.7601 puts the version-1 routines back.
  for (const Case c : {Case{"6.0.6002", false, false}, Case{"6.1.7601", true, false}, Case{"10.0.19045", true, true}}) {
    SCOPED_TRACE(c.profile);
    wfp::control::apply_os_profile(*wfp::control::named_os_profile(c.profile));
    EXPECT_EQ(exported("FwpsCalloutRegister1"), c.version1);
    EXPECT_EQ(exported("FwpsPendClassify0"), c.version1);
    EXPECT_EQ(exported("FwpsInjectMacSendAsync0"), c.mac);
    EXPECT_EQ(exported("FwpsInjectMacReceiveAsync0"), c.mac);
    // A routine outside the profile-dependent group stays exported whatever the profile.
    EXPECT_TRUE(exported("FwpsConstructIpHeaderForTransportPacket0"));
  }
  // Leaves the profile lacking every optional routine in place, so the restart below must restore
  // all of them.
  wfp::control::apply_os_profile(*wfp::control::named_os_profile("6.0.6002"));
  for (const std::string& problem : wfp::control::stop_engine()) ADD_FAILURE() << problem;
  wfp::control::start_engine(FWPM_SERVICE_RUNNING);
  // The restarted engine exports the full set again.
  EXPECT_TRUE(exported("FwpsCalloutRegister1"));
  EXPECT_TRUE(exported("FwpsInjectMacReceiveAsync0"));
}

// The next engine plays the default again.
TEST_F(OsProfileTest, ANewEngineForgetsTheProfile) {
  wfp::control::apply_os_profile(*wfp::control::named_os_profile("6.1.7601"));
  // The played profile is readable through os_profile, here its entry size of 12.
  EXPECT_EQ(wfp::control::os_profile().tcp_dynamic_entry_size, 12u);
  for (const std::string& problem : wfp::control::stop_engine()) ADD_FAILURE() << problem;
  wfp::control::start_engine(FWPM_SERVICE_RUNNING);
  // stop_engine and start_engine leave the default profile in place again.
  EXPECT_EQ(wfp::control::os_profile(), OsProfile{});
}

}  // namespace
