// The DNS lists' name tries: which names a trie matches (in both stored forms), the check's
// refusals, and the encoder's and reader's round trip.

#include "sd87/name_trie.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sd87/telemetry_writer.h"
#include "testing/sd87/faults.h"

namespace {

using sd87::writer::Bytes;
using sd87::writer::TelemetryDNSListRecord;
using sd87::writer::TrieForm;
using sd87::writer::TrieName;
using sd87_testing::TrieFault;
using namespace std::string_view_literals;

// Short names for the two flag bits the cases combine: kExact lets a stored name match a query
// equal to it, and kEnd lets it match a query that ends with it.
constexpr UCHAR kExact = kNameTrieExact;
constexpr UCHAR kEnd = kNameTrieEnd;

// A list record's payload in a heap block of exactly its size (AddressSanitizer then reports any
// read beyond it), seen as the loader sees its trie.
class TrieRecord {
 public:
  // Copies the payload into a block sized to it, so the trie's room ends exactly at the payload's
  // end.
  explicit TrieRecord(const Bytes& payload) : size_(payload.size()), data_(new UCHAR[payload.size()]) {
    std::copy(payload.begin(), payload.end(), data_.get());
  }
  explicit TrieRecord(const TelemetryDNSListRecord& record) : TrieRecord(record.build()) {}

  // Builds the NameTrie as the loader would: the variable part from its fixed offset, V from the
  // length field, room as every payload byte from the variable part on, and the root reference
  // from the record.
  NameTrie trie() const {
    return {data_.get() + kTelemetryDNSListVariablePartOffset,
            read_le32(data_.get() + kTelemetryDNSListVariableLengthOffset), size_ - kTelemetryDNSListVariablePartOffset,
            ReadBlobRef(data_.get() + kTelemetryDNSListRootRef)};
  }
  // The count field the encoder wrote, which the tests compare with the check's own count.
  ULONG count() const { return read_le32(data_.get() + kTelemetryDNSListCountOffset); }

  NameTrieVerdict check(ULONG* names = nullptr) const {
    NameTrieScratch scratch;
    // A value no case expects, so a test reading the count can see that the check wrote it.
    ULONG counted = 0xEEEEEEEE;
    const NameTrie t = trie();
    const NameTrieVerdict verdict = NameTrie_Check(&t, &scratch, &counted);
    if (names != nullptr) *names = counted;
    return verdict;
  }

  // Passes the string's bytes and size unchanged, so embedded zero bytes reach NameTrie_Match.
  bool match(const std::string& name) const {
    const NameTrie t = trie();
    return NameTrie_Match(&t, reinterpret_cast<const UCHAR*>(name.data()), name.size()) != FALSE;
  }

