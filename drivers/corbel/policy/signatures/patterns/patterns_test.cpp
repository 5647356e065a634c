/*
 * Tests the multi-pattern search over pattern trees. A test-support PatternSet builds a tree from
 * pattern specs and feeds it chunks, either alone or through search_all. It collects the hits as
 * pairs of pattern text and stream offset. Table cases and random cases are checked against single
 * searches, against every chunking, and against pattern_match_bytes tried at each offset. Other
 * tests inspect the built tree and the tail kept between chunks, which has a position, a valid
 * count and a buffer. Further tests check the start filter, behaviour when pool allocations fail,
 * and the case tables chosen by the code page at start-up.
 */
#include "policy/signatures/patterns/patterns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "corbel/driver.h"
#include "km/control/pool.h"
#include "km/pool.h"
#include "km/status.h"
#include "patterns_test_support.h"
#include "testing/corbel/corbel_fixture.h"

namespace {

using pattern_testing::CodePageGuard;
using pattern_testing::Hit;
using pattern_testing::PatternSet;
using pattern_testing::PatternSpec;

constexpr ULONG kCi = kPatternCaseInsensitive;
constexpr ULONG kWild = kPatternWildcard;

class PatternSearchTest : public corbel_testing::CorbelTest {};

// One table case. The instantiation's name generator uses name as the test's name.
struct SearchCase {
  const char* name;
  std::vector<PatternSpec> patterns;
  std::string data;
  std::vector<Hit> expected;  // in stream order
};

class PatternSearchCaseTest : public PatternSearchTest, public testing::WithParamInterface<SearchCase> {};

// Searches the whole data in a single call.
TEST_P(PatternSearchCaseTest, FindsEveryOccurrenceOnce) {
  const SearchCase& c = GetParam();
  PatternSet set;
  ASSERT_EQ(set.build(c.patterns), STATUS_SUCCESS);
  ASSERT_EQ(set.search(c.data), STATUS_SUCCESS);
  EXPECT_EQ(set.sorted_hits(), c.expected);
}

// The same stream cut into chunks of every size finds the same occurrences at the same offsets.
TEST_P(PatternSearchCaseTest, ChunkBordersChangeNothing) {
  const SearchCase& c = GetParam();
  // Sizes run from 1 to the full length, so the last size is the single-chunk case. A fresh set
  // per size keeps hits from adding up across sizes. substr shortens the last chunk when size does
  // not divide the length.
  for (size_t size = 1; size <= c.data.size(); ++size) {
    PatternSet set;
    ASSERT_EQ(set.build(c.patterns), STATUS_SUCCESS);
    for (size_t at = 0; at < c.data.size(); at += size) ASSERT_EQ(set.search(c.data.substr(at, size)), STATUS_SUCCESS);
    EXPECT_EQ(set.sorted_hits(), c.expected) << "chunks of " << size;
  }
}

// Used by PastTheDepthBound. Its patterns share these 100 units before they differ in their last
// unit or two.
const std::string kDeepPrefix(100, 'p');

// Expected hits are listed by offset; at equal offsets they are in text order. In "Overlapping",
// "aaaa" gives "aa" at 0, 1 and 2 and "aaa" at 0 and 1. In "PastTheDepthBound", "q" comes first,
// so the prefix plus "b" is at 1. The next prefix starts at 102 and is followed by "ab", which
// matches both the case-insensitive "AB" and the "a" pattern; "AB" is listed first because 'A'
// sorts before 'a'. The last prefix starts at 204. In the "SensitiveBesideInsensitive" cases, "ab"
// carries the wildcard flag but has no '?', so it matches only lower case.
INSTANTIATE_TEST_SUITE_P(
    Cases, PatternSearchCaseTest,
    testing::Values(
        SearchCase{"SinglePattern", {{"abc"}}, "xxabcxabc", {{"abc", 2}, {"abc", 6}}},
        SearchCase{"SharedPrefix", {{"ab"}, {"ac"}}, "abacad", {{"ab", 0}, {"ac", 2}}},
        SearchCase{"WildcardBesideLiteralMissesOther", {{"?b", kWild}, {"ab"}}, "xb", {{"?b", 0}}},
        SearchCase{"WildcardBesideLiteralBoth", {{"?b", kWild}, {"ab"}}, "ab", {{"?b", 0}, {"ab", 0}}},
        SearchCase{"CaseInsensitive", {{"ABC", kCi}}, "abc AbC aBx", {{"ABC", 0}, {"ABC", 4}}},
        SearchCase{"CaseSensitive", {{"ABC"}}, "abc ABC", {{"ABC", 4}}},
        // ab is reached through lower-cased units and confirmed from its start.
        SearchCase{"SensitiveBesideInsensitiveUpper", {{"ab", kWild}, {"abc", kCi}, {"abd", kCi}}, "ABx", {}},
        SearchCase{"SensitiveBesideInsensitiveLower", {{"ab", kWild}, {"abc", kCi}, {"abd", kCi}}, "abx", {{"ab", 0}}},
        SearchCase{"SensitiveBesideInsensitiveMixed",
                   {{"ab", kWild}, {"abc", kCi}, {"abd", kCi}},
                   "ABC aBd abc",
                   {{"abc", 0}, {"abd", 4}, {"ab", 8}, {"abc", 8}}},
        // A literal "?" (no wildcard flag) sorts among the units by value, not before them.
        SearchCase{"WildcardsAndLiteralQuestionMark",
                   {{"x?a", kWild}, {"x?c", kWild}, {"x?b"}},
                   "xza xzc x?b xzb x?a",
                   {{"x?a", 0}, {"x?c", 4}, {"x?b", 8}, {"x?a", 16}}},
        SearchCase{"Overlapping", {{"aa"}, {"aaa"}}, "aaaa", {{"aa", 0}, {"aaa", 0}, {"aa", 1}, {"aaa", 1}, {"aa", 2}}},
        SearchCase{"PatternEndsWhereOtherGoesOn",
                   {{"a"}, {"ab"}, {"abc"}},
                   "abcab",
                   {{"a", 0}, {"ab", 0}, {"abc", 0}, {"a", 3}, {"ab", 3}}},
        // The case tables of the default code page, 1252.
        SearchCase{"HighBytesInsensitive", {{"\xC9t\xC9", kCi}}, "\xE9T\xC9 \xA8\xB8", {{"\xC9t\xC9", 0}}},
        SearchCase{"HighBytesOutsideTheCodePageCases", {{"\xA8", kCi}}, "\xB8\xA8", {{"\xA8", 1}}},
        SearchCase{"HighBytesSensitive", {{"\xE9t\xE9"}}, "\xC9t\xC9 \xE9t\xE9", {{"\xE9t\xE9", 4}}},
        SearchCase{
            "PastTheDepthBound",
            {{kDeepPrefix + "a"}, {kDeepPrefix + "b"}, {kDeepPrefix + "AB", kCi}},
            "q" + kDeepPrefix + "b" + kDeepPrefix + "ab" + kDeepPrefix + "a",
            {{kDeepPrefix + "b", 1}, {kDeepPrefix + "AB", 102}, {kDeepPrefix + "a", 102}, {kDeepPrefix + "a", 204}}},
        SearchCase{"NothingFound", {{"abc"}, {"abd"}}, "ab ac abe", {}}),
    [](const testing::TestParamInfo<SearchCase>& param) { return std::string(param.param.name); });

// With one pattern the root has no children and split 0. end counts the one pattern, and
// max_length is the pattern's 3 bytes.
TEST_F(PatternSearchTest, SinglePatternBuildsALeafRoot) {
  PatternSet set;
  ASSERT_EQ(set.build({{"abc"}}), STATUS_SUCCESS);
  EXPECT_EQ(set.tree().root.child_count, 0u);
  EXPECT_EQ(set.tree().root.split, 0u);
  EXPECT_EQ(set.tree().root.end, 1u);
  EXPECT_EQ(set.tree().max_length, 3u);
}

// The patterns are given as "ac" then "ab", yet the node's children come out sorted as 'b', 'c'.
// unit_mask is the OR of the child units, and a node reached only by case-sensitive patterns has
// only the sensitive flag.
TEST_F(PatternSearchTest, TwoPatternsShareOneRootChild) {
  PatternSet set;
  ASSERT_EQ(set.build({{"ac"}, {"ab"}}), STATUS_SUCCESS);
  const PatternTreeNode& root = set.tree().root;
  ASSERT_EQ(root.child_count, 1u);
  EXPECT_EQ(root.child_units[0], static_cast<ULONG>('a'));
  const PatternTreeNode& a = root.children[0];
  ASSERT_EQ(a.child_count, 2u);
  EXPECT_EQ(a.child_units[0], static_cast<ULONG>('b'));
  EXPECT_EQ(a.child_units[1], static_cast<ULONG>('c'));
  EXPECT_EQ(a.unit_mask, static_cast<ULONG>('b' | 'c'));
  EXPECT_EQ(a.flags, kPatternNodeCaseSensitive);
}

// The wildcard child is placed before the literal units. The case-insensitive "Ab" is grouped
// under 'a'. unit_mask leaves out the wildcard unit. The root holds both sensitive and insensitive
// patterns, so it carries both flags.
TEST_F(PatternSearchTest, WildcardChildComesFirst) {
  PatternSet set;
  ASSERT_EQ(set.build({{"xb"}, {"?b", kWild}, {"?c", kWild}, {"Ab", kCi}}), STATUS_SUCCESS);
  const PatternTreeNode& root = set.tree().root;
  ASSERT_EQ(root.child_count, 3u);
  EXPECT_EQ(root.child_units[0], kPatternWildcardUnit);
  EXPECT_EQ(root.child_units[1], static_cast<ULONG>('a'));
  EXPECT_EQ(root.child_units[2], static_cast<ULONG>('x'));
  EXPECT_EQ(root.unit_mask, static_cast<ULONG>('a' | 'x'));
  EXPECT_EQ(root.flags, kPatternNodeCaseInsensitive | kPatternNodeCaseSensitive);
}

// expected is the exact result of comparing a with b: -1, 0 or 1.
struct OrderCase {
  PatternSpec a;
  PatternSpec b;
  LONG expected;
};

class PatternOrderTest : public PatternSearchTest, public testing::WithParamInterface<OrderCase> {};

// Swapping the arguments must negate the result, so the order is antisymmetric for every case.
TEST_P(PatternOrderTest, ComparesByTheUnitsTheTreeGroupsBy) {
  const OrderCase& c = GetParam();
  PatternDesc a{reinterpret_cast<const UCHAR*>(c.a.text.data()), c.a.text.size(), c.a.flags, nullptr};
  PatternDesc b{reinterpret_cast<const UCHAR*>(c.b.text.data()), c.b.text.size(), c.b.flags, nullptr};
  EXPECT_EQ(pattern_compare_bytes(&a, &b), c.expected);
  EXPECT_EQ(pattern_compare_bytes(&b, &a), -c.expected);
}

// A literal "?b" sorts before "ab" because '?' is 0x3F and 'a' is 0x61. A wildcard "?" sorts
// before a literal "?", so the literal "x?b" is greater than "x?c" with its wildcard at depth 1. A
// case-insensitive "AB" compares equal to "ab", but a sensitive "AB" is less. "a" is less than
// 0xE0, so bytes compare unsigned.
INSTANTIATE_TEST_SUITE_P(Cases, PatternOrderTest,
                         testing::Values(OrderCase{{"ab"}, {"ab"}, 0}, OrderCase{{"ab"}, {"abc"}, -1},
                                         OrderCase{{"?b", kWild}, {"ab"}, -1}, OrderCase{{"?b"}, {"ab"}, -1},
                                         OrderCase{{"?"}, {"?", kWild}, 1}, OrderCase{{"x?b"}, {"x?c", kWild}, 1},
                                         OrderCase{{"AB", kCi}, {"ab"}, 0}, OrderCase{{"AB"}, {"ab"}, -1},
                                         OrderCase{{"a"}, {"\xE0"}, -1}));

// A tree with no patterns has max_length 0. Searching it keeps no tail and finds nothing.
TEST_F(PatternSearchTest, EmptyTreeOnlyCountsBytes) {
  PatternSet set;
  ASSERT_EQ(set.build({}), STATUS_SUCCESS);
  EXPECT_EQ(set.tree().max_length, 0u);
  ASSERT_EQ(set.search_all({"abc", "def"}), STATUS_SUCCESS);
  EXPECT_EQ(set.tail(), nullptr);
  EXPECT_TRUE(set.hits().empty());
}

// An empty chunk creates no tail.
TEST_F(PatternSearchTest, EmptyChunkChangesNothing) {
  PatternSet set;
  ASSERT_EQ(set.build({{"ab"}}), STATUS_SUCCESS);
  ASSERT_EQ(set.search(""), STATUS_SUCCESS);
  EXPECT_EQ(set.tail(), nullptr);
}

// The longest pattern, "abcd", sets tail_capacity to 4, and the buffer is twice that. After "ab",
// position counts 2 bytes, and those 2 bytes sit at offsets 2 and 3 of the buffer. After "cdxyz",
// position is 2 + 5 = 7. The last 4 stream bytes now fill the start of the buffer. Both hits span
// the border.
TEST_F(PatternSearchTest, TwoByteFirstChunkLeavesTwoValidTailBytes) {
  PatternSet set;
  ASSERT_EQ(set.build({{"abcd"}, {"bc"}}), STATUS_SUCCESS);
  ASSERT_EQ(set.search("ab"), STATUS_SUCCESS);
  ASSERT_NE(set.tail(), nullptr);
  EXPECT_EQ(set.tail()->tail_capacity, 4u);
  EXPECT_EQ(set.tail()->buffer_size, 8u);
  EXPECT_EQ(set.tail()->position, 2u);
  EXPECT_EQ(set.tail()->valid, 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(set.tail()->buffer) + 2, 2), "ab");
  ASSERT_EQ(set.search("cdxyz"), STATUS_SUCCESS);
  EXPECT_EQ(set.sorted_hits(), (std::vector<Hit>{{"abcd", 0}, {"bc", 1}}));
  EXPECT_EQ(set.tail()->position, 7u);
  EXPECT_EQ(set.tail()->valid, 4u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(set.tail()->buffer), 4), "dxyz");
}

