/*
 * Checks version resources that um::control::set_file_version attaches to a module, read back
 * through FindResourceW, LoadResource, SizeofResource, LockResource and VerQueryValueW. The
 * fixture's file_version helper walks that chain for the root block and turns the fixed file
 * information into dotted text. Cases cover setting, replacing and resetting versions, a loaded
 * block outliving reset_modules, lookups that fail with a last error, and handles or blocks that
 * are not known. TearDown runs reset_modules and clears the last error, so no version or error
 * reaches the next test.
 */
#include "um/resource.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "um/control/modules.h"
#include "um/last_error.h"
#include "um/module.h"

namespace um_resource_test {

class VersionResourceTest : public ::testing::Test {
 protected:
  void TearDown() override {
    um::control::reset_modules();
    SetLastError(ERROR_SUCCESS);
  }

  // The file version as a module header reads it: found, loaded, locked, the fixed information of
  // its root block. "0.0.0.0" without a resource.
  static std::string file_version(HMODULE module) {
    const HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(VS_VERSION_INFO), RT_VERSION);
    if (found == nullptr) return "0.0.0.0";
    const HGLOBAL loaded = LoadResource(module, found);
    EXPECT_NE(loaded, nullptr);
    // Every version set in these tests is expected to give a block of the same size.
    EXPECT_EQ(SizeofResource(module, found), 92u);
    void* fixed = nullptr;
    UINT length = 0;
    if (loaded == nullptr || !VerQueryValueW(LockResource(loaded), u"\\", &fixed, &length)) return "unreadable";
    EXPECT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    const auto* info = static_cast<const VS_FIXEDFILEINFO*>(fixed);
    EXPECT_EQ(info->dwSignature, VS_FFI_SIGNATURE);
    // Each 32-bit half holds two 16-bit parts, high first: {10, 2, 345, 6789} stores 10 << 16 | 2
    // and 345 << 16 | 6789, printed as "10.2.345.6789".
    return std::to_string(info->dwFileVersionMS >> 16) + "." + std::to_string(info->dwFileVersionMS & 0xFFFF) + "." +
           std::to_string(info->dwFileVersionLS >> 16) + "." + std::to_string(info->dwFileVersionLS & 0xFFFF);
  }
};

struct VersionCase {
  const char* name;
  std::optional<um::control::FileVersion> version;
  const char* text;
};

class FileVersionTest : public VersionResourceTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(FileVersionTest, ReadsBackAsSet) {
  const VersionCase& c = GetParam();
  // The version goes on ntdll.dll's handle; the check after it shows the executable gets none.
  ASSERT_TRUE(um::control::set_file_version(GetModuleHandleW(u"ntdll.dll"), c.version));
  EXPECT_EQ(file_version(GetModuleHandleW(u"ntdll.dll")), c.text);
  EXPECT_EQ(file_version(nullptr), "0.0.0.0") << "other modules keep none";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileVersionTest,
    ::testing::Values(VersionCase{"None", std::nullopt, "0.0.0.0"},
                      VersionCase{"Zeros", um::control::FileVersion{}, "0.0.0.0"},
                      VersionCase{"Quadruple", um::control::FileVersion{10, 2, 345, 6789}, "10.2.345.6789"},
                      VersionCase{"SixteenBitParts", um::control::FileVersion{65535, 1, 65535, 0}, "65535.1.65535.0"}),
    [](const ::testing::TestParamInfo<VersionCase>& param_info) { return std::string(param_info.param.name); });

// A null module when setting means the executable, the same handle GetModuleHandleW(nullptr)
// returns. A second set replaces the first, and reset_modules removes it.
TEST_F(VersionResourceTest, NullModuleIsTheExecutableAndResetForgets) {
  ASSERT_TRUE(um::control::set_file_version(nullptr, um::control::FileVersion{1, 2, 3, 4}));
  EXPECT_EQ(file_version(GetModuleHandleW(nullptr)), "1.2.3.4");
  ASSERT_TRUE(um::control::set_file_version(nullptr, um::control::FileVersion{1, 2, 3, 5}));
  EXPECT_EQ(file_version(nullptr), "1.2.3.5") << "a later version replaces it";
  um::control::reset_modules();
  EXPECT_EQ(file_version(nullptr), "0.0.0.0");
}

