// The fast-match automaton: every kind in both cases against the naive search, folding, the state
// across pieces, calls and objects, the callback's answer, the signature references of an object,
// and FM_CreateObj's refusal of each broken description.

#include "policy/signatures/fastmatch/fast_match.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "fast_match_test_support.h"
#include "km/control/pool.h"
#include "km/pool.h"
#include "km/status.h"
#include "testing/corbel/corbel_fixture.h"
#include "testing/support/fuzz_seeds.h"

namespace {

using namespace fast_match_test;
using fast_match_compiling::compile;
using fast_match_compiling::compile_broken;
using fast_match_compiling::naive_search;
using fast_match_compiling::Refusal;

constexpr char kPreCheckFailed[] = "AhoCorasickPreCheck failed: 0xC000000D";
constexpr char kFullCheckFailed[] = "AhoCorasickFullCheck failed: 0xC000000D";

class FastMatchTest : public corbel_testing::CorbelTest {};

class FastMatchEncodingTest : public corbel_testing::CorbelTest, public ::testing::WithParamInterface<Encoding> {
 protected:
  std::vector<uint8_t> compiled(const std::vector<Pattern>& patterns) const {
    return compile({patterns, GetParam().case_insensitive, GetParam().kind});
  }
};

INSTANTIATE_TEST_SUITE_P(Encodings, FastMatchEncodingTest, ::testing::ValuesIn(all_encodings()),
                         [](const ::testing::TestParamInfo<Encoding>& param) { return encoding_name(param.param); });

TEST_P(FastMatchEncodingTest, AgreesWithTheNaiveSearchOnRandomData) {
  std::mt19937 random(GetParam().kind * 2 + GetParam().case_insensitive);
  for (size_t round = 0; round < 4; ++round) {
    const std::vector<Pattern> patterns = random_patterns(random, 12 + 10 * round);
    const std::string data = random_text(random, 3000);
    Signatures signatures(patterns.size());
    const auto description = compiled(patterns);
    ObjectPtr object = make_object(description, signatures);
    ASSERT_NE(object, nullptr);
    const std::vector<Hit> expected = naive_search(patterns, GetParam().case_insensitive, data);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(match_bytewise(object.get(), data), expected) << "round " << round;
    // One call over pieces of several sizes finds the same, pieces' boundaries or not.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{64}, data.size()}) {
      EXPECT_EQ(match_outputs(object.get(), data, piece), outputs_of(expected)) << "pieces of " << piece;
    }
  }
}

// Every byte a pattern of its own: the root has a transition on every symbol (a kind-2 tree of 256
// or 230 symbols, every block of the maps full), and folded letters share their nodes.
TEST_P(FastMatchEncodingTest, EveryByteIsAPattern) {
  std::vector<Pattern> patterns;
  std::string data;
  for (uint32_t byte = 0; byte < 256; ++byte) {
    patterns.push_back({std::string(1, static_cast<char>(byte)), byte});
    data.push_back(static_cast<char>(byte));
  }
  Signatures signatures(patterns.size());
  ObjectPtr object = make_object(compiled(patterns), signatures);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(FM_NodeCount(object.get()), GetParam().case_insensitive ? 231u : 257u);
  EXPECT_EQ(match_bytewise(object.get(), data + data),
            naive_search(patterns, GetParam().case_insensitive, data + data));
}

TEST_P(FastMatchEncodingTest, ReportsTheSignatureOfEachOutput) {
  Signatures signatures(4);
  const auto description = compiled({{"he", 3}, {"she", 1}, {"hers", 2}});
  ObjectPtr object = make_object(description, signatures);
  ASSERT_NE(object, nullptr);
  FastMatchState state;
  FM_MatchStateInit(&state);
  Collector collector;
  collector.object = object.get();
  const FastMatchChunk chunk = chunk_of("ushers");
  FM_Match(&state, object.get(), &chunk, 1, &Collector::callback, &collector);
  ASSERT_EQ(collector.hits.size(), 3u);
  EXPECT_TRUE(collector.frame_held);
  for (size_t i = 0; i < collector.hits.size(); ++i) {
    EXPECT_EQ(collector.signatures[i], signatures[collector.hits[i].output]);
  }
}

