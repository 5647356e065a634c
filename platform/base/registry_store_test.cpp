/*
 * Tests for the Registry store and its data encoders. They cover how paths in any root spelling
 * and any letter case reach one tree and keep the first spelling of each name, the status each
 * create, set, put and delete returns, the order in which subkeys and values enumerate, and how
 * the typed accessors reject data of the wrong type or shape. Each TEST_F builds its own fixture,
 * so every test starts from a store that holds only the two roots. The parameterized suites pair
 * inputs with expected results, so one test body checks many cases.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/registry.h"
#include "base/text.h"
#include "base_test_support.h"

namespace platform {
namespace {

using testing_support::PrintTo;

constexpr std::u16string_view kParameters = u"\\Registry\\Machine\\System\\Services\\Demo\\Parameters";

// Keeps only the names, in enumeration order, so the ordering tests compare names without spelling
// out each value's data.
std::vector<std::u16string> names_of(const std::vector<RegValue>& values) {
  std::vector<std::u16string> names;
  for (const RegValue& value : values) names.push_back(value.name);
  return names;
}

class RegistryStoreTest : public ::testing::Test {
 protected:
  Registry store_;
};

// A fresh store has the machine and user roots and nothing under them.
TEST_F(RegistryStoreTest, StartsWithTheTwoRootsOnly) {
  EXPECT_EQ(store_.subkeys(u"\\Registry\\Machine"), std::vector<std::u16string>{});
  EXPECT_TRUE(store_.key_exists(u"HKLM"));
  EXPECT_TRUE(store_.key_exists(u"HKU"));
  // HKCU maps to \Registry\User\.DEFAULT (see AllRootSpellingsReachOneTree), which does not exist
  // until something creates it.
  EXPECT_FALSE(store_.key_exists(u"HKCU")) << ".DEFAULT is an ordinary key, created on demand";
}

TEST_F(RegistryStoreTest, CreateKeyMakesParentsAndReportsWhetherItCreated) {
  EXPECT_EQ(store_.create_key(kParameters), RegStatus::Created);
  EXPECT_TRUE(store_.key_exists(u"HKLM\\System\\Services\\Demo"));
  // Creating a key that already exists is not an error; it returns Ok instead of Created, at any
  // depth.
  EXPECT_EQ(store_.create_key(kParameters), RegStatus::Ok);
  EXPECT_EQ(store_.create_key(u"HKLM\\System"), RegStatus::Ok);
  // A trailing backslash leaves an empty last name, so the path is refused rather than trimmed.
  EXPECT_EQ(store_.create_key(u"HKLM\\System\\"), RegStatus::InvalidPath);
}

TEST_F(RegistryStoreTest, NamesMatchInAnyCaseAndKeepTheirFirstSpelling) {
  store_.create_key(u"HKLM\\Software\\MyVendor");
  // Different case reaches the existing Software and MyVendor nodes, so only Sub is new and the
  // enumeration below still shows the first spellings.
  store_.create_key(u"\\REGISTRY\\MACHINE\\SOFTWARE\\myvendor\\Sub");
  EXPECT_EQ(store_.subkeys(u"HKLM"), std::vector<std::u16string>{u"Software"});
  EXPECT_EQ(store_.subkeys(u"hklm\\software"), std::vector<std::u16string>{u"MyVendor"});

  const std::vector<std::uint8_t> one = dword_data(1);
  const std::vector<std::uint8_t> two = dword_data(2);
  store_.set_value(u"HKLM\\Software\\MyVendor", u"TraceMask", RegType::Dword, one);
  // Key path and value name both differ only in case, so this replaces the data of the one value
  // but keeps the name "TraceMask".
  store_.set_value(u"hklm\\software\\MYVENDOR", u"TRACEMASK", RegType::Dword, two);
  const auto values = store_.values(u"HKLM\\Software\\MyVendor");
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0], (RegValue{u"TraceMask", RegType::Dword, two}));
  EXPECT_TRUE(store_.get_value(u"HKLM\\Software\\MyVendor", u"tracemask"));
}

TEST_F(RegistryStoreTest, NonAsciiNamesFoldToo) {
  // Folding goes beyond ASCII: upper-case E acute and Cyrillic Zhe must match their lower-case
  // forms.
  store_.create_key(u"HKLM\\\u00C9T\u00C9\\\u0416");
  EXPECT_TRUE(store_.key_exists(u"HKLM\\\u00E9t\u00E9\\\u0436"));
}

TEST_F(RegistryStoreTest, AllRootSpellingsReachOneTree) {
  store_.put_dword("HKEY_LOCAL_MACHINE\\Software\\X", "V", 7);
  EXPECT_EQ(store_.get_dword("\\Registry\\Machine\\Software\\X", "V"), 7u);
  EXPECT_EQ(store_.get_dword("HKLM\\Software\\X", "V"), 7u);

  // HKCU, \Registry\User\.DEFAULT and HKU\.default all name one key, in any case.
  store_.put_dword("HKCU\\Console", "Colors", 3);
  EXPECT_EQ(store_.get_dword("\\Registry\\User\\.DEFAULT\\Console", "Colors"), 3u);
  EXPECT_EQ(store_.get_dword("HKU\\.default\\console", "colors"), 3u);
}

TEST_F(RegistryStoreTest, SubkeysEnumerateInWindowsOrder) {
  for (std::u16string_view name : {u"beta", u"_under", u"Alpha", u"gamma", u"ALPHA2", u"Beta1"}) {
    store_.create_key(std::u16string(u"HKLM\\Order\\") + std::u16string(name));
  }
  // Upper-cased comparison: '_' (5F) sorts after the letters, "Alpha" before its extension.
  EXPECT_EQ(store_.subkeys(u"HKLM\\Order"),
            (std::vector<std::u16string>{u"Alpha", u"ALPHA2", u"beta", u"Beta1", u"gamma", u"_under"}));
  EXPECT_EQ(store_.subkey_count(u"HKLM\\Order"), 6u);
}

// Values keep insertion order, unlike subkeys, and the empty name is an ordinary entry in that
// order.
TEST_F(RegistryStoreTest, ValuesEnumerateInInsertionOrder) {
  store_.create_key(kParameters);
  for (std::u16string_view name : {u"zeta", u"Alpha", u"", u"mid"}) {
    store_.set_value(kParameters, name, RegType::Dword, dword_data(0));
  }
  EXPECT_EQ(names_of(store_.values(kParameters)), (std::vector<std::u16string>{u"zeta", u"Alpha", u"", u"mid"}));

  // The overwrite also changes the type from Dword to Sz; only the data and type change, not the
  // entry's position.
  store_.set_value(kParameters, u"ALPHA", RegType::Sz, sz_data(u"changed"));
  EXPECT_EQ(names_of(store_.values(kParameters)), (std::vector<std::u16string>{u"zeta", u"Alpha", u"", u"mid"}))
      << "overwriting keeps the value's place and spelling";

  store_.delete_value(kParameters, u"zeta");
  // The value was deleted first, so this set makes a new entry rather than reviving the old one.
  store_.set_value(kParameters, u"Zeta", RegType::Dword, dword_data(1));
  EXPECT_EQ(names_of(store_.values(kParameters)), (std::vector<std::u16string>{u"Alpha", u"", u"mid", u"Zeta"}))
      << "a value set again after deletion is new: last, in its new spelling";
  EXPECT_EQ(store_.value_count(kParameters), 4u);
}

TEST_F(RegistryStoreTest, DefaultValueHasTheEmptyName) {
  store_.create_key(kParameters);
  EXPECT_EQ(store_.set_value(kParameters, u"", RegType::Sz, sz_data(u"default")), RegStatus::Ok);
  const auto value = store_.get_value(kParameters, u"");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->data, sz_data(u"default"));
  // "@" is stored and looked up as a literal name, never as the default value.
  EXPECT_FALSE(store_.get_value(kParameters, u"@")) << "'@' is only the file's spelling";
}

TEST_F(RegistryStoreTest, SetValueNeedsTheKeyAndPutValueCreatesIt) {
  const std::vector<std::uint8_t> data = dword_data(5);
  // set_value needs an existing key; put_value builds the missing key chain and then sets the
  // value.
  EXPECT_EQ(store_.set_value(kParameters, u"V", RegType::Dword, data), RegStatus::KeyNotFound);
  EXPECT_FALSE(store_.key_exists(kParameters)) << "a failed set creates nothing";
  EXPECT_EQ(store_.put_value(kParameters, u"V", RegType::Dword, data), RegStatus::Ok);
  EXPECT_EQ(store_.get_value(kParameters, u"V"), (RegValue{u"V", RegType::Dword, data}));
}

TEST_F(RegistryStoreTest, RefusesBadPathsAndNames) {
  const std::vector<std::uint8_t> data = dword_data(5);
  // A path with no root prefix is refused rather than read as relative.
  EXPECT_EQ(store_.put_value(u"Software\\X", u"V", RegType::Dword, data), RegStatus::InvalidPath);
  EXPECT_EQ(store_.put_value(kParameters, u"two\nlines", RegType::Dword, data), RegStatus::InvalidName);
  // The explicit length keeps the trailing NUL in the string, so the name really holds a NUL
  // character.
  EXPECT_EQ(store_.put_value(kParameters, std::u16string(u"nul\0", 4), RegType::Dword, data), RegStatus::InvalidName);
  EXPECT_FALSE(store_.key_exists(kParameters)) << "a refused put creates no key";
  // The doubled backslash makes an empty name in the middle of the path.
  EXPECT_EQ(store_.delete_key(u"HKLM\\\\x"), RegStatus::InvalidPath);
  // Reads on a bad path return an empty result and no status.
  EXPECT_FALSE(store_.get_value(u"nowhere", u"V"));
  EXPECT_TRUE(store_.subkeys(u"nowhere").empty());
}

TEST_F(RegistryStoreTest, AnyTypeNumberAndAnyBytesAreKept) {
  store_.create_key(kParameters);
  const std::vector<std::uint8_t> odd = {0x01, 0x02, 0x03};
  // Type numbers outside the named enumerators, and data that does not fit the type, are stored
  // and returned unchanged.
  for (std::uint32_t type : {0u, 3u, 5u, 9u, 0x12345678u, 0xFFFFFFFFu}) {
    store_.set_value(kParameters, u"V", static_cast<RegType>(type), odd);
    EXPECT_EQ(store_.get_value(kParameters, u"V"), (RegValue{u"V", static_cast<RegType>(type), odd}));
  }
  // Zero-length binary data is still a value that exists, read back as an empty vector rather than
  // nullopt.
  store_.set_value(kParameters, u"Empty", RegType::Binary, {});
  EXPECT_EQ(store_.get_binary("\\Registry\\Machine\\System\\Services\\Demo\\Parameters", "Empty"),
            std::vector<std::uint8_t>{});
}

TEST_F(RegistryStoreTest, DeleteValueReportsWhatWasMissing) {
  store_.put_dword("HKLM\\K", "V", 1);
  // Deletion matches the name in any case; the second attempt finds nothing.
  EXPECT_EQ(store_.delete_value(u"HKLM\\K", u"v"), RegStatus::Ok);
  EXPECT_EQ(store_.delete_value(u"HKLM\\K", u"V"), RegStatus::ValueNotFound);
  EXPECT_EQ(store_.delete_value(u"HKLM\\Missing", u"V"), RegStatus::KeyNotFound);
}

// The expected status of delete_key on the fixture's store and of delete_tree on a separate store,
// for the same path.
struct DeleteCase {
  std::u16string path;
  RegStatus delete_key;
  RegStatus delete_tree;
  const char* why;
};

class RegistryDeleteTest : public ::testing::TestWithParam<DeleteCase> {
 protected:
  // Parent has a subkey, Leaf has none, and both hold values, so only subkeys decide whether
  // delete_key refuses.
  void SetUp() override {
    store_.put_dword("HKLM\\Parent\\Child", "V", 1);
    store_.put_dword("HKLM\\Parent", "V", 1);
    store_.put_dword("HKLM\\Leaf", "V", 1);
  }
  Registry store_;
};

TEST_P(RegistryDeleteTest, DeleteKeyOnlyTakesLeavesDeleteTreeTakesSubtrees) {
  const DeleteCase& c = GetParam();
  EXPECT_EQ(store_.delete_key(c.path), c.delete_key) << c.why;
  // Only the two refusals leave an existing key in place; in the other failing cases the key was
  // never there.
  const bool refused = c.delete_key == RegStatus::HasSubkeys || c.delete_key == RegStatus::RootKey;
  EXPECT_EQ(store_.key_exists(c.path), refused) << c.why;
  // delete_key has already changed store_, so delete_tree runs on its own copy of the starting
  // tree.
  Registry fresh;
  fresh.put_dword("HKLM\\Parent\\Child", "V", 1);
  fresh.put_dword("HKLM\\Leaf", "V", 1);
  EXPECT_EQ(fresh.delete_tree(c.path), c.delete_tree) << c.why;
}

INSTANTIATE_TEST_SUITE_P(
    Registry, RegistryDeleteTest,
    ::testing::Values(DeleteCase{u"HKLM\\Leaf", RegStatus::Ok, RegStatus::Ok, "a key with values, no subkeys"},
                      DeleteCase{u"HKLM\\Parent", RegStatus::HasSubkeys, RegStatus::Ok, "a key with a subkey"},
                      DeleteCase{u"hklm\\parent\\child", RegStatus::Ok, RegStatus::Ok, "any case"},
                      DeleteCase{u"HKLM\\Missing", RegStatus::KeyNotFound, RegStatus::KeyNotFound, "missing"},
                      DeleteCase{u"HKLM\\Missing\\Deeper", RegStatus::KeyNotFound, RegStatus::KeyNotFound,
                                 "missing parent"},
                      DeleteCase{u"HKLM", RegStatus::RootKey, RegStatus::RootKey, "machine root"},
                      DeleteCase{u"\\Registry\\User", RegStatus::RootKey, RegStatus::RootKey, "user root"},
                      DeleteCase{u"HKLM\\", RegStatus::InvalidPath, RegStatus::InvalidPath, "bad path"}));

// Deletion is by whole name, so "Older" survives even though "Old" is its prefix.
TEST_F(RegistryStoreTest, DeleteTreeRemovesEverythingBelow) {
  store_.put_dword("HKLM\\Old\\A\\B", "V", 1);
  store_.put_dword("HKLM\\Old\\C", "V", 1);
  store_.put_dword("HKLM\\Older", "V", 1);
  EXPECT_EQ(store_.delete_tree(u"HKLM\\old"), RegStatus::Ok);
  EXPECT_EQ(store_.subkeys(u"HKLM"), std::vector<std::u16string>{u"Older"});
  // Created, not Ok, shows that A itself was removed, along with its value.
  EXPECT_EQ(store_.create_key(u"HKLM\\Old\\A"), RegStatus::Created) << "nothing of it survives";
  EXPECT_EQ(store_.value_count(u"HKLM\\Old\\A"), 0u);
}

TEST_F(RegistryStoreTest, ConvenienceAccessorsCheckTypeAndShape) {
  const char* key = "HKLM\\Software\\Demo";
  store_.put_dword(key, "Count", 0xDEADBEEF);
  // The narrow accessors take UTF-8 and store UTF-16; the two bytes C3 A9 become the single unit
  // E9 00 checked below.
  store_.put_sz(key, "Name", "Caf\xC3\xA9");
  store_.put_multi_sz(key, "List", {"a", "", "c"});
  store_.put_binary(key, "Blob", std::vector<std::uint8_t>{1, 2, 3});
  store_.put_value(u"HKLM\\Software\\Demo", u"Path", RegType::ExpandSz, sz_data(u"%SystemRoot%"));
  // A Dword stored with two bytes instead of four, so get_dword must refuse it.
  store_.put_value(u"HKLM\\Software\\Demo", u"Short", RegType::Dword, std::vector<std::uint8_t>{1, 2});
  // 'a',0 is one UTF-16 unit with no terminating zero unit after it.
  store_.put_value(u"HKLM\\Software\\Demo", u"Unterminated", RegType::Sz, std::vector<std::uint8_t>{'a', 0});

  EXPECT_EQ(store_.get_dword(key, "count"), 0xDEADBEEFu);
  EXPECT_EQ(store_.get_sz(key, "Name"), "Caf\xC3\xA9");
  EXPECT_EQ(store_.get_sz(key, "Path"), "%SystemRoot%") << "expand_sz reads unexpanded";
  EXPECT_EQ(store_.get_multi_sz(key, "List"), (std::vector<std::string>{"a", "", "c"}));
  EXPECT_EQ(store_.get_binary(key, "Blob"), (std::vector<std::uint8_t>{1, 2, 3}));

  EXPECT_EQ(store_.get_dword(key, "Name"), std::nullopt) << "wrong type";
  EXPECT_EQ(store_.get_sz(key, "Count"), std::nullopt) << "wrong type";
  EXPECT_EQ(store_.get_binary(key, "Count"), std::nullopt) << "wrong type";
  EXPECT_EQ(store_.get_dword(key, "Short"), std::nullopt) << "a DWORD of two bytes";
  EXPECT_EQ(store_.get_sz(key, "Unterminated"), std::nullopt) << "no terminating zero";
  EXPECT_EQ(store_.get_dword(key, "Missing"), std::nullopt);
  EXPECT_EQ(store_.get_value(u"HKLM\\Software\\Demo", u"Name")->data,
            (std::vector<std::uint8_t>{'C', 0, 'a', 0, 'f', 0, 0xE9, 0, 0, 0}))
      << "UTF-16LE with its terminating zero";
}

// Four threads each write 50 values into their own subkey and 50 differently named values into the
// shared key, so the shared key must end with 4 subkeys and 4 × 50 = 200 values.
TEST_F(RegistryStoreTest, ThreadsChangingOneStoreLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kValues = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      // Appended, not "T" + ...: g++ 12 at -O3 warns falsely (-Wrestrict) about the latter.
      std::string thread = "T";
      thread += std::to_string(t);
      for (int v = 0; v < kValues; ++v) {
        std::string value = "V";
        value += std::to_string(v);
        store_.put_dword("HKLM\\Shared\\" + thread, value, static_cast<std::uint32_t>(v));
        store_.put_dword("HKLM\\Shared", thread + value, 1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(store_.subkey_count(u"HKLM\\Shared"), static_cast<std::size_t>(kThreads));
  EXPECT_EQ(store_.value_count(u"HKLM\\Shared"), static_cast<std::size_t>(kThreads * kValues));
  EXPECT_EQ(store_.value_count(u"HKLM\\Shared\\T3"), static_cast<std::size_t>(kValues));
}

// registry() returns the same object on every call.
TEST(RegistryProcessStore, IsOneObject) { EXPECT_EQ(&registry(), &registry()); }

struct DataCase {
  std::vector<std::u16string> strings;
  std::vector<std::uint8_t> bytes;
  const char* why;
};

class MultiSzData : public ::testing::TestWithParam<DataCase> {};

// Each case is checked in both directions: encoding the strings gives exactly the bytes, and
// decoding the bytes gives back the strings.
TEST_P(MultiSzData, EncodesAndDecodesExactly) {
  const DataCase& c = GetParam();
  EXPECT_EQ(multi_sz_data(c.strings), c.bytes) << c.why;
  EXPECT_EQ(parse_multi_sz_data(c.bytes), c.strings) << c.why;
}

// Every string is followed by a zero unit, and the list ends with one more, so an empty list is
// two bytes and one empty string is four.
INSTANTIATE_TEST_SUITE_P(Registry, MultiSzData,
                         ::testing::Values(DataCase{{}, {0, 0}, "empty list: the closing zero only"},
                                           DataCase{{u""}, {0, 0, 0, 0}, "one empty string"},
                                           DataCase{{u"a", u"b"}, {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}, "two strings"}));

struct BadDataCase {
  std::vector<std::uint8_t> bytes;
  const char* why;
};

class MalformedStringData : public ::testing::TestWithParam<BadDataCase> {};

// Neither the single-string nor the list parser accepts these bytes.
TEST_P(MalformedStringData, IsNotMistakenForAString) {
  const BadDataCase& c = GetParam();
  EXPECT_EQ(parse_sz_data(c.bytes), std::nullopt) << c.why;
  EXPECT_EQ(parse_multi_sz_data(c.bytes), std::nullopt) << c.why;
}

INSTANTIATE_TEST_SUITE_P(Registry, MalformedStringData,
                         ::testing::Values(BadDataCase{{}, "no bytes"}, BadDataCase{{'a', 0, 0}, "odd length"},
                                           BadDataCase{{'a', 0}, "no terminator"},
                                           BadDataCase{{'a', 0, 0, 0, 'b', 0}, "ends unterminated"}));

// The bytes are "a", zero, "b", zero: an inner zero that sz refuses, and a list missing its extra
// closing zero.
TEST(RegistryData, SzRefusesInnerZeroButMultiSzSplitsOnIt) {
  const std::vector<std::uint8_t> bytes = {'a', 0, 0, 0, 'b', 0, 0, 0};
  EXPECT_EQ(parse_sz_data(bytes), std::nullopt);
  EXPECT_EQ(parse_multi_sz_data(bytes), std::nullopt) << "a\\0b\\0 lacks the list's closing zero";
  // An empty string encodes as a lone terminator and decodes back to the empty string, not to
  // nullopt.
  EXPECT_EQ(parse_sz_data(sz_data(u"")), u"");
}

}  // namespace
}  // namespace platform
