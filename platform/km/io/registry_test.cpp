/*
 * Tests the kernel-mode registry routines (opening, creating, querying, setting, enumerating,
 * deleting and flushing keys, and RtlQueryRegistryValues) against the process's registry store
 * reached through platform::registry(). The RegistryTest fixture gives each test a fresh key under
 * \Registry\Machine. Tests reach that key either through Zw calls on Handle objects or directly
 * through the store, so a change made one way is checked from the other. Parameterized suites list
 * the expected NTSTATUS case by case for buffer sizes, key-name syntax, access masks, direct
 * string queries and calls made above PASSIVE_LEVEL.
 */
#include "km/registry.h"

#include <cstring>
#include <string>
#include <vector>

#include "base/registry.h"
#include "base/text.h"
#include "kernel/zw_test_support.h"
#include "km/irql.h"
#include "km/rtl.h"
#include "km/security.h"
#include "testing/kernel/kernel_fixture.h"

namespace {

using km::testing_support::counted;
using km::testing_support::Handle;
using KeyName = km::testing_support::ObjectName;

// Copies the ULONG's in-memory bytes, so the result matches the byte order REG_DWORD data has on
// this machine; tests compare it with the Data bytes a query returns.
std::vector<UCHAR> bytes_of(ULONG value) {
  std::vector<UCHAR> bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

// Every test works below a key of its own, under \Registry\Machine, removed when it ends: the
// process's store is shared by the tests a binary runs.
class RegistryTest : public testing_support::KernelTest {
 protected:
  // base_ comes from a unique name so tests sharing the process's store don't collide. The ASSERT
  // demands Created rather than any success, so a key that already exists fails the test instead
  // of leaking old values or subkeys into it.
  void SetUp() override {
    KernelTest::SetUp();
    base_ = u"\\Registry\\Machine\\" + platform::to_utf16(km::testing_support::unique_test_name("KmTest"));
    ASSERT_EQ(platform::registry().create_key(base_), platform::RegStatus::Created);
  }
  void TearDown() override {
    // delete_tree removes base_ and everything below it, including keys made through ZwCreateKey,
    // since both views share one store.
    platform::registry().delete_tree(base_);
    KernelTest::TearDown();
  }

  // Example: path(u"Config") yields base_ + u"\\Config"; a multi-component argument such as
  // u"Missing\\Child" is appended as given.
  std::u16string path(std::u16string_view below) const { return base_ + u"\\" + std::u16string(below); }

  // KeyName builds the object attributes from the name and the optional root handle; with no root
  // the name must be absolute (see RegistryKeyNameTest). The raw NTSTATUS is returned so tests
  // compare exact codes.
  NTSTATUS open(std::u16string_view name, ACCESS_MASK access, Handle& handle, HANDLE root = nullptr) {
    KeyName key(name, root);
    return ZwOpenKey(handle.out(), access, key.get());
  }

  // Always asks for KEY_ALL_ACCESS and a non-volatile key; disposition, when given, receives
  // REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY.
  NTSTATUS create(std::u16string_view name, Handle& handle, ULONG* disposition = nullptr, HANDLE root = nullptr) {
    KeyName key(name, root);
    return ZwCreateKey(handle.out(), KEY_ALL_ACCESS, key.get(), 0, nullptr, REG_OPTION_NON_VOLATILE, disposition);
  }

  // The address of the parameter itself is passed as the 4 bytes of data.
  static NTSTATUS set_dword(HANDLE key, std::u16string_view name, ULONG value) {
    UNICODE_STRING value_name = counted(name);
    return ZwSetValueKey(key, &value_name, 0, REG_DWORD, &value, sizeof value);
  }

  // needed receives the size of the whole answer even when the call fails for lack of room, which
  // the buffer tests below rely on.
  static NTSTATUS query_partial(HANDLE key, std::u16string_view name, std::vector<UCHAR>& buffer, ULONG& needed) {
    UNICODE_STRING value_name = counted(name);
    return ZwQueryValueKey(key, &value_name, KeyValuePartialInformation, buffer.data(),
                           static_cast<ULONG>(buffer.size()), &needed);
  }

  // The name an enumeration or query answered with basic information.
  static std::u16string basic_name(const std::vector<UCHAR>& buffer) {
    // NameLength counts bytes, so it is divided by sizeof(WCHAR) to get characters; a
    // basic-information name is read only through this length.
    const auto* info = reinterpret_cast<const KEY_BASIC_INFORMATION*>(buffer.data());
    return std::u16string(info->Name, info->NameLength / sizeof(WCHAR));
  }

  // Absolute path of this test's own key, set in SetUp and removed in TearDown.
  std::u16string base_;
};

// --- The buffer protocol -------------------------------------------------------------------------

struct ValueBufferCase {
  // Which layout ZwQueryValueKey is asked for; it also picks the expected ResultLength below.
  KEY_VALUE_INFORMATION_CLASS information_class;
  // Bytes offered to the call; 0 makes the test pass a null buffer.
  ULONG length;
  // The status the row expects for that length.
  NTSTATUS status;
  // Printed when the status check fails, naming the boundary the row probes.
  const char* why;
};

// Runs each ValueBufferCase on a fresh key from RegistryTest.
class RegistryValueBufferTest : public RegistryTest, public ::testing::WithParamInterface<ValueBufferCase> {};

// The value "Level" = dword 7: 4 bytes of data, a name of 10 bytes.
constexpr ULONG kPartialNeeded = 12 + 4;
// The basic layout's fixed part is also 12 bytes (TitleIndex, Type, NameLength), followed by the
// 10-byte UTF-16 name "Level" and no data.
constexpr ULONG kBasicNeeded = 12 + 10;
// The full layout's fixed part is 20 bytes (TitleIndex, Type, DataOffset, DataLength, NameLength),
// which matches the 19/20 boundary rows below.
constexpr ULONG kFullNeeded = 32 + 4;  // the name ends at 30, the data starts aligned at 32

TEST_P(RegistryValueBufferTest, StatusAndResultLengthFollowTheBufferSize) {
  const ValueBufferCase& c = GetParam();
  Handle key;
  ASSERT_EQ(create(base_, key), STATUS_SUCCESS);
  ASSERT_EQ(set_dword(key.value, u"Level", 7), STATUS_SUCCESS);
  // The buffer is filled with 0xEE and has one byte more than c.length, so a write past the stated
  // length would change the last byte.
  std::vector<UCHAR> buffer(c.length + 1, 0xEE);  // one guard byte past the length given
  ULONG needed = 0;
  UNICODE_STRING name = counted(u"Level");
  // A zero length is sent with a null buffer, as a caller probing for the size would do.
  EXPECT_EQ(ZwQueryValueKey(key.value, &name, c.information_class, c.length == 0 ? nullptr : buffer.data(), c.length,
                            &needed),
            c.status)
      << c.why;
  // The expected ResultLength depends only on the class, not on the buffer, because the call
  // reports the full answer size on every outcome.
  const ULONG expected = c.information_class == KeyValuePartialInformation ? kPartialNeeded
                         : c.information_class == KeyValueBasicInformation ? kBasicNeeded
                                                                           : kFullNeeded;
  EXPECT_EQ(needed, expected) << "ResultLength is always the whole answer";
  EXPECT_EQ(buffer[c.length], 0xEE) << "nothing written past the length";
  ULONG type = 0;
  // On STATUS_BUFFER_OVERFLOW and on success the fixed part is written. Type sits at offset 4 in
  // all three layouts, just after TitleIndex, so one read checks each class.
  if (c.status != STATUS_BUFFER_TOO_SMALL) {
    std::memcpy(&type, buffer.data() + 4, sizeof type);
    EXPECT_EQ(type, static_cast<ULONG>(REG_DWORD)) << "the fixed part is filled in";
  }
  // Only a successful partial query is certain to hold the whole data; 7 must come back as the
  // same 4 bytes that bytes_of(7) gives.
  if (c.status == STATUS_SUCCESS && c.information_class == KeyValuePartialInformation) {
    const auto* info = reinterpret_cast<const KEY_VALUE_PARTIAL_INFORMATION*>(buffer.data());
    EXPECT_EQ(info->DataLength, 4u);
    EXPECT_EQ(std::vector<UCHAR>(info->Data, info->Data + 4), bytes_of(7));
  }
}

// The rows show three outcomes. A length below the fixed part gives STATUS_BUFFER_TOO_SMALL, at
// least the fixed part but less than the whole gives STATUS_BUFFER_OVERFLOW, and the whole answer
// gives success. Example: a partial query with 12 bytes holds only the header, so it overflows and
// reports 16.
INSTANTIATE_TEST_SUITE_P(
    Registry, RegistryValueBufferTest,
    ::testing::Values(
        ValueBufferCase{KeyValuePartialInformation, 0, STATUS_BUFFER_TOO_SMALL, "the usual size probe"},
        ValueBufferCase{KeyValuePartialInformation, 11, STATUS_BUFFER_TOO_SMALL, "one byte short of the header"},
        ValueBufferCase{KeyValuePartialInformation, 12, STATUS_BUFFER_OVERFLOW, "the header alone"},
        ValueBufferCase{KeyValuePartialInformation, kPartialNeeded - 1, STATUS_BUFFER_OVERFLOW, "one data byte short"},
        ValueBufferCase{KeyValuePartialInformation, kPartialNeeded, STATUS_SUCCESS, "exactly the answer"},
        ValueBufferCase{KeyValueBasicInformation, 11, STATUS_BUFFER_TOO_SMALL, "short of the header"},
        ValueBufferCase{KeyValueBasicInformation, 12, STATUS_BUFFER_OVERFLOW, "no room for the name"},
        ValueBufferCase{KeyValueBasicInformation, kBasicNeeded, STATUS_SUCCESS, "name fits"},
        ValueBufferCase{KeyValueFullInformation, 19, STATUS_BUFFER_TOO_SMALL, "short of the header"},
        ValueBufferCase{KeyValueFullInformation, 20, STATUS_BUFFER_OVERFLOW, "header, no name"},
        ValueBufferCase{KeyValueFullInformation, kFullNeeded - 1, STATUS_BUFFER_OVERFLOW, "data cut"},
        ValueBufferCase{KeyValueFullInformation, kFullNeeded, STATUS_SUCCESS, "everything"}));

// 0x01020304 has four distinct bytes, so reading from the wrong offset or in the wrong order
// cannot match by chance.
TEST_F(RegistryTest, FullInformationPlacesTheDataAfterTheAlignedName) {
  Handle key;
  ASSERT_EQ(create(base_, key), STATUS_SUCCESS);
  ASSERT_EQ(set_dword(key.value, u"Level", 0x01020304), STATUS_SUCCESS);
  // alignas(8) keeps the reinterpret_cast to KEY_VALUE_FULL_INFORMATION aligned for its ULONG
  // fields.
  alignas(8) UCHAR buffer[64] = {};
  ULONG needed = 0;
  UNICODE_STRING name = counted(u"Level");
  ASSERT_EQ(ZwQueryValueKey(key.value, &name, KeyValueFullInformation, buffer, sizeof buffer, &needed), STATUS_SUCCESS);
  const auto* info = reinterpret_cast<const KEY_VALUE_FULL_INFORMATION*>(buffer);
  EXPECT_EQ(info->NameLength, 10u);
  EXPECT_EQ(std::u16string(info->Name, 5), u"Level");
  // The 10-byte name ends at offset 30, and the data starts at 32 rather than right after it.
  EXPECT_EQ(info->DataOffset, 32u);
  EXPECT_EQ(info->DataLength, 4u);
  ULONG data = 0;
  // The data is read at DataOffset rather than through a struct member, because its place depends
  // on the length of the name before it.
  std::memcpy(&data, buffer + info->DataOffset, sizeof data);
  EXPECT_EQ(data, 0x01020304u);
}

// The test expects an information class outside basic, partial and full to be rejected with
// STATUS_INVALID_PARAMETER, even though the 64-byte buffer has room.
TEST_F(RegistryTest, UnknownInformationClassIsInvalidParameter) {
  Handle key;
  ASSERT_EQ(create(base_, key), STATUS_SUCCESS);
  ASSERT_EQ(set_dword(key.value, u"Level", 1), STATUS_SUCCESS);
  UCHAR buffer[64];
  ULONG needed = 0;
  UNICODE_STRING name = counted(u"Level");
  EXPECT_EQ(ZwQueryValueKey(key.value, &name, KeyValueLayerInformation, buffer, sizeof buffer, &needed),
            STATUS_INVALID_PARAMETER);
}

// --- Opening and creating ------------------------------------------------------------------------

TEST_F(RegistryTest, CreateReportsWhetherTheKeyIsNew) {
  // Both handles stay open to the end, so the second create meets the key made by the first.
  Handle first, second;
  ULONG disposition = 0;
  ASSERT_EQ(create(path(u"Config"), first, &disposition), STATUS_SUCCESS);
  EXPECT_EQ(disposition, static_cast<ULONG>(REG_CREATED_NEW_KEY));
  // "CONFIG" reaches the key created as "Config", and the store's key_exists also finds it as
  // "config".
  ASSERT_EQ(create(path(u"CONFIG"), second, &disposition), STATUS_SUCCESS);
  EXPECT_EQ(disposition, static_cast<ULONG>(REG_OPENED_EXISTING_KEY)) << "names compare case-insensitively";
  EXPECT_TRUE(platform::registry().key_exists(path(u"config")));
}

// Only the last path component is created: with "Missing" absent the call fails, leaves the output
// handle null and creates no intermediate key.
TEST_F(RegistryTest, CreateMakesOnlyTheLastComponent) {
  Handle key;
  EXPECT_EQ(create(path(u"Missing\\Child"), key), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(key.value, nullptr);
  EXPECT_FALSE(platform::registry().key_exists(path(u"Missing")));
}

// REG_OPTION_VOLATILE is accepted and reports a new key the same way the non-volatile create does.
TEST_F(RegistryTest, VolatileKeysAreCreatedLikeOthers) {
  Handle key;
  KeyName name(path(u"Volatile"));
  ULONG disposition = 0;
  EXPECT_EQ(ZwCreateKey(key.out(), KEY_ALL_ACCESS, name.get(), 0, nullptr, REG_OPTION_VOLATILE, &disposition),
            STATUS_SUCCESS);
  EXPECT_EQ(disposition, static_cast<ULONG>(REG_CREATED_NEW_KEY));
}

// A missing parent gives the same status as a missing leaf, not a path-not-found code.
TEST_F(RegistryTest, OpenOfAMissingKeyIsNameNotFound) {
  Handle key;
  EXPECT_EQ(open(path(u"Nowhere"), KEY_READ, key), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(open(path(u"Nowhere\\Deeper"), KEY_READ, key), STATUS_OBJECT_NAME_NOT_FOUND);
}

// name is an absolute or relative key name passed to open with no root handle.
struct KeyNameCase {
  const char16_t* name;
  NTSTATUS status;
  const char* why;
};

// Each case opens name with KEY_READ and no root key.
class RegistryKeyNameTest : public RegistryTest, public ::testing::WithParamInterface<KeyNameCase> {};

// why is streamed so a failing row says which naming rule it probes.
TEST_P(RegistryKeyNameTest, OpenChecksTheName) {
  Handle key;
  EXPECT_EQ(open(GetParam().name, KEY_READ, key), GetParam().status) << GetParam().why;
}

// The rows show that \Registry\Machine and \Registry\User open with any letter case. Any other
// prefix, relative name or empty name without a root is STATUS_OBJECT_PATH_SYNTAX_BAD. A registry
// path with an empty component or a trailing backslash is STATUS_OBJECT_NAME_INVALID.
INSTANTIATE_TEST_SUITE_P(
    Registry, RegistryKeyNameTest,
    ::testing::Values(KeyNameCase{u"\\Registry\\Machine", STATUS_SUCCESS, "a root opens"},
                      KeyNameCase{u"\\REGISTRY\\user", STATUS_SUCCESS, "roots compare case-insensitively"},
                      KeyNameCase{u"HKLM\\Software", STATUS_OBJECT_PATH_SYNTAX_BAD,
                                  "user-mode roots are not kernel names"},
                      KeyNameCase{u"Software\\Vendor", STATUS_OBJECT_PATH_SYNTAX_BAD, "relative without a root key"},
                      KeyNameCase{u"", STATUS_OBJECT_PATH_SYNTAX_BAD, "empty without a root key"},
                      KeyNameCase{u"\\Registry\\Software", STATUS_OBJECT_PATH_SYNTAX_BAD, "no such root"},
                      KeyNameCase{u"\\Registry\\MachineX", STATUS_OBJECT_PATH_SYNTAX_BAD, "a root is a whole name"},
                      KeyNameCase{u"\\Device\\Null", STATUS_OBJECT_PATH_SYNTAX_BAD, "not the registry"},
                      KeyNameCase{u"\\Registry\\Machine\\\\Software", STATUS_OBJECT_NAME_INVALID, "empty component"},
                      KeyNameCase{u"\\Registry\\Machine\\", STATUS_OBJECT_NAME_INVALID, "trailing backslash"}));

// The root handle is opened with only KEY_READ, yet the test expects a child created relative to
// it to succeed.
TEST_F(RegistryTest, NamesRelativeToARootKey) {
  Handle root, child, again, itself;
  ASSERT_EQ(open(base_, KEY_READ, root), STATUS_SUCCESS);
  ULONG disposition = 0;
  ASSERT_EQ(create(u"Child", child, &disposition, root.value), STATUS_SUCCESS);
  EXPECT_EQ(disposition, static_cast<ULONG>(REG_CREATED_NEW_KEY));
  EXPECT_TRUE(platform::registry().key_exists(path(u"Child")));
  EXPECT_EQ(open(u"child", KEY_READ, again, root.value), STATUS_SUCCESS);
  // Relative to a root handle an empty name is allowed and opens the root key itself, unlike the
  // empty absolute name in RegistryKeyNameTest.
  EXPECT_EQ(open(u"", KEY_READ, itself, root.value), STATUS_SUCCESS) << "an empty name opens the root key";
  Handle bad;
  // With a root handle the name must be relative, so a leading backslash is a syntax error. A
  // relative name that is well formed but missing is not-found.
  EXPECT_EQ(open(u"\\Child", KEY_READ, bad, root.value), STATUS_OBJECT_PATH_SYNTAX_BAD);
  EXPECT_EQ(open(u"Other", KEY_READ, bad, root.value), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(RegistryTest, HandlesThatAreNotKeys) {
  Handle key;
  // 0x1234 is a value no open in this test returned; used as a root or as a key, it gives
  // STATUS_INVALID_HANDLE.
  EXPECT_EQ(open(u"Child", KEY_READ, key, reinterpret_cast<HANDLE>(0x1234)), STATUS_INVALID_HANDLE);
  EXPECT_EQ(set_dword(reinterpret_cast<HANDLE>(0x1234), u"x", 1), STATUS_INVALID_HANDLE);
}

// --- Access ------------------------------------------------------------------------------------

struct AccessCase {
  // Used as the generated test name by the instantiation's name lambda.
  const char* name;
  // Desired access passed to ZwOpenKey for the handle under test.
  ACCESS_MASK access;
  // Whether reading a value through the handle is expected to succeed.
  bool may_query;
  // Whether setting or deleting a value is expected to succeed.
  bool may_set;
  // Whether enumerating subkeys is expected to succeed.
  bool may_enumerate;
};

class RegistryKeyAccessTest : public RegistryTest, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(RegistryKeyAccessTest, TheHandleAllowsWhatItWasOpenedFor) {
  const AccessCase& c = GetParam();
  {
    // The setup handle lives in its own scope, so it is closed before the handle under test is
    // opened.
    Handle setup;
    ASSERT_EQ(create(base_, setup), STATUS_SUCCESS);
    ASSERT_EQ(set_dword(setup.value, u"Level", 1), STATUS_SUCCESS);
  }
  Handle key;
  ASSERT_EQ(open(base_, c.access, key), STATUS_SUCCESS);
  std::vector<UCHAR> buffer(64);
  ULONG needed = 0;
  // Each operation below expects STATUS_ACCESS_DENIED when the mask lacks the right, and its
  // normal result otherwise.
  EXPECT_EQ(query_partial(key.value, u"Level", buffer, needed), c.may_query ? STATUS_SUCCESS : STATUS_ACCESS_DENIED);
  EXPECT_EQ(set_dword(key.value, u"Level", 2), c.may_set ? STATUS_SUCCESS : STATUS_ACCESS_DENIED);
  UNICODE_STRING name = counted(u"Missing");
  // Deleting a value that doesn't exist shows the access check passed: an allowed handle gets
  // STATUS_OBJECT_NAME_NOT_FOUND, a denied one gets STATUS_ACCESS_DENIED.
  EXPECT_EQ(ZwDeleteValueKey(key.value, &name), c.may_set ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_ACCESS_DENIED);
  // The key has no subkeys, so an allowed enumeration at index 0 ends at once with
  // STATUS_NO_MORE_ENTRIES.
  EXPECT_EQ(ZwEnumerateKey(key.value, 0, KeyBasicInformation, buffer.data(), 64, &needed),
            c.may_enumerate ? STATUS_NO_MORE_ENTRIES : STATUS_ACCESS_DENIED);
  // Read from the store, the value shows whether the set at 2 really happened or was refused and
  // left at 1.
  EXPECT_EQ(platform::registry().get_dword(platform::to_utf8(base_), "Level"), c.may_set ? 2u : 1u);
}

// Per the rows, KEY_WRITE and GENERIC_WRITE allow setting but neither reading nor enumerating.
// KEY_QUERY_VALUE reads but does not enumerate, GENERIC_READ behaves like KEY_READ, and
// MAXIMUM_ALLOWED grants all three here.
INSTANTIATE_TEST_SUITE_P(Registry, RegistryKeyAccessTest,
                         ::testing::Values(AccessCase{"Read", KEY_READ, true, false, true},
                                           AccessCase{"QueryValue", KEY_QUERY_VALUE, true, false, false},
                                           AccessCase{"Write", KEY_WRITE, false, true, false},
                                           AccessCase{"GenericRead", GENERIC_READ, true, false, true},
                                           AccessCase{"GenericWrite", GENERIC_WRITE, false, true, false},
                                           AccessCase{"All", KEY_ALL_ACCESS, true, true, true},
                                           AccessCase{"MaximumAllowed", MAXIMUM_ALLOWED, true, true, true}),
                         [](const ::testing::TestParamInfo<AccessCase>& param) { return param.param.name; });

// --- Values ------------------------------------------------------------------------------------

TEST_F(RegistryTest, ValuesEnumerateInTheOrderTheyWereFirstSet) {
  // Values are expected in order of first creation, not sorted by name, unlike subkeys below.
  Handle key;
  ASSERT_EQ(create(base_, key), STATUS_SUCCESS);
  for (std::u16string_view name : {u"zeta", u"alpha", u"mid"}) ASSERT_EQ(set_dword(key.value, name, 1), STATUS_SUCCESS);
  // "ZETA" replaces "zeta" in place; enumeration still reports the lower-case name in first
  // position.
  ASSERT_EQ(set_dword(key.value, u"ZETA", 2), STATUS_SUCCESS) << "replacing keeps the place and the name's case";
  std::vector<std::u16string> names;
  alignas(8) UCHAR buffer[64];
  ULONG needed = 0;
  ULONG index = 0;
  NTSTATUS status;
  // index++ advances on every call; the loop stops at the first status other than success, which
  // must be STATUS_NO_MORE_ENTRIES.
  while ((status = ZwEnumerateValueKey(key.value, index++, KeyValueBasicInformation, buffer, sizeof buffer, &needed)) ==
         STATUS_SUCCESS) {
    const auto* info = reinterpret_cast<const KEY_VALUE_BASIC_INFORMATION*>(buffer);
    // NameLength is in bytes; the value name is taken by length from the fixed buffer.
    names.emplace_back(info->Name, info->NameLength / sizeof(WCHAR));
  }
  EXPECT_EQ(status, STATUS_NO_MORE_ENTRIES);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"zeta", u"alpha", u"mid"}));
}

TEST_F(RegistryTest, DeleteValue) {
  Handle key;
  ASSERT_EQ(create(base_, key), STATUS_SUCCESS);
  ASSERT_EQ(set_dword(key.value, u"Level", 1), STATUS_SUCCESS);
  // The name is given in lower case, so deletion matches value names case-insensitively.
  UNICODE_STRING name = counted(u"level");
  EXPECT_EQ(ZwDeleteValueKey(key.value, &name), STATUS_SUCCESS);
  std::vector<UCHAR> buffer(64);
  ULONG needed = 0;
  EXPECT_EQ(query_partial(key.value, u"Level", buffer, needed), STATUS_OBJECT_NAME_NOT_FOUND);
  // A second delete of the same name finds nothing, and the store then holds no values at all.
  EXPECT_EQ(ZwDeleteValueKey(key.value, &name), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(platform::registry().value_count(base_), 0u);
}

TEST_F(RegistryTest, TheDefaultValueHasTheEmptyName) {
  Handle key;
  ASSERT_EQ(create(base_, key), STATUS_SUCCESS);
  // An empty UNICODE_STRING names the key's default value, which the store also reaches under the
  // empty name.
  ASSERT_EQ(set_dword(key.value, u"", 5), STATUS_SUCCESS);
  EXPECT_EQ(platform::registry().get_dword(platform::to_utf8(base_), ""), 5u);
}

TEST_F(RegistryTest, WritesThroughTheKernelAreSeenInTheStoreAndBack) {
  Handle key;
  ASSERT_EQ(create(base_, key), STATUS_SUCCESS);
  ASSERT_EQ(set_dword(key.value, u"FromKernel", 42), STATUS_SUCCESS);
  EXPECT_EQ(platform::registry().get_dword(platform::to_utf8(base_), "FromKernel"), 42u);

  // The second half writes through the store and reads back through the still-open kernel handle.
  ASSERT_EQ(platform::registry().put_sz(platform::to_utf8(base_), "FromStore", "on"), platform::RegStatus::Ok);
  std::vector<UCHAR> buffer(64);
  ULONG needed = 0;
  ASSERT_EQ(query_partial(key.value, u"FromStore", buffer, needed), STATUS_SUCCESS);
  const auto* info = reinterpret_cast<const KEY_VALUE_PARTIAL_INFORMATION*>(buffer.data());
  EXPECT_EQ(info->Type, static_cast<ULONG>(REG_SZ));
  // expected comes from platform::sz_data, so the comparison uses the store's own encoding of the
  // string.
  const std::vector<uint8_t> expected = platform::sz_data(u"on");
  EXPECT_EQ(std::vector<UCHAR>(info->Data, info->Data + info->DataLength), expected) << "with its terminating zero";
}

TEST_F(RegistryTest, ValueDataKeepsItsTypeNumberAndBytes) {
  Handle key;
  ASSERT_EQ(create(base_, key), STATUS_SUCCESS);
  const UCHAR data[] = {1, 2, 3};
  UNICODE_STRING name = counted(u"Odd");
  // 0x1234 is not one of the standard REG_ types; the store must keep the number and the 3 bytes
  // unchanged. const_cast is needed because ZwSetValueKey takes a non-const data pointer.
  ASSERT_EQ(ZwSetValueKey(key.value, &name, 0, 0x1234, const_cast<UCHAR*>(data), sizeof data), STATUS_SUCCESS);
  const std::optional<platform::RegValue> stored = platform::registry().get_value(base_, u"Odd");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(static_cast<ULONG>(stored->type), 0x1234u);
  EXPECT_EQ(stored->data, (std::vector<uint8_t>{1, 2, 3}));
}

// --- Keys ----------------------------------------------------------------------------------------

TEST_F(RegistryTest, SubkeysEnumerateInFoldedNameOrder) {
  // Subkeys are sorted by upper-case-folded name: 'A' is 0x41, 'b' folds to 'B' 0x42, and '_' is
  // 0x5F, so the order is A, b, _c.
  Handle key;
  ASSERT_EQ(create(base_, key), STATUS_SUCCESS);
  for (std::u16string_view name : {u"b", u"A", u"_c"}) {
    Handle child;
    ASSERT_EQ(create(path(name), child), STATUS_SUCCESS);
  }
  std::vector<std::u16string> names;
  std::vector<UCHAR> buffer(64);
  ULONG needed = 0;
  ULONG index = 0;
  NTSTATUS status;
  while ((status = ZwEnumerateKey(key.value, index++, KeyBasicInformation, buffer.data(), 64, &needed)) ==
         STATUS_SUCCESS) {
    names.push_back(basic_name(buffer));
  }
  EXPECT_EQ(status, STATUS_NO_MORE_ENTRIES);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"A", u"b", u"_c"})) << "'B' < '_' once folded";
  // Index 1 is "b", a one-character name, so NameLength is 2 bytes; no class was given at
  // creation, so ClassLength is 0.
  EXPECT_EQ(ZwEnumerateKey(key.value, 1, KeyNodeInformation, buffer.data(), 64, &needed), STATUS_SUCCESS);
  const auto* node = reinterpret_cast<const KEY_NODE_INFORMATION*>(buffer.data());
  EXPECT_EQ(node->NameLength, 2u);
  EXPECT_EQ(node->ClassLength, 0u);
  // The basic key layout has a 16-byte fixed part (LastWriteTime 8, TitleIndex 4, NameLength 4);
  // "A" adds 2, so 16 bytes overflow and 18 are reported.
  EXPECT_EQ(ZwEnumerateKey(key.value, 0, KeyBasicInformation, buffer.data(), 16, &needed), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(needed, 18u);
  // KeyNameInformation is refused for enumeration, though ZwQueryKey accepts it in the next test.
  EXPECT_EQ(ZwEnumerateKey(key.value, 0, KeyNameInformation, buffer.data(), 64, &needed), STATUS_INVALID_PARAMETER);
}

TEST_F(RegistryTest, QueryKeyCountsSubkeysAndValues) {
  Handle key;
  ASSERT_EQ(create(base_, key), STATUS_SUCCESS);
  for (std::u16string_view name : {u"One", u"Three"}) {
    Handle child;
    ASSERT_EQ(create(path(name), child), STATUS_SUCCESS);
  }
  ASSERT_EQ(set_dword(key.value, u"Level", 1), STATUS_SUCCESS);
  UNICODE_STRING name = counted(u"Description");
  // sizeof text counts the terminating zero: 19 characters plus 1 give 20 bytes, longer than
  // Level's 4, so it sets MaxValueDataLen.
  UCHAR text[] = "eight bytes or more";
  ASSERT_EQ(ZwSetValueKey(key.value, &name, 0, REG_BINARY, text, sizeof text), STATUS_SUCCESS);

  // The buffer is sizeof(KEY_FULL_INFORMATION), which includes the one-WCHAR Class array and
  // padding, so it is larger than the 44 bytes reported.
  alignas(8) UCHAR buffer[sizeof(KEY_FULL_INFORMATION)];
  ULONG needed = 0;
  ASSERT_EQ(ZwQueryKey(key.value, KeyFullInformation, buffer, sizeof buffer, &needed), STATUS_SUCCESS);
  // 44 is the fixed part: LastWriteTime 8 plus nine ULONG fields of 4 each. No class string
  // follows because none was given.
  EXPECT_EQ(needed, 44u);
  const auto* info = reinterpret_cast<const KEY_FULL_INFORMATION*>(buffer);
  EXPECT_EQ(info->SubKeys, 2u);
  EXPECT_EQ(info->MaxNameLen, 10u) << "\"Three\" in bytes";
  EXPECT_EQ(info->Values, 2u);
  EXPECT_EQ(info->MaxValueNameLen, 22u) << "\"Description\" in bytes";
  EXPECT_EQ(info->MaxValueDataLen, sizeof text);
  EXPECT_EQ(info->ClassLength, 0u);
  // One byte short of the 44-byte fixed part gives STATUS_BUFFER_TOO_SMALL, not an overflow.
  EXPECT_EQ(ZwQueryKey(key.value, KeyFullInformation, buffer, 43, &needed), STATUS_BUFFER_TOO_SMALL);
}

// Opening by a different case must not change the name reported. Basic information gives the last
// component; KeyNameInformation gives the full absolute path.
TEST_F(RegistryTest, QueryKeyNamesTheKeyAsTheStoreSpellsIt) {
  Handle created, key;
  ASSERT_EQ(create(path(u"MixedCase"), created), STATUS_SUCCESS);
  ASSERT_EQ(open(path(u"MIXEDCASE"), KEY_READ, key), STATUS_SUCCESS);
  std::vector<UCHAR> buffer(512);
  ULONG needed = 0;
  ASSERT_EQ(ZwQueryKey(key.value, KeyBasicInformation, buffer.data(), 512, &needed), STATUS_SUCCESS);
  EXPECT_EQ(basic_name(buffer), u"MixedCase");
  ASSERT_EQ(ZwQueryKey(key.value, KeyNameInformation, buffer.data(), 512, &needed), STATUS_SUCCESS);
  const auto* info = reinterpret_cast<const KEY_NAME_INFORMATION*>(buffer.data());
  EXPECT_EQ(std::u16string(info->Name, info->NameLength / sizeof(WCHAR)), path(u"MixedCase"));
}

// A key with a subkey can't be deleted; once the child is gone, the same parent handle deletes it
// and the store no longer has base_.
TEST_F(RegistryTest, DeleteKeyRefusesAKeyWithSubkeys) {
  Handle parent, child;
  ASSERT_EQ(create(base_, parent), STATUS_SUCCESS);
  ASSERT_EQ(create(path(u"Child"), child), STATUS_SUCCESS);
  EXPECT_EQ(ZwDeleteKey(parent.value), STATUS_CANNOT_DELETE);
  EXPECT_EQ(ZwDeleteKey(child.value), STATUS_SUCCESS);
  EXPECT_EQ(ZwDeleteKey(parent.value), STATUS_SUCCESS);
  EXPECT_FALSE(platform::registry().key_exists(base_));
}

// KEY_WRITE lacks the DELETE right. A root key can't be deleted even with KEY_ALL_ACCESS.
TEST_F(RegistryTest, DeleteKeyNeedsDeleteAccess) {
  Handle writer;
  ASSERT_EQ(open(base_, KEY_WRITE, writer), STATUS_SUCCESS);
  EXPECT_EQ(ZwDeleteKey(writer.value), STATUS_ACCESS_DENIED);
  Handle root;
  ASSERT_EQ(open(u"\\Registry\\Machine", KEY_ALL_ACCESS, root), STATUS_SUCCESS);
  EXPECT_EQ(ZwDeleteKey(root.value), STATUS_CANNOT_DELETE) << "roots stay";
}

// Deleting through one handle marks the key deleted for every handle open on it; later sets,
// flushes and deletes report STATUS_KEY_DELETED.
TEST_F(RegistryTest, HandlesToADeletedKeyReportIt) {
  Handle deleter, other;
  ASSERT_EQ(create(path(u"Doomed"), deleter), STATUS_SUCCESS);
  ASSERT_EQ(open(path(u"Doomed"), KEY_ALL_ACCESS, other), STATUS_SUCCESS);
  ASSERT_EQ(ZwDeleteKey(deleter.value), STATUS_SUCCESS);
  EXPECT_EQ(set_dword(deleter.value, u"x", 1), STATUS_KEY_DELETED);
  EXPECT_EQ(set_dword(other.value, u"x", 1), STATUS_KEY_DELETED);
  EXPECT_EQ(ZwFlushKey(other.value), STATUS_KEY_DELETED);
  EXPECT_EQ(ZwDeleteKey(deleter.value), STATUS_KEY_DELETED);

  // A key re-created under the same name is a new object; only handles opened after the delete
  // reach it.
  Handle again;
  ASSERT_EQ(create(path(u"Doomed"), again), STATUS_SUCCESS);
  EXPECT_EQ(set_dword(other.value, u"x", 1), STATUS_KEY_DELETED) << "a new key of the same name is another key";
  EXPECT_EQ(set_dword(again.value, u"x", 1), STATUS_SUCCESS);
}

// Deleting through the store is seen by an open kernel handle just as ZwDeleteKey is.
TEST_F(RegistryTest, AKeyDeletedInTheStoreIsDeletedForTheKernelToo) {
  Handle key;
  ASSERT_EQ(create(path(u"Gone"), key), STATUS_SUCCESS);
  ASSERT_EQ(platform::registry().delete_tree(path(u"Gone")), platform::RegStatus::Ok);
  std::vector<UCHAR> buffer(64);
  ULONG needed = 0;
  EXPECT_EQ(query_partial(key.value, u"x", buffer, needed), STATUS_KEY_DELETED);
  // Closing such a handle still succeeds, so cleanup paths need no special case for deleted keys.
  EXPECT_EQ(key.close(), STATUS_SUCCESS) << "a handle to a deleted key still closes";
}

TEST_F(RegistryTest, FlushKeySucceeds) {
  Handle key;
  ASSERT_EQ(open(base_, KEY_READ, key), STATUS_SUCCESS);
  EXPECT_EQ(ZwFlushKey(key.value), STATUS_SUCCESS);
}

// The handle must resolve through ObReferenceObjectByHandle as a CmKeyObjectType object, and its
// reference is released right away.
TEST_F(RegistryTest, KeyHandlesAreKeyObjects) {
  Handle key;
  ASSERT_EQ(open(base_, KEY_READ, key), STATUS_SUCCESS);
  PVOID object = nullptr;
  ASSERT_EQ(ObReferenceObjectByHandle(key.value, KEY_READ, *CmKeyObjectType, KernelMode, &object, nullptr),
            STATUS_SUCCESS);
  ObDereferenceObject(object);
}

// --- RtlQueryRegistryValues -----------------------------------------------------------------------

std::vector<uint8_t> string_bytes(std::u16string_view text, bool terminated = true) {
  // Size includes room for one zero WCHAR when terminated; the vector starts zeroed, so only the
  // text is copied. Example: u"abc" gives 8 bytes, or 6 unterminated.
  std::vector<uint8_t> bytes((text.size() + (terminated ? 1 : 0)) * sizeof(char16_t), 0);
  std::memcpy(bytes.data(), text.data(), text.size() * sizeof(char16_t));
  return bytes;
}

// One row for a single RTL_QUERY_REGISTRY_DIRECT query of "Value".
struct DirectQueryCase {
  const char* name;
  // Registry type stored for "Value" before the query.
  platform::RegType type;
  // Raw bytes stored for "Value".
  std::vector<uint8_t> data;
  ULONG flags;           // besides RTL_QUERY_REGISTRY_DIRECT
  USHORT caller_buffer;  // bytes of a buffer of the caller's; 0: let the routine allocate
  NTSTATUS status;
  std::u16string expected;  // the string afterwards; empty: left untouched
};

// Adds a query helper that runs RtlQueryRegistryValues with a one-entry table.
class RtlQueryRegistryValuesTest : public RegistryTest, public ::testing::WithParamInterface<DirectQueryCase> {
 protected:
  // Queries "Value" of the test's key into `string`.
  NTSTATUS query(UNICODE_STRING& string, ULONG flags, ULONG relative_to = RTL_REGISTRY_ABSOLUTE,
                 const WCHAR* where = nullptr) {
    // The second, zeroed entry ends the table. EntryContext points at the caller's UNICODE_STRING,
    // which a direct string query fills in.
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT | flags;
    table[0].Name = const_cast<PWSTR>(u"Value");
    table[0].EntryContext = &string;
    // key must outlive the call because c_str points into it.
    const std::u16string key = path(u"Params");
    // where, when given, replaces the test's Params path; with RTL_REGISTRY_HANDLE it carries a
    // key handle cast to a pointer.
    return RtlQueryRegistryValues(relative_to, where != nullptr ? where : key.c_str(), table, nullptr, nullptr);
  }
};

TEST_P(RtlQueryRegistryValuesTest, CopiesOneDirectStringValue) {
  const DirectQueryCase& c = GetParam();
  ASSERT_EQ(platform::registry().put_value(path(u"Params"), u"Value", c.type, c.data), platform::RegStatus::Ok);
  // The caller's buffer is pre-filled with '#', so the test can tell copied characters from
  // untouched ones. It holds caller_buffer/2 + 1 characters; an 8-byte buffer gets 5.
  std::vector<WCHAR> mine(c.caller_buffer / sizeof(WCHAR) + 1, u'#');
  UNICODE_STRING string{};
  // With caller_buffer 0 the descriptor stays zeroed, and the routine must allocate the buffer.
  if (c.caller_buffer != 0) {
    string.Buffer = mine.data();
    string.MaximumLength = c.caller_buffer;
  }
  EXPECT_EQ(query(string, c.flags), c.status);
  // An empty expected string means the call must leave Length, MaximumLength and Buffer exactly as
  // they were.
  if (c.expected.empty()) {
    EXPECT_EQ(string.Length, 0) << "the descriptor is left as it was";
    EXPECT_EQ(string.MaximumLength, c.caller_buffer);
    EXPECT_EQ(string.Buffer, c.caller_buffer != 0 ? mine.data() : nullptr);
    return;
  }
  ASSERT_NE(string.Buffer, nullptr);
  EXPECT_EQ(std::u16string(string.Buffer, string.Length / sizeof(WCHAR)), c.expected);
  // The character just past Length must be a zero, even when the stored data had none (see
  // SzWithoutATerminator).
  EXPECT_EQ(string.Buffer[string.Length / sizeof(WCHAR)], u'\0') << "zero-terminated";
  if (c.caller_buffer == 0) {
    // An allocated buffer is sized exactly to the string plus its terminator and must be released
    // with RtlFreeUnicodeString.
    EXPECT_EQ(string.MaximumLength, string.Length + sizeof(WCHAR));
    RtlFreeUnicodeString(&string);
  } else {
    EXPECT_EQ(string.Buffer, mine.data());
  }
}

// The rows show that REG_SZ is copied, with a terminator added when the data lacks one. An 8-byte
// caller buffer fits "abc" plus zero (6 + 2) but not "abcd" (10). REG_EXPAND_SZ is served only
// with RTL_QUERY_REGISTRY_NOEXPAND. DWORD and binary data are type mismatches that leave the
// descriptor alone.
INSTANTIATE_TEST_SUITE_P(
    Values, RtlQueryRegistryValuesTest,
    ::testing::Values(
        DirectQueryCase{"SzIntoANewBuffer", platform::RegType::Sz, string_bytes(u"C:\\log.txt"), 0, 0, STATUS_SUCCESS,
                        u"C:\\log.txt"},
        DirectQueryCase{"SzWithoutATerminator", platform::RegType::Sz, string_bytes(u"abc", false), 0, 0,
                        STATUS_SUCCESS, u"abc"},
        DirectQueryCase{"SzIntoTheCallersBuffer", platform::RegType::Sz, string_bytes(u"abc"), 0, 8, STATUS_SUCCESS,
                        u"abc"},
        DirectQueryCase{"SzTooLongForTheCallersBuffer", platform::RegType::Sz, string_bytes(u"abcd"), 0, 8,
                        STATUS_BUFFER_TOO_SMALL, u""},
        DirectQueryCase{"ExpandSzTakenLiterally", platform::RegType::ExpandSz, string_bytes(u"%SystemRoot%\\a"),
                        RTL_QUERY_REGISTRY_NOEXPAND, 0, STATUS_SUCCESS, u"%SystemRoot%\\a"},
        DirectQueryCase{"ExpandSzNotExpanded", platform::RegType::ExpandSz, string_bytes(u"%SystemRoot%"), 0, 0,
                        STATUS_NOT_SUPPORTED, u""},
        DirectQueryCase{
            "DwordIsATypeMismatch", platform::RegType::Dword, {1, 0, 0, 0}, 0, 0, STATUS_OBJECT_TYPE_MISMATCH, u""},
        DirectQueryCase{"DwordLeavesTheCallersBuffer",
                        platform::RegType::Dword,
                        {1, 0, 0, 0},
                        0,
                        8,
                        STATUS_OBJECT_TYPE_MISMATCH,
                        u""},
        DirectQueryCase{
            "BinaryIsATypeMismatch", platform::RegType::Binary, {65, 0}, 0, 0, STATUS_OBJECT_TYPE_MISMATCH, u""}),
    [](const ::testing::TestParamInfo<DirectQueryCase>& param) { return std::string(param.param.name); });

// The key exists but holds no "Value": a plain entry is skipped with success and nothing
// allocated, while RTL_QUERY_REGISTRY_REQUIRED turns it into STATUS_OBJECT_NAME_NOT_FOUND.
TEST_F(RtlQueryRegistryValuesTest, AMissingValueIsSkippedUnlessRequired) {
  ASSERT_EQ(platform::registry().create_key(path(u"Params")), platform::RegStatus::Created);
  UNICODE_STRING string{};
  EXPECT_EQ(query(string, 0), STATUS_SUCCESS);
  EXPECT_EQ(string.Buffer, nullptr);
  EXPECT_EQ(query(string, RTL_QUERY_REGISTRY_REQUIRED), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(string.Buffer, nullptr);
}

TEST_F(RtlQueryRegistryValuesTest, TheKeyByNameOrByHandle) {
  UNICODE_STRING string{};
  // A missing key fails the query unless RTL_REGISTRY_OPTIONAL is added, which makes it succeed
  // with nothing written.
  EXPECT_EQ(query(string, 0), STATUS_OBJECT_NAME_NOT_FOUND) << "no key yet";
  EXPECT_EQ(query(string, 0, RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL), STATUS_SUCCESS);
  EXPECT_EQ(string.Buffer, nullptr);
  // Here a user-mode root gives STATUS_OBJECT_NAME_INVALID, not the STATUS_OBJECT_PATH_SYNTAX_BAD
  // ZwOpenKey returns.
  EXPECT_EQ(query(string, 0, RTL_REGISTRY_ABSOLUTE, u"HKLM\\x"), STATUS_OBJECT_NAME_INVALID);
  ASSERT_EQ(platform::registry().put_value(path(u"Params"), u"Value", platform::RegType::Sz, string_bytes(u"v")),
            platform::RegStatus::Ok);
  Handle key;
  ASSERT_EQ(open(path(u"Params"), KEY_READ, key), STATUS_SUCCESS);
  // With RTL_REGISTRY_HANDLE the path argument is the key handle; the handle's own access is
  // checked, so a KEY_SET_VALUE handle is refused below.
  EXPECT_EQ(query(string, 0, RTL_REGISTRY_HANDLE, static_cast<const WCHAR*>(key.value)), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(string.Buffer, string.Length / sizeof(WCHAR)), u"v");
  RtlFreeUnicodeString(&string);
  Handle write_only;
  ASSERT_EQ(open(path(u"Params"), KEY_SET_VALUE, write_only), STATUS_SUCCESS);
  EXPECT_EQ(query(string, 0, RTL_REGISTRY_HANDLE, static_cast<const WCHAR*>(write_only.value)), STATUS_ACCESS_DENIED);
  // Per the inline comment, a relative-to value outside those exercised here gives
  // STATUS_NOT_SUPPORTED.
  EXPECT_EQ(query(string, 0, 1 /* RTL_REGISTRY_SERVICES */), STATUS_NOT_SUPPORTED);
}

TEST_F(RtlQueryRegistryValuesTest, RelativeToTheControlKey) {
  const std::u16string control = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control";
  // below has two components, a unique key and Connection, so parallel tests under the shared
  // Control key do not collide.
  const std::u16string below = platform::to_utf16(km::testing_support::unique_test_name("KmTest")) + u"\\Connection";
  UNICODE_STRING string{};
  EXPECT_EQ(query(string, 0, RTL_REGISTRY_CONTROL, below.c_str()), STATUS_OBJECT_NAME_NOT_FOUND) << "no key yet";
  EXPECT_EQ(query(string, 0, RTL_REGISTRY_CONTROL | RTL_REGISTRY_OPTIONAL, below.c_str()), STATUS_SUCCESS);
  ASSERT_EQ(platform::registry().create_key(control + u"\\" + below), platform::RegStatus::Created);
  // Once the key exists, a missing value is skipped with success and no buffer allocated.
  EXPECT_EQ(query(string, 0, RTL_REGISTRY_CONTROL, below.c_str()), STATUS_SUCCESS) << "a missing value is skipped";
  EXPECT_EQ(string.Buffer, nullptr);
  ASSERT_EQ(platform::registry().put_value(control + u"\\" + below, u"Value", platform::RegType::Sz,
                                           string_bytes(u"Local Area Connection")),
            platform::RegStatus::Ok);
  EXPECT_EQ(query(string, 0, RTL_REGISTRY_CONTROL, below.c_str()), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(string.Buffer, string.Length / sizeof(WCHAR)), u"Local Area Connection");
  RtlFreeUnicodeString(&string);
  // A leading backslash makes the path absolute-looking, which RTL_REGISTRY_CONTROL rejects.
  const std::u16string leading = u"\\" + below;
  EXPECT_EQ(query(string, 0, RTL_REGISTRY_CONTROL, leading.c_str()), STATUS_OBJECT_NAME_INVALID)
      << "the path is relative";
  // TearDown removes only base_, so the unique key made under Control must be deleted here, from
  // its top component down.
  platform::registry().delete_tree(control + u"\\" + below.substr(0, below.find(u'\\')));
}

TEST_F(RtlQueryRegistryValuesTest, OnlyDirectStringEntriesAreServed) {
  ASSERT_EQ(platform::registry().put_value(path(u"Params"), u"Value", platform::RegType::Sz, string_bytes(u"v")),
            platform::RegStatus::Ok);
  UNICODE_STRING string{};
  // RTL_QUERY_REGISTRY_SUBKEY is refused even with a direct entry.
  EXPECT_EQ(query(string, RTL_QUERY_REGISTRY_SUBKEY), STATUS_NOT_SUPPORTED);
  RTL_QUERY_REGISTRY_TABLE routine_table[2] = {};
  // A table entry with a QueryRoutine and no DIRECT flag is refused, and the captureless lambda
  // converts to the routine pointer; string is untouched throughout.
  routine_table[0].QueryRoutine = [](PWSTR, ULONG, PVOID, ULONG, PVOID, PVOID) -> NTSTATUS { return STATUS_SUCCESS; };
  routine_table[0].Name = const_cast<PWSTR>(u"Value");
  const std::u16string key = path(u"Params");
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, key.c_str(), routine_table, nullptr, nullptr),
            STATUS_NOT_SUPPORTED);
  EXPECT_EQ(string.Buffer, nullptr);
}

// --- IRQL ------------------------------------------------------------------------------------------

struct IrqlCase {
  // Routine name, used both as the test name and in the expected death message.
  const char* routine;
  // Calls the routine once with the test's open key, ignoring it where the routine takes no
  // handle.
  void (*call)(HANDLE key);
};

class RegistryIrqlDeathTest : public RegistryTest, public ::testing::WithParamInterface<IrqlCase> {};

TEST_P(RegistryIrqlDeathTest, CallsAbovePassiveLevelStop) {
  // The threadsafe style re-executes the test binary for the death statement, so the raised IRQL
  // and the dying process don't affect the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Handle key;
  ASSERT_EQ(open(base_, KEY_ALL_ACCESS, key), STATUS_SUCCESS);
  // IRQL is raised to DISPATCH_LEVEL and never lowered, since the statement is expected to stop
  // the process with "<routine> above PASSIVE_LEVEL" before returning.
  EXPECT_DEATH(
      {
        KIRQL old_irql;
        KeRaiseIrql(DISPATCH_LEVEL, &old_irql);
        GetParam().call(key.value);
      },
      std::string(GetParam().routine) + " above PASSIVE_LEVEL");
}

// Each lambda makes a minimal call to one routine; the open and create cases name
// \Registry\Machine and so need no key handle.
INSTANTIATE_TEST_SUITE_P(Registry, RegistryIrqlDeathTest,
                         ::testing::Values(IrqlCase{"ZwOpenKey",
                                                    [](HANDLE) {
                                                      KeyName name(u"\\Registry\\Machine");
                                                      HANDLE handle;
                                                      ZwOpenKey(&handle, KEY_READ, name.get());
                                                    }},
                                           IrqlCase{"ZwCreateKey",
                                                    [](HANDLE) {
                                                      KeyName name(u"\\Registry\\Machine");
                                                      HANDLE handle;
                                                      ZwCreateKey(&handle, KEY_READ, name.get(), 0, nullptr, 0,
                                                                  nullptr);
                                                    }},
                                           IrqlCase{"ZwQueryValueKey",
                                                    [](HANDLE key) {
                                                      UNICODE_STRING name = counted(u"x");
                                                      ULONG needed;
                                                      ZwQueryValueKey(key, &name, KeyValuePartialInformation, nullptr,
                                                                      0, &needed);
                                                    }},
                                           IrqlCase{"ZwSetValueKey",
                                                    [](HANDLE key) {
                                                      UNICODE_STRING name = counted(u"x");
                                                      ZwSetValueKey(key, &name, 0, REG_NONE, nullptr, 0);
                                                    }},
                                           IrqlCase{"ZwEnumerateKey",
                                                    [](HANDLE key) {
                                                      ULONG needed;
                                                      ZwEnumerateKey(key, 0, KeyBasicInformation, nullptr, 0, &needed);
                                                    }},
                                           IrqlCase{"ZwDeleteKey", [](HANDLE key) { ZwDeleteKey(key); }}),
                         [](const ::testing::TestParamInfo<IrqlCase>& param) { return param.param.routine; });

}  // namespace