// Folding maps a to z onto A to Z and nothing else: bytes above 0x7F, and the bytes next to the
// letters, stand for themselves.
TEST_P(FastMatchEncodingTest, CaseInsensitiveMatchingFoldsAsciiLettersOnly) {
  struct Case {
    const char* pattern;
    const char* data;
    bool exact;   // found by a case-sensitive automaton
    bool folded;  // found by a case-insensitive one
  };
  const Case cases[] = {
      {"ABC", "ABC", true, true},   {"ABC", "abc", false, true},    {"ABC", "aBc", false, true},
      {"abc", "ABC", false, true},  {"\xE1", "\xC1", false, false},  // a letter in other code pages is a byte here
      {"\xC1", "\xC1", true, true}, {"[", "{", false, false},        // 0x5B and 0x7B stay apart
      {"@", "`", false, false},                                      // 0x40 and 0x60 too
      {"z", "Z", false, true},      {"\xFF", "\xFF", true, true},
  };
  for (const Case& c : cases) {
    Signatures signatures(1);
    const auto description = compiled({{c.pattern, 0}});
    ObjectPtr object = make_object(description, signatures);
    ASSERT_NE(object, nullptr);
    const bool expected = GetParam().case_insensitive ? c.folded : c.exact;
    EXPECT_EQ(!match_bytewise(object.get(), c.data).empty(), expected) << c.pattern << " in " << c.data;
  }
}

// An object of the word "needle", with a state and a collector that run on it.
struct NeedleMatch {
  explicit NeedleMatch(const std::vector<uint8_t>& description) : object(make_object(description, signatures)) {
    collector.object = object.get();
    FM_MatchStateInit(&state);
  }

  void feed(std::initializer_list<FastMatchChunk> chunks, const FastMatchObject* on) {
    FM_Match(&state, on, std::data(chunks), chunks.size(), &Collector::callback, &collector);
  }
  void feed(std::initializer_list<FastMatchChunk> chunks) { feed(chunks, object.get()); }

  Signatures signatures{1};
  ObjectPtr object;
  Collector collector;
  FastMatchState state;
};

TEST_P(FastMatchEncodingTest, APatternSplitAcrossPiecesAndCallsIsFound) {
  NeedleMatch run(compiled({{"needle", 0}}));
  ASSERT_NE(run.object, nullptr);
  run.feed({chunk_of("a nee"), chunk_of("d"), chunk_of("le")});
  EXPECT_EQ(run.collector.hits.size(), 1u) << "across the pieces of one call";

  run.feed({chunk_of("the ne")});
  run.feed({chunk_of("edle")});
  EXPECT_EQ(run.collector.hits.size(), 2u) << "across two calls with one state";

  run.feed({chunk_of("the ne")});
  FM_MatchStateInit(&run.state);
  run.feed({chunk_of("edle")});
  EXPECT_EQ(run.collector.hits.size(), 2u) << "not after FM_MatchStateInit";
}

TEST_P(FastMatchEncodingTest, AStateUsedWithAnotherObjectRestarts) {
  Signatures signatures(1);
  const auto description = compiled({{"needle", 0}});
  Collector collector;
  FastMatchState state;
  FM_MatchStateInit(&state);
  const FastMatchChunk first = chunk_of("nee");
  const FastMatchChunk second = chunk_of("dle");
  {
    ObjectPtr object = make_object(description, signatures);
    collector.object = object.get();
    FM_Match(&state, object.get(), &first, 1, &Collector::callback, &collector);
    ObjectPtr other = make_object(description, signatures);
    collector.object = other.get();
    FM_Match(&state, other.get(), &second, 1, &Collector::callback, &collector);
    EXPECT_TRUE(collector.hits.empty()) << "another live object";
    FM_Match(&state, other.get(), &first, 1, &Collector::callback, &collector);
  }
  // The state's object is gone; a new one (wherever it lies) is another object.
  ObjectPtr successor = make_object(description, signatures);
  collector.object = successor.get();
  FM_Match(&state, successor.get(), &second, 1, &Collector::callback, &collector);
  EXPECT_TRUE(collector.hits.empty()) << "an object made after the state's was freed";
  EXPECT_TRUE(collector.frame_held);
}

// False stops the current piece at once; the state stays where that byte led, and the next piece
// (or call) goes on from there.
TEST_P(FastMatchEncodingTest, ACallbacksFalseStopsThatPieceOnly) {
  Signatures signatures(2);
  const auto description = compiled({{"a", 0}, {"ab", 1}});
  ObjectPtr object = make_object(description, signatures);
  ASSERT_NE(object, nullptr);
  struct Case {
    std::vector<std::string> pieces;
    int stop_after;
    std::vector<uint32_t> outputs;
    const char* why;
  };
  const Case cases[] = {
      {{"aaa", "aa"}, 0, {0, 0, 0}, "the rest of the first piece is skipped, the second is scanned"},
      {{"a", "b"}, 0, {0, 1}, "the state stays at the node the stopping byte reached"},
      {{"aaa"}, 1, {0, 0}, "the second report stops the piece"},
      {{"xa", "a", "a"}, -1, {0, 0, 0}, "a callback that goes on sees everything"},
  };
  for (const Case& c : cases) {
    FastMatchState state;
    FM_MatchStateInit(&state);
    Collector collector;
    collector.object = object.get();
    collector.stop_after = c.stop_after;
    std::vector<FastMatchChunk> chunks;
    for (const std::string& piece : c.pieces) chunks.push_back(chunk_of(piece));
    FM_Match(&state, object.get(), chunks.data(), chunks.size(), &Collector::callback, &collector);
    EXPECT_EQ(outputs_of(collector.hits), c.outputs) << c.why;
  }
  // Across calls: the first call stops at "a", the second continues to "ab".
  FastMatchState state;
  FM_MatchStateInit(&state);
  Collector collector;
  collector.object = object.get();
  collector.stop_after = 0;
  const FastMatchChunk first = chunk_of("ax");
  const FastMatchChunk second = chunk_of("b");
  FM_Match(&state, object.get(), &first, 1, &Collector::callback, &collector);
  FM_Match(&state, object.get(), &second, 1, &Collector::callback, &collector);
  EXPECT_EQ(outputs_of(collector.hits), (std::vector<uint32_t>{0, 1}));
}