 private:
  ULONG64 size_;
  std::unique_ptr<UCHAR[]> data_;
};

// With TrieFault::None the encoder writes a sound trie of the names in the chosen form; the other
// faults break it as named.
TrieRecord list_of(const std::vector<TrieName>& names, TrieForm form, TrieFault fault = TrieFault::None) {
  TelemetryDNSListRecord record;
  return TrieRecord(sd87_testing::set_broken_names(record, names, form, fault).list_name("list"));
}

// ---- Matching, in both forms

struct MatchCase {
  const char* why;
  std::vector<TrieName> names;
  std::string_view query;
  bool matches;
};

// NameTrie_Match walks a query from its last character back. So "xexample" passes all of the
// stored "example" with one character left and is accepted by kEnd alone, while "example.org"
// fails at its first walked character, 'g'.
const MatchCase kMatchCases[] = {
    {"the whole name, exact", {{"a.example", kExact}, {"example", kExact | kEnd}}, "example", true},
    {"the end of a longer name", {{"a.example", kExact}, {"example", kExact | kEnd}}, "b.example", true},
    {"no dot needed before the end", {{"a.example", kExact}, {"example", kExact | kEnd}}, "xexample", true},
    {"a stored name at the start is no end", {{"a.example", kExact}, {"example", kExact | kEnd}}, "example.org", false},
    {"the other name, exact", {{"a.example", kExact}, {"example", kExact | kEnd}}, "a.example", true},
    {"a name ending on the node of its first character",
     {{"a.example", kExact}, {"b.a.example", kExact}},
     "a.example",
     true},
    {"that node's longer name", {{"a.example", kExact}, {"b.a.example", kExact}}, "b.a.example", true},
    {"an end match needs the end flag", {{"example", kExact}}, "b.example", false},
    {"a whole-name match needs the exact flag", {{"example", kEnd}}, "example", false},
    {"the end flag alone covers longer names", {{"example", kEnd}}, "xexample", true},
    {"a shallower name's end flag decides when the deepest is exact only",
     {{"example", kExact | kEnd}, {"a.example", kExact}},
     "b.a.example",
     true},
    {"neither name covers it", {{"example", kExact}, {"a.example", kExact}}, "b.a.example", false},
    {"the deepest name's end flag", {{"example", kExact}, {"a.example", kEnd}}, "b.a.example", true},
    {"a name that ends inside a stored one", {{"a.example", kExact | kEnd}}, "example", false},
    {"a name that differs inside a tail", {{"ab.example", kExact | kEnd}}, "xb.example", false},
    {"no case folding", {{"example", kExact | kEnd}}, "EXAMPLE", false},
    {"bytes above 127 compare as they are", {{"\xE9t\xE9", kExact}}, "\xE9t\xE9", true},
    {"flags 0 never match", {{"example", 0}}, "example", false},
    {"an empty name matches nothing", {{"example", kExact | kEnd}}, "", false},
    {"an empty list matches nothing", {}, "example", false},
    {"one character", {{"x", kExact}}, "x", true},
    {"siblings of one node", {{"a.org", kExact}, {"b.org", kExact}, {"c.org", kExact}}, "b.org", true},
    {"a character between siblings", {{"a.org", kExact}, {"c.org", kExact}}, "b.org", false},
    {"a zero character is no name's end", {{"example", kExact}}, "\0example"sv, false},
    {"nor the end of a tail", {{"a.example", kExact}}, "a\0a.example"sv, false},
};

class NameTrieMatchTest : public ::testing::TestWithParam<TrieForm> {};

// Each case must pass the check before matching, so a wrong match cannot come from a trie the
// check would refuse.
TEST_P(NameTrieMatchTest, MatchesAsTheFlagsOfTheNamesOnTheWaySay) {
  for (const MatchCase& c : kMatchCases) {
    const TrieRecord record = list_of(c.names, GetParam());
    ASSERT_EQ(record.check(), NAME_TRIE_SOUND) << c.why;
    EXPECT_EQ(record.match(std::string(c.query)), c.matches) << c.why << ": " << c.query;
  }
}

INSTANTIATE_TEST_SUITE_P(BothForms, NameTrieMatchTest, ::testing::Values(TrieForm::Tails, TrieForm::Chains),
                         [](const ::testing::TestParamInfo<TrieForm>& param_info) {
                           return param_info.param == TrieForm::Tails ? "Tails" : "Chains";
                         });

// A null pointer with length 7: NameTrie_Match returns FALSE before reading any character.
TEST(NameTrieTest, ANullNameMatchesNothing) {
  const TrieRecord record = list_of({{"example", kExact | kEnd}}, TrieForm::Tails);
  const NameTrie trie = record.trie();
  EXPECT_FALSE(NameTrie_Match(&trie, nullptr, 7));
}

// ---- The check

TEST(NameTrieTest, SoundTriesCountTheirNames) {
  // The name with flags 0 still counts, since the check counts every non-node entry whatever its
  // flags; the encoder's count field must agree with that count.
  const std::vector<TrieName> names = {
      {"example", kExact | kEnd}, {"a.example", kExact}, {"b.a.example", kExact}, {"org", kEnd}, {"x", 0}};
  for (TrieForm form : {TrieForm::Tails, TrieForm::Chains}) {
    const TrieRecord record = list_of(names, form);
    ULONG counted = 0;
    EXPECT_EQ(record.check(&counted), NAME_TRIE_SOUND);
    EXPECT_EQ(counted, names.size());
    EXPECT_EQ(record.count(), names.size());
  }
  // Starting at 1 shows that the check writes 0 for a trie without names.
  ULONG counted = 1;
  EXPECT_EQ(list_of({}, TrieForm::Tails).check(&counted), NAME_TRIE_SOUND);
  EXPECT_EQ(counted, 0u);
}

// In chains form each character takes one node level, so 256 characters are expected to be sound
// and a 257th brings NAME_TRIE_TOO_DEEP.
TEST(NameTrieTest, Depth256IsTheDeepestNode) {
  const std::string name_256(256, 'a');
  const TrieRecord deepest = list_of({{name_256, kExact}}, TrieForm::Chains);
  EXPECT_EQ(deepest.check(), NAME_TRIE_SOUND);
  EXPECT_TRUE(deepest.match(name_256));
  EXPECT_EQ(list_of({{name_256 + "a", kExact}}, TrieForm::Chains).check(), NAME_TRIE_TOO_DEEP);
  // As a tail, the same name is one entry deep.
  EXPECT_EQ(list_of({{name_256 + "a", kExact}}, TrieForm::Tails).check(), NAME_TRIE_SOUND);
}

struct FaultCase {
  TrieFault fault;
  TrieForm form;
  NameTrieVerdict verdict;
};

TEST(NameTrieTest, BrokenTriesAreRefused) {
  const std::vector<TrieName> names = {{"example", kExact | kEnd}, {"a.example", kExact}, {"mple.org", kEnd}};
  const FaultCase cases[] = {
      {TrieFault::OutOfOrder, TrieForm::Tails, NAME_TRIE_OUT_OF_ORDER},
      {TrieFault::OutOfOrder, TrieForm::Chains, NAME_TRIE_OUT_OF_ORDER},
      {TrieFault::TailWithoutZero, TrieForm::Tails, NAME_TRIE_TAIL_UNTERMINATED},
      {TrieFault::TailWithoutFlags, TrieForm::Tails, NAME_TRIE_TAIL_UNTERMINATED},
      {TrieFault::PartOutside, TrieForm::Tails, NAME_TRIE_PART_OUTSIDE},
      {TrieFault::PartOutside, TrieForm::Chains, NAME_TRIE_PART_OUTSIDE},
      {TrieFault::SharedNode, TrieForm::Tails, NAME_TRIE_TOO_MANY_VISITS},
  };
  // The fault's number is printed so that a failing row can be told apart.
  for (const FaultCase& c : cases) {
    EXPECT_EQ(list_of(names, c.form, c.fault).check(), c.verdict) << static_cast<int>(c.fault);
  }
  // The count is the loader's to compare: the trie itself is sound.
  const TrieRecord miscounted = list_of(names, TrieForm::Tails, TrieFault::WrongCount);
  // NameTrie_Check never reads the count field, so it reports the true number of names while the
  // field holds one more.
  ULONG counted = 0;
  EXPECT_EQ(miscounted.check(&counted), NAME_TRIE_SOUND);
  EXPECT_EQ(miscounted.count(), counted + 1);
}

// Tries written byte by byte, for the refusals the encoder has no fault for.
class HandWrittenTrie {
 public:
  // Appends a node of `count` (the field) with the entries given; returns its offset.
  uint32_t node(uint32_t count, const std::vector<Bytes>& entries) {
    // Offsets are relative to the start of the variable part, since record() puts these bytes
    // first in it.
    const auto at = static_cast<uint32_t>(bytes_.size());
    put32(count);
    for (const Bytes& entry : entries) bytes_.insert(bytes_.end(), entry.begin(), entry.end());
    return at;
  }
  uint32_t part(const Bytes& bytes) {
    const auto at = static_cast<uint32_t>(bytes_.size());
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return at;
  }
  // Entries are 10 bytes: the character, the kind, then length and offset little-endian. In these
  // tests kind 0 is a child node and kind 1 a tail, and length and offset form the part's BlobRef.
  static Bytes entry(uint8_t character, uint8_t kind, uint32_t length, uint32_t offset) {
    Bytes bytes = {character, kind};
    for (uint32_t word : {length, offset}) {
      for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(word >> (8 * i)));
    }
    return bytes;
  }
  // The record with the bytes as its variable part and the root at offset 0.
  TrieRecord record(uint32_t root_length, size_t padding = 16) const {
    // The bytes and the zero padding both go into the variable part, so the padding counts in V.
    TelemetryDNSListRecord list;
    list.append(bytes_);
    list.append(Bytes(padding, 0));
    // A BlobRef is {length, offset}, so the root is the first root_length bytes.
    list.set_blob_ref(kTelemetryDNSListRootRef, {root_length, 0});
    return TrieRecord(list.build());
  }