// Once an empty tree has let bytes pass unkept, the tail no longer holds the newest bytes.
TEST_F(PatternSearchTest, BytesPassedByAnEmptyTreeAreNotMatchedAcross) {
  PatternSet set;
  ASSERT_EQ(set.build({{"abcd"}}), STATUS_SUCCESS);
  ASSERT_EQ(set.search("xab"), STATUS_SUCCESS);
  PatternTree empty{};
  ASSERT_EQ(set.search_tree(empty, "zz"), STATUS_SUCCESS);
  EXPECT_EQ(set.tail()->position, 5u);
  EXPECT_EQ(set.tail()->valid, 0u);
  ASSERT_EQ(set.search_all({"cd", "ab", "cd"}), STATUS_SUCCESS);
  EXPECT_EQ(set.sorted_hits(), (std::vector<Hit>{{"abcd", 7}}));
}

// Hits of extra patterns carry a "+" before their text. In "XyAbaB1q", the insensitive "xY"
// matches at 0. The sensitive "Ab" matches at 2 but not at "aB" at 4. "?q" matches "1q" at 6.
TEST_F(PatternSearchTest, ExtraPatternsAreFoundFromTheirFirstUnit) {
  PatternSet set;
  ASSERT_EQ(set.build({{"zz"}}), STATUS_SUCCESS);
  set.add_extra({"xY", kCi});
  set.add_extra({"?q", kWild});
  set.add_extra({"Ab"});
  ASSERT_EQ(set.search("XyAbaB1q"), STATUS_SUCCESS);
  EXPECT_EQ(set.sorted_hits(), (std::vector<Hit>{{"+xY", 0}, {"+Ab", 2}, {"+?q", 6}}));
}

