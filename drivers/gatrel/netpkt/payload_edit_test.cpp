// Gatrel's payload edits (netpkt/payload.h) on packets over NET_BUFFERs and on linear packets: the
// block table's edge cases, a randomized model against a flat copy of the payload, the MDL chains
// built from edited packets, and completion once the last use goes, also from two threads at once.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/objects.h"
#include "km/control/pool.h"
#include "km/mdl.h"
#include "km/pool.h"
#include "km/status.h"
#include "netpkt/payload.h"
#include "packet_test_support.h"
#include "testing/frames/block_table.h"
#include "testing/kernel/background_thread.h"

namespace {

using namespace packet_testing;

// Pool tag of the packet's own payload memory. Tests count its live blocks and make its
// allocations fail on purpose.
constexpr ULONG kPacketTag = km::pool_tag("tLpd");
// Pool tag of linear packet allocations, checked for leaks and made to fail in the creation tests.
constexpr ULONG kLinearTag = km::pool_tag("tppb");

using PayloadEditTest = PipelineTest;

// A frame whose packet has Gatrel's table installed, as the processing installs it.
std::unique_ptr<Frame> edited_frame(const Bytes& bytes, std::vector<ULONG> splits, FakeAdapter* adapter = nullptr,
                                ULONG data_offset = 0) {
  // `splits` are the MDL boundaries within `bytes`. `data_offset` bytes at the front are skipped
  // by the NET_BUFFER.
  ndis::control::NetBufferShape shape;
  shape.bytes = bytes;
  shape.mdl_splits = std::move(splits);
  shape.data_offset = data_offset;
  auto frame = make_frame({shape}, {adapter});
  // Without this the packet keeps whatever table creation gave it, and the gExternalPacketOps
  // paths under test would not be the ones its wrappers dispatch to.
  if (frame->record != nullptr && frame->packet(0) != nullptr) frame->packet(0)->ops = &gExternalPacketOps;
  return frame;
}

// Byte i is seed + 7·i, wrapping at 256, so seed 1 gives 1, 8, 15, … A misplaced byte shows up in
// a comparison.
Bytes pattern(size_t length, UCHAR seed) {
  Bytes bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<UCHAR>(seed + i * 7);
  return bytes;
}

// The first MDL behind the synthetic header, as the host finds the chain's head.
PMDL chain_head(const ExternalPacket* packet) {
  // Adds up block lengths and returns the MDL of the first non-empty block whose end passes
  // header_size. For example, with header_size 14 and blocks of 14 and 60 bytes, the first ends at
  // 14, not past it, so the second block's MDL is returned.
  ULONG64 end = 0;
  for (ULONG64 i = 0; i < packet->payload.block_count; ++i) {
    const PayloadBlock& block = packet->payload.blocks[i];
    end += block.length;
    if (block.length != 0 && block.mdl != nullptr && end > packet->payload.header_size) return block.mdl;
  }
  return nullptr;
}

// Chunk data starts right after the MemArenaChunk header. A range counts only if it lies wholly
// within one chunk's used bytes.
bool inside_arena(const MemArena& arena, const void* p, size_t length) {
  for (const MemArenaChunk* chunk = arena.head; chunk != nullptr; chunk = chunk->next) {
    const auto* data = reinterpret_cast<const UCHAR*>(chunk + 1);
    if (p >= data && static_cast<const UCHAR*>(p) + length <= data + chunk->used) return true;
  }
  return false;
}

// ---- Edge cases of the block table

TEST_F(PayloadEditTest, AnInsertAtTheEndOfACopiedFrameGrowsItsBlockInPlace) {
  // The 6 MDL runs are copied into one block of the packet's own (see the count of 1 below), so
  // there is spare room behind the payload's end.
  const Bytes bytes = ethernet_frame(ipv4_packet());
  auto frame = edited_frame(bytes, frames::even_runs(bytes.size(), 6));
  ExternalPacket* packet = frame->packet(0);
  ASSERT_EQ(packet->payload.block_count, 1u);
  const PUCHAR end = packet->payload.blocks[0].data + bytes.size();

  PUCHAR inserted = nullptr;
  ASSERT_EQ(gExternalPacketOps.InsertPayload(packet, bytes.size(), 8, &inserted), STATUS_SUCCESS);
  // Growing in place gives back a pointer just past the existing bytes rather than a new block.
  EXPECT_EQ(inserted, end);
  EXPECT_EQ(packet->payload.block_count, 1u);
  EXPECT_EQ(packet->payload.payload_size, bytes.size() + 8);
  EXPECT_EQ(packet->state_flags & kPacketModified, 0);  // writing the new bytes sets it
  EXPECT_BLOCK_TABLE_HOLDS(packet->payload);
  ASSERT_EQ(ExternalPacketWritePayload(packet, bytes.size(), 8, pattern(8, 1).data()), STATUS_SUCCESS);
  EXPECT_EQ(packet->state_flags & kPacketModified, kPacketModified);
  Bytes expected = bytes;
  const Bytes tail = pattern(8, 1);
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(payload_of(packet), expected);
  // The 62 spare bytes are used up after 54 more; then a block of its own follows.
  ASSERT_EQ(gExternalPacketOps.InsertPayload(packet, bytes.size() + 8, 54, &inserted), STATUS_SUCCESS);
  EXPECT_EQ(packet->payload.block_count, 1u);
  // After 8 and 54 inserted bytes the 62 spare bytes are gone, so this one byte needs a block of
  // its own: the count becomes 2.
  ASSERT_EQ(gExternalPacketOps.InsertPayload(packet, bytes.size() + 62, 1, &inserted), STATUS_SUCCESS);
  EXPECT_EQ(packet->payload.block_count, 2u);
  EXPECT_BLOCK_TABLE_HOLDS(packet->payload);
}

// With no splits the frame is one read-only block over the NET_BUFFER memory. An insert at 34 cuts
// it into a 34-byte head, the new owned 8 bytes and the tail. The head and tail share one buffer,
// which now has 2 block references. Unlike the insert at the end, this marks the packet modified.
TEST_F(PayloadEditTest, AnInsertInsideAReadOnlyBlockSplitsItAroundANewBlock) {
  const Bytes bytes = ethernet_frame(ipv4_packet());
  auto frame = edited_frame(bytes, {});
  ExternalPacket* packet = frame->packet(0);
  const PUCHAR start = packet->payload.blocks[0].data;

  PUCHAR inserted = nullptr;
  ASSERT_EQ(gExternalPacketOps.InsertPayload(packet, 34, 8, &inserted), STATUS_SUCCESS);
  const PayloadBlockTable& table = packet->payload;
  ASSERT_EQ(table.block_count, 3u);
  EXPECT_EQ(table.blocks[0].data, start);
  EXPECT_EQ(table.blocks[0].length, 34u);
  EXPECT_EQ(table.blocks[1].data, inserted);
  EXPECT_EQ(table.blocks[1].length, 8u);
  EXPECT_EQ(table.blocks[1].buffer->flags, kPayloadBufferOwned);
  EXPECT_EQ(table.blocks[2].data, start + 34);
  EXPECT_EQ(table.blocks[0].buffer, table.blocks[2].buffer);
  EXPECT_EQ(table.blocks[0].buffer->block_references, 2);
  EXPECT_EQ(packet->state_flags & kPacketModified, kPacketModified);
  EXPECT_BLOCK_TABLE_HOLDS(table);
  Bytes expected = bytes;
  const Bytes middle = pattern(8, 3);
  std::memcpy(inserted, middle.data(), middle.size());
  expected.insert(expected.begin() + 34, middle.begin(), middle.end());
  EXPECT_EQ(payload_of(packet), expected);
}

TEST_F(PayloadEditTest, ASeventeenthBlockIsRefusedAndThePayloadStaysAsItWas) {
  const Bytes bytes = ethernet_frame(ipv4_packet(200));
  auto frame = edited_frame(bytes, {});
  ExternalPacket* packet = frame->packet(0);
  // Each insert into the middle of a read-only piece adds two blocks: 1, 3, ... 15.
  for (ULONG64 i = 0; i < 7; ++i) {
    // Inserts at 10, 30, … 130 each land inside a read-only block, so the table ends with 15
    // blocks.
    ASSERT_EQ(ExternalPacketInsertPayload(packet, 10 + i * 20, 1), STATUS_SUCCESS) << i;
  }
  ASSERT_EQ(packet->payload.block_count, 15u);
  const Bytes before = payload_of(packet);
  const auto stats = km::control::pool_stats(kPacketTag);

  PUCHAR inserted = nullptr;
  // Inserting at 180 would add two blocks, making 17, so the raw table slot refuses it.
  EXPECT_EQ(gExternalPacketOps.InsertPayload(packet, 180, 4, &inserted), STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(gExternalPacketOps.DeletePayload(packet, 181, 1), STATUS_SUCCESS);  // a cut splits: 16
  EXPECT_EQ(gExternalPacketOps.InsertPayload(packet, 185, 4, &inserted), STATUS_NOT_IMPLEMENTED);
  // A second cut would make 17 blocks, so it is refused like the inserts.
  EXPECT_EQ(gExternalPacketOps.DeletePayload(packet, 186, 1), STATUS_NOT_IMPLEMENTED);
  Bytes expected = before;
  expected.erase(expected.begin() + 181);
  EXPECT_EQ(payload_of(packet), expected);
  EXPECT_EQ(packet->payload.block_count, 16u);
  // The block allocated for a refused insert is freed again, so no packet memory stays behind.
  EXPECT_EQ(km::control::pool_stats(kPacketTag).live_blocks, stats.live_blocks);  // the new block went again
  EXPECT_BLOCK_TABLE_HOLDS(packet->payload);

  // The payload operations fall back to one linear block, which has room.
  ASSERT_EQ(ExternalPacketInsertPayload(packet, 185, 4), STATUS_SUCCESS);
  // The wrapper, unlike the raw slot, recovers by linearising into one writable block with room
  // for the 4 bytes.
  EXPECT_EQ(packet->payload.block_count, 1u);
  EXPECT_EQ(packet->payload.payload_size, expected.size() + 4);
  Bytes grown = payload_of(packet);
  grown.erase(grown.begin() + 185, grown.begin() + 189);
  EXPECT_EQ(grown, expected);
  EXPECT_BLOCK_TABLE_HOLDS(packet->payload);
}

TEST_F(PayloadEditTest, AWriteOnAReadOnlyBlockIsRefusedAndBlockAccessCopies) {
  const Bytes bytes = ethernet_frame(ipv4_packet());
  // A split at 30 gives two read-only runs: 0–30 and 30 onward.
  auto frame = edited_frame(bytes, {30});
  ExternalPacket* packet = frame->packet(0);

  PUCHAR data = nullptr;
  ULONG64 run = 0;
  // Neither block access nor a write may touch NET_BUFFER memory in place, and the refused write
  // leaves the bytes unchanged.
  EXPECT_EQ(gExternalPacketOps.GetPayloadBlock(packet, kPacketBlockWrite, 10, &data, &run), STATUS_ACCESS_DENIED);
  EXPECT_EQ(ExternalPacketWritePayload(packet, 10, 4, pattern(4, 9).data()), STATUS_ACCESS_DENIED);
  EXPECT_EQ(payload_of(packet), bytes);

  UCHAR buffer[64] = {};
  ULONG64 available = 0;
  UCHAR in_place = 9;
  ASSERT_EQ(PayloadBlockAccessEx(packet, 10, 8, kPacketBlockRead, buffer, sizeof buffer, &data, &available, &in_place),
            STATUS_SUCCESS);
  EXPECT_EQ(in_place, 1);
  // A read in place reaches to the end of the first run: 30 − 10 = 20 bytes.
  EXPECT_EQ(available, 20u);
  EXPECT_EQ(data, packet->payload.blocks[0].data + 10);
  ASSERT_EQ(
      PayloadBlockAccessEx(packet, 10, 8, kPacketBlockWrite, buffer, sizeof buffer, &data, &available, &in_place),
      STATUS_SUCCESS);
  // Write access to a read-only block is served from the caller's buffer instead, holding just the
  // 8 requested bytes.
  EXPECT_EQ(in_place, 0);
  EXPECT_EQ(data, buffer);
  EXPECT_EQ(available, 8u);
  EXPECT_EQ(Bytes(buffer, buffer + 8), Bytes(bytes.begin() + 10, bytes.begin() + 18));
  // Across the two runs: copied.
  ASSERT_EQ(PayloadBlockAccessEx(packet, 25, 10, kPacketBlockRead, buffer, sizeof buffer, &data, &available, &in_place),
            STATUS_SUCCESS);
  EXPECT_EQ(in_place, 0);
  EXPECT_EQ(Bytes(buffer, buffer + 10), Bytes(bytes.begin() + 25, bytes.begin() + 35));
  // Bytes 25–35 cross the run boundary and so need a copy; a 9-byte buffer cannot hold the 10
  // bytes.
  EXPECT_EQ(PayloadBlockAccessEx(packet, 25, 10, kPacketBlockRead, buffer, 9, &data, &available, &in_place),
            STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(packet->state_flags & kPacketModified, 0);
}

TEST_F(PayloadEditTest, AContinuousPayloadPastTheEndIsSuccessWithoutAPointerAndAcrossBlocksIsMade) {
  const Bytes bytes = ethernet_frame(ipv4_packet());
  auto frame = edited_frame(bytes, {20, 40});
  ExternalPacket* packet = frame->packet(0);
  PUCHAR data = reinterpret_cast<PUCHAR>(1);
  // A window that reaches past the end, even from offset ~0 where offset + length wraps, succeeds
  // with a null pointer rather than failing.
  EXPECT_EQ(ExternalPacketGetContinuousPayload(packet, bytes.size() - 3, 4, &data, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(ExternalPacketGetContinuousPayload(packet, ~ULONG64{0}, 2, &data, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(data, nullptr);

  ULONG64 contiguous = 0;
  // Bytes 10–50 span the runs split at 20 and 40, so they are gathered into one contiguous block.
  ASSERT_EQ(ExternalPacketGetContinuousPayload(packet, 10, 40, &data, &contiguous), STATUS_SUCCESS);
  EXPECT_EQ(contiguous, 40u);
  EXPECT_EQ(Bytes(data, data + 40), Bytes(bytes.begin() + 10, bytes.begin() + 50));
  EXPECT_EQ(packet->state_flags & kPacketModified, 0);  // made contiguous for reading only
  EXPECT_EQ(payload_of(packet), bytes);
  EXPECT_BLOCK_TABLE_HOLDS(packet->payload);

  // A table without slot 7 cannot make it.
  ExternalPacketOps reduced = gExternalPacketOps;
  // MakeContinuous is the slot the window needs when bytes span runs; without it the request
  // reports STATUS_NOT_IMPLEMENTED. The ops are restored before the frame goes.
  reduced.MakeContinuous = nullptr;
  auto other = edited_frame(bytes, {20});
  other->packet(0)->ops = &reduced;
  EXPECT_EQ(ExternalPacketGetContinuousPayload(other->packet(0), 10, 20, &data, nullptr), STATUS_NOT_IMPLEMENTED);
  other->packet(0)->ops = &gExternalPacketOps;
}

// The source range is checked as well as the destination: a move never reads past the payload.
TEST_F(PayloadEditTest, AMoveWhoseSourceReachesPastThePayloadIsRefused) {
  const Bytes bytes = ethernet_frame(ipv4_packet());
  auto frame = edited_frame(bytes, frames::even_runs(bytes.size(), 6));
  ExternalPacket* packet = frame->packet(0);
  const ULONG64 size = bytes.size();
  // The source ends 4 bytes past the payload. The next two lines use offsets where offset + 8
  // wraps, which must still be refused.
  EXPECT_EQ(ExternalPacketMovePayload(packet, size - 4, 8, 0), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ExternalPacketMovePayload(packet, ~ULONG64{0} - 2, 8, 0), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ExternalPacketMovePayload(packet, 0, 8, size - 4), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ExternalPacketMovePayload(packet, 0, 8, ~ULONG64{0} - 2), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(payload_of(packet), bytes);
  EXPECT_EQ(packet->state_flags & kPacketModified, 0);
}

struct MoveCase {
  const char* name;
  ULONG64 source;
  ULONG64 length;
  ULONG64 destination;
};

// Each move is checked against std::memmove, which copies overlapping ranges as they were before
// the move.
TEST_F(PayloadEditTest, OverlappingMovesEitherWayCopyTheBytesAsTheyWere) {
  const MoveCase cases[] = {
      {"up by 5 over runs", 10, 60, 15},
      {"down by 5 over runs", 15, 60, 10},
      {"up by 1", 0, 90, 1},
      {"down by 1", 1, 90, 0},
      {"apart", 0, 20, 50},
  };
  const Bytes bytes = ethernet_frame(ipv4_packet());
  for (const MoveCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Splits at 7, 33 and 61 give read-only runs that each move below has to cross.
    auto frame = edited_frame(bytes, {7, 33, 61});
    ExternalPacket* packet = frame->packet(0);
    // Read-only runs: the first attempt linearises, the second moves.
    ASSERT_EQ(ExternalPacketMovePayload(packet, c.source, c.length, c.destination), STATUS_SUCCESS);
    Bytes expected = bytes;
    std::memmove(expected.data() + c.destination, bytes.data() + c.source, c.length);
    EXPECT_EQ(payload_of(packet), expected);
    EXPECT_BLOCK_TABLE_HOLDS(packet->payload);
    // Over several writable blocks.
    auto split = edited_frame(bytes, {});
    ExternalPacket* other = split->packet(0);
    // Each insert into the copied payload adds owned blocks, so the move later runs over a table
    // of several writable blocks.
    for (ULONG64 at : {20u, 45u, 70u}) ASSERT_EQ(ExternalPacketInsertPayload(other, at, 3), STATUS_SUCCESS);
    // A change of 0 only linearises, so `start` is captured from one writable block.
    ASSERT_EQ(ExternalPacketSetNewPayloadSize(other, 0, nullptr), STATUS_SUCCESS);
    const Bytes start = payload_of(other);
    ASSERT_EQ(ExternalPacketInsertPayload(other, 30, 2), STATUS_SUCCESS);
    ASSERT_EQ(ExternalPacketWritePayload(other, 30, 2, pattern(2, 5).data()), STATUS_SUCCESS);
    Bytes base = start;
    // pattern(2, 5) is {5, 12}, the bytes just written at offset 30.
    base.insert(base.begin() + 30, {5, 12});
    ASSERT_EQ(payload_of(other), base);
    ASSERT_GT(other->payload.block_count, 1u);
    ASSERT_EQ(ExternalPacketMovePayload(other, c.source, c.length, c.destination), STATUS_SUCCESS);
    Bytes moved = base;
    std::memmove(moved.data() + c.destination, base.data() + c.source, c.length);
    EXPECT_EQ(payload_of(other), moved);
  }
}

// A table whose deletion fails once: ExternalPacketReplacePayload takes its insertion back.
std::atomic<int> g_failing_deletes{0};
// fetch_sub returns the value before the decrement. With the counter at 1 the first call fails and
// leaves 0. Later calls see 0 or less and pass through to the real deletion.
NTSTATUS failing_delete(PVOID packet, ULONG64 offset, ULONG64 length) {
  if (g_failing_deletes.fetch_sub(1) > 0) return STATUS_INSUFFICIENT_RESOURCES;
  return gExternalPacketOps.DeletePayload(packet, offset, length);
}

TEST_F(PayloadEditTest, AReplaceWhoseDeletionFailsIsRolledBack) {
  const Bytes bytes = ethernet_frame(ipv4_packet());
  auto frame = edited_frame(bytes, {30});
  ExternalPacket* packet = frame->packet(0);
  ExternalPacketOps failing = gExternalPacketOps;
  failing.DeletePayload = failing_delete;
  packet->ops = &failing;
  g_failing_deletes = 1;
  PUCHAR data = reinterpret_cast<PUCHAR>(1);
  // Replacing the 20 bytes at 14 (the IPv4 header) with 24: the insertion succeeds, the failed
  // deletion takes it back, and `data` comes back null.
  EXPECT_EQ(ExternalPacketReplacePayload(packet, 14, 20, 24, &data), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(payload_of(packet), bytes);
  EXPECT_BLOCK_TABLE_HOLDS(packet->payload);

  ASSERT_EQ(ExternalPacketReplacePayload(packet, 14, 20, 24, &data), STATUS_SUCCESS);
  ASSERT_NE(data, nullptr);
  std::memcpy(data, pattern(24, 2).data(), 24);
  Bytes expected = bytes;
  expected.erase(expected.begin() + 14, expected.begin() + 34);
  const Bytes header = pattern(24, 2);
  expected.insert(expected.begin() + 14, header.begin(), header.end());
  EXPECT_EQ(payload_of(packet), expected);
  // A new length of 0 deletes only, so no pointer is handed back.
  EXPECT_EQ(ExternalPacketReplacePayload(packet, 14, 24, 0, &data), STATUS_SUCCESS);
  EXPECT_EQ(data, nullptr);
  // The payload is now expected.size() − 24 bytes long. An old range from expected.size() − 30 for
  // 20 bytes ends 14 bytes past it.
  EXPECT_EQ(ExternalPacketReplacePayload(packet, expected.size() - 30, 20, 4, &data), STATUS_INVALID_PARAMETER);
  packet->ops = &gExternalPacketOps;
}

TEST_F(PayloadEditTest, ANewPayloadSizeLinearisesAndResizes) {
  const Bytes bytes = ethernet_frame(ipv4_packet());
  auto frame = edited_frame(bytes, {20, 40, 60});
  ExternalPacket* packet = frame->packet(0);
  ULONG64 old_size = 0;
  // A change of 0 linearises the three runs into one block and reports the size before the call.
  ASSERT_EQ(ExternalPacketSetNewPayloadSize(packet, 0, &old_size), STATUS_SUCCESS);
  EXPECT_EQ(old_size, bytes.size());
  EXPECT_EQ(packet->payload.block_count, 1u);
  EXPECT_EQ(payload_of(packet), bytes);
  ASSERT_EQ(ExternalPacketSetNewPayloadSize(packet, -10, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(payload_of(packet), Bytes(bytes.begin(), bytes.end() - 10));
  // Shrinking by the whole size would leave an empty payload, which is refused.
  EXPECT_EQ(ExternalPacketSetNewPayloadSize(packet, -static_cast<LONG64>(bytes.size()), nullptr),
            STATUS_INVALID_PARAMETER);
  auto grown = edited_frame(bytes, {20, 40, 60});
  // Growing by 30 stays one block because the copy made when linearising leaves tailroom.
  ASSERT_EQ(ExternalPacketSetNewPayloadSize(grown->packet(0), 30, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(grown->packet(0)->payload.block_count, 1u);  // grown into its tailroom
  EXPECT_EQ(grown->packet(0)->payload.payload_size, bytes.size() + 30);
  EXPECT_BLOCK_TABLE_HOLDS(grown->packet(0)->payload);
}

// A payload that is one writable block already, with no room behind it, still ends as one block
// when it grows: the callers (a transform that encrypts the packet in place) write it as one run.
TEST_F(PayloadEditTest, AGrownPayloadIsOneBlockAlsoWithoutRoomBehindIt) {
  const Bytes bytes = ethernet_frame(ipv4_packet());
  auto frame = edited_frame(bytes, {20, 40});
  ExternalPacket* packet = frame->packet(0);
  // Extra 0 gives one writable buffer exactly the payload's size, with no room behind it.
  ASSERT_EQ(gExternalPacketOps.MakeWritable(packet, 0, bytes.size(), 0, 0, 0), STATUS_SUCCESS);
  ASSERT_EQ(packet->payload.block_count, 1u);
  ASSERT_EQ(packet->payload.blocks[0].buffer->size, bytes.size());

  // With no tailroom, growing still ends as one block holding the old bytes followed by the new
  // 24.
  ASSERT_EQ(ExternalPacketSetNewPayloadSize(packet, 24, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(packet->payload.block_count, 1u);
  EXPECT_EQ(packet->payload.payload_size, bytes.size() + 24);
  EXPECT_EQ(Bytes(packet->payload.blocks[0].data, packet->payload.blocks[0].data + bytes.size()), bytes);
  EXPECT_BLOCK_TABLE_HOLDS(packet->payload);

  // When the block cannot be had, the size goes back and the payload stays as it was.
  const Bytes before = payload_of(packet);
  // The first allocation (the appended block) succeeds and the second (the merged block) fails.
  // The size goes back and the payload is unchanged.
  km::control::fail_nth_allocation(kPacketTag, 2);  // the appended block, then the one block
  EXPECT_EQ(ExternalPacketSetNewPayloadSize(packet, 8, nullptr), STATUS_INSUFFICIENT_RESOURCES);
  km::control::reset_pool_failures();
  EXPECT_EQ(payload_of(packet), before);
  EXPECT_BLOCK_TABLE_HOLDS(packet->payload);
}

// ---- The randomized model

// One seed's packet: a frame laid over random MDLs (maybe behind headers, maybe bare IP), edited
// at random and compared with a flat copy after every edit.
class PayloadModelTest : public PipelineTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(PayloadModelTest, EditsMatchAFlatBufferAndKeepTheTableSound) {
  std::mt19937 random(GetParam());
  auto draw = [&random](uint64_t low, uint64_t high) {
    return std::uniform_int_distribution<uint64_t>(low, high)(random);
  };
  // One seed in four uses an adapter with bare IP frames.
  const bool bare_ip = draw(0, 3) == 0;
  FakeAdapter adapter{bare_ip ? kBareIp : 0u};
  const Bytes packet_bytes = draw(0, 1) == 0 ? ipv4_packet(draw(20, 300)) : ipv6_packet(draw(20, 300));
  const Bytes data = bare_ip ? packet_bytes
                             : ethernet_frame(packet_bytes, (packet_bytes[0] >> 4) == 6 ? frames::kEtherTypeIpv6
                                                                                        : frames::kEtherTypeIpv4);
  // Half the seeds put 1–40 filler bytes in front, which the data offset skips.
  const ULONG headers = static_cast<ULONG>(draw(0, 1) == 0 ? 0 : draw(1, 40));
  Bytes laid = pattern(headers, 0xE0);
  laid.insert(laid.end(), data.begin(), data.end());
  const auto splits = frames::random_runs(laid.size(), draw(1, 8), GetParam());
  auto frame = edited_frame(laid, splits, &adapter, headers);
  ExternalPacket* packet = frame->packet(0);
  ASSERT_NE(packet, nullptr);
  Bytes model = payload_of(packet);
  // A bare IP frame gets a 14-byte synthetic header in front, so the payload is 14 bytes longer
  // than the data.
  ASSERT_EQ(model.size(), data.size() + (bare_ip ? 14 : 0));
  UCHAR fill = 1;

  for (int step = 0; step < 60; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const ULONG64 size = model.size();
    // Filling the header cache every step lets the check after an edit prove the edit cleared it.
    gExternalPacketOps.GetMacHeader(packet);  // cached until the next edit
    gExternalPacketOps.GetIPv4Header(packet);
    // One step in six fails the next kPacketTag allocation. Only such steps, or writes onto
    // read-only bytes, may then fail.
    const bool inject = draw(0, 5) == 0;  // the next allocation of the packet's memory fails
    if (inject) km::control::fail_nth_allocation(kPacketTag, 1);
    Bytes expected = model;
    NTSTATUS status = STATUS_SUCCESS;
    bool edits = true;
    switch (draw(0, 6)) {
      case 0: {  // insert, then fill the new bytes
        const ULONG64 at = draw(0, size);
        const ULONG64 length = draw(1, 40);
        status = ExternalPacketInsertPayload(packet, at, length);
        if (NT_SUCCESS(status)) {
          const Bytes bytes = pattern(length, fill++);
          ASSERT_EQ(ExternalPacketWritePayload(packet, at, length, bytes.data()), STATUS_SUCCESS);
          expected.insert(expected.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin(), bytes.end());
        }
        break;
      }
      case 1: {  // delete
        // A payload under 2 bytes is left alone, and the step is skipped before anything is
        // checked.
        if (size < 2) continue;
        const ULONG64 at = draw(0, size - 1);
        const ULONG64 length = draw(1, std::min<ULONG64>(size - at, 40));
        status = ExternalPacketSafeDeleteData(packet, at, length);
        if (NT_SUCCESS(status)) expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(at),
                                               expected.begin() + static_cast<std::ptrdiff_t>(at + length));
        break;
      }
      case 2: {  // replace
        const ULONG64 at = draw(0, size);
        const ULONG64 old_length = draw(0, std::min<ULONG64>(size - at, 30));
        const ULONG64 new_length = draw(0, 30);
        PUCHAR out = nullptr;
        status = ExternalPacketReplacePayload(packet, at, old_length, new_length, &out);
        if (NT_SUCCESS(status)) {
          const Bytes bytes = pattern(new_length, fill++);
          ASSERT_EQ(ExternalPacketWritePayload(packet, at, new_length, bytes.data()), STATUS_SUCCESS);
          expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(at),
                         expected.begin() + static_cast<std::ptrdiff_t>(at + old_length));
          expected.insert(expected.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin(), bytes.end());
          EXPECT_EQ(out == nullptr, new_length == 0);
        }
        // An empty replacement changes nothing, so the header cache may stay.
        edits = old_length != 0 || new_length != 0;
        break;
      }
      case 3: {  // write: refused over read-only bytes, the payload unchanged
        const ULONG64 at = draw(0, size - 1);
        const ULONG64 length = draw(1, std::min<ULONG64>(size - at, 20));
        const Bytes bytes = pattern(length, fill++);
        status = ExternalPacketWritePayload(packet, at, length, bytes.data());
        if (NT_SUCCESS(status)) std::copy(bytes.begin(), bytes.end(), expected.begin() + static_cast<std::ptrdiff_t>(at));
        // Writing onto read-only bytes is the one refusal allowed without injection. No edit
        // happens, so the cache is not checked.
        if (status == STATUS_ACCESS_DENIED) edits = false;
        break;
      }
      case 4: {  // move, overlapping either way
        // `from` and `to` both stay in range, and `length` is at most half the size, so the
        // overlap can go either way.
        const ULONG64 length = draw(1, size / 2);
        const ULONG64 from = draw(0, size - length);
        const ULONG64 to = draw(0, size - length);
        status = ExternalPacketMovePayload(packet, from, length, to);
        if (NT_SUCCESS(status)) {
          // The source is read from `model`, not `expected`, so the copy uses the bytes as they
          // were before the move.
          std::memmove(expected.data() + to, model.data() + from, length);
        }
        edits = from != to;
        break;
      }
      case 5: {  // resize
        const LONG64 change = static_cast<LONG64>(draw(0, 40)) - 20;
        // A shrink that would empty the payload or go below zero is skipped, just as
        // SetNewPayloadSize refuses it.
        if (change < 0 && static_cast<ULONG64>(-change) >= size) continue;
        status = ExternalPacketSetNewPayloadSize(packet, change, nullptr);
        if (NT_SUCCESS(status) && change > 0) {
          const Bytes bytes = pattern(static_cast<size_t>(change), fill++);
          // Grown bytes have no defined value, so they are written before `expected` records them.
          ASSERT_EQ(ExternalPacketWritePayload(packet, size, bytes.size(), bytes.data()), STATUS_SUCCESS);
          expected.insert(expected.end(), bytes.begin(), bytes.end());
        } else if (NT_SUCCESS(status)) {
          expected.resize(static_cast<size_t>(static_cast<LONG64>(size) + change));
        }
        edits = change != 0;  // 0 only linearises, which leaves a single writable block as it is
        break;
      }
      default: {  // a contiguous window: not an edit of the bytes
        const ULONG64 length = draw(1, size);
        const ULONG64 at = draw(0, size - length);
        PUCHAR window = nullptr;
        status = ExternalPacketGetContinuousPayload(packet, at, length, &window, nullptr);
        if (NT_SUCCESS(status)) {
          ASSERT_NE(window, nullptr);
          EXPECT_EQ(Bytes(window, window + length), Bytes(model.begin() + static_cast<std::ptrdiff_t>(at),
                                                          model.begin() + static_cast<std::ptrdiff_t>(at + length)));
        }
        edits = false;
        break;
      }
    }
    // The injected failure is cleared whether or not the edit used it, so the checks below
    // allocate normally.
    km::control::reset_pool_failures();
    if (!NT_SUCCESS(status)) {
      EXPECT_TRUE(inject || status == STATUS_ACCESS_DENIED) << std::hex << status;
      // A failed edit must leave the payload exactly as it was, whatever the cause.
      EXPECT_EQ(payload_of(packet), model);  // a failing edit leaves the payload as it was
    } else {
      model = expected;
      EXPECT_EQ(payload_of(packet), model);
      if (edits) {
        // Any edit that changes bytes must clear the header cache filled at the top of the step.
        EXPECT_EQ(packet->header_cache_flags, 0);
      }
    }
    EXPECT_BLOCK_TABLE_HOLDS(packet->payload);
    if (HasFailure()) break;
  }

  // The chain for re-injection: the payload less the synthetic header, MDLs from the record's arena.
  ASSERT_EQ(ExternalPacketBuildMdlChain(packet), STATUS_SUCCESS);
  // The synthetic header stays out of the chain, so only bytes from header_size on are compared.
  const ULONG64 header = packet->payload.header_size;
  if (model.size() > header) {
    PMDL head = chain_head(packet);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(chain_bytes(head), Bytes(model.begin() + static_cast<std::ptrdiff_t>(header), model.end()));
    for (PMDL mdl = head; mdl != nullptr; mdl = mdl->Next) {
      // Each MDL lies in the record's arena and its Size matches what MmSizeOfMdl gives for its
      // range.
      EXPECT_TRUE(inside_arena(frame->record->arena, mdl, MmSizeOfMdl(MmGetMdlVirtualAddress(mdl), mdl->ByteCount)));
      EXPECT_EQ(static_cast<SIZE_T>(mdl->Size), MmSizeOfMdl(MmGetMdlVirtualAddress(mdl), mdl->ByteCount));
    }
  }
}

// Seeds 1 to 40; the upper bound of Range is excluded.
INSTANTIATE_TEST_SUITE_P(Seeds, PayloadModelTest, ::testing::Range<uint32_t>(1, 41));

// ---- Linear packets

struct OwnerCalls {
  int releases = 0;
  int verdicts = 0;
  BOOLEAN last_verdict = TRUE;
  PVOID target = nullptr;
  ULONG_PTR v1 = 0;
};
// The owner slots are captureless lambdas, so they reach the test's counters through this global.
OwnerCalls* g_owner = nullptr;

// Only four slots are set: release, verdict, target adapter and adapter lookup. The rest stay
// null.
const ExternalPacketOps kOwnerOps = [] {
  ExternalPacketOps ops = {};
  ops.Release = [](PVOID, ULONG_PTR, ULONG_PTR v1, ULONG_PTR) {
    ++g_owner->releases;
    g_owner->v1 = v1;
  };
  ops.SetVerdict = [](PVOID, BOOLEAN permit) {
    ++g_owner->verdicts;
    g_owner->last_verdict = permit;
    return STATUS_SUCCESS;
  };
  ops.SetTargetAdapter = [](PVOID, PVOID adapter) {
    g_owner->target = adapter;
    return STATUS_SUCCESS;
  };
  ops.GetAdapter = [](PVOID, BOOLEAN, PVOID* adapter) {
    *adapter = g_owner->target;
    return STATUS_SUCCESS;
  };
  return ops;
}();

TEST_F(PayloadEditTest, ALinearPacketKeepsItsSizeWithinItsCapacityAndForwardsToItsOwner) {
  OwnerCalls calls;
  g_owner = &calls;
  const UCHAR tag[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const auto before = km::control::pool_stats(kLinearTag);
  LinearDataBufferPacket* packet = nullptr;
  // Arguments as the expectations show: 24 zeroed bytes in front of the data, a 60-byte payload
  // and a 116-byte capacity.
  ASSERT_EQ(LinearDataBufferPacketWrapper_Create(24, 60, 116, &kOwnerOps, tag, &packet), STATUS_SUCCESS);
  EXPECT_EQ(packet->use_count, 1);
  EXPECT_EQ(packet->format, kLinearPacketEthernet);
  EXPECT_EQ(packet->data, LinearDataBufferPacketPrivateArea(packet) + 24);
  EXPECT_EQ(Bytes(LinearDataBufferPacketPrivateArea(packet), packet->data), Bytes(24, 0));
  EXPECT_EQ(ExternalPacketGetPrivateContext(packet), packet->private_tag);
  EXPECT_EQ(Bytes(packet->private_tag, packet->private_tag + 8), Bytes(tag, tag + 8));
  EXPECT_EQ(ExternalPacketGetPayloadSize(packet), 60u);

  // A size of 0 and a size past the capacity are both refused; exactly the capacity is allowed.
  EXPECT_EQ(ExternalPacketSetPayloadSize(packet, 0), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ExternalPacketSetPayloadSize(packet, 117), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ExternalPacketSetPayloadSize(packet, 116), STATUS_SUCCESS);
  EXPECT_EQ(ExternalPacketSetPayloadSize(packet, 40), STATUS_SUCCESS);
  EXPECT_EQ(gLinearDataBufferPacketOps.WritePayload(packet, 100, 17, pattern(17, 1).data()), STATUS_INVALID_PARAMETER);
  // 100 + 16 reaches the capacity exactly, and the write extends data_length from 40 to 116.
  EXPECT_EQ(gLinearDataBufferPacketOps.WritePayload(packet, 100, 16, pattern(16, 1).data()), STATUS_SUCCESS);
  EXPECT_EQ(packet->data_length, 116u);
  EXPECT_EQ(ExternalPacketCopyPayload(packet, 100, 17, packet->data), STATUS_INVALID_PARAMETER);
  PUCHAR data = nullptr;
  ULONG64 run = 0;
  EXPECT_EQ(ExternalPacketGetPayloadBlock(packet, kPacketBlockWrite, 117, &data, &run), STATUS_INVALID_PARAMETER);
  ASSERT_EQ(ExternalPacketGetPayloadBlock(packet, kPacketBlockWrite, 16, &data, &run), STATUS_SUCCESS);
  // The block at offset 16 runs to the end of the 116-byte data: 100 bytes.
  EXPECT_EQ(run, 100u);

  EXPECT_EQ(ExternalPacketSetVerdict(packet, FALSE), STATUS_SUCCESS);
  EXPECT_EQ(calls.last_verdict, FALSE);
  EXPECT_EQ(ExternalPacketSetVerdict(packet, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(calls.verdicts, 2);
  EXPECT_EQ(calls.last_verdict, TRUE);
  FakeAdapter adapter;
  EXPECT_EQ(ExternalPacketSetTargetAdapter(packet, &adapter), STATUS_SUCCESS);
  PVOID got = nullptr;
  EXPECT_EQ(ExternalPacketGetAdapter(packet, FALSE, &got), STATUS_SUCCESS);
  EXPECT_EQ(got, &adapter);
  // A linear packet is already contiguous and has no MakeContinuous of its own.
  EXPECT_EQ(ExternalPacketMakeContinuous(packet, 0, 10, FALSE, 0, 0), STATUS_NOT_IMPLEMENTED);
  // One live allocation per linear packet.
  EXPECT_EQ(km::control::pool_stats(kLinearTag).live_blocks, before.live_blocks + 1);

  ExternalPacketAddRef(packet);
  ExternalPacketRelease(packet, 5, 6);
  EXPECT_EQ(calls.releases, 0);
  ExternalPacketRelease(packet, 5, 6);
  // The AddRef makes the first release non-final. Only the second calls the owner's Release,
  // passing the first value (5), and then frees the memory.
  EXPECT_EQ(calls.releases, 1);  // the owner's slot 0 first, then the memory
  EXPECT_EQ(calls.v1, 5u);
  EXPECT_EQ(km::control::pool_stats(kLinearTag).live_blocks, before.live_blocks);

  // No owner: its slots answer STATUS_NOT_IMPLEMENTED.
  ASSERT_EQ(LinearDataBufferPacketWrapper_Create(0, 0, 60, nullptr, nullptr, &packet), STATUS_SUCCESS);
  // Without an owner table the forwarded slots report STATUS_NOT_IMPLEMENTED.
  EXPECT_EQ(ExternalPacketSetVerdict(packet, FALSE), STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(ExternalPacketGetAdapter(packet, TRUE, &got), STATUS_NOT_IMPLEMENTED);
  ExternalPacketRelease(packet, 0, 0);
  g_owner = nullptr;
}

TEST_F(PayloadEditTest, ALinearPacketThatCannotBeMadeSaysWhy) {
  LinearDataBufferPacket* packet = nullptr;
  EXPECT_EQ(LinearDataBufferPacketWrapper_Create(0, 10, 60, nullptr, nullptr, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(LinearDataBufferPacketWrapper_Create(0, 61, 60, nullptr, nullptr, &packet), STATUS_INVALID_PARAMETER);
  // Headroom of ~0 would wrap when added to the payload, so it is refused.
  EXPECT_EQ(LinearDataBufferPacketWrapper_Create(~ULONG64{0}, 0, 60, nullptr, nullptr, &packet),
            STATUS_INVALID_PARAMETER);
  km::control::fail_allocations(kLinearTag, true);
  // A failed allocation reports STATUS_UNSUCCESSFUL, leaves the out pointer null and logs one line
  // with that status.
  EXPECT_EQ(LinearDataBufferPacketWrapper_Create(0, 10, 60, nullptr, nullptr, &packet), STATUS_UNSUCCESSFUL);
  km::control::fail_allocations(kLinearTag, false);
  EXPECT_EQ(packet, nullptr);
  EXPECT_EQ(count_lines("NdisAllocateMemoryWithTag failed: 0xC0000001"), 1u);
}

struct LinearHeaderCase {
  const char* name;
  ULONG format;
  Bytes data;
  USHORT ether_type;
  bool mac;
  bool ipv4;
  bool ipv6;
};

TEST_F(PayloadEditTest, ALinearPacketsHeadersFollowItsFormat) {
  const Bytes v4 = ipv4_packet();
  const Bytes v6 = ipv6_packet();
  const Bytes v4_frame = ethernet_frame(v4);
  Bytes v4_options_short = v4;
  v4_options_short.resize(20);
  // The IHL of 6 claims 24 header bytes, but only 20 are present, so the bytes do not count as
  // IPv4.
  v4_options_short[0] = 0x46;  // says 24 bytes of header
  const LinearHeaderCase cases[] = {
      {"Ethernet IPv4", kLinearPacketEthernet, ethernet_frame(v4), 0x0800, true, true, false},
      {"Ethernet IPv6", kLinearPacketEthernet, ethernet_frame(v6, 0x86DD), 0x86DD, true, false, true},
      {"Ethernet ARP", kLinearPacketEthernet, ethernet_frame(Bytes(28, 0), 0x0806), 0x0806, true, false, false},
      {"Ethernet short", kLinearPacketEthernet, Bytes(10, 0), 0, false, false, false},
      {"Ethernet IPv4 short", kLinearPacketEthernet, Bytes(v4_frame.begin(), v4_frame.begin() + 33),
       0x0800, true, false, false},
      {"bare IPv4", kLinearPacketIPv4, v4, 0x0800, false, true, false},
      {"bare IPv4 shorter than its IHL", kLinearPacketIPv4, v4_options_short, 0x0800, false, false, false},
      {"bare IPv6", kLinearPacketIPv6, v6, 0x86DD, false, false, true},
      {"bare IPv6 short", kLinearPacketIPv6, Bytes(v6.begin(), v6.begin() + 39), 0x86DD, false, false, false},
  };
  for (const LinearHeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    LinearDataBufferPacket* packet = nullptr;
    ASSERT_EQ(LinearDataBufferPacketWrapper_Create(0, 0, 200, nullptr, nullptr, &packet), STATUS_SUCCESS);
    // Format is set after creation; the header getters read it on every call.
    packet->format = c.format;
    ASSERT_EQ(gLinearDataBufferPacketOps.WritePayload(packet, 0, c.data.size(), c.data.data()), STATUS_SUCCESS);
    EXPECT_EQ(ExternalPacketGetEtherType(packet), c.ether_type);
    EXPECT_EQ(ExternalPacketHasMacHeader(packet), c.mac);
    // The MAC header size follows the format alone, even for frames too short to hold one.
    EXPECT_EQ(ExternalPacketGetMacHeaderSize(packet), c.format == kLinearPacketEthernet ? 14u : 0u);
    EXPECT_EQ(ExternalPacketIsIPv4(packet), c.ipv4);
    EXPECT_EQ(ExternalPacketIsIPv6(packet), c.ipv6);
    const ULONG64 mac = c.format == kLinearPacketEthernet ? 14 : 0;
    EXPECT_EQ(ExternalPacketGetIPv4Header(packet), c.ipv4 ? packet->data + mac : nullptr);
    EXPECT_EQ(ExternalPacketGetIPv6Header(packet), c.ipv6 ? packet->data + mac : nullptr);
    ExternalPacketRelease(packet, 0, 0);
  }
}

TEST_F(PayloadEditTest, PayloadOperationsWorkOnALinearPacketThroughTheirFallbacks) {
  const Bytes bytes = ethernet_frame(ipv4_packet());
  LinearDataBufferPacket* packet = nullptr;
  ASSERT_EQ(LinearDataBufferPacketWrapper_Create(0, bytes.size(), bytes.size() + 32, nullptr, nullptr, &packet),
            STATUS_SUCCESS);
  std::memcpy(packet->data, bytes.data(), bytes.size());
  ASSERT_EQ(ExternalPacketInsertPayload(packet, 34, 8), STATUS_SUCCESS);
  ASSERT_EQ(ExternalPacketWritePayload(packet, 34, 8, pattern(8, 4).data()), STATUS_SUCCESS);
  Bytes expected = bytes;
  const Bytes added = pattern(8, 4);
  expected.insert(expected.begin() + 34, added.begin(), added.end());
  EXPECT_EQ(Bytes(packet->data, packet->data + packet->data_length), expected);
  ASSERT_EQ(ExternalPacketSafeDeleteData(packet, 34, 8), STATUS_SUCCESS);
  EXPECT_EQ(Bytes(packet->data, packet->data + packet->data_length), bytes);
  // 8 bytes were deleted again, so 33 more would pass the capacity of size + 32.
  EXPECT_EQ(ExternalPacketInsertPayload(packet, 10, 33), STATUS_INVALID_PARAMETER);  // beyond the capacity
  EXPECT_EQ(Bytes(packet->data, packet->data + packet->data_length), bytes);
  PUCHAR window = nullptr;
  ASSERT_EQ(ExternalPacketGetContinuousPayload(packet, 14, 20, &window, nullptr), STATUS_SUCCESS);
  // A linear packet's window points straight into its data, with no copy.
  EXPECT_EQ(window, packet->data + 14);
  ExternalPacketRelease(packet, 0, 0);
}

// ---- Completion

struct CompletionCount {
  // Atomics, because the releases and so the completion run on background threads.
  std::atomic<int> calls{0};
  std::atomic<LONG> uses_at_call{-1};
};
CompletionCount* g_count = nullptr;

VOID count_completion(PVOID packet, PVOID, ULONG_PTR, ULONG_PTR) {
  // The use count seen inside the completion shows whether it ran only after the last use was
  // gone.
  g_count->uses_at_call = static_cast<ExternalPacket*>(packet)->use_count;
  ++g_count->calls;
}

TEST_F(PayloadEditTest, TheCompletionRunsOnceAfterTheLastUseWhenTwoThreadsReleaseAtOnce) {
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto frame = edited_frame(ethernet_frame(ipv4_packet()), {});
    ExternalPacket* packet = frame->packet(0);
    CompletionCount count;
    g_count = &count;
    packet->completion_routine = count_completion;
    packet->completion_owner = frame->record;
    // The test expects the count to reach 0 after the threads' two releases, so after this plain
    // release exactly two uses are left for them.
    for (int i = 0; i < 3; ++i) gExternalPacketOps.AddRef(packet);
    gExternalPacketOps.Release(packet, 0, 0, 0);  // plainly, on this thread
    gExternalPacketOps.EnableSharedReferences(packet);
    std::atomic<int> ready{0};
    auto release = [&] {
      ready.fetch_add(1);
      // A spin barrier so the two releases start as close together as possible.
      while (ready.load() < 2) {
      }
      gExternalPacketOps.Release(packet, 0, 0, 0);
    };
    {
      testing_support::BackgroundThread first(release);
      testing_support::BackgroundThread second(release);
    }
    // Only one of the two concurrent releases may run the completion, and it runs once the count
    // is 0.
    EXPECT_EQ(count.calls.load(), 1);
    EXPECT_EQ(count.uses_at_call.load(), 0);
    EXPECT_EQ(packet->use_count, 0);
    g_count = nullptr;
  }
}

TEST_F(PayloadEditTest, TheRecordCompletesOnceWhenItsSharedPacketsAreReleasedOnTwoThreads) {
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const Bytes bytes = ethernet_frame(ipv4_packet());
    // Two NET_BUFFERs, one in a single run and one in two, give the record two packets.
    auto frame = make_frame({laid_out(bytes, 1), laid_out(bytes, 2)});
    NetPktNblRecord* record = frame->record;
    for (size_t i = 0; i < 2; ++i) {
      ExternalPacket* packet = frame->packet(i);
      packet->ops = &gExternalPacketOps;
      gExternalPacketOps.AddRef(packet);
      // Each packet holds a record reference that NetPkt_OnPacketReleased gives back when the
      // packet completes.
      obj_addref(record);
      packet->completion_owner = record;
      packet->completion_routine = NetPkt_OnPacketReleased;
      gExternalPacketOps.EnableSharedReferences(packet);
    }
    std::atomic<int> ready{0};
    auto release = [&](size_t index) {
      return [&, index] {
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        gExternalPacketOps.Release(frame->packet(index), 0, 0, 0);
      };
    };
    {
      testing_support::BackgroundThread first(release(0));
      testing_support::BackgroundThread second(release(1));
    }
    // The host's routine 0 must run exactly once, whichever thread releases the last packet.
    EXPECT_EQ(frame->log.calls, "0");
    EXPECT_EQ(record->pending, 0u);
    EXPECT_EQ(record->completed, 1);
  }
}

}  // namespace
