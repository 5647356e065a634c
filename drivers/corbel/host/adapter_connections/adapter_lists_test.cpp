// The adapter lists of the Parameters key, read when Corbel starts: which mode each combination of
// values gives, what pieces count, and what a value that cannot be read leaves.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "adapter_test_support.h"

namespace {

// kAdapterC appears in no list, so its answer shows what each mode does with an adapter that no
// list names.
constexpr GUID kAdapterA = {0x11111111, 0xAAAA, 0x4AAA, {0x8A, 0xAA, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0A}};
constexpr GUID kAdapterB = {0x22222222, 0xBBBB, 0x4BBB, {0x8B, 0xBB, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0B}};
constexpr GUID kAdapterC = {0x33333333, 0xCCCC, 0x4CCC, {0x8C, 0xCC, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0C}};
constexpr char16_t kTextA[] = u"{11111111-AAAA-4AAA-8AAA-00000000000A}";
// The cases expect kTextA and kTextB to parse to kAdapterA and kAdapterB, so a lower-case piece
// still matches.
constexpr char16_t kTextB[] = u"{22222222-bbbb-4bbb-8bbb-00000000000b}";  // any case

// A value as the registry stores it.
struct ListValue {
  platform::RegType type;
  std::vector<uint8_t> data;
};

// A string value with its terminating zero, as the registry writes strings.
ListValue list_value(const std::u16string& text, platform::RegType type = platform::RegType::Sz) {
  // The buffer is one character longer than the text and zero-filled, so it ends in a zero.
  // parse_list strips that zero before splitting, or the last GUID would not parse.
  std::vector<uint8_t> data((text.size() + 1) * sizeof(char16_t), 0);
  std::memcpy(data.data(), text.data(), text.size() * sizeof(char16_t));
  return {type, data};
}

ListValue dword_value(uint32_t value) {
  std::vector<uint8_t> data(sizeof value);
  std::memcpy(data.data(), &value, sizeof value);
  return {platform::RegType::Dword, data};
}

// Each case gives the three values to store (empty means not written) and the expected answer for
// each adapter.
struct ListsCase {
  const char* name;
  std::optional<ListValue> exclude;
  std::optional<ListValue> include;
  std::optional<ListValue> priority;
  bool a_excluded;
  bool b_excluded;
  bool c_excluded;
};

class AdapterListsTest : public corbel_testing::CorbelTest, public ::testing::WithParamInterface<ListsCase> {
 protected:
  // Only values that a case holds are put in the Parameters key. The rest stay missing, which
  // read_list treats as an absent list.
  void prepare_system() override {
    const ListsCase& c = GetParam();
    put(u"AdapterListExclude", c.exclude);
    put(u"AdapterListInclude", c.include);
    put(u"AdapterListPriority", c.priority);
  }

  static void put(const char16_t* name, const std::optional<ListValue>& value) {
    if (!value) return;
    ASSERT_EQ(platform::registry().put_value(kCorbelParametersKey, name, value->type, value->data),
              platform::RegStatus::Ok);
  }

  // The answer depends only on connection_guid, so the rest of the record stays zeroed.
  static bool excluded(const GUID& guid) {
    AdapterConnInfo info{};
    info.connection_guid = guid;
    return AdapterConnInfo_IsAdapterExcluded(&info) != FALSE;
  }
};

TEST_P(AdapterListsTest, TheValuesPresentChooseTheMode) {
  const ListsCase& c = GetParam();
  EXPECT_EQ(excluded(kAdapterA), c.a_excluded);
  EXPECT_EQ(excluded(kAdapterB), c.b_excluded);
  EXPECT_EQ(excluded(kAdapterC), c.c_excluded);
  // A null record is never excluded, whatever the mode.
  EXPECT_FALSE(AdapterConnInfo_IsAdapterExcluded(nullptr));
}

const std::u16string kA = kTextA;
const std::u16string kB = kTextB;

// For example, "BothPriorityOneIsIncludeMode" has both lists present, so the priority is read. Its
// 1 gives include mode with only B listed, so A and C are excluded. In
// "AnExcludeOfAnotherTypeStops", the exclude read fails, so the include list and the priority are
// never read. The mode stays 0 with an empty exclude list, and nothing is excluded.
INSTANTIATE_TEST_SUITE_P(
    Values, AdapterListsTest,
    ::testing::Values(
        ListsCase{"NoValues", {}, {}, {}, false, false, false},
        ListsCase{"NoValuesPriorityOneExcludesEverything", {}, {}, dword_value(1), true, true, true},
        ListsCase{"NoValuesPriorityZero", {}, {}, dword_value(0), false, false, false},
        ListsCase{"NoValuesPriorityTwoIsExcludeMode", {}, {}, dword_value(2), false, false, false},
        ListsCase{"ExcludeAlone", list_value(kA + u";" + kB), {}, dword_value(1), true, true, false},
        ListsCase{"IncludeAlone", {}, list_value(kA), {}, false, true, true},
        ListsCase{"IncludePresentButEmptyExcludesEverything", {}, list_value(u""), {}, true, true, true},
        ListsCase{"BothPriorityOneIsIncludeMode", list_value(kA), list_value(kB), dword_value(1), true, false, true},
        ListsCase{"BothWithoutPriorityIsExcludeMode", list_value(kA), list_value(kB), {}, true, false, false},
        ListsCase{"ABadPieceIsSkipped", list_value(kA + u";not-a-guid;;" + kB + u";"), {}, {}, true, true, false},
        ListsCase{"ExpandSzAndBinaryHoldListsToo", list_value(kA, platform::RegType::ExpandSz),
                  list_value(kB, platform::RegType::Binary), dword_value(1), true, false, true},
        // A value that cannot be read stops the reading: exclude mode with what was read before it.
        ListsCase{"AnExcludeOfAnotherTypeStops", dword_value(7), list_value(kA), dword_value(1), false, false, false},
        ListsCase{"AnIncludeOfAnotherTypeKeepsTheExcludeList", list_value(kA), dword_value(7), dword_value(1), true,
                  false, false}),
    [](const ::testing::TestParamInfo<ListsCase>& param) { return std::string(param.param.name); });

}  // namespace
