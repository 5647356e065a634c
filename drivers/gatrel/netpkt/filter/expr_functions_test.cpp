// The filter expressions' built-in functions over prepared packets: the random generator against
// its formula computed here, packet reads at offsets inside, at and past the end, the pattern
// search, the adapter-connection tests by name wildcard and by GUID, unknown functions; and an
// access rule whose expression reads variables and calls a function, deciding a verdict through
// the whole filter.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "expr_test_support.h"
#include "sd87/access_rule_writer.h"
#include "testing/kernel/background_thread.h"
#include "testing/sd87/net_addr.h"

namespace packet_filter_testing {
namespace {

// The generator's formula, written out from its description.
class ExprReferenceRandom {
 public:
  // Two generators stepped together: a four-word shift-and-xor register (x, y, z, w) and a
  // three-lag multiply-with-carry (x1, x2, x3 with carry).
  uint64_t next() {
    const uint32_t t = x_ ^ (x_ << 11);
    x_ = y_;
    y_ = z_;
    z_ = w_;
    w_ = w_ ^ (w_ >> 19) ^ t ^ (t >> 8);
    // The oldest lag times the multiplier plus the carry; its low half becomes the newest lag and
    // its high half the next carry.
    const uint64_t product = uint64_t{x1_} * 916905990u + carry_;
    x1_ = x2_;
    x2_ = x3_;
    x3_ = static_cast<uint32_t>(product);
    carry_ = static_cast<uint32_t>(product >> 32);
    // The result's low 32 bits are the product's, its high 32 bits the product's high half xored
    // with the new w.
    return product ^ (uint64_t{w_} << 32);
  }

 private:
  // The start state that each Initialize_PacketFltExprGlobals call returns the generator to, as
  // the first test checks.
  uint32_t x_ = 123456789, y_ = 362436069, z_ = 521288629, w_ = 88675123;
  uint32_t x1_ = 123456789, x2_ = 362436069, x3_ = 77465321, carry_ = 13579;
};

class ExprFunctionsTest : public PacketFilterTest {
 protected:
  void SetUp() override {
    PacketFilterTest::SetUp();
    // Lets the connection functions find the adapter's connection by GUID through the adapter-info
    // code.
    gExternalAdaptOps.ExternalAdaptEnsureConnectionExistsByGUID = AdapterConnInfo_EnsureConnectionExistsByGUID;
  }

  // An inbound TCP frame with 40 payload bytes, prepared; released by the fixture.
  FilteringContext* prepared_tcp(std::vector<ULONG> splits = {}) {
    Bytes frame = tcp_frame(true, kAck, 40);
    // From offset 54, after the Ethernet, IPv4 and TCP headers, each payload byte holds its own
    // offset, so search and read results can be predicted from offsets alone.
    for (size_t i = 54; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i);
    frame_ = frame;
    // The splits put the frame's data in separate blocks at those offsets, so reads and searches
    // must cross block edges.
    test_packet_ = packet(frame, true, std::move(splits));
    test_packet_->mark_for_filtering();
    Prepared prepared = prepare(*test_packet_);
    EXPECT_NE(prepared.filtering, nullptr);
    filtering_ = prepared.filtering;
    return filtering_;
  }

  void TearDown() override {
    // The context is released before its packet.
    FilteringContext_Release(filtering_);
    filtering_ = nullptr;
    test_packet_.reset();
    PacketFilterTest::TearDown();
  }

  // Unwraps each ValueRef to the LangValue the function call takes.
  Answer call(uint64_t id, std::initializer_list<const ValueRef*> arguments) {
    std::vector<LangValue*> values;
    for (const ValueRef* argument : arguments) values.push_back(argument->value);
    return call_function(filtering_, id, values);
  }