TEST_F(VersionResourceTest, LoadedBlockOutlivesTheSetting) {
  ASSERT_TRUE(um::control::set_file_version(nullptr, um::control::FileVersion{7, 0, 0, 1}));
  const HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(VS_VERSION_INFO), RT_VERSION);
  const void* block = LockResource(LoadResource(nullptr, found));
  // The block was locked before the reset and must stay readable after it.
  um::control::reset_modules();
  void* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(block, u"\\", &fixed, &length));
  // 0x70000 is 7 << 16 | 0, the major and minor parts 7 and 0.
  EXPECT_EQ(static_cast<const VS_FIXEDFILEINFO*>(fixed)->dwFileVersionMS, 0x70000u);
}

struct LookupFailureCase {
  const char* name;
  LPCWSTR resource_name;
  LPCWSTR type;
  DWORD error;
};

class ResourceLookupFailureTest : public VersionResourceTest,
                                  public ::testing::WithParamInterface<LookupFailureCase> {};

TEST_P(ResourceLookupFailureTest, NullWithTheError) {
  const LookupFailureCase& c = GetParam();
  ASSERT_TRUE(um::control::set_file_version(nullptr, um::control::FileVersion{1, 0, 0, 0}));
  EXPECT_EQ(FindResourceW(nullptr, c.resource_name, c.type), nullptr);
  EXPECT_EQ(GetLastError(), c.error);
}

// Type 6 is not RT_VERSION, "VERSION" names the type by string instead of number, and name 2 is
// not VS_VERSION_INFO.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResourceLookupFailureTest,
    ::testing::Values(LookupFailureCase{"OtherType", MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(6),
                                        ERROR_RESOURCE_TYPE_NOT_FOUND},
                      LookupFailureCase{"TypeByName", MAKEINTRESOURCEW(1), u"VERSION", ERROR_RESOURCE_TYPE_NOT_FOUND},
                      LookupFailureCase{"OtherName", MAKEINTRESOURCEW(2), RT_VERSION, ERROR_RESOURCE_NAME_NOT_FOUND}),
    [](const ::testing::TestParamInfo<LookupFailureCase>& param_info) { return std::string(param_info.param.name); });

TEST_F(VersionResourceTest, UnknownModulesHandlesAndBlocks) {
  // A handle of no loaded module: lookups fail with ERROR_MOD_NOT_FOUND and set_file_version
  // refuses it.
  const auto unknown = reinterpret_cast<HMODULE>(ULONG_PTR{0x1000});
  EXPECT_EQ(FindResourceW(unknown, MAKEINTRESOURCEW(1), RT_VERSION), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_FALSE(um::control::set_file_version(unknown, um::control::FileVersion{}));
  EXPECT_EQ(FindResourceW(nullptr, MAKEINTRESOURCEW(1), RT_VERSION), nullptr) << "no version set";
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
  // A resource handle that FindResourceW never returned: LoadResource fails with
  // ERROR_INVALID_HANDLE and the size is 0.
  const auto bogus = reinterpret_cast<HRSRC>(ULONG_PTR{0x2000});
  EXPECT_EQ(LoadResource(nullptr, bogus), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(SizeofResource(nullptr, bogus), 0u);
  const char16_t not_a_block[64] = u"not a version block";
  void* fixed = nullptr;
  UINT length = 0;
  EXPECT_FALSE(VerQueryValueW(not_a_block, u"\\", &fixed, &length));
  ASSERT_TRUE(um::control::set_file_version(nullptr, um::control::FileVersion{1, 0, 0, 0}));
  const void* block = LockResource(LoadResource(nullptr, FindResourceW(nullptr, MAKEINTRESOURCEW(1), RT_VERSION)));
  // Only the root block "\\" can be queried; a null block or a null out pointer is refused as
  // well.
  EXPECT_FALSE(VerQueryValueW(block, u"\\StringFileInfo", &fixed, &length));
  EXPECT_FALSE(VerQueryValueW(nullptr, u"\\", &fixed, &length));
  EXPECT_FALSE(VerQueryValueW(block, u"\\", nullptr, &length));
}

}  // namespace um_resource_test