// Nothing happens for a null object, no pieces or an empty first piece: the state is not even
// started, so a pattern begun before still completes.
TEST_P(FastMatchEncodingTest, CallsWithNothingToScanLeaveTheState) {
  NeedleMatch run(compiled({{"needle", 0}}));
  ASSERT_NE(run.object, nullptr);
  const FastMatchChunk start = chunk_of("nee");
  run.feed({start});

  run.feed({start}, nullptr);
  FM_Match(&run.state, run.object.get(), &start, 0, &Collector::callback, &run.collector);
  FM_Match(&run.state, run.object.get(), nullptr, 1, &Collector::callback, &run.collector);
  run.feed({chunk_of(""), chunk_of("dle")});
  run.feed({FastMatchChunk{nullptr, 3}});
  FM_Match(&run.state, run.object.get(), &start, 1, nullptr, &run.collector);
  FM_Match(nullptr, run.object.get(), &start, 1, &Collector::callback, &run.collector);
  EXPECT_TRUE(run.collector.hits.empty());

  // A later empty piece is skipped.
  run.feed({chunk_of("d"), chunk_of(""), FastMatchChunk{nullptr, 5}, chunk_of("le")});
  EXPECT_EQ(run.collector.hits.size(), 1u);
}

TEST_P(FastMatchEncodingTest, TheObjectReferencesSignaturesUpToItsGreatestOutput) {
  Signatures signatures(5);
  std::vector<LONG> before;
  for (size_t i = 0; i < 5; ++i) before.push_back(reference_count(signatures[i]));
  const auto description = compiled({{"one", 1}, {"three", 3}});
  {
    ObjectPtr object = make_object(description, signatures);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(FM_Kind(object.get()), GetParam().kind);
    EXPECT_EQ(FM_CaseInsensitive(object.get()), GetParam().case_insensitive ? TRUE : FALSE);
    EXPECT_EQ(FM_NodeCount(object.get()), 9u);  // the root, "one" and "three" share nothing
    ASSERT_EQ(FM_SignatureCount(object.get()), 4u);
    for (size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(reference_count(signatures[i]), before[i] + (i < 4 ? 1 : 0)) << i;
      if (i < 4) {
        EXPECT_EQ(FM_Signature(object.get(), i), signatures[i]);
      }
    }
    EXPECT_EQ(FM_Signature(object.get(), 4), nullptr);
  }
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(reference_count(signatures[i]), before[i]) << "released with it";

  // No outputs: no signatures, none needed.
  ObjectPtr empty = make_object(compiled({}), Signatures(0));
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(FM_SignatureCount(empty.get()), 0u);
  EXPECT_EQ(FM_NodeCount(empty.get()), 1u);
}

// Which encodings can carry each fault (the compiler builds the form for those only).
bool applies(Refusal refusal, const Encoding& encoding) {
  const uint32_t kind = encoding.kind;
  switch (refusal) {
    case Refusal::MapOutOfOrder:
    case Refusal::EmptyBlock:
      return kind >= 3;
    case Refusal::TreeTooLarge:
    case Refusal::TreeOutOfOrder:
      return kind == 2;
    case Refusal::SymbolOutsideAlphabet:
      return kind == 2 && encoding.case_insensitive;  // every u8 is a case-sensitive symbol
    case Refusal::FailNotNode:
      return kind >= 2;
    case Refusal::OutputLinkNotNode:
      return kind == 1 || kind >= 5;
    case Refusal::OutputLinkForward:
      return kind == 1;
    case Refusal::FailForward:
    case Refusal::OutputLinkPastFail:
    case Refusal::OutputLinkWithoutFail:
      return kind >= 5;
    case Refusal::FailCycle:
      return kind >= 2 && kind <= 4;  // in kinds 5 and 6 a fail link only goes back: FailForward
    case Refusal::CountTooLarge:
      return kind != 1;  // one more node of 1032 bytes does not fit: the pre-check refuses it
    default:
      return true;
  }
}