// The owner adds an extra pattern longer than the tail while the boundary region is scanned: the
// scan goes on over the bytes it started with, and the tail grows before it keeps the chunk.
TEST_F(PatternSearchTest, TailGrowsDuringABoundaryScan) {
  // The first chunk leaves a tail of capacity 2, the length of "ab". The "ab" found across the
  // border at 1 adds the 10-byte extra. After "b01234", the tail has capacity 10 and holds the 8
  // bytes seen so far from offset 2. The later chunks complete the extra at offset 3.
  PatternSet set;
  ASSERT_EQ(set.build({{"ab"}}), STATUS_SUCCESS);
  set.add_extra_after("ab", {"0123456789"});
  ASSERT_EQ(set.search("xa"), STATUS_SUCCESS);
  EXPECT_EQ(set.tail()->tail_capacity, 2u);
  ASSERT_EQ(set.search("b01234"), STATUS_SUCCESS);
  EXPECT_EQ(set.tail()->tail_capacity, 10u);
  EXPECT_EQ(set.tail()->valid, 8u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(set.tail()->buffer) + 2, 8), "xab01234");
  ASSERT_EQ(set.search_all({"5678", "9"}), STATUS_SUCCESS);
  EXPECT_EQ(set.sorted_hits(), (std::vector<Hit>{{"ab", 1}, {"+0123456789", 3}}));
}

