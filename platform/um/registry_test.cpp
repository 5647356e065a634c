/*
 * Tests RegOpenKeyExW, RegQueryValueExW and RegCloseKey against a store seeded directly through
 * platform::registry(), with both "HKLM\..." and kernel "\Registry\..." paths. Parameterized
 * tables list the exact Win32 status for each open and each query. Other tests cover relative
 * opens, closing twice, keys deleted under an open handle, and a child process that rewrites the
 * shared live file. The second namespace denies writing opens of one key through um::control and
 * checks which opens and creates fail.
 */
#include "base/registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testing/support/scratch.h"
#include "base/text.h"
#include "testing/um/user_mode_fixture.h"
#include "um/control/registry.h"
#include "um/registry.h"

namespace {

using testing_support::UserModeTest;

// An HKEY that closes itself, so a failing assertion leaves no key open.
class OpenedKey {
 public:
  OpenedKey() = default;
  // Closes only a key the call actually set, so a failed open leaves nothing to close.
  ~OpenedKey() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  OpenedKey(const OpenedKey&) = delete;
  OpenedKey& operator=(const OpenedKey&) = delete;
  // Passed as the result argument so the registry call writes the handle straight into key_.
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

class RegistryOpenTest : public UserModeTest {};

// One RegOpenKeyExW call with KEY_READ, and the status it must return.
struct KeyOpenCase {
  const char* name;
  HKEY root;
  const char16_t* sub_key;  // may be null
  // Must be zero: any other value is ERROR_INVALID_PARAMETER.
  DWORD options;
  LSTATUS status;
};

class RegistryOpenCaseTest : public UserModeTest, public ::testing::WithParamInterface<KeyOpenCase> {};

// Seeds a Vendor key under both the machine and the .DEFAULT user, so that HKEY_CURRENT_USER and
// HKEY_USERS cases have something to find.
TEST_P(RegistryOpenCaseTest, AnswersTheWin32Code) {
  platform::registry().put_dword("\\Registry\\Machine\\Software\\Vendor", "Level", 3);
  platform::registry().put_dword("\\Registry\\User\\.DEFAULT\\Software\\Vendor", "Level", 4);
  const KeyOpenCase& c = GetParam();
  OpenedKey key;
  EXPECT_EQ(RegOpenKeyExW(c.root, c.sub_key, c.options, KEY_READ, key.out()), c.status);
  // The handle must be set exactly when the status is success.
  EXPECT_EQ(key.get() != nullptr, c.status == ERROR_SUCCESS);
}

// Neither predefined nor returned by any open, so every call rejects it with ERROR_INVALID_HANDLE.
const HKEY kNotAKey = reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x4242));

INSTANTIATE_TEST_SUITE_P(
    Cases, RegistryOpenCaseTest,
    ::testing::Values(KeyOpenCase{"MachineKey", HKEY_LOCAL_MACHINE, u"Software\\Vendor", 0, ERROR_SUCCESS},
                      KeyOpenCase{"AnyCase", HKEY_LOCAL_MACHINE, u"SOFTWARE\\vendor", 0, ERROR_SUCCESS},
                      KeyOpenCase{"CurrentUserIsDefault", HKEY_CURRENT_USER, u"Software\\Vendor", 0, ERROR_SUCCESS},
                      KeyOpenCase{"UsersReachDefault", HKEY_USERS, u".DEFAULT\\Software\\Vendor", 0, ERROR_SUCCESS},
                      KeyOpenCase{"NullSubKeyOpensTheRoot", HKEY_LOCAL_MACHINE, nullptr, 0, ERROR_SUCCESS},
                      KeyOpenCase{"EmptySubKeyOpensTheRoot", HKEY_LOCAL_MACHINE, u"", 0, ERROR_SUCCESS},
                      KeyOpenCase{"MissingKey", HKEY_LOCAL_MACHINE, u"Software\\Other", 0, ERROR_FILE_NOT_FOUND},
                      KeyOpenCase{"MissingUnderCurrentUser", HKEY_CURRENT_USER, u"Software\\Other", 0,
                                  ERROR_FILE_NOT_FOUND},
                      KeyOpenCase{"LeadingBackslash", HKEY_LOCAL_MACHINE, u"\\Software", 0, ERROR_BAD_PATHNAME},
                      KeyOpenCase{"DoubledBackslash", HKEY_LOCAL_MACHINE, u"Software\\\\Vendor", 0, ERROR_BAD_PATHNAME},
                      KeyOpenCase{"TrailingBackslash", HKEY_LOCAL_MACHINE, u"Software\\", 0, ERROR_BAD_PATHNAME},
                      KeyOpenCase{"Options", HKEY_LOCAL_MACHINE, u"Software", 1, ERROR_INVALID_PARAMETER},
                      KeyOpenCase{"ClassesRootHasNoTree", HKEY_CLASSES_ROOT, u"Software", 0, ERROR_INVALID_HANDLE},
                      KeyOpenCase{"UnknownHandle", kNotAKey, u"Software", 0, ERROR_INVALID_HANDLE}),
    [](const ::testing::TestParamInfo<KeyOpenCase>& param_info) { return std::string(param_info.param.name); });

