/*
 * Checks what LoadSAPairs returns for registry values written before each case, that the map built
 * at load is empty, and how SplitWideText splits texts. Each check runs as a parameterized suite
 * over a table of cases.
 */
#include "tallyrin/sa_pairs.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "testing/um/user_mode_fixture.h"
#include "testing/um_common/product_values.h"

namespace tallyrin_sa_pairs_test {

using platform::RegType;
using um_common_testing::Dword;
using um_common_testing::RegistryEntry;
using um_common_testing::Text;

// One case: the registry entry to write, if any, and the map LoadSAPairs must then return.
struct PairsCase {
  const char* name;
  std::optional<RegistryEntry> value;
  SAPairMap pairs;
};

class SAPairsTest : public testing_support::UserModeTest, public ::testing::WithParamInterface<PairsCase> {};

TEST_P(SAPairsTest, KeysWithTheSetsOfTheirValues) {
  // A case without an entry writes nothing, so the "Missing" case reads an absent value.
  if (GetParam().value) um_common_testing::PutRegistry({*GetParam().value});
  EXPECT_EQ(LoadSAPairs(), GetParam().pairs);
}

// The lambda at the end turns each case's name into its test name. "NotAString" holds a DWORD,
// which gives an empty map just as a missing value does. An ExpandSz value keeps "%x%" as written,
// without expansion.
INSTANTIATE_TEST_SUITE_P(
    Values, SAPairsTest,
    ::testing::Values(PairsCase{"ValuesAccumulateOddPiecesIgnored",
                                Text(u"SA", u"a:1;a:2;b:3;lone;x:y:z"),
                                {{"a", {"1", "2"}}, {"b", {"3"}}}},
                      PairsCase{"ARepeatedPairCountsOnce", Text(u"SA", u"a:1;b:2;a:1"), {{"a", {"1"}}, {"b", {"2"}}}},
                      PairsCase{"EmptyPiecesSkipped", Text(u"SA", u";;a:1;;b:2;"), {{"a", {"1"}}, {"b", {"2"}}}},
                      PairsCase{"EmptyPartsSkipped", Text(u"SA", u"a::1;:2;c:"), {{"a", {"1"}}}},
                      PairsCase{"InTheThreadsAnsiCodePage",
                                Text(u"SA", u"\u00E9t\u00E9:\u4E2D"),
                                {{"\xC3\xA9t\xC3\xA9", {"\xE4\xB8\xAD"}}}},
                      PairsCase{"ExpandSzTakenAsStored", Text(u"SA", u"%x%:1", RegType::ExpandSz), {{"%x%", {"1"}}}},
                      PairsCase{"Missing", std::nullopt, {}}, PairsCase{"Empty", Text(u"SA", u""), {}},
                      PairsCase{"NotAString", Dword(u"SA", 1), {}}),
    [](const ::testing::TestParamInfo<PairsCase>& param_info) { return std::string(param_info.param.name); });

// g_saPairs is built when the library loads, before any case writes "SA", so it is expected to be
// empty here.
TEST(SAPairsLoadTest, TheLibrarysPairsAreEmptyWithoutAValueAtLoad) { EXPECT_TRUE(g_saPairs.empty()); }

struct SplitCase {
  std::u16string text;
  std::u16string separators;
  std::vector<std::u16string> pieces;
};

class SplitWideTextTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitWideTextTest, NonEmptyPiecesReplaceTheList) {
  // The list starts out holding leftover entries, so each case also checks that SplitWideText
  // clears it before adding pieces.
  std::vector<std::u16string> pieces{u"left", u"over"};
  SplitWideText(GetParam().text, GetParam().separators, pieces);
  EXPECT_EQ(pieces, GetParam().pieces);
}

// Besides leading, doubled and trailing separators, "a;b,c" shows that every character of the
// separator string splits. An empty separator string leaves the text whole.
INSTANTIATE_TEST_SUITE_P(Texts, SplitWideTextTest,
                         ::testing::Values(SplitCase{u"a;b;c", u";", {u"a", u"b", u"c"}},
                                           SplitCase{u";a", u";", {u"a"}}, SplitCase{u"a;;b", u";", {u"a", u"b"}},
                                           SplitCase{u"a;", u";", {u"a"}}, SplitCase{u";;", u";", {}},
                                           SplitCase{u"", u";", {}}, SplitCase{u"abc", u";", {u"abc"}},
                                           SplitCase{u"a;b,c", u";,", {u"a", u"b", u"c"}},
                                           SplitCase{u"a;b", u"", {u"a;b"}}));

}  // namespace tallyrin_sa_pairs_test