// The byte alphabet's routines reached through functions of their own: a search with this alphabet
// goes through the alphabet's table, where one with the byte alphabet calls its routines directly.
BOOLEAN relayed_match(const PatternDesc* pattern, const UCHAR* data, ULONG64 length, ULONG64 offset) {
  return pattern_match_bytes(pattern, data, length, offset);
}

ULONG relayed_lower(ULONG unit) { return pattern_lower_unit(unit); }

// This has the byte alphabet's width and compare, fold and upper routines. The match and lower
// entries are the relay functions above, so searches go through the table. The ThroughTheTable
// start-filter case expects no filter for this alphabet.
const PatternAlphabet kRelayedAlphabet = {
    1, nullptr, pattern_compare_bytes, relayed_match, pattern_fold_byte, relayed_lower, pattern_upper_unit,
};

struct RandomCase {
  const char* name;
  const PatternAlphabet* alphabet;
  std::string units;  // what patterns and data are made of
  bool every_unit;    // each unit is a pattern of its own too: the root then has a child per unit
  size_t patterns;    // random ones, min_length to 6 units, each of random flags
  size_t min_length = 1;
};

// gtest prints the case by its name only.
void PrintTo(const RandomCase& c, std::ostream* out) { *out << c.name; }

class PatternRandomTest : public PatternSearchTest, public testing::WithParamInterface<RandomCase> {};

