// The transforms' packet helpers: the effective size of a frame, a range made writable with room to
// grow, and the pieces of a range.

#include "netpkt/packet_pieces.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "km/control/pool.h"
#include "km/pool.h"
#include "settings/gatrel_test_support.h"
#include "testing/associations/transform_packets.h"

namespace association_testing {
namespace {

// The tag of a piece list's grown storage. A live-block count of zero shows each grown list was
// freed.
constexpr ULONG kListTag = km::pool_tag("tPpl");

class PacketPiecesTest : public gatrel_testing::GatrelTest {
 protected:
  void SetUp() override {
    GatrelTest::SetUp();
    // ASSERT stops the test when the driver fails to load.
    ASSERT_EQ(load_gatrel(), STATUS_SUCCESS);
  }
};

// An IPv6 frame whose payload length field says `payload_length`, with `payload` bytes behind the
// 40-byte header.
Bytes ipv6_frame(uint32_t payload_length, size_t payload) {
  Bytes bytes(kMac + 40 + payload, 0);
  // EtherType 0x86DD at byte 12, version 6 in the high nibble, the payload length field at +4, and
  // next header 17 at +6. The payload bytes are zero.
  put16(bytes, 12, 0x86DD);
  bytes[kMac] = 0x60;
  put16(bytes, kMac + 4, payload_length);
  bytes[kMac + 6] = 17;
  return bytes;
}

TEST_F(PacketPiecesTest, TheEffectiveSizeEndsWithTheDatagram) {
  struct Case {
    const char* name;
    Bytes frame;
    size_t expected;
  };
  Datagram padded;
  // Expected kMac + 30: the 20-byte header plus the 10-byte payload, so the 16 trailer bytes fall
  // outside.
  padded.payload = 10;
  padded.trailer = 16;
  Datagram claims_more;
  claims_more.total_length = 20 + 64 + 100;
  const Bytes plain = frame(Datagram{});
  Bytes arp = plain;
  put16(arp, 12, 0x0806);
  // Each case ends at the smaller of the claimed end and the frame's end. A header shorter than 20
  // bytes, and a frame that is not IP, keep the whole frame. IPv6 padded: 40 + 8 = 48 of the 60
  // present.
  const Case cases[] = {
      {"IPv4", plain, kMac + 84},
      {"IPv4Padded", frame(padded), kMac + 30},
      {"IPv4ClaimingMore", frame(claims_more), kMac + 84},
      {"IPv4HeaderCut", Bytes(plain.begin(), plain.begin() + kMac + 19), kMac + 19},
      {"IPv6Padded", ipv6_frame(8, 20), kMac + 48},
      {"IPv6ClaimingMore", ipv6_frame(400, 20), kMac + 60},
      {"Arp", arp, kMac + 84},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransformPacket packet(c.frame, {kMac + 3});
    EXPECT_EQ(ExternalPacketGetEffectiveSize(packet.get()), c.expected);
  }
}

TEST_F(PacketPiecesTest, ARangeAcrossRunsBecomesOneWritableBlockWithRoomBehind) {
  const Bytes original = frame(Datagram{});
  TransformPacket packet(original, {kMac + 8, kMac + 16});
  PUCHAR data = nullptr;
  ULONG64 available = 0;
  // Write access before the range is made writable is refused.
  EXPECT_EQ(ExternalPacketGetPayloadBlock(packet.get(), kPacketBlockWrite, kMac, &data, &available),
            STATUS_ACCESS_DENIED);
  // Makes 20 bytes at kMac writable with 36 bytes of room behind, without changing the frame's
  // bytes.
  ASSERT_EQ(ExternalPacketMakeWritable(packet.get(), kMac, 20, 36), STATUS_SUCCESS);
  ASSERT_EQ(ExternalPacketGetPayloadBlock(packet.get(), kPacketBlockWrite, kMac, &data, &available), STATUS_SUCCESS);
  EXPECT_GE(available, 20u);
  EXPECT_EQ(packet.bytes(), original);
  const PUCHAR before = data;
  // A narrower request inside the writable range keeps the same data pointer.
  ASSERT_EQ(ExternalPacketMakeWritable(packet.get(), kMac + 4, 10, 36), STATUS_SUCCESS);
  ASSERT_EQ(ExternalPacketGetPayloadBlock(packet.get(), kPacketBlockWrite, kMac, &data, &available), STATUS_SUCCESS);
  EXPECT_EQ(data, before) << "a writable range is left where it is";
  // A range that runs past the frame's end is refused.
  EXPECT_EQ(ExternalPacketMakeWritable(packet.get(), original.size() - 4, 10, 0), STATUS_INVALID_PARAMETER);
}

TEST_F(PacketPiecesTest, PiecesFollowTheRunsAndAGrownListIsFreed) {
  const Bytes bytes = frame(Datagram{});
  ChoppedPacket packet(bytes, 34, 5);
  for (size_t offset : {0u, 3u, 34u, 40u}) {
    // The lengths include 0 and the whole tail from byte 40. The joined pieces must equal the
    // source bytes, no piece may be empty, and Free must return the list to its inline array.
    for (size_t length : {size_t{0}, size_t{1}, size_t{5}, size_t{31}, bytes.size() - 40}) {
      SCOPED_TRACE(std::to_string(offset) + "+" + std::to_string(length));
      PacketPiece initial[10];
      PacketPieceList list;
      PacketPieceList_Init(&list, initial, 10);
      ASSERT_EQ(ExternalPacketCollectPieces(packet.get(), offset, length, &list), STATUS_SUCCESS);
      Bytes joined;
      for (ULONG i = 0; i < list.count; ++i) {
        EXPECT_GT(list.entries[i].length, 0u);
        joined.insert(joined.end(), list.entries[i].data, list.entries[i].data + list.entries[i].length);
      }
      EXPECT_EQ(joined, Bytes(bytes.begin() + offset, bytes.begin() + offset + length));
      PacketPieceList_Free(&list);
      EXPECT_EQ(list.count, 0u);
      EXPECT_EQ(list.entries, initial);
    }
  }
  EXPECT_EQ(km::control::pool_stats(kListTag).live_blocks, 0u);

  // A range past the packet frees what the list had grown to.
  PacketPiece initial[2];
  PacketPieceList list;
  PacketPieceList_Init(&list, initial, 2);
  // Two inline slots are too few for this range, so the list grows.
  ASSERT_EQ(ExternalPacketCollectPieces(packet.get(), 34, 20, &list), STATUS_SUCCESS);
  EXPECT_TRUE(PacketPieceList_Grown(&list));
  // The failing collect frees the grown storage and empties the list.
  EXPECT_EQ(ExternalPacketCollectPieces(packet.get(), 40, bytes.size(), &list), STATUS_INVALID_PARAMETER);
  EXPECT_FALSE(PacketPieceList_Grown(&list));
  EXPECT_EQ(list.count, 0u);
  EXPECT_EQ(km::control::pool_stats(kListTag).live_blocks, 0u);
}

}  // namespace
}  // namespace association_testing
