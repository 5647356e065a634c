// The IP lists as a content base: the descriptor the content-base module runs them by, and the
// module's life through Corbel's start, a snapshot's load, reloads and the stop, held to the module
// steps and log lines the base has always had.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "corbel/config.h"
#include "corbel/driver.h"
#include "policy/bases/ip_lists/ip_lists.h"
#include "ip_lists_test_support.h"
#include "km/control/system.h"
#include "km/status.h"
#include "testing/corbel/corbel_fixture.h"

namespace {

using namespace ip_lists_testing;

// The module-step lines of the six content bases, in the order they are written: the text after
// the last " | " of each line that names a step of one of them.
std::vector<std::string> content_base_steps(const std::vector<std::string>& lines) {
  static constexpr std::string_view kBases[] = {"_HTTPBlockedPageData", "_IDSSigBases",        "_IPBlackWhiteLists",
                                                "_PktSignatures",       "_URLBlackWhiteLists", "_WinTMBases"};
  std::vector<std::string> steps;
  for (const std::string& line : lines) {
    const std::string message = line.substr(line.rfind(" | ") + 3);
    if (!message.starts_with("Init routine: ") && !message.starts_with("Cleanup routine: ")) continue;
    for (std::string_view base : kBases) {
      if (message.ends_with(base)) steps.push_back(message);
    }
  }
  return steps;
}

class IPListsContentBaseTest : public corbel_testing::CorbelStoppedTest {
 protected:
  void TearDown() override {
    km::control::set_safe_boot_mode(0);
    CorbelStoppedTest::TearDown();
  }