// All 256 byte values in order, so patterns and data may hold any byte, including 0.
std::string every_byte() {
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  return bytes;
}

// The search in chunks of random sizes finds exactly what matching every pattern at every offset
// of the stream finds.
TEST_P(PatternRandomTest, AgreesWithMatchingAtEveryOffset) {
  const RandomCase& c = GetParam();
  std::mt19937 random(61);
  std::uniform_int_distribution<size_t> unit(0, c.units.size() - 1);
  std::uniform_int_distribution<size_t> length(c.min_length, 6);
  std::uniform_int_distribution<ULONG> flags(0, kCi | kWild);
  std::uniform_int_distribution<size_t> chunk(1, 120);
  int filtered = 0;
  for (int round = 0; round < 8; ++round) {
    std::vector<PatternSpec> specs;
    if (c.every_unit) {
      // One flag-free pattern per unit gives the root a child for each unit.
      for (char u : c.units) specs.push_back({std::string(1, u)});
    }
    for (size_t i = 0; i < c.patterns; ++i) {
      PatternSpec spec{std::string(length(random), '\0'), flags(random)};
      for (char& u : spec.text) u = c.units[unit(random)];
      specs.push_back(spec);
    }
    std::string stream(300, '\0');
    for (char& u : stream) u = c.units[unit(random)];

    std::vector<Hit> expected;
    for (size_t at = 0; at < stream.size(); ++at) {
      for (const PatternSpec& spec : specs) {
        const PatternDesc desc{reinterpret_cast<const UCHAR*>(spec.text.data()), spec.text.size(), spec.flags, nullptr};
        // Offset 0 checks the whole pattern. Passing the remaining length makes a pattern that
        // runs past the stream's end fail.
        if (pattern_match_bytes(&desc, reinterpret_cast<const UCHAR*>(stream.data()) + at, stream.size() - at, 0)) {
          expected.push_back({spec.text, at});
        }
      }
    }
    // Same order as the expected lists above: by offset, then by text.
    std::sort(expected.begin(), expected.end(), [](const Hit& a, const Hit& b) {
      return a.second != b.second ? a.second < b.second : a.first < b.first;
    });

    PatternSet set(c.alphabet);
    ASSERT_EQ(set.build(specs), STATUS_SUCCESS);
    for (size_t at = 0; at < stream.size();) {
      // Chunks of 1 to 120 bytes, cut short at the stream's end.
      const size_t size = std::min(chunk(random), stream.size() - at);
      ASSERT_EQ(set.search(stream.substr(at, size)), STATUS_SUCCESS);
      at += size;
    }
    EXPECT_EQ(set.sorted_hits(), expected) << "round " << round;
    filtered += set.tree().start_gram != 0 ? 1 : 0;
  }
  // The filter is required only when patterns have at least 3 units. Shorter patterns can rule it
  // out, as in the OneByte case, and random wildcards can too, so one filtered round out of eight
  // is enough.
  if (c.min_length >= 3) EXPECT_GT(filtered, 0) << "no round skipped positions by the start filter";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PatternRandomTest,
    testing::Values(RandomCase{"LettersAndWildcards", &gBytePatternAlphabet, "abAB?\xC9\xE9", false, 40},
                    RandomCase{"LettersThroughTheTable", &kRelayedAlphabet, "abAB?\xC9\xE9", false, 40},
                    RandomCase{"EveryByte", &gBytePatternAlphabet, every_byte(), true, 200},
                    RandomCase{"EveryByteThroughTheTable", &kRelayedAlphabet, every_byte(), true, 200},
                    RandomCase{"LongerLettersAndWildcards", &gBytePatternAlphabet, "abAB?\xC9\xE9", false, 8, 3},
                    RandomCase{"LongerEveryByte", &gBytePatternAlphabet, every_byte(), false, 200, 3}),
    [](const testing::TestParamInfo<RandomCase>& param) { return std::string(param.param.name); });

