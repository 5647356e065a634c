// Gatrel's packet objects over a NET_BUFFER's MDLs (netpkt/packets.h), in records made as the
// MAC-frame callouts make them.

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "common/objects.h"
#include "km/control/mdl.h"
#include "km/control/pool.h"
#include "km/mdl.h"
#include "km/status.h"
#include "packet_test_support.h"
#include "testing/common/mem_test_support.h"
#include "testing/frames/block_table.h"

namespace {

using namespace packet_testing;

// The runs of the NET_BUFFER's data: {address, length} per MDL holding some of it.
std::vector<std::pair<const UCHAR*, ULONG>> runs_of(const NET_BUFFER* nb) {
  std::vector<std::pair<const UCHAR*, ULONG>> runs;
  // skip counts the bytes still to pass before DataOffset is reached, and left counts the
  // DataLength bytes not yet collected. For example, with DataOffset 10 and MDLs of 6 and 34
  // bytes, the first MDL is passed whole (skip becomes 4) and the first run starts 4 bytes into
  // the second.
  ULONG skip = nb->DataOffset;
  ULONG left = nb->DataLength;
  // The loop stops once left reaches zero, so MDLs behind the data's end give no run; a chain
  // shorter than the data just gives fewer bytes.
  for (PMDL mdl = nb->MdlChain; mdl != nullptr && left != 0; mdl = mdl->Next) {
    // An MDL that lies wholly before the data offset contributes nothing; only its length is taken
    // off what is left to skip.
    if (skip >= mdl->ByteCount) {
      skip -= mdl->ByteCount;
      continue;
    }
    // A run is the rest of this MDL after the skipped bytes, cut short to what is left of
    // DataLength; only the first run can start past its MDL's start, since skip is zeroed after
    // it.
    const ULONG length = std::min(mdl->ByteCount - skip, left);
    runs.emplace_back(static_cast<const UCHAR*>(MmGetMdlVirtualAddress(mdl)) + skip, length);
    skip = 0;
    left -= length;
  }
  return runs;
}

// Reads the reference count kept in the object header in front of the body, widened so it compares
// with unsigned literals.
ULONG64 object_count(PVOID body) { return static_cast<ULONG64>(obj_header(body)->count); }

using PacketObjectsTest = PipelineTest;

// One layout of a whole Ethernet frame over MDLs, and whether the packet's block table is expected
// to point into those MDLs or hold one copy.
struct RunsCase {
  std::string name;
  size_t runs;
  size_t headers;      // bytes before the data offset
  bool headers_apart;  // in an MDL of their own
  size_t blocks;       // expected
  // True when the table is expected to hold a single owned buffer instead of blocks over the MDL
  // memory.
  bool copied;
};
// Lets gtest print the case by its name instead of a byte dump of the struct.
void PrintTo(const RunsCase& c, std::ostream* out) { *out << c.name; }

class PacketRunsTest : public PipelineTest, public ::testing::WithParamInterface<RunsCase> {};

TEST_P(PacketRunsTest, UpToFiveRunsAreReadOnlyBlocksOverTheMdlsAndMoreAreOneCopy) {
  const RunsCase& c = GetParam();
  const Bytes bytes = ethernet_frame(ipv4_packet());
  FakeAdapter adapter;
  // The frame goes through make_frame with the adapter as its source, so the packet is built the
  // way the callouts build it, inside the frame's record.
  auto frame = make_frame({laid_out(bytes, c.runs, c.headers, c.headers_apart)}, {&adapter});
  ExternalPacket* packet = frame->packet(0);
  ASSERT_NE(packet, nullptr);
  const NET_BUFFER* nb = frame->list()->FirstNetBuffer;

  // A fresh packet has no ops, no uses, and a single object reference; the saved_* fields copy the
  // NET_BUFFER's position fields so they can be put back later.
  EXPECT_EQ(packet->ops, nullptr);  // installed by the processing
  EXPECT_EQ(packet->use_count, 0);
  EXPECT_EQ(object_count(packet), 1u);
  EXPECT_EQ(packet->net_buffer, nb);
  EXPECT_EQ(packet->source_adapter, &adapter);
  EXPECT_EQ(packet->owner, frame->record);
  EXPECT_EQ(packet->target_adapter, nullptr);
  EXPECT_EQ(packet->saved_mdl_chain, nb->MdlChain);
  EXPECT_EQ(packet->saved_current_mdl, nb->CurrentMdl);
  EXPECT_EQ(packet->saved_current_mdl_offset, nb->CurrentMdlOffset);
  EXPECT_EQ(packet->saved_data_offset, nb->DataOffset);
  EXPECT_EQ(packet->saved_data_length, nb->DataLength);
  EXPECT_EQ(packet->state_flags, 0);
  EXPECT_EQ(adapter.references, 0);  // the source adapter is not referenced

  const PayloadBlockTable& table = packet->payload;
  EXPECT_EQ(table.initialized, 1);
  // header_size stays 0 because the frame already carries its own Ethernet header; only bare-IP
  // adapters get a synthetic one.
  EXPECT_EQ(table.header_size, 0u);
  EXPECT_EQ(table.block_capacity, kPayloadBlockCapacity);
  EXPECT_EQ(table.buffer_capacity, kPayloadBlockCapacity);
  EXPECT_EQ(table.payload_size, bytes.size());
  EXPECT_EQ(payload_of(packet), bytes);
  EXPECT_BLOCK_TABLE_HOLDS(table);
  ASSERT_EQ(table.block_count, c.blocks);
  // The copied case is a single owned buffer with 62 bytes of room past the frame's end, so the
  // whole frame is one block.
  if (c.copied) {
    EXPECT_EQ(table.blocks[0].length, bytes.size());
    EXPECT_EQ(table.blocks[0].buffer->flags, kPayloadBufferOwned);
    EXPECT_EQ(table.blocks[0].buffer->size, bytes.size() + 62);  // room behind the frame
  } else {
    // The referenced case must match runs_of run for run: same address and length, MDL memory, and
    // no MDL of its own until ExternalPacketBuildMdlChain makes one.
    const auto runs = runs_of(nb);
    ASSERT_EQ(runs.size(), c.blocks);
    for (size_t i = 0; i < runs.size(); ++i) {
      EXPECT_EQ(table.blocks[i].data, runs[i].first) << i;
      EXPECT_EQ(table.blocks[i].length, runs[i].second) << i;
      EXPECT_EQ(table.blocks[i].buffer->flags, kPayloadBufferMdlMemory) << i;
      EXPECT_EQ(table.blocks[i].mdl, nullptr) << i;
    }
  }
  // The EtherType comes from bytes 12 and 13 of the frame, which for ethernet_frame(ipv4_packet())
  // give 0x0800.
  EXPECT_EQ(gExternalPacketOps.GetEtherType(packet), 0x0800);
}

// Five data runs still get a block each, while six or more collapse into one copy. Header bytes
// before the data offset never count as a run: with headers in their own MDL there are six MDLs
// but only five blocks.
INSTANTIATE_TEST_SUITE_P(Runs, PacketRunsTest,
                         ::testing::Values(RunsCase{"One", 1, 0, false, 1, false},
                                           RunsCase{"Five", 5, 0, false, 5, false},
                                           RunsCase{"Six", 6, 0, false, 1, true},
                                           RunsCase{"Seven", 7, 0, false, 1, true},
                                           RunsCase{"Sixteen", 16, 0, false, 1, true},
                                           RunsCase{"FiveBehindHeadersInTheirOwnMdl", 5, 10, true, 5, false},
                                           RunsCase{"ThreeBehindHeadersInTheFirstMdl", 3, 10, false, 3, false}),
                         [](const ::testing::TestParamInfo<RunsCase>& param_info) { return param_info.param.name; });

struct BareIpCase {
  std::string name;
  Bytes packet;
  size_t runs;
  USHORT ether_type;
  size_t blocks;  // the header's and the runs', or one copy
};
void PrintTo(const BareIpCase& c, std::ostream* out) { *out << c.name; }

class BareIpTest : public PipelineTest, public ::testing::WithParamInterface<BareIpCase> {};

TEST_P(BareIpTest, ABareIpFrameGetsASyntheticEthernetHeaderOfItsVersion) {
  const BareIpCase& c = GetParam();
  // The adapter carries kBareIp, so its frames start at the IP header and need a synthetic
  // Ethernet header in front.
  FakeAdapter adapter{kBareIp | 1};
  auto frame = make_frame({laid_out(c.packet, c.runs)}, {&adapter});
  ExternalPacket* packet = frame->packet(0);
  ASSERT_NE(packet, nullptr);

  // The expected payload is 12 zero bytes for the two MAC addresses, then the EtherType high byte
  // first (0x86DD gives 0x86, 0xDD), then the IP packet unchanged.
  Bytes expected(12, 0);
  expected.push_back(static_cast<UCHAR>(c.ether_type >> 8));
  expected.push_back(static_cast<UCHAR>(c.ether_type));
  expected.insert(expected.end(), c.packet.begin(), c.packet.end());
  EXPECT_EQ(payload_of(packet), expected);
  EXPECT_EQ(packet->payload.header_size, 14u);
  EXPECT_EQ(packet->payload.block_count, c.blocks);
  EXPECT_BLOCK_TABLE_HOLDS(packet->payload);
  // The header's bytes and MDL are the packet's; the NET_BUFFER's chain is as it was.
  const NET_BUFFER* nb = frame->list()->FirstNetBuffer;
  // The synthetic header's MDL points at the untouched NET_BUFFER chain instead of being spliced
  // into it, so the chain needs no restoring.
  EXPECT_EQ(nb->MdlChain, packet->saved_mdl_chain);
  EXPECT_EQ(packet->synthetic_header.mdl.Next, nb->MdlChain);
  EXPECT_EQ(MmGetMdlVirtualAddress(&packet->synthetic_header.mdl), packet->synthetic_header.bytes);
  EXPECT_EQ(packet->synthetic_header.mdl.ByteCount, 14u);
  EXPECT_NE(packet->synthetic_header.mdl.MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL, 0);
  // With more than one block the header's 14 bytes form block 0 on their own; in the copied case
  // they sit at the front of the single owned buffer.
  if (c.blocks > 1) {
    EXPECT_EQ(packet->payload.blocks[0].data, packet->synthetic_header.bytes);
  }
  EXPECT_EQ(gExternalPacketOps.GetEtherType(packet), c.ether_type);
  EXPECT_EQ(gExternalPacketOps.GetMacHeaderSize(packet), 14u);
  EXPECT_TRUE(gExternalPacketOps.HasMacHeader(packet));
  const bool v4 = c.ether_type == 0x0800;
  EXPECT_EQ(gExternalPacketOps.IsIPv4(packet), v4);
  EXPECT_EQ(gExternalPacketOps.IsIPv6(packet), !v4);
  PUCHAR ip = v4 ? gExternalPacketOps.GetIPv4Header(packet) : gExternalPacketOps.GetIPv6Header(packet);
  ASSERT_NE(ip, nullptr);
  // Only the first 20 bytes are compared, the fixed IPv4 header length and a prefix of the 40-byte
  // IPv6 header, to show the pointer lands on the IP header itself.
  EXPECT_EQ(Bytes(ip, ip + 20), Bytes(c.packet.begin(), c.packet.begin() + 20));
  // The header is read-only, as the frame's own bytes are.
  PUCHAR data = nullptr;
  ULONG64 length = 0;
  // A write at offset 0 succeeds only for the single owned copy; otherwise block 0 is the
  // synthetic header and is denied like the frame's referenced bytes.
  EXPECT_EQ(gExternalPacketOps.GetPayloadBlock(packet, kPacketBlockWrite, 0, &data, &length),
            c.blocks == 1 ? STATUS_SUCCESS : STATUS_ACCESS_DENIED);
}

// The header counts toward the five-block limit: four runs plus the header make five referenced
// blocks, while five runs plus the header are copied.
INSTANTIATE_TEST_SUITE_P(Versions, BareIpTest,
                         ::testing::Values(BareIpCase{"IPv4", ipv4_packet(), 1, 0x0800, 2},
                                           BareIpCase{"IPv6", ipv6_packet(), 1, 0x86DD, 2},
                                           BareIpCase{"IPv4OverFourRuns", ipv4_packet(), 4, 0x0800, 5},
                                           // Five runs and the header make six pieces: copied.
                                           BareIpCase{"IPv4OverFiveRuns", ipv4_packet(), 5, 0x0800, 1},
                                           BareIpCase{"IPv6OverFiveRuns", ipv6_packet(), 5, 0x86DD, 1}),
                         [](const ::testing::TestParamInfo<BareIpCase>& param_info) { return param_info.param.name; });

TEST_F(PacketObjectsTest, DataStartingInsideTheSecondMdlIsReadFromThere) {
  const Bytes bytes = ethernet_frame(ipv4_packet());
  ndis::control::NetBufferShape shape;
  shape.bytes = Bytes(10, 0xEE);
  shape.bytes.insert(shape.bytes.end(), bytes.begin(), bytes.end());
  shape.data_offset = 10;
  // The splits are cumulative offsets, giving MDLs of 6, 34, 30 and the remaining bytes. Offset 10
  // lies 4 bytes into the 34-byte MDL, so block 0 is 30 bytes long and the first MDL gives no
  // block.
  shape.mdl_splits = {6, 40, 70};  // the data begins 4 bytes into the second MDL
  auto frame = make_frame({shape});
  ExternalPacket* packet = frame->packet(0);
  ASSERT_NE(packet, nullptr);
  EXPECT_EQ(payload_of(packet), bytes);
  ASSERT_EQ(packet->payload.block_count, 3u);
  EXPECT_EQ(packet->payload.blocks[0].length, 30u);
  EXPECT_EQ(packet->payload.blocks[0].data,
            static_cast<PUCHAR>(MmGetMdlVirtualAddress(frame->list()->FirstNetBuffer->MdlChain->Next)) + 4);
  EXPECT_BLOCK_TABLE_HOLDS(packet->payload);
}

// Flags 1 without kBareIp leave an IP packet as it is: no synthetic header, and the payload is the
// raw bytes.
TEST_F(PacketObjectsTest, AnAdapterWithoutTheBareIpFlagGetsNoSyntheticHeader) {
  const Bytes bytes = ipv4_packet();
  FakeAdapter wan{1};
  auto frame = make_frame({laid_out(bytes, 1)}, {&wan});
  EXPECT_EQ(frame->packet(0)->payload.header_size, 0u);
  EXPECT_EQ(payload_of(frame->packet(0)), bytes);
}

// What breaks a NET_BUFFER, and is put back before the lists go.
struct BadCase {
  std::string name;
  ULONG adapter_flags;
  // Its high nibble is the IP version read for bare-IP frames: 0x55 and 0x05 give 5 and 0, while
  // 0x45 is a valid version 4.
  UCHAR first_byte;        // of the frame's data
  bool offset_at_mdl_end;  // the current MDL offset moved to the end of its MDL
  ULONG extra_length;      // added to the data length
  std::string logged;
};
void PrintTo(const BadCase& c, std::ostream* out) { *out << c.name; }

class BadNetBufferTest : public PipelineTest, public ::testing::WithParamInterface<BadCase> {};

TEST_P(BadNetBufferTest, IsRefusedWithItsLineAndLeavesNoPacket) {
  const BadCase& c = GetParam();
  Bytes bytes = ipv4_packet();
  bytes[0] = c.first_byte;
  FakeAdapter adapter{c.adapter_flags};
  // The lists are built directly, without make_frame, so ExternalPacketCreateFromNetBuffer's own
  // return and output can be checked.
  ndis::control::BuiltLists lists({ndis::control::NetBufferListShape{{laid_out(bytes, 2)}}});
  PNET_BUFFER nb = lists.first()->FirstNetBuffer;
  // The original offset is kept so the NET_BUFFER can be put back before the lists are torn down.
  const ULONG offset = nb->CurrentMdlOffset;
  if (c.offset_at_mdl_end) nb->CurrentMdlOffset = nb->CurrentMdl->ByteCount;
  // A DataLength past the bytes the MDL chain holds is refused as an MDL format fault.
  nb->DataLength += c.extra_length;
  // The live-packet count is taken first to show a refused creation leaves nothing allocated
  // behind.
  const LONG live = NetPkt_LivePackets();

  ExternalPacket* packet = nullptr;
  EXPECT_EQ(ExternalPacketCreateFromNetBuffer(&packet, nb, &adapter, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(packet, nullptr);
  EXPECT_EQ(NetPkt_LivePackets(), live);
  // Each fault must be logged exactly once with its own text.
  EXPECT_EQ(count_lines(c.logged), 1u);
  nb->CurrentMdlOffset = offset;
  nb->DataLength -= c.extra_length;
}

// DataBeyondTheChain runs without kBareIp and BareIpDataBeyondTheChain with it, so the length
// check holds on both paths.
INSTANTIATE_TEST_SUITE_P(
    Faults, BadNetBufferTest,
    ::testing::Values(BadCase{"VersionFive", kBareIp, 0x55, false, 0, "Unsupported IP protocol version: 5"},
                      BadCase{"VersionZero", kBareIp, 0x05, false, 0, "Unsupported IP protocol version: 0"},
                      BadCase{"CurrentOffsetAtTheEndOfItsMdl", kBareIp, 0x45, true, 0, "Invalid MDL format"},
                      BadCase{"DataBeyondTheChain", 0, 0x45, false, 1, "Invalid MDL format"},
                      BadCase{"BareIpDataBeyondTheChain", kBareIp, 0x45, false, 1, "Invalid MDL format"}),
    [](const ::testing::TestParamInfo<BadCase>& param_info) { return param_info.param.name; });

TEST_F(PacketObjectsTest, AFrameWhoseMdlsCannotBeMappedIsRefused) {
  FakeAdapter bare{kBareIp};
  // A null adapter gets a whole Ethernet frame, and the bare-IP adapter a raw IPv4 packet; one run
  // and six runs cover both the referenced and the copying path.
  for (FakeAdapter* adapter : {static_cast<FakeAdapter*>(nullptr), &bare}) {
    for (size_t runs : {1u, 6u}) {
      const Bytes bytes = adapter != nullptr ? ipv4_packet() : ethernet_frame(ipv4_packet());
      ndis::control::NetBufferShape shape = laid_out(bytes, runs);
      shape.mapped = false;
      ndis::control::BuiltLists lists({ndis::control::NetBufferListShape{{shape}}});
      const LONG live = NetPkt_LivePackets();
      // Mapping failure is switched on only around the call, so other iterations and tests map
      // normally.
      km::control::fail_mdl_mappings(true);
      ExternalPacket* packet = nullptr;
      EXPECT_EQ(ExternalPacketCreateFromNetBuffer(&packet, lists.first()->FirstNetBuffer, adapter, nullptr),
                STATUS_INSUFFICIENT_RESOURCES)
          << runs;
      km::control::fail_mdl_mappings(false);
      EXPECT_EQ(packet, nullptr);
      EXPECT_EQ(NetPkt_LivePackets(), live);
    }
  }
}

TEST_F(PacketObjectsTest, BlocksAreReadInRunsAndOnlyOwnedOnesCanBeWritten) {
  const Bytes bytes = ethernet_frame(ipv4_packet());
  // Three runs stay referenced and six are copied, giving one packet of each kind from the same
  // bytes.
  auto referenced = make_frame({laid_out(bytes, 3)});
  auto copied = make_frame({laid_out(bytes, 6)});
  ExternalPacket* packet = referenced->packet(0);
  const auto runs = runs_of(referenced->list()->FirstNetBuffer);

  PUCHAR data = nullptr;
  ULONG64 length = 0;
  // Offset runs[0].second + 3 lies 3 bytes into the second run. The call gives only the rest of
  // that run, not the rest of the payload.
  ASSERT_EQ(gExternalPacketOps.GetPayloadBlock(packet, kPacketBlockRead, runs[0].second + 3, &data, &length),
            STATUS_SUCCESS);
  EXPECT_EQ(data, runs[1].first + 3);
  EXPECT_EQ(length, runs[1].second - 3u);
  // An offset equal to the payload size is past the last byte and is refused.
  EXPECT_EQ(gExternalPacketOps.GetPayloadBlock(packet, kPacketBlockRead, bytes.size(), &data, &length),
            STATUS_UNSUCCESSFUL);
  // Referenced blocks cannot be written, and the refused write leaves the modified flag clear.
  EXPECT_EQ(gExternalPacketOps.GetPayloadBlock(packet, kPacketBlockWrite, 0, &data, &length), STATUS_ACCESS_DENIED);
  EXPECT_EQ(packet->state_flags & kPacketModified, 0);

  Bytes middle(40);
  // CopyPayload gathers bytes 20 to 59 across run boundaries into one buffer.
  EXPECT_EQ(gExternalPacketOps.CopyPayload(packet, 20, middle.size(), middle.data()), STATUS_SUCCESS);
  EXPECT_EQ(middle, Bytes(bytes.begin() + 20, bytes.begin() + 60));
  // The range starts 4 bytes before the end but asks for 5, one byte too many, so nothing is
  // copied.
  EXPECT_EQ(gExternalPacketOps.CopyPayload(packet, bytes.size() - 4, 5, middle.data()), STATUS_UNSUCCESSFUL);

  ExternalPacket* own = copied->packet(0);
  // Reading the IPv4 header sets header_cache_flags to 2, which a write access must clear.
  gExternalPacketOps.GetIPv4Header(own);  // cached until a write
  EXPECT_EQ(own->header_cache_flags, 2);
  // In the single owned block a write at 14 gives everything from there to the end, marks the
  // packet modified, and drops the header cache.
  ASSERT_EQ(gExternalPacketOps.GetPayloadBlock(own, kPacketBlockWrite, 14, &data, &length), STATUS_SUCCESS);
  EXPECT_EQ(length, bytes.size() - 14);
  EXPECT_EQ(own->state_flags & kPacketModified, kPacketModified);
  EXPECT_EQ(own->header_cache_flags, 0);
}

struct HeaderCase {
  std::string name;
  Bytes frame;
  std::vector<ULONG> splits;
  bool mac;
  bool ipv4;
  bool ipv6;
};
void PrintTo(const HeaderCase& c, std::ostream* out) { *out << c.name; }

class HeaderAccessTest : public PipelineTest, public ::testing::WithParamInterface<HeaderCase> {};

// An IPv4 packet with 4 bytes of options, so its header is 24 bytes instead of 20.
Bytes ipv4_with_options() {
  frames::Ipv4 ip;
  ip.packet.payload = Bytes(16, 1);
  ip.options = {0x94, 0x04, 0x00, 0x00};
  return ip.bytes();
}

TEST_P(HeaderAccessTest, HeadersAreGivenOnlyWhereTheirBytesAreContiguous) {
  const HeaderCase& c = GetParam();
  ndis::control::NetBufferShape shape;
  shape.bytes = c.frame;
  shape.mdl_splits = c.splits;
  auto frame = make_frame({shape});
  ExternalPacket* packet = frame->packet(0);
  ASSERT_NE(packet, nullptr);
  EXPECT_EQ(gExternalPacketOps.HasMacHeader(packet), c.mac);
  EXPECT_EQ(gExternalPacketOps.GetMacHeader(packet) != nullptr, c.mac);
  // Without a contiguous MAC header the EtherType reads as 0; otherwise it is frame bytes 12 and
  // 13, high byte first.
  EXPECT_EQ(gExternalPacketOps.GetEtherType(packet), c.mac ? (c.frame[12] << 8 | c.frame[13]) : 0);
  EXPECT_EQ(gExternalPacketOps.IsIPv4(packet), c.ipv4);
  EXPECT_EQ(gExternalPacketOps.IsIPv6(packet), c.ipv6);
  if (c.ipv4) {
    // A contiguous IP header is given as a pointer just behind the 14-byte MAC header in the same
    // memory.
    EXPECT_EQ(gExternalPacketOps.GetIPv4Header(packet), gExternalPacketOps.GetMacHeader(packet) + 14);
  }
  if (c.ipv6) {
    EXPECT_EQ(gExternalPacketOps.GetIPv6Header(packet), gExternalPacketOps.GetMacHeader(packet) + 14);
  }
  EXPECT_EQ(gExternalPacketOps.Reserved9(packet), 0u);
}

// Each split cuts the frame at a point of interest. At 10 the MAC header is cut, so IP is not
// reported either. At 34 only 20 of the 24 IPv4 header bytes are contiguous, so the options count
// toward the needed length. At 54 the 40-byte IPv6 header ends exactly at the cut. ARP's 0x0806 is
// neither IP version.
INSTANTIATE_TEST_SUITE_P(
    Splits, HeaderAccessTest,
    ::testing::Values(
        HeaderCase{"Whole", ethernet_frame(ipv4_packet()), {}, true, true, false},
        HeaderCase{"MacHeaderSplit", ethernet_frame(ipv4_packet()), {10}, false, false, false},
        HeaderCase{"IPv4HeaderSplit", ethernet_frame(ipv4_packet()), {14 + 10}, true, false, false},
        HeaderCase{"IPv4OptionsSplit", ethernet_frame(ipv4_with_options()), {14 + 20}, true, false, false},
        HeaderCase{"IPv4OptionsWhole", ethernet_frame(ipv4_with_options()), {14 + 24}, true, true, false},
        HeaderCase{"IPv6", ethernet_frame(ipv6_packet(), 0x86DD), {14 + 40}, true, false, true},
        HeaderCase{"IPv6HeaderSplit", ethernet_frame(ipv6_packet(), 0x86DD), {14 + 30}, true, false, false},
        HeaderCase{"Arp", ethernet_frame(Bytes(28, 0), 0x0806), {}, true, false, false}),
    [](const ::testing::TestParamInfo<HeaderCase>& param_info) { return param_info.param.name; });

TEST_F(PacketObjectsTest, TheTargetAdapterIsReferencedAndGivenInsteadOfTheSource) {
  FakeAdapter source;
  FakeAdapter first;
  FakeAdapter second;
  auto frame = make_frame({laid_out(ethernet_frame(ipv4_packet()), 1)}, {&source});
  ExternalPacket* packet = frame->packet(0);

  PVOID got = nullptr;
  // With no target set, GetAdapter gives the source, with a reference the caller must release.
  ASSERT_EQ(gExternalPacketOps.GetAdapter(packet, FALSE, &got), STATUS_SUCCESS);
  EXPECT_EQ(got, &source);  // no target yet
  gExternalAdaptOps.ExternalAdaptRelease(&got);
  EXPECT_EQ(gExternalPacketOps.SetTargetAdapter(packet, nullptr), STATUS_INVALID_PARAMETER);
  // Setting a second target releases the first one's reference, leaving first at 0 and second at
  // 1.
  ASSERT_EQ(gExternalPacketOps.SetTargetAdapter(packet, &first), STATUS_SUCCESS);
  ASSERT_EQ(gExternalPacketOps.SetTargetAdapter(packet, &second), STATUS_SUCCESS);
  EXPECT_EQ(first.references, 0);
  EXPECT_EQ(second.references, 1);
  // Each GetAdapter adds a reference on what it returns, so second reaches 2 until released.
  ASSERT_EQ(gExternalPacketOps.GetAdapter(packet, FALSE, &got), STATUS_SUCCESS);
  EXPECT_EQ(got, &second);
  EXPECT_EQ(second.references, 2);
  gExternalAdaptOps.ExternalAdaptRelease(&got);
  // TRUE asks for the source even while a target is set.
  ASSERT_EQ(gExternalPacketOps.GetAdapter(packet, TRUE, &got), STATUS_SUCCESS);
  EXPECT_EQ(got, &source);
  gExternalAdaptOps.ExternalAdaptRelease(&got);
  EXPECT_EQ(source.references, 0);
  EXPECT_EQ(gExternalPacketOps.GetAdapter(packet, TRUE, nullptr), STATUS_INVALID_PARAMETER);

  EXPECT_EQ(gExternalPacketOps.GetPrivateContext(packet), packet->private_area);
  // A FALSE verdict sets dropped, and a later TRUE clears it again; the last verdict wins.
  EXPECT_EQ(gExternalPacketOps.SetVerdict(packet, FALSE), STATUS_SUCCESS);
  EXPECT_EQ(packet->dropped, 1u);
  EXPECT_EQ(gExternalPacketOps.SetVerdict(packet, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(packet->dropped, 0u);

  // Releasing the record frees its packet, and with it the packet's reference on the target.
  frame->release_record();  // the packet goes with its record, and its target reference with it
  EXPECT_EQ(second.references, 0);
}

// Holds what the last completion call received, and how many calls there have been.
struct Completion {
  int calls = 0;
  PVOID packet = nullptr;
  PVOID owner = nullptr;
  ULONG_PTR v1 = 0;
  ULONG_PTR v2 = 0;
};
// The completion routine takes no context of the test's, so its results reach the test through
// this pointer, set only while the test runs.
Completion* g_completion = nullptr;

// Counts the call and keeps its arguments. The routine is cleared before it runs, so a second last
// release cannot run it again.
VOID note_completion(PVOID packet, PVOID owner, ULONG_PTR v1, ULONG_PTR v2) {
  *g_completion = {g_completion->calls + 1, packet, owner, v1, v2};
  EXPECT_EQ(static_cast<ExternalPacket*>(packet)->completion_routine, nullptr);  // cleared first
}

TEST_F(PacketObjectsTest, UsesCountPlainlyUntilSharedAndTheLastRunsTheCompletionOnce) {
  auto frame = make_frame({laid_out(ethernet_frame(ipv4_packet()), 1)});
  ExternalPacket* packet = frame->packet(0);
  // The packet starts with plain counting, while its record, whose completions can come from any
  // thread, does not.
  EXPECT_NE(obj_header(packet)->class_word & kObjPlainCounting, 0u);
  EXPECT_EQ(obj_header(frame->record)->class_word & kObjPlainCounting, 0u);  // completions come from anywhere

  Completion completion;
  g_completion = &completion;
  packet->completion_routine = note_completion;
  packet->completion_owner = frame->record;
  // The first use takes one object reference for all uses; later AddRefs only raise use_count, so
  // the count stays at 2.
  gExternalPacketOps.AddRef(packet);
  EXPECT_EQ(object_count(packet), 2u);  // the first use holds the object
  gExternalPacketOps.AddRef(packet);
  EXPECT_EQ(object_count(packet), 2u);
  EXPECT_EQ(packet->use_count, 2);
  // Dropping from 2 uses to 1 is not the last release, so no completion runs.
  gExternalPacketOps.Release(packet, 0, 7, 9);
  EXPECT_EQ(completion.calls, 0);

  // Shared references turn plain counting off on the packet and mark its record shared.
  gExternalPacketOps.EnableSharedReferences(packet);
  EXPECT_EQ(obj_header(packet)->class_word & kObjPlainCounting, 0u);
  EXPECT_EQ(frame->record->shared, 1);
  // Two uses again, released twice: only the last release runs the completion, passing 7 and 9
  // through, clearing completion_owner, and giving back the uses' object reference.
  gExternalPacketOps.AddRef(packet);
  gExternalPacketOps.Release(packet, 0, 7, 9);
  gExternalPacketOps.Release(packet, 0, 7, 9);
  EXPECT_EQ(completion.calls, 1);
  EXPECT_EQ(completion.packet, packet);
  EXPECT_EQ(completion.owner, frame->record);
  EXPECT_EQ(completion.v1, 7u);
  EXPECT_EQ(completion.v2, 9u);
  EXPECT_EQ(packet->completion_owner, nullptr);
  EXPECT_EQ(packet->use_count, 0);
  EXPECT_EQ(object_count(packet), 1u);  // the record's
  g_completion = nullptr;
}

struct ChainCase {
  std::string name;
  size_t runs;
  bool bare_ip;
  bool modify;
  size_t mdls;  // expected in the chain
};
void PrintTo(const ChainCase& c, std::ostream* out) { *out << c.name; }

class MdlChainTest : public PipelineTest, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(MdlChainTest, TheBlocksGetNonPagedMdlsChainedBehindAnySyntheticHeader) {
  const ChainCase& c = GetParam();
  FakeAdapter adapter{c.bare_ip ? kBareIp : 0};
  const Bytes bytes = c.bare_ip ? ipv4_packet() : ethernet_frame(ipv4_packet());
  auto frame = make_frame({laid_out(bytes, c.runs)}, {&adapter});
  ExternalPacket* packet = frame->packet(0);
  Bytes expected = bytes;
  // The change drops the last 10 bytes and flips the bits of the new last byte. This swaps the
  // payload for one owned block, so the chain must then come from that copy.
  if (c.modify) {
    Bytes changed = payload_of(packet);
    changed.resize(changed.size() - 10);
    changed.back() ^= 0xFF;
    ASSERT_EQ(set_payload_bytes(packet, changed.data(), static_cast<ULONG>(changed.size())),
              STATUS_SUCCESS);
    EXPECT_EQ(packet->state_flags & kPacketModified, kPacketModified);
    EXPECT_EQ(payload_of(packet), changed);
    EXPECT_EQ(packet->payload.block_count, 1u);
    EXPECT_EQ(packet->payload.blocks[0].buffer->flags, kPayloadBufferOwned);
    // The MDL chain carries no synthetic header, so the expected bytes skip header_size: 14 for
    // bare IP and 0 otherwise.
    expected.assign(changed.begin() + static_cast<std::ptrdiff_t>(packet->payload.header_size), changed.end());
  }

  ASSERT_EQ(ExternalPacketBuildMdlChain(packet), STATUS_SUCCESS);
  PMDL head = nullptr;
  // The chain begins at the first block that has an MDL; a synthetic-header block has none and is
  // passed over.
  for (ULONG64 i = 0; i < packet->payload.block_count && head == nullptr; ++i) head = packet->payload.blocks[i].mdl;
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(chain_bytes(head), expected);
  size_t mdls = 0;
  for (PMDL mdl = head; mdl != nullptr; mdl = mdl->Next, ++mdls) {
    EXPECT_NE(mdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL, 0);
    // Each MDL must be sized as the MDL struct plus one PFN entry for every page its bytes span.
    const ULONG_PTR pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(MmGetMdlVirtualAddress(mdl), mdl->ByteCount);
    EXPECT_EQ(static_cast<size_t>(mdl->Size), sizeof(MDL) + pages * sizeof(PFN_NUMBER));
  }
  EXPECT_EQ(mdls, c.mdls);
  // The synthetic header's block gets no MDL of its own, since its MDL lives in synthetic_header.
  if (c.bare_ip && packet->payload.block_count > 1) {
    EXPECT_EQ(packet->payload.blocks[0].mdl, nullptr);
  }
  // Built once: a second call links the same MDLs.
  ASSERT_EQ(ExternalPacketBuildMdlChain(packet), STATUS_SUCCESS);
  EXPECT_EQ(chain_bytes(head), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Packets, MdlChainTest,
    ::testing::Values(ChainCase{"ThreeRuns", 3, false, false, 3}, ChainCase{"Copied", 8, false, false, 1},
                      ChainCase{"Modified", 3, false, true, 1}, ChainCase{"BareIp", 3, true, false, 3},
                      ChainCase{"BareIpCopied", 5, true, false, 1}, ChainCase{"BareIpModified", 2, true, true, 1}),
    [](const ::testing::TestParamInfo<ChainCase>& param_info) { return param_info.param.name; });

// Building at DISPATCH_LEVEL still succeeds and gives the second run its MDL.
TEST_F(PacketObjectsTest, MdlsAreBuiltAtDispatchLevelToo) {
  auto frame = make_frame({laid_out(ethernet_frame(ipv4_packet()), 2)});
  {
    mem_testing::AtIrql dispatch(DISPATCH_LEVEL, 0);
    EXPECT_EQ(ExternalPacketBuildMdlChain(frame->packet(0)), STATUS_SUCCESS);
  }
  EXPECT_NE(frame->packet(0)->payload.blocks[1].mdl, nullptr);
}

// A packet created with no owner record cannot have a chain built, and null packet or NET_BUFFER
// arguments are refused.
TEST_F(PacketObjectsTest, AChainIsRefusedForAPacketWithoutRecordOrTable) {
  EXPECT_EQ(ExternalPacketBuildMdlChain(nullptr), STATUS_INVALID_PARAMETER);
  ndis::control::BuiltLists lists({ndis::control::NetBufferListShape{{laid_out(ethernet_frame(ipv4_packet()), 1)}}});
  ExternalPacket* packet = nullptr;
  ASSERT_EQ(ExternalPacketCreateFromNetBuffer(&packet, lists.first()->FirstNetBuffer, nullptr, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(ExternalPacketBuildMdlChain(packet), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ExternalPacketCreateFromNetBuffer(nullptr, lists.first()->FirstNetBuffer, nullptr, nullptr),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ExternalPacketCreateFromNetBuffer(&packet, nullptr, nullptr, nullptr), STATUS_INVALID_PARAMETER);
  // No record owns this packet, so the test releases its object itself.
  obj_release(packet);
}

TEST_F(PacketObjectsTest, AReplacementThatCannotBeMadeLeavesThePayloadAsItWas) {
  const Bytes bytes = ethernet_frame(ipv4_packet());
  auto frame = make_frame({laid_out(bytes, 2)});
  ExternalPacket* packet = frame->packet(0);
  const UCHAR one = 1;
  // A null source, a zero length or a null packet is refused before anything is touched.
  EXPECT_EQ(set_payload_bytes(packet, nullptr, 4), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(set_payload_bytes(packet, &one, 0), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(set_payload_bytes(nullptr, &one, 1), STATUS_INVALID_PARAMETER);
  // Failing allocations under this pool tag makes the replacement fail for lack of memory. The
  // payload stays as it was: two referenced blocks and no modified flag.
  km::control::fail_allocations(km::pool_tag("tLpd"), true);
  EXPECT_EQ(set_payload_bytes(packet, &one, 1), STATUS_INSUFFICIENT_RESOURCES);
  km::control::fail_allocations(km::pool_tag("tLpd"), false);
  EXPECT_EQ(payload_of(packet), bytes);
  EXPECT_EQ(packet->payload.block_count, 2u);
  EXPECT_EQ(packet->state_flags, 0);
}

}  // namespace
