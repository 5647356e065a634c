/*
 * Checks that registry keys and files left open are listed by describe_open_handles, keys first,
 * and that close_all_handles closes them so later closes fail. Also checks that the fixture gives
 * GetModuleFileNameW the executable's Windows path, which a test can override.
 */
#include "um/control/handles.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/um/user_mode_fixture.h"
#include "um/file.h"
#include "um/module.h"
#include "um/registry.h"

namespace {

class OpenHandlesTest : public testing_support::UserModeTest {};

TEST_F(OpenHandlesTest, KeysAndFilesLeftOpenAreListedUntilClosed) {
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, nullptr, 0, KEY_READ, &key), ERROR_SUCCESS);
  HANDLE file = CreateFileW(u"C:\\left.log", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // Key and file values come from the same counter, so they differ.
  EXPECT_NE(reinterpret_cast<void*>(key), file) << "one value never names two objects";
  EXPECT_EQ(um::control::describe_open_handles(),
            (std::vector<std::string>{"registry key still open: \\Registry\\User\\.DEFAULT",
                                      "file still open: C:\\left.log"}));
  um::control::close_all_handles();
  EXPECT_TRUE(um::control::describe_open_handles().empty());
  // After close_all_handles both handles are gone, so closing them again fails.
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(CloseHandle(file));
}

class UserModeFixtureTest : public testing_support::UserModeTest {};

TEST_F(UserModeFixtureTest, GivesTheExecutableItsWindowsPath) {
  WCHAR path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  EXPECT_EQ(std::u16string(path, length), u"C:\\Program Files\\Test\\test.exe");
}

class UserModeFixturePathTest : public testing_support::UserModeTest {
 protected:
  // Overrides the fixture's default of C:\Program Files\Test\test.exe for this test only.
  std::u16string executable_path() const override { return u"C:\\Windows\\System32\\service.exe"; }
};

TEST_F(UserModeFixturePathTest, TakesTheTestsExecutablePath) {
  WCHAR path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  EXPECT_EQ(std::u16string(path, length), u"C:\\Windows\\System32\\service.exe");
}

}  // namespace