TEST_F(RegistryOpenTest, NullResultIsInvalidParameter) {
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, KEY_READ, nullptr), ERROR_INVALID_PARAMETER);
}

// The sub-key is joined under the opened key's own kernel path; the store was seeded with the
// short "HKLM" form of that same key.
TEST_F(RegistryOpenTest, SubKeyOfAnOpenedKey) {
  platform::registry().put_dword("HKLM\\Software\\Vendor\\Product", "Level", 1);
  OpenedKey vendor;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Vendor", 0, KEY_READ, vendor.out()), ERROR_SUCCESS);
  OpenedKey product;
  ASSERT_EQ(RegOpenKeyExW(vendor.get(), u"Product", 0, KEY_READ, product.out()), ERROR_SUCCESS);
  DWORD level = 0;
  // The size starts at the buffer's capacity; on success it is overwritten with the value's byte
  // count.
  DWORD size = sizeof(level);
  EXPECT_EQ(RegQueryValueExW(product.get(), u"Level", nullptr, nullptr, reinterpret_cast<BYTE*>(&level), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(level, 1u);
}

// The open with an empty sub-key yields a table handle for the machine root. Predefined handles
// may be closed any number of times.
TEST_F(RegistryOpenTest, CloseAnswersForUnknownAndPredefinedKeys) {
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"", 0, KEY_READ, &key), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE) << "closed twice";
  EXPECT_EQ(RegCloseKey(kNotAKey), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(HKEY_CURRENT_USER), ERROR_SUCCESS);
}

// RegQueryValueExW over one key holding a value of each kind.
struct QueryCase {
  const char* name;
  const char16_t* value_name;  // may be null (the default value)
  bool pass_data;              // a buffer of `room` bytes, else null data
  // Also the starting size passed in, so it bounds the copy when pass_data is set.
  DWORD room;
  // When false, a null size pointer is passed and the size is neither written nor checked.
  bool pass_size;
  LSTATUS status;
  DWORD type;   // reported when the value exists
  DWORD bytes;  // the size reported
};

class RegistryQueryTest : public UserModeTest, public ::testing::WithParamInterface<QueryCase> {
 protected:
  // "C:\Data" is 7 characters plus a terminator, so it is 8 UTF-16 units, the 16 bytes expected
  // below. The value with the empty name is the key's default value.
  void SetUp() override {
    UserModeTest::SetUp();
    platform::Registry& store = platform::registry();
    store.put_dword("HKLM\\Software\\Vendor", "Level", 0x0F);
    store.put_sz("HKLM\\Software\\Vendor", "Path", "C:\\Data");
    store.put_binary("HKLM\\Software\\Vendor", "Empty", {});
    store.put_sz("HKLM\\Software\\Vendor", "", "default");
  }
};

