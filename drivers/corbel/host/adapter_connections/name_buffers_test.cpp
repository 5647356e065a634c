// How a record's name changes: in place when its buffer holds the text, else in a larger buffer
// (half as much again, at most 65534 bytes) that replaces the old one, which stays readable until
// the record goes; texts over 65532 bytes refused; and the swap of two descriptors.
#include <gtest/gtest.h>

#include <string>

#include "adapter_test_support.h"
#include "km/control/pool.h"

namespace {

using adapter_testing::counted;
using adapter_testing::text_of;
using NameBuffersTest = corbel_testing::CorbelTest;

// A name as a record holds it: in a name buffer, freed with everything it replaced.
class HeldName {
 public:
  // A buffer of `size` bytes; none for 0.
  explicit HeldName(USHORT size = 0) {
    if (size != 0) {
      EXPECT_EQ(adapter_name_alloc(&name_, size), STATUS_SUCCESS);
    }
  }
  ~HeldName() { adapter_name_free(&name_); }
  HeldName(const HeldName&) = delete;
  HeldName& operator=(const HeldName&) = delete;
  UNICODE_STRING* get() { return &name_; }

 private:
  UNICODE_STRING name_{};
};

struct UpdateCase {
  const char* name;
  USHORT buffer;         // bytes of the target's buffer; 0: none
  std::u16string first;  // the target's text before (fits the buffer)
  size_t length;         // characters of the new text
  bool in_place;
  USHORT maximum;  // MaximumLength afterwards
};

class UpdateFieldTest : public NameBuffersTest, public ::testing::WithParamInterface<UpdateCase> {};

TEST_P(UpdateFieldTest, WritesInPlaceOrGrowsTheBuffer) {
  const UpdateCase& c = GetParam();
  HeldName target(c.buffer);
  if (!c.first.empty()) {
    const UNICODE_STRING first = counted(c.first);
    ASSERT_EQ(UpdateAdapterConnection_US_Field(target.get(), &first), STATUS_SUCCESS);
  }
  const PWCH before = target.get()->Buffer;
  std::u16string text(c.length, u'n');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char16_t>(u'a' + i % 26);
  const UNICODE_STRING source = counted(text);
  ASSERT_EQ(UpdateAdapterConnection_US_Field(target.get(), &source), STATUS_SUCCESS);
  EXPECT_EQ(text_of(*target.get()), text);
  EXPECT_EQ(target.get()->Buffer[text.size()], u'\0') << "zero-terminated";
  EXPECT_EQ(target.get()->Buffer == before, c.in_place);
  EXPECT_EQ(target.get()->MaximumLength, c.maximum);
  if (!c.in_place && before != nullptr) {
    EXPECT_EQ(std::u16string(before, c.first.size()), c.first) << "the replaced buffer is still there";
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, UpdateFieldTest,
                         ::testing::Values(UpdateCase{"InPlace", 256, u"Old", 10, true, 256},
                                           UpdateCase{"ShorterInPlace", 256, u"A longer old name", 2, true, 256},
                                           UpdateCase{"ExactlyRoomForTheTerminator", 22, u"", 10, true, 22},
                                           // 20 bytes and the terminator need 22: (20 + 2) * 3 / 2 = 33.
                                           UpdateCase{"NoRoomForTheTerminator", 20, u"Old", 10, false, 33},
                                           UpdateCase{"FromNoBuffer", 0, u"", 4, false, 15},
                                           UpdateCase{"BeyondTheRasNameBuffer", 256, u"x", 200, false, 603},
                                           UpdateCase{"TheLargestBufferIsCapped", 256, u"Old", 30000, false, 65534},
                                           UpdateCase{"TheLongestText", 256, u"Old", 32766, false, 65534}),
                         [](const ::testing::TestParamInfo<UpdateCase>& param) {
                           return std::string(param.param.name);
                         });

TEST_F(NameBuffersTest, AnEqualTextOrTheSameDescriptorChangesNothing) {
  HeldName target(8);
  const std::u16string text = u"abc";
  const UNICODE_STRING source = counted(text);
  ASSERT_EQ(UpdateAdapterConnection_US_Field(target.get(), &source), STATUS_SUCCESS);
  const PWCH buffer = target.get()->Buffer;
  target.get()->Buffer[3] = u'#';  // an equal text does not even rewrite the terminator
  EXPECT_EQ(UpdateAdapterConnection_US_Field(target.get(), &source), STATUS_SUCCESS);
  EXPECT_EQ(target.get()->Buffer[3], u'#');
  EXPECT_EQ(UpdateAdapterConnection_US_Field(target.get(), target.get()), STATUS_SUCCESS);
  EXPECT_EQ(target.get()->Buffer, buffer);
  EXPECT_EQ(text_of(*target.get()), u"abc");
}

TEST_F(NameBuffersTest, ATextBeyond65532BytesIsRefusedAndTheNameKept) {
  HeldName target(16);
  const std::u16string old = u"old";
  const UNICODE_STRING old_source = counted(old);
  ASSERT_EQ(UpdateAdapterConnection_US_Field(target.get(), &old_source), STATUS_SUCCESS);
  const std::u16string text(32767, u'x');
  const UNICODE_STRING source = counted(text);
  EXPECT_EQ(UpdateAdapterConnection_US_Field(target.get(), &source), STATUS_NAME_TOO_LONG);
  EXPECT_EQ(text_of(*target.get()), u"old");
  EXPECT_EQ(target.get()->MaximumLength, 16);
}

TEST_F(NameBuffersTest, ABufferThatCannotBeHadLeavesTheName) {
  HeldName target(16);
  const std::u16string old = u"old";
  const UNICODE_STRING old_source = counted(old);
  ASSERT_EQ(UpdateAdapterConnection_US_Field(target.get(), &old_source), STATUS_SUCCESS);
  const std::u16string text(3000, u'x');  // beyond the size classes: a pool block of the strings' tag
  const UNICODE_STRING source = counted(text);
  km::control::fail_allocations(km::pool_tag("tUSn"), true);
  EXPECT_EQ(UpdateAdapterConnection_US_Field(target.get(), &source), STATUS_INSUFFICIENT_RESOURCES);
  km::control::fail_allocations(km::pool_tag("tUSn"), false);
  EXPECT_EQ(text_of(*target.get()), u"old");
}

TEST_F(NameBuffersTest, ReplacedBuffersGoWithTheName) {
  const uint64_t live_before = km::control::pool_stats(km::pool_tag("tUSn")).live_blocks;
  {
    HeldName target;
    // Beyond the size classes, so that each buffer is a pool block of its own.
    for (size_t length : {2100u, 3300u, 5000u}) {
      const std::u16string text(length, u'x');
      const UNICODE_STRING source = counted(text);
      ASSERT_EQ(UpdateAdapterConnection_US_Field(target.get(), &source), STATUS_SUCCESS);
    }
    EXPECT_EQ(km::control::pool_stats(km::pool_tag("tUSn")).live_blocks, live_before + 3);
  }
  EXPECT_EQ(km::control::pool_stats(km::pool_tag("tUSn")).live_blocks, live_before);
}

TEST_F(NameBuffersTest, SwapUnicodeStringsExchangesTheDescriptors) {
  WCHAR one[] = u"one";
  WCHAR three[] = u"three";
  UNICODE_STRING first = {6, 8, one};
  UNICODE_STRING second = {10, 12, three};
  SwapUnicodeStrings(&first, &second);
  EXPECT_EQ(first.Buffer, three);
  EXPECT_EQ(first.Length, 10);
  EXPECT_EQ(first.MaximumLength, 12);
  EXPECT_EQ(second.Buffer, one);
  EXPECT_EQ(second.Length, 6);
  EXPECT_EQ(second.MaximumLength, 8);
  SwapUnicodeStrings(&first, &first);
  EXPECT_EQ(first.Buffer, three);
  EXPECT_EQ(first.Length, 10);
}

}  // namespace