  // The frame's bytes kept for computing what the reads should return.
  Bytes frame_;
  std::unique_ptr<TestPacket> test_packet_;
  FilteringContext* filtering_ = nullptr;
};

TEST_F(ExprFunctionsTest, TheGeneratorFollowsItsFormulaFromEveryStart) {
  ASSERT_EQ(Initialize_PacketFltExprGlobals(), STATUS_SUCCESS);
  ExprReferenceRandom reference;
  std::vector<uint64_t> first;
  for (int i = 0; i < 8; ++i) {
    const uint64_t value = FilterExpr_Random();
    EXPECT_EQ(value, reference.next()) << "value " << i;
    first.push_back(value);
  }
  // Reinitializing must start the same sequence again.
  ASSERT_EQ(Initialize_PacketFltExprGlobals(), STATUS_SUCCESS);
  for (uint64_t value : first) EXPECT_EQ(FilterExpr_Random(), value);
}

// Four threads drawing at once take each value of the sequence exactly once: the state moves
// under its lock, one step per value.
TEST_F(ExprFunctionsTest, ThreadsDrawingAtOnceShareOneSequence) {
  ASSERT_EQ(Initialize_PacketFltExprGlobals(), STATUS_SUCCESS);
  constexpr int kThreads = 4;
  constexpr int kDraws = 2000;
  std::vector<uint64_t> drawn[kThreads];
  {
    // The drawn vectors are read only after this block closes and the threads are gone.
    std::vector<std::unique_ptr<testing_support::BackgroundThread>> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.push_back(std::make_unique<testing_support::BackgroundThread>([&drawn, t] {
        for (int i = 0; i < kDraws; ++i) drawn[t].push_back(FilterExpr_Random());
      }));
    }
  }
  std::vector<uint64_t> all;
  for (const std::vector<uint64_t>& values : drawn) all.insert(all.end(), values.begin(), values.end());
  ExprReferenceRandom reference;
  std::vector<uint64_t> expected;
  for (int i = 0; i < kThreads * kDraws; ++i) expected.push_back(reference.next());
  // Which thread drew which value is not fixed, so only the sorted lists of all 8000 values are
  // compared.
  std::sort(all.begin(), all.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(all, expected);
}

TEST_F(ExprFunctionsTest, RandomNumbersLieInTheRangeAsked) {
  prepared_tcp();
  ASSERT_EQ(Initialize_PacketFltExprGlobals(), STATUS_SUCCESS);
  ExprReferenceRandom reference;
  // With no argument, the whole 64-bit value.
  const Answer plain = call(FilterFnRandom, {});
  EXPECT_EQ(plain.status, STATUS_SUCCESS);
  EXPECT_EQ(plain.type, LangTypeInt64);
  EXPECT_EQ(static_cast<uint64_t>(plain.number), reference.next());
  const auto seven = make_number(LangTypeInt64, 7);
  // With one argument n, the next value modulo n.
  EXPECT_EQ(static_cast<uint64_t>(call(FilterFnRandom, {seven.get()}).number), reference.next() % 7);
  const auto zero = make_number(LangTypeInt64, 0);
  // A zero bound gives 0 instead of dividing by zero.
  EXPECT_EQ(call(FilterFnRandom, {zero.get()}).number, 0);
  const auto ten = make_number(LangTypeInt64, 10);
  const auto twenty = make_number(LangTypeInt64, 20);
  for (int i = 0; i < 200; ++i) {
    // With two arguments the value lies at or above the first and below the second.
    const int64_t value = call(FilterFnRandom, {ten.get(), twenty.get()}).number;
    EXPECT_GE(value, 10);
    EXPECT_LT(value, 20);
  }
  const auto five = make_number(LangTypeInt64, 5);
  // Equal bounds leave only that bound.
  EXPECT_EQ(call(FilterFnRandom, {five.get(), five.get()}).number, 5);
  // More than two arguments are refused.
  EXPECT_EQ(call(FilterFnRandom, {five.get(), five.get(), five.get()}).status, STATUS_INVALID_PARAMETER);
}

// Reads of 1, 2 and 4 bytes as they lie in memory.
struct ExprReadCase {
  const char* name;
  uint64_t id;
  int64_t offset;  // -1: the frame's size less one
};
// The dword at 38 spans the split at 40; at size less one only the byte fits, and the word and
// dword there read 0, as do reads past the end.
const ExprReadCase kExprReadCases[] = {
    {"ByteInside", FilterFnByteAt, 60},       {"WordInside", FilterFnWordAt, 12},
    {"DwordInside", FilterFnDwordAt, 26},     {"DwordAcrossBlocks", FilterFnDwordAt, 38},
    {"ByteAtTheEnd", FilterFnByteAt, -1},
    {"WordAtTheEnd", FilterFnWordAt, -1},     {"DwordAtTheEnd", FilterFnDwordAt, -1},
    {"BytePastTheEnd", FilterFnByteAt, 5000}, {"DwordFarPastTheEnd", FilterFnDwordAt, -2},
};

class ExprReadTest : public ExprFunctionsTest, public ::testing::WithParamInterface<ExprReadCase> {};

TEST_P(ExprReadTest, ReadsWhatLiesAtTheOffset) {
  prepared_tcp({40, 58});
  // The width doubles with each id from FilterFnByteAt: 1, 2, then 4 bytes.
  const size_t width = size_t{1} << (GetParam().id - FilterFnByteAt);
  const uint64_t offset = GetParam().offset == -1   ? frame_.size() - 1
                          : GetParam().offset == -2 ? ~uint64_t{0} - 1
                                                    : static_cast<uint64_t>(GetParam().offset);
  uint64_t expected = 0;
  // Written as width against size less offset, so the offset near 2^64 cannot overflow the sum; a
  // read that does not fit expects 0.
  if (offset < frame_.size() && width <= frame_.size() - offset) {
    // Built little-endian: bytes 08 00 at offset 12 give 0x0008.
    for (size_t i = width; i > 0; --i) expected = (expected << 8) | frame_[offset + i - 1];
  }
  const auto argument = make_number(LangTypeInt64, offset);
  const Answer answer = call(GetParam().id, {argument.get()});
  EXPECT_EQ(answer.status, STATUS_SUCCESS);
  EXPECT_EQ(static_cast<uint64_t>(answer.number), expected);
}

INSTANTIATE_TEST_SUITE_P(Offsets, ExprReadTest, ::testing::ValuesIn(kExprReadCases),
                         [](const ::testing::TestParamInfo<ExprReadCase>& param_info) { return param_info.param.name; });

TEST_F(ExprFunctionsTest, AWordIsReadAsItLiesInMemory) {
  prepared_tcp();
  const auto twelve = make_number(LangTypeInt64, 12);
  EXPECT_EQ(call(FilterFnWordAt, {twelve.get()}).number, 0x0008) << "the EtherType 08 00 read little-endian";
}

// The pattern search: (pattern), (start, pattern), (start, length, pattern).
struct ExprSearchCase {
  const char* name;
  // Empty for the pattern alone.
  std::vector<int64_t> bounds;  // start, or start and length
  Bytes pattern;
  ULONG pattern_type;
  // -1 where the pattern is not found.
  int64_t found;
};
// Payload bytes equal their offsets: 56 57 starts at 56; a start of 50 with length 8 covers up to
// 57 and finds it, a length of 7 ends at 56 and misses; the frame is 94 bytes, so a start of 94
// finds nothing.
const ExprSearchCase kExprSearchCases[] = {
    {"PayloadStart", {}, {54, 55, 56, 57}, LangTypeBytes, 54},
    {"FromAStart", {55}, {56, 57}, LangTypeBytes, 56},
    {"StartPastThePattern", {57}, {56, 57}, LangTypeBytes, -1},
    {"WithinALength", {50, 8}, {56, 57}, LangTypeBytes, 56},
    {"LengthTooShort", {50, 7}, {56, 57}, LangTypeBytes, -1},
    {"StartAtTheEnd", {94}, {1}, LangTypeBytes, -1},
    {"StartPastTheEnd", {5000}, {56}, LangTypeBytes, -1},
    {"NegativeStartCountsAsZero", {-5}, {0x08, 0x00}, LangTypeBytes, 12},
    {"EmptyPattern", {}, {}, LangTypeBytes, 0},
    {"EmptyPatternPastTheEnd", {5000}, {}, LangTypeBytes, -1},
    {"IntegerWithoutItsTrailingZeros", {}, {60, 61, 62, 0, 0, 0, 0, 0}, LangTypeInt64, 60},
    {"AcrossPayloadBlocks", {}, {69, 70, 71, 72, 73}, LangTypeBytes, 69},
    {"NotThere", {}, {0xEE, 0xEE}, LangTypeBytes, -1},
    {"StringBytes", {}, {60, 61}, LangTypeString, 60},
};

class ExprSearchTest : public ExprFunctionsTest, public ::testing::WithParamInterface<ExprSearchCase> {};

TEST_P(ExprSearchTest, FindsTheFirstOccurrence) {
  // Splits at 40, 58 and 71, so the pattern 69 to 73 straddles the last edge.
  prepared_tcp({40, 58, 71});
  std::vector<std::unique_ptr<ValueRef>> values;
  // The number carries the bound's bits, so -5 reaches the function as -5.
  for (int64_t bound : GetParam().bounds) values.push_back(make_number(LangTypeInt64, static_cast<uint64_t>(bound)));
  values.push_back(make_value(GetParam().pattern_type, GetParam().pattern));
  std::vector<LangValue*> arguments;
  for (const auto& value : values) arguments.push_back(value->value);
  const Answer answer = call_function(filtering_, FilterFnFindPattern, arguments);
  EXPECT_EQ(answer.status, STATUS_SUCCESS);
  EXPECT_EQ(answer.number, GetParam().found);
}

INSTANTIATE_TEST_SUITE_P(Patterns, ExprSearchTest, ::testing::ValuesIn(kExprSearchCases),
                         [](const ::testing::TestParamInfo<ExprSearchCase>& param_info) { return param_info.param.name; });

TEST_F(ExprFunctionsTest, ConnectionsAreFoundByNameWildcardAndByGuid) {
  give_adapter_a_connection();
  prepared_tcp();
  Bytes guid_bytes(sizeof(GUID));
  std::memcpy(guid_bytes.data(), &kConnectionGuid, sizeof(GUID));
  // * and ? wildcards that match the connection's name.
  const auto by_name = make_text(u"local*conn?ction");
  const auto by_guid = make_value(LangTypeBytes, guid_bytes);
  Bytes other_guid = guid_bytes;
  // One flipped byte makes a GUID no connection has.
  other_guid[0] ^= 0xFF;
  const auto unknown_guid = make_value(LangTypeBytes, other_guid);
  const auto unknown_name = make_text(u"Wireless*");
  const auto empty_name = make_text(u"");
  // 15 bytes, one short of a GUID.
  const auto short_bytes = make_value(LangTypeBytes, Bytes(guid_bytes.begin(), guid_bytes.begin() + 15));
  // A number is neither a name nor a GUID.
  const auto number = make_number(LangTypeInt64, 1);
  struct Expectation {
    const ValueRef* argument;
    int64_t exists;
  };
  const Expectation expectations[] = {{by_name.get(), 1},      {by_guid.get(), 1},     {unknown_guid.get(), 0},
                                      {unknown_name.get(), 0}, {empty_name.get(), 0},  {short_bytes.get(), 0},
                                      {number.get(), 0}};
  for (const Expectation& expectation : expectations) {
    EXPECT_EQ(call(FilterFnConnectionExists, {expectation.argument}).number, expectation.exists);
    // The connection exists but its status word is 0, so none is active.
    EXPECT_EQ(call(FilterFnConnectionActive, {expectation.argument}).number, 0) << "status word 0";
  }
  // Status word 1 makes every argument that finds the connection also find it active.
  AdapterConnInfo_NotifyStatusChanged(adapter().connection, 1);
  for (const Expectation& expectation : expectations) {
    EXPECT_EQ(call(FilterFnConnectionActive, {expectation.argument}).number, expectation.exists);
  }
}

TEST_F(ExprFunctionsTest, UnknownFunctionsAndMissingArgumentsAreRefused) {
  prepared_tcp();
  // Ids below, just above and far beyond the known ones.
  for (uint64_t id : {uint64_t{0}, uint64_t{8}, uint64_t{1} << 40}) {
    const Answer answer = call(id, {});
    EXPECT_EQ(answer.status, STATUS_NOT_IMPLEMENTED) << id;
    EXPECT_EQ(answer.type, 0u);
  }
  // Each function in this range needs at least one argument, so an empty call is refused.
  for (uint64_t id = FilterFnByteAt; id <= FilterFnConnectionActive; ++id) {
    EXPECT_EQ(call(id, {}).status, STATUS_INVALID_PARAMETER) << id;
  }
}

// ---- An expression deciding a verdict

using sd87_testing::ConditionBuilder;

// A rule for every packet whose action 2 applies only where its expression holds.
sd87::writer::AccessRuleRecord expression_rule(std::string_view expression) {
  sd87::writer::AccessRuleRecord rule;
  rule.service(u"NDIS_Sys")
      .directions({0, 1, 2, 3})
      .local(ConditionBuilder::any())
      .remote(ConditionBuilder::any())
      .action(2)
      .expression(expression);
  return rule;
}

struct ExprVerdictCase {
  const char* name;
  const char* expression;
  // TCP flag byte: 0x03 is SYN and FIN, 0x02 SYN alone, 0x10 ACK.
  uint8_t flags;
  NTSTATUS verdict;
};
const ExprVerdictCase kExprVerdictCases[] = {
    {"SynAndFinDenied", "(and (var 39) (var 38))", 0x03, STATUS_UNSUCCESSFUL},
    {"SynAlonePasses", "(and (var 39) (var 38))", 0x02, STATUS_SUCCESS},
    {"PatternAtItsOffsetDenied", "(eq (call 5 (i64 54) (bytes abababab)) (i64 54))", 0x10, STATUS_UNSUCCESSFUL},
    {"PatternElsewherePasses", "(eq (call 5 (i64 55) (bytes abababab)) (i64 54))", 0x10, STATUS_SUCCESS},
    {"AddressAndPortDenied", "(and (eq (var 24) (i32 198.51.100.7)) (eq (var 32) (i64 443)))", 0x10,
     STATUS_UNSUCCESSFUL},
};

class ExprVerdictTest : public PacketFilterTest, public ::testing::WithParamInterface<ExprVerdictCase> {};

TEST_P(ExprVerdictTest, TheRulesExpressionDecides) {
  sd87::writer::ContainerBuilder container;
  container.add(expression_rule(GetParam().expression));
  publish(container);
  // A rule with an expression asks for the adapter connection's identifiers (and so level 3).
  give_adapter_a_connection();
  auto test_packet = packet(tcp_frame(true, GetParam().flags, 8), true);
  // The rule refuses the packet only where its expression holds; otherwise it passes.
  EXPECT_EQ(filter(*test_packet), GetParam().verdict);
  // No evaluation failure, so each verdict came from the expression's value.
  EXPECT_EQ(lines_with("LangExpressionEvaluate failed"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Expressions, ExprVerdictTest, ::testing::ValuesIn(kExprVerdictCases),
                         [](const ::testing::TestParamInfo<ExprVerdictCase>& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace packet_filter_testing