// Patterns that give every fault a place: a root with transitions in several high nibbles
// ("0" and "a"), nodes that fail to other nodes ("she" to "he"), kind-2 nodes with two symbols.
const std::vector<Pattern> kFaultPatterns = {{"he", 0}, {"she", 1}, {"his", 2}, {"hers", 3}, {"0a", 4}};

TEST_P(FastMatchEncodingTest, EachBrokenDescriptionIsRefusedWithItsLine) {
  Signatures signatures(kFaultPatterns.size());
  const CompileRequest request = {kFaultPatterns, GetParam().case_insensitive, GetParam().kind};
  ObjectPtr good = make_object(compile(request), signatures);
  ASSERT_NE(good, nullptr) << "the unbroken description is accepted";
  for (Refusal refusal : fast_match_compiling::all_refusals()) {
    SCOPED_TRACE(fast_match_compiling::refusal_name(refusal));
    const std::optional<std::vector<uint8_t>> broken = compile_broken(request, refusal, signatures.count());
    ASSERT_EQ(broken.has_value(), applies(refusal, GetParam()));
    if (!broken) continue;
    clear_debug_lines();
    auto* const sentinel = reinterpret_cast<FastMatchObject*>(0x5A5A);
    FastMatchObject* slot = sentinel;
    EXPECT_EQ(FM_CreateObj(broken->data(), broken->size(), signatures.data(), signatures.count(), &slot),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(slot, sentinel) << "the slot is untouched";
    const bool pre = fast_match_compiling::refused_by_pre_check(refusal);
    EXPECT_EQ(count_lines(kPreCheckFailed), pre ? 1u : 0u);
    EXPECT_EQ(count_lines(kFullCheckFailed), pre ? 0u : 1u);
  }
}

TEST_F(FastMatchTest, BadArgumentsAreRefused) {
  Signatures signatures(2);
  const auto description = compile({kFaultPatterns, false, 3});
  FastMatchObject* object = nullptr;
  EXPECT_EQ(FM_CreateObj(description.data(), description.size(), signatures.data(), 2, nullptr),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(FM_CreateObj(nullptr, description.size(), signatures.data(), 2, &object), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(count_lines(kPreCheckFailed), 1u) << "no description is a refused one";
  EXPECT_EQ(FM_CreateObj(description.data(), description.size(), nullptr, 2, &object), STATUS_INVALID_PARAMETER);
  // A signature the outputs name is missing: the callback would be handed nothing.
  IDSSignature* const holes[] = {signatures[0], nullptr, signatures[1], signatures[0], signatures[1]};
  EXPECT_EQ(FM_CreateObj(description.data(), description.size(), holes, 5, &object), STATUS_INVALID_PARAMETER);
  // Outputs name up to 4: five signatures are needed.
  EXPECT_EQ(FM_CreateObj(description.data(), description.size(), signatures.data(), 2, &object),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(count_lines(kFullCheckFailed), 1u);
  EXPECT_EQ(object, nullptr);
  FM_MatchStateInit(nullptr);
  FM_MatchStateCleanup(nullptr);
}

TEST_F(FastMatchTest, AllocationFailuresReturnTheirStatus) {
  Signatures signatures(kFaultPatterns.size());
  const auto description = compile({kFaultPatterns, true, 5});
  FastMatchObject* object = nullptr;

  km::control::fail_all_allocations(true);
  EXPECT_EQ(FM_CreateObj(description.data(), description.size(), signatures.data(), signatures.count(), &object),
            STATUS_INSUFFICIENT_RESOURCES);
  km::control::fail_all_allocations(false);
  EXPECT_EQ(count_lines("AhoCorasickFullCheck Preallocation failed: 0xC000009A"), 1u);

  km::control::fail_nth_allocation(km::pool_tag("tIfm"), 1);
  EXPECT_EQ(FM_CreateObj(description.data(), description.size(), signatures.data(), signatures.count(), &object),
            STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(object, nullptr);
  for (size_t i = 0; i < signatures.count(); ++i) EXPECT_EQ(reference_count(signatures[i]), 1) << i;
}

// With NP_UPDATE_FAST_MATCH_SEEDS=1 in the environment the test writes the seeds instead.
TEST(FastMatchSeeds, TheFuzzSeedsAreTheCompilersSamples) {
  testing_support::expect_seeds_are_samples(FAST_MATCH_SEED_DIR, ".description", "NP_UPDATE_FAST_MATCH_SEEDS",
                                            fast_match_compiling::sample_descriptions());
}

}  // namespace
