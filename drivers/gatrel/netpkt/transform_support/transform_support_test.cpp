// What the packet transforms share: the outgoing sequence numbers up to the last one a peer accepts,
// and the ICV text and comparison of their log lines and checks.

#include "netpkt/transform_support.h"

#include <gtest/gtest.h>

#include <string>

#include "km/status.h"

namespace {

// 0x7FFFFFFF crosses the sign of the LONG the counter is exchanged as. The last two cases fail,
// leave sequence at 0 and leave the counter as it was.
TEST(TransformSupportTest, SequenceNumbersCountFromOneAndStopAtTheLastAcceptedOne) {
  const struct {
    ULONG counter;
    NTSTATUS status;
    ULONG handed_out;
    ULONG counter_after;
  } cases[] = {
      {0, STATUS_SUCCESS, 1, 1},
      {41, STATUS_SUCCESS, 42, 42},
      {0x7FFFFFFF, STATUS_SUCCESS, 0x80000000, 0x80000000},
      {kTransformLastSequence - 1, STATUS_SUCCESS, kTransformLastSequence, kTransformLastSequence},
      {kTransformLastSequence, STATUS_UNSUCCESSFUL, 0, kTransformLastSequence},
      {0xFFFFFFFF, STATUS_UNSUCCESSFUL, 0, 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.counter));
    // A fresh association for each case, so no case sees another's counter.
    SecurityAssociation association = {};
    association.sequence = c.counter;
    ULONG sequence = 0;
    EXPECT_EQ(PacketTransform_NextSequence(&association, &sequence), c.status);
    EXPECT_EQ(sequence, c.handed_out);
    EXPECT_EQ(association.sequence, c.counter_after);
  }
}

TEST(TransformSupportTest, IcvTextIsUpperCaseAndCutAtTwentyBytes) {
  UCHAR bytes[24];
  // Bytes 0xA0 to 0xB7, so every byte starts with a letter digit and upper case shows.
  for (UCHAR i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<UCHAR>(0xA0 + i);
  EXPECT_STREQ(TransformHexOf(bytes, 3).text, "A0A1A2");
  EXPECT_STREQ(TransformHexOf(bytes, 0).text, "");
  // The 24 bytes are cut to 20, which print as 40 digits.
  EXPECT_EQ(std::string(TransformHexOf(bytes, sizeof bytes).text).size(), 40u);
  UCHAR other[24];
  std::copy(bytes, bytes + sizeof bytes, other);
  EXPECT_TRUE(TransformEqualInConstantTime(bytes, other, sizeof bytes));
  // Only the last byte differs, so comparing just the first 23 bytes still finds them equal.
  other[23] ^= 0x01;
  EXPECT_FALSE(TransformEqualInConstantTime(bytes, other, sizeof bytes));
  EXPECT_TRUE(TransformEqualInConstantTime(bytes, other, 23));
}

}  // namespace
