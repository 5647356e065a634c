/*
 * Tests the stream-data buffer through its operations table, checking each effect against the pool
 * statistics of the bytes tag ("tcpd") and the object tag ("tcvp"). Every test releases each
 * packet it creates, so the fixture's tear-down can find no block of either tag, and allocation
 * failures are forced per tag to reach the error paths.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "km/control/pool.h"
#include "km/status.h"
#include "vconn/vconn.h"
#include "vconn_test_support.h"

namespace {

constexpr ULONG kBytesTag = km::pool_tag("tcpd");
constexpr ULONG kPacketTag = km::pool_tag("tcvp");

using AppPacketDataTest = vconn_module_testing::PacketAllocatorTest;

// Reads as many bytes as the length operation reports, not the capacity.
std::string bytes_of(VconnAppPacketData* packet) {
  return std::string(reinterpret_cast<const char*>(packet->data), packet->ops->length(packet));
}

// A failed creation is only an EXPECT failure, so the test goes on with a null packet.
VconnAppPacketData* create(ULONG64 capacity, UCHAR inbound = 0) {
  VconnAppPacketData* packet = nullptr;
  EXPECT_EQ(CreatePreallocatedVconnAppPacketData(capacity, inbound, &packet), STATUS_SUCCESS);
  return packet;
}

// The length is set before copying, because set_length may replace the buffer; copying first would
// write into the old, possibly smaller buffer.
void fill(VconnAppPacketData* packet, const std::string& text) {
  ASSERT_EQ(packet->ops->set_length(packet, text.size()), STATUS_SUCCESS);
  std::memcpy(packet->data, text.data(), text.size());
}

TEST_F(AppPacketDataTest, ACreatedPacketHoldsItsCapacityTheDirectionAndTheNextSerial) {
  VconnAppPacketData* outbound = create(16);
  VconnAppPacketData* inbound = create(16, 1);
  EXPECT_EQ(outbound->ops->length(outbound), 16u);
  EXPECT_EQ(outbound->capacity, 16u);
  EXPECT_EQ(*outbound->ops->flags(outbound), 0u);
  EXPECT_EQ(*inbound->ops->flags(inbound), kVconnPacketInbound);
  EXPECT_EQ(inbound->ops->kind(inbound), kVconnAppPacketDataKind);
  // The serials are consecutive only because the two packets come from the driver-wide counter
  // back to back.
  EXPECT_EQ(inbound->serial, outbound->serial + 1);
  // 32 is two buffers of 16 bytes, since a creation sets the length to the capacity.
  EXPECT_EQ(km::control::pool_stats(kBytesTag).live_bytes, 32u);

  // The operations are shared, the flags word is the packet's own.
  *inbound->ops->flags(inbound) |= kVconnPacketPush;
  EXPECT_EQ(inbound->flags, kVconnPacketInbound | kVconnPacketPush);
  outbound->ops->release(outbound);
  inbound->ops->release(inbound);
  EXPECT_EQ(km::control::pool_stats(kBytesTag).live_blocks, 0u);
}

TEST_F(AppPacketDataTest, CapacityZeroAllocatesNoBytesUntilALengthIsSet) {
  VconnAppPacketData* first = create(0);
  VconnAppPacketData* second = create(0);
  EXPECT_EQ(first->ops->length(first), 0u);
  EXPECT_NE(first->data, nullptr);
  // Both capacity-0 packets point at the same non-null empty buffer.
  EXPECT_EQ(first->data, second->data);  // the shared empty buffer
  EXPECT_EQ(km::control::pool_stats(kBytesTag).allocations, 0u);

  // Growing from capacity 0 allocates exactly the 10 bytes asked for.
  ASSERT_EQ(first->ops->set_length(first, 10), STATUS_SUCCESS);
  EXPECT_EQ(first->length, 10u);
  EXPECT_EQ(first->capacity, 10u);
  EXPECT_EQ(km::control::pool_stats(kBytesTag).live_bytes, 10u);
  EXPECT_NE(first->data, second->data);
  first->ops->release(first);
  second->ops->release(second);
}

TEST_F(AppPacketDataTest, SetLengthWithinTheCapacityOnlyMovesTheLength) {
  VconnAppPacketData* packet = create(8);
  fill(packet, "abcdefgh");
  PUCHAR bytes = packet->data;
  // Shrinking to 3, then 0, and growing back to 8 stays within the capacity, so the buffer and its
  // bytes are untouched and the creation's allocation is the only one.
  for (ULONG64 length : {ULONG64{3}, ULONG64{0}, ULONG64{8}}) {
    ASSERT_EQ(packet->ops->set_length(packet, length), STATUS_SUCCESS);
    EXPECT_EQ(packet->length, length);
    EXPECT_EQ(packet->capacity, 8u);
    EXPECT_EQ(packet->data, bytes);
  }
  EXPECT_EQ(bytes_of(packet), "abcdefgh");
  EXPECT_EQ(km::control::pool_stats(kBytesTag).allocations, 1u);
  packet->ops->release(packet);
}

TEST_F(AppPacketDataTest, GrowingReplacesTheBufferByOneOfExactlyTheLengthHoldingTheOldBytes) {
  VconnAppPacketData* packet = create(8);
  fill(packet, "abcdefgh");
  // Cutting the length to 3 first means only "abc" is copied into the 12-byte buffer; its other
  // bytes are not checked.
  ASSERT_EQ(packet->ops->set_length(packet, 3), STATUS_SUCCESS);
  ASSERT_EQ(packet->ops->set_length(packet, 12), STATUS_SUCCESS);
  EXPECT_EQ(packet->length, 12u);
  EXPECT_EQ(packet->capacity, 12u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(packet->data), 3), "abc");  // the old length is kept
  const km::control::TagStats bytes = km::control::pool_stats(kBytesTag);
  // One live block: the old 8-byte buffer was freed when it was replaced.
  EXPECT_EQ(bytes.live_blocks, 1u);
  EXPECT_EQ(bytes.live_bytes, 12u);
  packet->ops->release(packet);
}

TEST_F(AppPacketDataTest, AGrowthThatCannotAllocateKeepsTheOldBuffer) {
  VconnAppPacketData* packet = create(4);
  fill(packet, "abcd");
  PUCHAR bytes = packet->data;
  // Failing the bytes allocator makes the growth to 64 fail; it is turned back on before the
  // checks.
  km::control::fail_allocations(kBytesTag, true);
  EXPECT_EQ(packet->ops->set_length(packet, 64), STATUS_INSUFFICIENT_RESOURCES);
  km::control::fail_allocations(kBytesTag, false);
  EXPECT_EQ(packet->data, bytes);
  EXPECT_EQ(packet->length, 4u);
  EXPECT_EQ(packet->capacity, 4u);
  EXPECT_EQ(bytes_of(packet), "abcd");
  packet->ops->release(packet);
}

TEST_F(AppPacketDataTest, BlockAtGivesTheBytesFromTheOffsetOnAndNothingAtOrPastTheEnd) {
  VconnAppPacketData* packet = create(6);
  fill(packet, "abcdef");
  struct Case {
    ULONG64 offset;
    bool inside;
    ULONG64 available;
  };
  // Offset 5 of a 6-byte length still gives 1 byte; offsets 6 and 100 are at and past the end.
  for (const Case& c : {Case{0, true, 6}, Case{4, true, 2}, Case{5, true, 1}, Case{6, false, 0}, Case{100, false, 0}}) {
    // The sentinels 1 and 99 show both outputs are written even at or past the end.
    PUCHAR data = reinterpret_cast<PUCHAR>(1);
    ULONG64 available = 99;
    // A write access is asked for, though block_at does not check it.
    EXPECT_EQ(packet->ops->block_at(packet, kVconnAccessWrite, c.offset, &data, &available), STATUS_SUCCESS);
    EXPECT_EQ(available, c.available) << c.offset;
    EXPECT_EQ(data, c.inside ? packet->data + c.offset : nullptr) << c.offset;
  }
  packet->ops->release(packet);
}

TEST_F(AppPacketDataTest, ReferencesKeepThePacketAndTheLastReleaseFreesBothBlocks) {
  VconnAppPacketData* packet = create(5);
  // The creation's reference makes add_ref answer 2.
  EXPECT_EQ(packet->ops->add_ref(packet), 2);
  EXPECT_EQ(packet->ops->release(packet), 1);
  // The bytes stay allocated while one reference remains.
  EXPECT_EQ(km::control::pool_stats(kBytesTag).live_blocks, 1u);
  EXPECT_EQ(packet->ops->release(packet), 0);
  EXPECT_EQ(km::control::pool_stats(kBytesTag).live_blocks, 0u);
}

TEST_F(AppPacketDataTest, ACreationThatFailsReturnsTheStatusAndLeavesNothing) {
  EXPECT_EQ(CreatePreallocatedVconnAppPacketData(4, 0, nullptr), STATUS_INVALID_PARAMETER);

  // No object (first, while the allocator has no block cached), then no bytes.
  for (ULONG tag : {kPacketTag, kBytesTag}) {
    auto* packet = reinterpret_cast<VconnAppPacketData*>(1);
    // Failing "tcvp" stops the object's creation; failing "tcpd" lets the object be made but not
    // its 4 bytes, so it is released again. Either way the sentinel is cleared to null.
    km::control::fail_allocations(tag, true);
    EXPECT_EQ(CreatePreallocatedVconnAppPacketData(4, 0, &packet), STATUS_INSUFFICIENT_RESOURCES);
    km::control::fail_allocations(tag, false);
    EXPECT_EQ(packet, nullptr);
  }
  // The tear-down finds no block of either tag.
}

}  // namespace
