/*
 * Checks ReadProductString against a scripted registry. Each case stores its entries with
 * PutRegistry and reads the value named Path from the default hive. A second test shows that
 * HKEY_CURRENT_USER keeps a value apart from the machine's.
 */
#include "um_common/product_key.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "testing/um/user_mode_fixture.h"
#include "testing/um_common/product_values.h"

namespace um_product_key_test {

using platform::RegType;
using um_common_testing::Dword;
using um_common_testing::RegistryEntry;
using um_common_testing::Text;

struct StringCase {
  const char* name;
  std::vector<RegistryEntry> registry;
  std::optional<std::u16string> text;
};

class ProductStringTest : public testing_support::UserModeTest, public ::testing::WithParamInterface<StringCase> {};

TEST_P(ProductStringTest, ReadsAsStored) {
  um_common_testing::PutRegistry(GetParam().registry);
  EXPECT_EQ(um_common::ReadProductString(u"Path"), GetParam().text);
}

// The empty text stored with its terminator reads as an empty string, while the same text stored
// without one has no data and reads as missing. Data after a zero unit is cut off, REG_EXPAND_SZ
// comes back unexpanded, and REG_DWORD and REG_MULTI_SZ values are rejected by their type.
INSTANTIATE_TEST_SUITE_P(
    Values, ProductStringTest,
    ::testing::Values(StringCase{"NoKey", {}, std::nullopt},
                      StringCase{"NoValue", {Text(u"Other", u"C:\\x")}, std::nullopt},
                      StringCase{"Sz", {Text(u"Path", u"C:\\Program Files\\Product")}, u"C:\\Program Files\\Product"},
                      StringCase{"ExpandSzNotExpanded",
                                 {Text(u"Path", u"%ProgramFiles%\\Product", RegType::ExpandSz)},
                                 u"%ProgramFiles%\\Product"},
                      StringCase{"TerminatorAloneIsEmpty", {Text(u"Path", u"")}, u""},
                      StringCase{"NoDataIsMissing", {Text(u"Path", u"", RegType::Sz, false)}, std::nullopt},
                      StringCase{
                          "UnterminatedEndsWithItsData", {Text(u"Path", u"C:\\x", RegType::Sz, false)}, u"C:\\x"},
                      StringCase{"EndsAtTheFirstZero", {Text(u"Path", std::u16string(u"C:\\x\0y", 6))}, u"C:\\x"},
                      StringCase{"DwordIsMissing", {Dword(u"Path", 7)}, std::nullopt},
                      StringCase{"MultiSzIsMissing", {Text(u"Path", u"a", RegType::MultiSz)}, std::nullopt}),
    [](const ::testing::TestParamInfo<StringCase>& param_info) { return std::string(param_info.param.name); });

class ProductKeyHiveTest : public testing_support::UserModeTest {};

// The same path under HKEY_CURRENT_USER is a key of its own.
TEST_F(ProductKeyHiveTest, ChoosesTheRootOfTheKey) {
  const RegistryEntry machine = Text(u"Path", u"C:\\Machine");
  const RegistryEntry user = Text(u"Path", u"C:\\User");
  um_common_testing::PutRegistry({machine});
  // Only the machine's value is stored so far, so the user's hive finds no key.
  EXPECT_EQ(um_common::ReadProductString(u"Path", HKEY_CURRENT_USER), std::nullopt);
  const std::u16string userKey = u"\\Registry\\User\\.DEFAULT\\Software\\Halvorn\\Tellmark\\Client\\Network Protection";
  // Stores the user's value directly at the user key's registry path; the test stops here if the
  // store refuses it.
  ASSERT_EQ(platform::registry().put_value(userKey, user.name, user.type, user.data), platform::RegStatus::Ok);
  EXPECT_EQ(um_common::ReadProductString(u"Path", HKEY_CURRENT_USER), u"C:\\User");
  // The default hive still reads the machine's value.
  EXPECT_EQ(um_common::ReadProductString(u"Path"), u"C:\\Machine");
}

}  // namespace um_product_key_test