struct StartFilterCase {
  const char* name;
  const PatternAlphabet* alphabet;
  std::vector<PatternSpec> patterns;
  UCHAR gram;  // the filter's, 0 for none
};

void PrintTo(const StartFilterCase& c, std::ostream* out) { *out << c.name; }

class PatternStartFilterTest : public PatternSearchTest, public testing::WithParamInterface<StartFilterCase> {};

// The filter is kept where the patterns' starts stand for few grams, of four bytes where every
// pattern allows them, and every pattern is found at the start, the middle and the end of a chunk
// and across a chunk border.
TEST_P(PatternStartFilterTest, KeptWhereItPaysAndLosesNoOccurrence) {
  const StartFilterCase& c = GetParam();
  PatternSet set(c.alphabet);
  ASSERT_EQ(set.build(c.patterns), STATUS_SUCCESS);
  EXPECT_EQ(set.tree().start_gram, c.gram);
  std::vector<Hit> expected;
  std::string stream;
  for (const PatternSpec& spec : c.patterns) {
    std::string text = spec.text;
    std::replace(text.begin(), text.end(), '?', 'w');
    if ((spec.flags & kCi) != 0) std::transform(text.begin(), text.end(), text.begin(), [](char u) { return u >= 'a' && u <= 'z' ? u - 'a' + 'A' : u; });
    expected.push_back({spec.text, stream.size()});
    stream += text + "-";
  }
  // Borders from 0 to the full length include both an empty first chunk and an empty second chunk.
  for (size_t border = 0; border <= stream.size(); ++border) {
    PatternSet chunked(c.alphabet);
    ASSERT_EQ(chunked.build(c.patterns), STATUS_SUCCESS);
    ASSERT_EQ(chunked.search_all({stream.substr(0, border), stream.substr(border)}), STATUS_SUCCESS);
    EXPECT_EQ(chunked.sorted_hits(), expected) << "border at " << border;
  }
}