  // Loads a configuration whose IDSConfig turns the IP lists on or off, as the service's refresh does.
  void refresh(const char* config_name, bool lists_on) {
    sd87::writer::IDSConfigRecord ids;
    ids.ip_list_group_flags(lists_on ? 0x03 : 0x00).second_ip_list_group_flags(0x00);
    const Bytes blob = ContainerBuilder().add(sd87::writer::CurrentServerPolicyRecord().IDSConfig(ids)).build();
    ASSERT_EQ(platform::registry().put_binary(kCorbelParametersKeyUtf8, config_name, blob), platform::RegStatus::Ok);
    ASSERT_EQ(platform::registry().put_sz(kCorbelParametersKeyUtf8, "USN", config_name), platform::RegStatus::Ok);
    ASSERT_EQ(Config_Refresh(), STATUS_SUCCESS);
  }
};

TEST_F(IPListsContentBaseTest, TheDescriptorNamesTheBasesStepsValueAndPool) {
  const ContentBaseDescriptor& base = kIPBlackWhiteListsBase;
  EXPECT_STREQ(base.early_initialize_name, "EarlyInitialize_IPBlackWhiteLists");
  EXPECT_STREQ(base.late_cleanup_name, "LateCleanup_IPBlackWhiteLists");
  EXPECT_STREQ(base.initialize_name, "Initialize_IPBlackWhiteLists");
  EXPECT_STREQ(base.cleanup_name, "Cleanup_IPBlackWhiteLists");
  EXPECT_STREQ(base.reload_name, "IPBlackWhiteLists_Reload");
  EXPECT_STREQ(base.part_name, "IPBlackWhiteLists");
  ASSERT_EQ(base.value_count, 1u);
  EXPECT_EQ(std::u16string_view(base.pointer_names[0]), u"USN-ILBW");
  EXPECT_EQ(base.piece_tag, km::pool_tag("tAbw"));
  EXPECT_TRUE(base.non_paged_blob);
  // A disabled start leaves no base: the checks see none until a snapshot turns the lists on.
  EXPECT_FALSE(base.empty_base_when_none);
}

// Corbel's start runs the steps in the order list's order and installs no IP lists; a snapshot that
// turns them on loads and holds the base; a refused blob and a missing value keep it, each with its
// line; safe mode changes nothing; a snapshot that turns them off empties the base; the stop runs
// the clean-ups backward.
TEST_F(IPListsContentBaseTest, TheModuleRunsItsStepsAndWritesItsLinesThroughStartReloadAndStop) {
  publish(kFirstName, black_and_white_blob());
  ASSERT_EQ(corbel_testing::start_corbel(), STATUS_SUCCESS);
  EXPECT_EQ(content_base_steps(debug_lines()), (std::vector<std::string>{
                                                   "Init routine: EarlyInitialize_HTTPBlockedPageData",
                                                   "Init routine: EarlyInitialize_IDSSigBases",
                                                   "Init routine: EarlyInitialize_IPBlackWhiteLists",
                                                   "Init routine: EarlyInitialize_PktSignatures",
                                                   "Init routine: EarlyInitialize_URLBlackWhiteLists",
                                                   "Init routine: EarlyInitialize_WinTMBases",
                                                   "Init routine: Initialize_HTTPBlockedPageData",
                                                   "Init routine: Initialize_IDSSigBases",
                                                   "Init routine: Initialize_IPBlackWhiteLists",
                                                   "Init routine: Initialize_PktSignatures",
                                                   "Init routine: Initialize_URLBlackWhiteLists",
                                                   "Init routine: Initialize_WinTMBases",
                                               }));
  EXPECT_EQ(Current().base, nullptr);

  {
    refresh(kSecondName, true);
    AuthModCfg* cfg = nullptr;
    ASSERT_EQ(Config_Get_Active_Cfg(&cfg), STATUS_SUCCESS);
    Current loaded;
    ASSERT_NE(loaded.base, nullptr);
    EXPECT_EQ(IPBlackWhiteLists_OfConfig(cfg), loaded.base);
    EXPECT_EQ(check(loaded.base, "192.0.2.1"), kIPListBlackListed);

    clear_debug_lines();
    publish(kRefusedName, ContainerBuilder().add(IPListRecord()).add(18, IPListRecord()).build());
    EXPECT_EQ(IPBlackWhiteLists_Reload(nullptr, TRUE), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(count_lines("IPBlackWhiteLists_Reload failed: 0xC0000001"), 1u);
    ASSERT_EQ(
        platform::registry().put_sz(kCorbelParametersKeyUtf8, "USN-ILBW", "{00000000-0000-0000-0000-000000001079}"),
        platform::RegStatus::Ok);
    EXPECT_EQ(IPBlackWhiteLists_Reload(nullptr, TRUE), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(count_lines("IPBlackWhiteLists_Reload failed: 0xC0000034"), 1u);
    km::control::set_safe_boot_mode(1);
    EXPECT_EQ(IPBlackWhiteLists_Reload(nullptr, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(count_lines("We are in safe mode => all rules are turned off"), 1u);
    km::control::set_safe_boot_mode(0);
    EXPECT_EQ(Current().base, loaded.base);

    refresh(kFirstName, false);
    Current emptied;
    ASSERT_NE(emptied.base, nullptr);
    EXPECT_NE(emptied.base, loaded.base);
    EXPECT_EQ(emptied.base->name.Length, 0u);
    // The earlier snapshot keeps the base it took.
    EXPECT_EQ(IPBlackWhiteLists_OfConfig(cfg), loaded.base);
    Config_Release_Cfg(&cfg);
  }

  clear_debug_lines();
  ASSERT_EQ(DllUnload(), STATUS_SUCCESS);
  EXPECT_EQ(content_base_steps(debug_lines()), (std::vector<std::string>{
                                                   "Cleanup routine: Cleanup_WinTMBases",
                                                   "Cleanup routine: Cleanup_URLBlackWhiteLists",
                                                   "Cleanup routine: Cleanup_PktSignatures",
                                                   "Cleanup routine: Cleanup_IPBlackWhiteLists",
                                                   "Cleanup routine: Cleanup_IDSSigBases",
                                                   "Cleanup routine: Cleanup_HTTPBlockedPageData",
                                                   "Cleanup routine: LateCleanup_WinTMBases",
                                                   "Cleanup routine: LateCleanup_URLBlackWhiteLists",
                                                   "Cleanup routine: LateCleanup_PktSignatures",
                                                   "Cleanup routine: LateCleanup_IPBlackWhiteLists",
                                                   "Cleanup routine: LateCleanup_IDSSigBases",
                                                   "Cleanup routine: LateCleanup_HTTPBlockedPageData",
                                               }));
}

}  // namespace