TEST_P(RegistryQueryTest, AnswersTheWin32Protocol) {
  const QueryCase& c = GetParam();
  OpenedKey key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Vendor", 0, KEY_QUERY_VALUE, key.out()), ERROR_SUCCESS);
  // Filled with 0xCC so that a write on a failing call is visible; 64 bytes is at least every room
  // in the table.
  std::vector<BYTE> buffer(64, 0xCC);
  // A sentinel that matches none of the expected types, so the test can tell whether the type was
  // written.
  DWORD type = 0xDEAD;
  DWORD size = c.room;
  EXPECT_EQ(RegQueryValueExW(key.get(), c.value_name, nullptr, &type, c.pass_data ? buffer.data() : nullptr,
                             c.pass_size ? &size : nullptr),
            c.status);
  // On ERROR_MORE_DATA the type and the full size are still reported, although no data is copied.
  if (c.status == ERROR_SUCCESS || c.status == ERROR_MORE_DATA) {
    EXPECT_EQ(type, c.type);
    if (c.pass_size) {
      EXPECT_EQ(size, c.bytes);
    }
  }
  if (c.status != ERROR_SUCCESS) {
    EXPECT_EQ(buffer[0], 0xCC) << "nothing is written on failure";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegistryQueryTest,
    ::testing::Values(QueryCase{"DwordSizeOnly", u"Level", false, 0, true, ERROR_SUCCESS, REG_DWORD, 4},
                      QueryCase{"Dword", u"Level", true, 4, true, ERROR_SUCCESS, REG_DWORD, 4},
                      QueryCase{"DwordInALargerBuffer", u"Level", true, 64, true, ERROR_SUCCESS, REG_DWORD, 4},
                      QueryCase{"DwordShortBuffer", u"Level", true, 3, true, ERROR_MORE_DATA, REG_DWORD, 4},
                      QueryCase{"StringSizeWithTerminator", u"Path", false, 0, true, ERROR_SUCCESS, REG_SZ, 16},
                      QueryCase{"StringOneByteShort", u"Path", true, 15, true, ERROR_MORE_DATA, REG_SZ, 16},
                      QueryCase{"String", u"Path", true, 16, true, ERROR_SUCCESS, REG_SZ, 16},
                      QueryCase{"TypeOnly", u"Path", false, 0, false, ERROR_SUCCESS, REG_SZ, 0},
                      QueryCase{"EmptyValue", u"Empty", true, 0, true, ERROR_SUCCESS, REG_BINARY, 0},
                      QueryCase{"NullNameIsTheDefault", nullptr, false, 0, true, ERROR_SUCCESS, REG_SZ, 16},
                      QueryCase{"EmptyNameIsTheDefault", u"", false, 0, true, ERROR_SUCCESS, REG_SZ, 16},
                      QueryCase{"NamesIgnoreCase", u"LEVEL", true, 4, true, ERROR_SUCCESS, REG_DWORD, 4},
                      QueryCase{"MissingValue", u"Other", true, 64, true, ERROR_FILE_NOT_FOUND, 0, 0},
                      QueryCase{"BufferWithoutSize", u"Level", true, 64, false, ERROR_INVALID_PARAMETER, 0, 0}),
    [](const ::testing::TestParamInfo<QueryCase>& param_info) { return std::string(param_info.param.name); });

// The short "HKCU" seed path lands on the key that HKEY_CURRENT_USER opens. The buffer holds 32
// bytes, but the reported size is the string's 16.
TEST_F(RegistryOpenTest, QueryCopiesTheValueBytes) {
  platform::registry().put_sz("HKCU\\Software\\Vendor", "Path", "C:\\Data");
  OpenedKey key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Vendor", 0, KEY_READ, key.out()), ERROR_SUCCESS);
  WCHAR text[16] = {};
  DWORD size = sizeof(text);
  DWORD type = 0;
  ASSERT_EQ(RegQueryValueExW(key.get(), u"Path", nullptr, &type, reinterpret_cast<BYTE*>(text), &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(size, 16u);
  EXPECT_EQ(std::u16string(text), u"C:\\Data");
}

// The reserved pointer is rejected even though it points to 0. The unknown handle fails before any
// value lookup.
TEST_F(RegistryOpenTest, ReservedArgumentMustBeNull) {
  OpenedKey key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, nullptr, 0, KEY_READ, key.out()), ERROR_SUCCESS);
  DWORD reserved = 0;
  EXPECT_EQ(RegQueryValueExW(key.get(), u"x", &reserved, nullptr, nullptr, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegQueryValueExW(kNotAKey, u"x", nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE);
}

// The full path given as a value name is looked up as one name under the machine root, which holds
// no such value; only a handle opened on the key reaches "Start".
TEST_F(RegistryOpenTest, ValueReadThroughTheMachineKeyIsTheKernelPathsValue) {
  platform::registry().put_dword("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Corbel", "Start", 2);
  DWORD start = 0;
  DWORD size = sizeof(start);
  DWORD type = 0;
  EXPECT_EQ(RegQueryValueExW(HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\Corbel\\Start", nullptr, &type,
                             reinterpret_cast<BYTE*>(&start), &size),
            ERROR_FILE_NOT_FOUND)
      << "a value name is not a path";
  OpenedKey key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\Corbel", 0, KEY_READ, key.out()),
            ERROR_SUCCESS);
  ASSERT_EQ(RegQueryValueExW(key.get(), u"Start", nullptr, &type, reinterpret_cast<BYTE*>(&start), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(start, 2u);
}

// The tree is deleted through the store while the handle is still open; the handle keeps its path,
// and the query then reports ERROR_KEY_DELETED.
TEST_F(RegistryOpenTest, KeyDeletedWhileOpen) {
  platform::registry().put_dword("HKLM\\Software\\Vendor", "Level", 1);
  OpenedKey key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Vendor", 0, KEY_READ, key.out()), ERROR_SUCCESS);
  ASSERT_EQ(platform::registry().delete_tree(u"HKLM\\Software\\Vendor"), platform::RegStatus::Ok);
  EXPECT_EQ(RegQueryValueExW(key.get(), u"Level", nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
}

// After attach, the store and a child's separate Registry share one live file. The handle opened
// before the child ran must see both the child's new Level and its new "Added" sub-key, so each
// call reads the file's current state.
TEST_F(RegistryOpenTest, AnotherProcessesWriteIsSeen) {
  testing_support::ScratchDir scratch;
  const std::filesystem::path live = scratch / "registry.txt";
  platform::registry().put_dword("HKLM\\Software\\Vendor", "Level", 1);
  platform::registry().attach(live);
  OpenedKey key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Vendor", 0, KEY_READ, key.out()), ERROR_SUCCESS);
  DWORD level = 0;
  DWORD size = sizeof(level);
  ASSERT_EQ(RegQueryValueExW(key.get(), u"Level", nullptr, nullptr, reinterpret_cast<BYTE*>(&level), &size),
            ERROR_SUCCESS);
  ASSERT_EQ(level, 1u);

  testing_support::expect_child_succeeded(testing_support::start_child([&] {
    platform::Registry other;
    other.attach(live);
    return other.put_dword("HKLM\\Software\\Vendor", "Level", 7) == platform::RegStatus::Ok &&
           other.put_dword("HKLM\\Software\\Vendor\\Added", "Level", 8) == platform::RegStatus::Ok;
  }));

  ASSERT_EQ(RegQueryValueExW(key.get(), u"Level", nullptr, nullptr, reinterpret_cast<BYTE*>(&level), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(level, 7u);
  OpenedKey added;
  EXPECT_EQ(RegOpenKeyExW(key.get(), u"Added", 0, KEY_READ, added.out()), ERROR_SUCCESS);
}

// The child replaces the live file with text that does not parse. The open's store call throws,
// the open returns ERROR_CANTREAD, and the handle stays null.
TEST_F(RegistryOpenTest, UnreadableLiveFileIsCantRead) {
  testing_support::ScratchDir scratch;
  const std::filesystem::path live = scratch / "registry.txt";
  platform::registry().put_dword("HKLM\\Software\\Vendor", "Level", 1);
  platform::registry().attach(live);
  testing_support::expect_child_succeeded(testing_support::start_child([&] {
    std::FILE* file = std::fopen(live.c_str(), "w");
    const bool written = file != nullptr && std::fputs("this is not a registry file\n", file) >= 0;
    return file != nullptr && std::fclose(file) == 0 && written;
  }));
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Vendor", 0, KEY_READ, &key), ERROR_CANTREAD);
  EXPECT_EQ(key, nullptr);
}

class RegistryPredefinedKeyTest : public UserModeTest {};

// With no .DEFAULT key in the store, queries still give ERROR_FILE_NOT_FOUND and not
// ERROR_KEY_DELETED, because key_exists treats the current-user path as always present, in any
// case.
TEST_F(RegistryPredefinedKeyTest, CurrentUserExistsInAnEmptyStore) {
  ASSERT_FALSE(platform::registry().key_exists(u"\\Registry\\User\\.DEFAULT"));
  EXPECT_EQ(RegQueryValueExW(HKEY_CURRENT_USER, u"Level", nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, u".default", 0, KEY_READ, &key), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExW(key, u"Level", nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

}  // namespace

namespace um_registry_write_denial_test {

// Denies writing opens of one key for one test.
class DeniedKey {
 public:
  explicit DeniedKey(const char16_t* sub_key) : sub_key_(sub_key) {
    EXPECT_TRUE(um::control::set_key_writes_denied(HKEY_LOCAL_MACHINE, sub_key_, true));
  }
  ~DeniedKey() { um::control::set_key_writes_denied(HKEY_LOCAL_MACHINE, sub_key_, false); }
  DeniedKey(const DeniedKey&) = delete;
  DeniedKey& operator=(const DeniedKey&) = delete;

 private:
  std::u16string sub_key_;
};

class RegistryWriteDenialTest : public testing_support::UserModeTest {};

// The denial is given in mixed case and must still match. Only writing opens of that exact key
// fail: KEY_READ, the sub-key "Below" and the parent "Vendor" all open. RegCreateKeyExW on the
// same key must return the same status as the open.
TEST_F(RegistryWriteDenialTest, WritingOpensOfTheKeyAloneAreDenied) {
  platform::registry().put_dword("HKLM\\Software\\Vendor\\Product\\Below", "Level", 1);
  DeniedKey denied(u"software\\VENDOR\\Product");
  struct Case {
    const char16_t* sub_key;
    REGSAM access;
    LSTATUS status;
  };
  for (const Case& c : {Case{u"Software\\Vendor\\Product", KEY_READ, ERROR_SUCCESS},
                        Case{u"Software\\Vendor\\Product", KEY_READ | KEY_WRITE, ERROR_ACCESS_DENIED},
                        Case{u"Software\\Vendor\\Product", KEY_SET_VALUE, ERROR_ACCESS_DENIED},
                        Case{u"Software\\Vendor\\Product", KEY_ALL_ACCESS, ERROR_ACCESS_DENIED},
                        Case{u"Software\\Vendor\\Product\\Below", KEY_READ | KEY_WRITE, ERROR_SUCCESS},
                        Case{u"Software\\Vendor", KEY_READ | KEY_WRITE, ERROR_SUCCESS}}) {
    OpenedKey opened;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, c.sub_key, 0, c.access, opened.out()), c.status)
        << platform::to_utf8(c.sub_key) << " " << c.access;
    EXPECT_EQ(opened.get() != nullptr, c.status == ERROR_SUCCESS);
    OpenedKey created;
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, c.sub_key, 0, nullptr, 0, c.access, nullptr, created.out(), nullptr),
              c.status);
  }
}

// The key does not exist, but the denial check comes before creation, so the store still has no
// such key afterwards.
TEST_F(RegistryWriteDenialTest, ACreateOfADeniedKeyMakesNothing) {
  DeniedKey denied(u"Software\\Missing");
  OpenedKey created;
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Missing", 0, nullptr, 0, KEY_WRITE, nullptr, created.out(),
                            nullptr),
            ERROR_ACCESS_DENIED);
  EXPECT_FALSE(platform::registry().key_exists(u"\\Registry\\Machine\\Software\\Missing"));
}

// A handle that is not predefined, and a path that fails canonicalization, are both refused
// without changing the list.
TEST_F(RegistryWriteDenialTest, OnlyPredefinedRootsAndValidPathsCanBeDenied) {
  EXPECT_FALSE(um::control::set_key_writes_denied(reinterpret_cast<HKEY>(ULONG_PTR{0x1234}), u"Software", true));
  EXPECT_FALSE(um::control::set_key_writes_denied(HKEY_LOCAL_MACHINE, u"Software\\\\", true));
}

}  // namespace um_registry_write_denial_test