 private:
  void put32(uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
  Bytes bytes_;
};

TEST(NameTrieTest, NodesMustHoldTheirEntriesInsideTheRecord) {
  HandWrittenTrie trie;
  // A 14-byte root with one terminal entry pointing at the 2-byte part right after it; V is 14 + 2
  // + 16 = 32.
  trie.node(1, {HandWrittenTrie::entry(0, 1, 2, 14)});
  trie.part({0, kExact});
  EXPECT_EQ(trie.record(14).check(), NAME_TRIE_SOUND);
  // A root length of 3 is below the 4-byte count field.
  EXPECT_EQ(trie.record(3).check(), NAME_TRIE_NODE_TOO_SHORT);
  // Length 13 holds the count field but only 9 entry bytes, one short of the 10-byte entry.
  EXPECT_EQ(trie.record(13).check(), NAME_TRIE_ENTRIES_BEYOND_NODE);

  HandWrittenTrie counted_too_far;
  // The entries, 4 + 0x10000000 × 10 bytes, reach far past the 32-byte variable part. The room
  // test runs before the length test, so NAME_TRIE_NODE_OUTSIDE_RECORD is the verdict.
  counted_too_far.node(0x10000000, {HandWrittenTrie::entry(0, 1, 2, 14)});
  counted_too_far.part({0, kExact});
  EXPECT_EQ(counted_too_far.record(14).check(), NAME_TRIE_NODE_OUTSIDE_RECORD);

  // A root without entries still needs its first 14 bytes inside the record.
  HandWrittenTrie empty;
  empty.node(0, {});
  // The 4-byte node plus 10 bytes of padding makes V 14, exactly the room a root needs; 9 bytes of
  // padding leaves it one byte short.
  EXPECT_EQ(empty.record(4, 10).check(), NAME_TRIE_SOUND);
  EXPECT_EQ(empty.record(4, 9).check(), NAME_TRIE_NODE_OUTSIDE_RECORD);
}

TEST(NameTrieTest, EntriesMustBeOrderedAndTheirPartsWhole) {
  // The root at 0 with room for two entries; the part {0, exact} at 24, {'b', 0, exact} at 26, a
  // node without entries at 29, and 10 bytes after it, so that V = 43.
  constexpr uint32_t kTerminal = 24;
  constexpr uint32_t kTail = 26;
  constexpr uint32_t kEmptyNode = 29;
  struct Case {
    const char* why;
    std::vector<Bytes> entries;
    NameTrieVerdict verdict;
  };
  using T = HandWrittenTrie;
  // Two zero characters pass because the order test skips a previous character of 0. The sum
  // 0xFFFFFFF0 + 0x20 is taken in 64 bits as 0x100000010, past V, instead of wrapping to 0x10.
  const Case cases[] = {
      {"a terminal first, then a character",
       {T::entry(0, 1, 2, kTerminal), T::entry('a', 1, 3, kTail)},
       NAME_TRIE_SOUND},
      {"two zero characters", {T::entry(0, 1, 2, kTerminal), T::entry(0, 1, 2, kTerminal)}, NAME_TRIE_SOUND},
      {"a character repeated", {T::entry('a', 1, 3, kTail), T::entry('a', 1, 3, kTail)}, NAME_TRIE_OUT_OF_ORDER},
      {"a zero after a character", {T::entry('a', 1, 3, kTail), T::entry(0, 1, 2, kTerminal)}, NAME_TRIE_OUT_OF_ORDER},
      {"a tail of one byte", {T::entry('a', 1, 1, kTerminal)}, NAME_TRIE_TAIL_TOO_SHORT},
      {"a terminal not starting with its zero", {T::entry(0, 1, 3, kTail)}, NAME_TRIE_TERMINAL_NOT_EMPTY},
      {"a part one byte past the variable part", {T::entry('a', 1, 3, 41)}, NAME_TRIE_PART_OUTSIDE},
      {"a part whose 32-bit end wraps", {T::entry('a', 1, 0x20, 0xFFFFFFF0)}, NAME_TRIE_PART_OUTSIDE},
      {"a child node without entries", {T::entry('a', 0, 4, kEmptyNode)}, NAME_TRIE_EMPTY_NODE},
      {"a child node reference too short", {T::entry('a', 0, 3, kEmptyNode)}, NAME_TRIE_NODE_TOO_SHORT},
  };
  for (const Case& c : cases) {
    HandWrittenTrie trie;
    trie.node(static_cast<uint32_t>(c.entries.size()), c.entries);
    // Filler that puts the terminal part at 24 whatever the number of entries: 10 bytes for one
    // entry, none for two.
    trie.part(Bytes(kTerminal - 4 - 10 * c.entries.size(), 0));
    trie.part({0, kExact});
    trie.part({'b', 0, kExact});
    trie.node(0, {});
    // The root length is exactly the count field plus the entries, so no case fails for lack of
    // room in the root.
    const TrieRecord record = trie.record(static_cast<uint32_t>(4 + 10 * c.entries.size()), 10);
    ASSERT_EQ(record.trie().variable_length, 43u);
    EXPECT_EQ(record.check(), c.verdict) << c.why;
  }
}

// Tails and child nodes shared by many entries: a record of a few hundred bytes that would take
// 2^40 steps to walk, or many passes over one long tail, is refused at the budget.
TEST(NameTrieTest, SharedPartsAreRefusedAtTheVariablePartsBudget) {
  // With no names, the SharedNode fault alone already exceeds the visit budget.
  EXPECT_EQ(list_of({}, TrieForm::Tails, TrieFault::SharedNode).check(), NAME_TRIE_TOO_MANY_VISITS);

  HandWrittenTrie shared_tail;
  std::vector<Bytes> entries;
  constexpr uint32_t kEntries = 200;
  // 200 entries, characters 1 to 200, all point at one 1002-byte tail at 2004, so V is 2004 + 1002
  // + 16 = 3022. Visits stay under 3022 / 10 = 302, but each tail adds 1001 scanned bytes: 3003
  // after three still fits, while 4004 after the fourth passes 3022 and is refused.
  const uint32_t tail_at = 4 + 10 * kEntries;
  for (uint32_t i = 0; i < kEntries; ++i) {
    entries.push_back(HandWrittenTrie::entry(static_cast<uint8_t>(i + 1), 1, 1002, tail_at));
  }
  shared_tail.node(kEntries, entries);
  Bytes tail(1000, 'x');
  tail.insert(tail.end(), {0, kExact});
  shared_tail.part(tail);
  EXPECT_EQ(shared_tail.record(4 + 10 * kEntries).check(), NAME_TRIE_TOO_MANY_VISITS);
}

// ---- The encoder and the reader

TEST(NameTrieWriterTest, TheReaderGivesBackTheNamesAndTheForm) {
  const std::vector<TrieName> names = {
      {"example", kExact | kEnd}, {"a.example", kExact}, {"b.a.example", 0x81}, {"org", kEnd}, {"x", kExact}};
  for (TrieForm form : {TrieForm::Tails, TrieForm::Chains}) {
    const TrieRecord record = list_of(names, form);
    ASSERT_EQ(record.check(), NAME_TRIE_SOUND);
    const sd87::writer::DecodedTrie decoded = sd87::writer::decode_name_trie(record.trie());
    EXPECT_EQ(decoded.form, form);
    // By reversed name: "elpmaxe", "elpmaxe.a", "elpmaxe.a.b", "gro", "x".
    const std::vector<TrieName> expected = {names[0], names[1], names[2], names[3], names[4]};
    // The decoder gives the names in the order of their reversed text, which this input already
    // has, and keeps flags such as 0x81 as given.
    EXPECT_EQ(decoded.names, expected);
  }
}

TEST(NameTrieWriterTest, NamesWithAZeroByteOrGivenTwiceAreRefused) {
  // The encoder refuses a name holding a zero byte, which ends a stored name in the trie, and a
  // name given twice even with different flags.
  EXPECT_THROW(sd87::writer::encode_name_trie({{std::string("a\0b", 3), kExact}}, TrieForm::Tails, 0),
               std::invalid_argument);
  EXPECT_THROW(sd87::writer::encode_name_trie({{"a", kExact}, {"a", kEnd}}, TrieForm::Chains, 0),
               std::invalid_argument);
  // The OutOfOrder fault on a trie of one name is expected to throw std::logic_error rather than
  // produce a trie.
  EXPECT_THROW(sd87_testing::broken_trie({{"a", kExact}}, TrieForm::Tails, 0, TrieFault::OutOfOrder), std::logic_error);
}

// The root of a list without names is followed by the bytes its first entry would take.
TEST(NameTrieWriterTest, AnEmptyRootLeavesRoomForItsFirstEntry) {
  const Bytes payload = TelemetryDNSListRecord().names({}).build();
  // V of the empty list is exactly the end of a root's first entry, the least room enter_node
  // accepts for a root, so the check passes.
  EXPECT_EQ(read_le32(payload.data() + kTelemetryDNSListVariableLengthOffset), kNameTrieNodeFirstEntryEnd);
  EXPECT_EQ(TrieRecord(payload).check(), NAME_TRIE_SOUND);
}

}  // namespace
