/*
 * Tests RegCreateKeyExW, RegDeleteKeyW and RegDeleteValueW. Each test starts from a store seeded
 * with a lasting Vendor\Leaf, a Mode value on Vendor, and a volatile Software\Fleeting key.
 * Parameterized tables give the status, the disposition and the volatility for each create, and
 * the status and key removal for each delete. A final test shares a live file with a child
 * process, which sees the volatile mark and reboots the store; afterwards only the volatile keys
 * are gone.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/registry.h"
#include "testing/support/scratch.h"
#include "testing/um/user_mode_fixture.h"
#include "um/registry.h"

namespace registry_writers_test {

using testing_support::UserModeTest;

class RegistryWriterTest : public UserModeTest {
 protected:
  void SetUp() override {
    UserModeTest::SetUp();
    platform::registry().put_dword("HKLM\\Software\\Vendor\\Leaf", "Level", 3);
    platform::registry().put_dword("HKLM\\Software\\Vendor", "Mode", 1);
    // Created volatile so that the cases below can check what may go under a volatile key, and so
    // that the reboot test can watch it disappear.
    ASSERT_EQ(platform::registry().create_key(u"HKLM\\Software\\Fleeting", true), platform::RegStatus::Created);
  }
};

struct CreateCase {
  const char* name;
  const char16_t* sub_key;
  DWORD options;
  DWORD reserved;
  LSTATUS status;
  DWORD disposition;
  bool is_volatile;
};

class RegistryCreateTest : public RegistryWriterTest, public ::testing::WithParamInterface<CreateCase> {};

TEST_P(RegistryCreateTest, CreatesOrOpens) {
  const CreateCase& c = GetParam();
  HKEY key = nullptr;
  // Starts at 0, the value expected for every failure, because a failed create never writes the
  // disposition.
  DWORD disposition = 0;
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, c.sub_key, c.reserved, nullptr, c.options, KEY_SET_VALUE, nullptr, &key,
                            &disposition),
            c.status);
  EXPECT_EQ(disposition, c.disposition);
  if (c.status != ERROR_SUCCESS) {
    EXPECT_EQ(key, nullptr);
    return;
  }
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  // Built by plain concatenation, so the table's sub-keys are already in canonical form.
  const std::u16string path = u"\\Registry\\Machine\\" + std::u16string(c.sub_key);
  EXPECT_TRUE(platform::registry().key_exists(path));
  EXPECT_EQ(platform::registry().key_is_volatile(path), c.is_volatile);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegistryCreateTest,
    ::testing::Values(
        CreateCase{"NewLasting", u"Software\\New\\Deep", REG_OPTION_NON_VOLATILE, 0, ERROR_SUCCESS,
                   REG_CREATED_NEW_KEY, false},
        CreateCase{"NewVolatile", u"Software\\Vendor\\Guard", REG_OPTION_VOLATILE, 0, ERROR_SUCCESS,
                   REG_CREATED_NEW_KEY, true},
        CreateCase{"ExistingKeepsItsKind", u"Software\\Vendor\\Leaf", REG_OPTION_VOLATILE, 0, ERROR_SUCCESS,
                   REG_OPENED_EXISTING_KEY, false},
        CreateCase{"VolatileBelowVolatile", u"Software\\Fleeting\\Child", REG_OPTION_VOLATILE, 0, ERROR_SUCCESS,
                   REG_CREATED_NEW_KEY, true},
        CreateCase{"LastingBelowVolatile", u"Software\\Fleeting\\Child", REG_OPTION_NON_VOLATILE, 0,
                   ERROR_CHILD_MUST_BE_VOLATILE, 0, false},
        CreateCase{"OtherOptions", u"Software\\New", 4, 0, ERROR_INVALID_PARAMETER, 0, false},
        CreateCase{"Reserved", u"Software\\New", 0, 1, ERROR_INVALID_PARAMETER, 0, false},
        CreateCase{"BadPath", u"Software\\\\New", 0, 0, ERROR_BAD_PATHNAME, 0, false}),
    [](const ::testing::TestParamInfo<CreateCase>& case_info) { return std::string(case_info.param.name); });

struct DeleteKeyCase {
  const char* name;
  const char16_t* sub_key;
  LSTATUS status;
  bool gone;
};

class RegistryDeleteKeyTest : public RegistryWriterTest, public ::testing::WithParamInterface<DeleteKeyCase> {};

// Besides the status, checks whether the key is still there and that the Mode value on Vendor
// survived every case.
TEST_P(RegistryDeleteKeyTest, DeletesOnlyAnEmptyKey) {
  const DeleteKeyCase& c = GetParam();
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, c.sub_key), c.status);
  EXPECT_EQ(platform::registry().key_exists(u"\\Registry\\Machine\\" + std::u16string(c.sub_key)), !c.gone);
  // Nothing else went.
  EXPECT_EQ(platform::registry().get_dword("HKLM\\Software\\Vendor", "Mode"), std::optional<uint32_t>(1));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegistryDeleteKeyTest,
    ::testing::Values(DeleteKeyCase{"Leaf", u"Software\\Vendor\\Leaf", ERROR_SUCCESS, true},
                      DeleteKeyCase{"AnyCase", u"SOFTWARE\\vendor\\LEAF", ERROR_SUCCESS, true},
                      DeleteKeyCase{"WithSubkeys", u"Software\\Vendor", ERROR_ACCESS_DENIED, false},
                      DeleteKeyCase{"Missing", u"Software\\Other", ERROR_FILE_NOT_FOUND, true}),
    [](const ::testing::TestParamInfo<DeleteKeyCase>& case_info) { return std::string(case_info.param.name); });

// The value name matches ignoring case. A repeated delete finds nothing; once the key is removed
// under the handle, the delete reports ERROR_KEY_DELETED; and after the close the handle is
// unknown.
TEST_F(RegistryWriterTest, DeleteValueAnswersForMissingValuesAndDeletedKeys) {
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Vendor\\Leaf", 0, KEY_WRITE, &key), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(key, u"level"), ERROR_SUCCESS);
  EXPECT_FALSE(platform::registry().get_dword("HKLM\\Software\\Vendor\\Leaf", "Level"));
  EXPECT_EQ(RegDeleteValueW(key, u"Level"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\Vendor\\Leaf"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(key, u"Level"), ERROR_KEY_DELETED);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(key, u"Level"), ERROR_INVALID_HANDLE);
}

// The live file marks a volatile key, so another process sees it; a reboot of the store drops it
// with its subtree and keeps everything else.
TEST_F(RegistryWriterTest, AVolatileKeyIsMarkedInTheLiveFileAndGoneAfterAReboot) {
  testing_support::ScratchDir scratch;
  const std::filesystem::path live = scratch / "registry.txt";
  platform::registry().attach(live);
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Way\\Guard", 0, nullptr, REG_OPTION_VOLATILE,
                            KEY_SET_VALUE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  // The key made on the way is lasting: a lasting key can go below it.
  EXPECT_FALSE(platform::registry().key_is_volatile(u"\\Registry\\Machine\\Software\\Way"));
  // Way is lasting, so a lasting child goes below it, while Guard, which is volatile, refuses one.
  EXPECT_EQ(platform::registry().put_dword("HKLM\\Software\\Way\\Lasting", "v", 1), platform::RegStatus::Ok);
  EXPECT_EQ(platform::registry().put_dword("HKLM\\Software\\Way\\Guard\\Lasting", "v", 1),
            platform::RegStatus::ChildMustBeVolatile);
  // The child confirms that the live file marks Guard as volatile, then reboots the shared store.
  // The checks below show the parent sees every volatile key gone, the Fleeting key from SetUp
  // included, while lasting keys and values remain.
  testing_support::expect_child_succeeded(testing_support::start_child([&] {
    platform::Registry other;
    other.attach(live);
    if (!other.key_is_volatile(u"\\Registry\\Machine\\Software\\Way\\Guard")) return false;
    other.reboot();
    return true;
  }));
  EXPECT_FALSE(platform::registry().key_exists(u"\\Registry\\Machine\\Software\\Way\\Guard"));
  EXPECT_TRUE(platform::registry().key_exists(u"\\Registry\\Machine\\Software\\Way\\Lasting"));
  EXPECT_FALSE(platform::registry().key_exists(u"\\Registry\\Machine\\Software\\Fleeting"));
  EXPECT_EQ(platform::registry().get_dword("HKLM\\Software\\Vendor\\Leaf", "Level"), std::optional<uint32_t>(3));
}

}  // namespace registry_writers_test