// Grams expected per case: 4 or 3 for the cases that keep a filter, and 0 for a one-byte pattern,
// two wildcards in a pattern's start, or the relayed alphabet.
INSTANTIATE_TEST_SUITE_P(
    Cases, PatternStartFilterTest,
    testing::Values(StartFilterCase{"Literals", &gBytePatternAlphabet, {{"abcd"}, {"xyz1"}}, 4},
                    StartFilterCase{"ThreeBytes", &gBytePatternAlphabet, {{"abc"}, {"wxyz"}}, 4},
                    StartFilterCase{"TwoBytes", &gBytePatternAlphabet, {{"ab"}, {"xyz"}}, 3},
                    StartFilterCase{"OneByte", &gBytePatternAlphabet, {{"a"}, {"xyz"}}, 0},
                    StartFilterCase{"CaseInsensitive", &gBytePatternAlphabet, {{"abcd", kCi}, {"wxyz", kCi}}, 4},
                    StartFilterCase{"ShortCaseInsensitive", &gBytePatternAlphabet, {{"abc", kCi}, {"de", kCi}}, 3},
                    StartFilterCase{"OneWildcard", &gBytePatternAlphabet, {{"a?cd", kWild}, {"xy?z", kWild}}, 4},
                    StartFilterCase{"WildcardsInTheFirstFour", &gBytePatternAlphabet, {{"a?c", kWild}, {"xy?", kWild}}, 3},
                    StartFilterCase{"TwoWildcards", &gBytePatternAlphabet, {{"??c", kWild}, {"xyz"}}, 0},
                    StartFilterCase{"ThroughTheTable", &kRelayedAlphabet, {{"abc"}, {"xyz"}}, 0}),
    [](const testing::TestParamInfo<StartFilterCase>& param) { return std::string(param.param.name); });

// Makes the nth allocation under tag fail.
struct FailureCase {
  ULONG tag;
  ULONG64 nth;
};

class PatternBuildFailureTest : public PatternSearchTest, public testing::WithParamInterface<FailureCase> {};

// Whatever allocation fails, the build says so and what it built is released without a leak
// (the fixture checks the pool).
TEST_P(PatternBuildFailureTest, FailsCleanly) {
  km::control::fail_nth_allocation(GetParam().tag, GetParam().nth);
  PatternSet set;
  EXPECT_EQ(set.build({{"abc"}, {"abd"}, {"aXe"}, {"b"}, {"bc"}, {"?z", kWild}}), STATUS_INSUFFICIENT_RESOURCES);
  km::control::reset_pool_failures();
}

// Each listed allocation must happen while building these six patterns; otherwise the build would
// succeed and the case would fail.
INSTANTIATE_TEST_SUITE_P(Cases, PatternBuildFailureTest,
                         testing::Values(FailureCase{km::pool_tag("tspi"), 1}, FailureCase{km::pool_tag("tsps"), 1},
                                         FailureCase{km::pool_tag("tsps"), 3}, FailureCase{km::pool_tag("tspg"), 1},
                                         FailureCase{km::pool_tag("tspg"), 2}, FailureCase{km::pool_tag("tspg"), 3}));

// Failing every allocation of this tag makes the search fail and leaves no tail. The next search
// then starts from scratch and finds "ab" at 1.
TEST_F(PatternSearchTest, TailStateFailureLeavesNoState) {
  PatternSet set;
  ASSERT_EQ(set.build({{"ab"}}), STATUS_SUCCESS);
  km::control::fail_allocations(km::pool_tag("tspc"), true);
  EXPECT_EQ(set.search("xab"), STATUS_INSUFFICIENT_RESOURCES);
  km::control::fail_allocations(km::pool_tag("tspc"), false);
  EXPECT_EQ(set.tail(), nullptr);
  ASSERT_EQ(set.search("xab"), STATUS_SUCCESS);
  EXPECT_EQ(set.sorted_hits(), (std::vector<Hit>{{"ab", 1}}));
}

// A failed growth after the chunk leaves the tail as it was before it.
TEST_F(PatternSearchTest, TailGrowthFailureKeepsTheOldTail) {
  PatternSet set;
  ASSERT_EQ(set.build({{"ab"}}), STATUS_SUCCESS);
  set.add_extra_after("ab", {"0123456789"});
  ASSERT_EQ(set.search("xa"), STATUS_SUCCESS);
  km::control::fail_nth_allocation(km::pool_tag("tspb"), 1);
  EXPECT_EQ(set.search("b01"), STATUS_INSUFFICIENT_RESOURCES);
  km::control::reset_pool_failures();
  // Position, capacity and bytes are all those left by "xa", so none of "b01" was kept.
  EXPECT_EQ(set.tail()->position, 2u);
  EXPECT_EQ(set.tail()->tail_capacity, 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(set.tail()->buffer), 2), "xa");
}

// lower and upper are the expected results of the fold routines for byte.
struct FoldCase {
  UINT code_page;  // 0: the tables before start-up
  UCHAR byte;
  UCHAR lower;
  UCHAR upper;
};

class PatternCaseTableTest : public corbel_testing::CorbelStoppedTest, public testing::WithParamInterface<FoldCase> {};

// Start-up builds the tables from the code page set before it; below 0x80 only ASCII letters fold.
TEST_P(PatternCaseTableTest, FoldsByTheCodePageAtStart) {
  const FoldCase& c = GetParam();
  // With code page 0 the driver is not started, so the tables are checked as they stand before
  // start-up. Those rows fold 0xA8 and 0xF7 like the 1251 rows, not like the 1252 ones.
  CodePageGuard code_page(c.code_page == 0 ? 1252 : c.code_page);
  if (c.code_page != 0) {
    ASSERT_EQ(corbel_testing::start_corbel(), STATUS_SUCCESS);
  }
  EXPECT_EQ(pattern_lower_byte(c.byte), c.lower);
  EXPECT_EQ(pattern_upper_byte(c.byte), c.upper);
  if (c.code_page != 0) {
    EXPECT_EQ(DllUnload(), STATUS_SUCCESS);
  }
}

// Under 1251, 0xA8 and 0xB8 form a pair, and '@' and '[', the neighbours of the ASCII letters, do
// not fold. Under 1252, 0xA8 and 0xF7 fold to themselves, 0xC9 and 0xE9 form a pair, and 0x7F is
// unchanged.
INSTANTIATE_TEST_SUITE_P(Cases, PatternCaseTableTest,
                         testing::Values(FoldCase{0, 0xA8, 0xB8, 0xA8}, FoldCase{0, 0xF7, 0xF7, 0xD7},
                                         FoldCase{0, 'Q', 'q', 'Q'}, FoldCase{1251, 0xA8, 0xB8, 0xA8},
                                         FoldCase{1251, 0xB8, 0xB8, 0xA8}, FoldCase{1251, 0xD7, 0xF7, 0xD7},
                                         FoldCase{1251, 0xE0, 0xE0, 0xC0}, FoldCase{1251, 'a', 'a', 'A'},
                                         FoldCase{1251, '@', '@', '@'}, FoldCase{1251, '[', '[', '['},
                                         FoldCase{1252, 0xA8, 0xA8, 0xA8}, FoldCase{1252, 0xF7, 0xF7, 0xF7},
                                         FoldCase{1252, 0xE9, 0xE9, 0xC9}, FoldCase{1252, 0xC9, 0xE9, 0xC9},
                                         FoldCase{1252, 0x9A, 0x9A, 0x8A}, FoldCase{1252, 'Z', 'z', 'Z'},
                                         FoldCase{1252, 0x7F, 0x7F, 0x7F}));

class PatternCodePageSearchTest : public corbel_testing::CorbelStoppedTest {};

// A case-insensitive pattern matches the other case of letters above 0x80 by the code page.
TEST_F(PatternCodePageSearchTest, InsensitivePatternsFoldHighLettersBy1251) {
  CodePageGuard code_page(1251);
  ASSERT_EQ(corbel_testing::start_corbel(), STATUS_SUCCESS);
  {
    PatternSet set;
    ASSERT_EQ(set.build({{"\xC0\xA8\xDF", kCi}, {"\xE0\xA8\xDF"}}), STATUS_SUCCESS);
    // The insensitive pattern matches at 0 through the 1251 pairs, and again at 4 and 8. The
    // sensitive pattern matches only its exact bytes, at 8.
    ASSERT_EQ(set.search("\xE0\xB8\xFF \xC0\xA8\xDF \xE0\xA8\xDF"), STATUS_SUCCESS);
    EXPECT_EQ(set.sorted_hits(),
              (std::vector<Hit>{{"\xC0\xA8\xDF", 0}, {"\xC0\xA8\xDF", 4}, {"\xC0\xA8\xDF", 8}, {"\xE0\xA8\xDF", 8}}));
  }
  EXPECT_EQ(DllUnload(), STATUS_SUCCESS);
}

}  // namespace
