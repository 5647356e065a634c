// Gatrel's per-frame processing around the packet filter: the headers the fast check reads, what a
// packet's preparation and verdict make of it under published policies, and the processing
// context's references and association statistics.

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/objects.h"
#include "corbel/associations.h"
#include "km/control/pool.h"
#include "km/status.h"
#include "netpkt/filtering.h"
#include "packet_test_support.h"
#include "records/associations.h"

namespace {

using namespace packet_testing;

using FrameProcessingTest = PipelineTest;

// ---- FastMatch_ReadNetBufferHeaders

Bytes fast_match_tcp_packet(uint16_t fragment_word = 0) {
  Bytes ip = {0x45,
              0,
              0,
              40,
              0x12,
              0x34,
              static_cast<uint8_t>(fragment_word >> 8),
              static_cast<uint8_t>(fragment_word),
              64,
              6,
              0,
              0,
              10,
              0,
              0,
              1,
              10,
              0,
              0,
              2};
  // The TCP header has source port 0x04D2 (1234), destination port 0x0050 (80), data offset 5 and
  // the SYN flag.
  const Bytes tcp = {0x04, 0xD2, 0x00, 0x50, 0, 0, 0, 0, 0, 0, 0, 0, 0x50, 0x02, 0, 0, 0, 0, 0, 0};
  ip.insert(ip.end(), tcp.begin(), tcp.end());
  return ip;
}

Bytes leading_bytes(const Bytes& bytes, size_t length) {
  // length must not exceed bytes.size().
  return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
}

// A packed record's field, copied (a reference cannot bind to it).
template <typename T>
T copied(T field) {
  return field;
}

struct FastMatchReadCase {
  std::string name;
  Bytes frame;
  size_t runs;  // MDLs the frame is split into
  bool bare_ip;
  BOOLEAN read;
  UCHAR flags;  // with kFastMatchInbound added
  UCHAR protocol;
  USHORT source_port;
};
void PrintTo(const FastMatchReadCase& c, std::ostream* out) { *out << c.name; }

class ReadHeadersTest : public PipelineTest, public ::testing::WithParamInterface<FastMatchReadCase> {};

TEST_P(ReadHeadersTest, FillsWhatTheFrameCarries) {
  const FastMatchReadCase& c = GetParam();
  ndis::control::BuiltLists lists({ndis::control::NetBufferListShape{{laid_out(c.frame, c.runs, 4)}}});
  FastMatchPacketInfo info;
  // The 0xCC fill shows whether the function zeroes the fields it does not reach: each expected 0
  // below depends on the function's own reset.
  std::memset(&info, 0xCC, sizeof info);
  ASSERT_EQ(FastMatch_ReadNetBufferHeaders(lists.first()->FirstNetBuffer, 1, c.bare_ip ? 1 : 0, &info), c.read);
  if (!c.read) return;
  EXPECT_EQ(info.flags, c.flags | kFastMatchInbound);
  EXPECT_EQ(info.protocol, c.protocol);
  // The fields are copied into locals first, because EXPECT_EQ binds references and cannot bind to
  // packed fields.
  const ULONG source = info.source_address;
  const ULONG destination = info.destination_address;
  const USHORT source_port = info.source_port;
  const USHORT destination_port = info.destination_port;
  const bool ipv4 = (c.flags & kFastMatchIPv4) != 0;
  EXPECT_EQ(source, ipv4 ? 0x0A000001u : 0u);
  EXPECT_EQ(destination, ipv4 ? 0x0A000002u : 0u);
  EXPECT_EQ(source_port, c.source_port);
  EXPECT_EQ(destination_port, (c.flags & kFastMatchPorts) != 0 ? 80 : 0);
}

constexpr UCHAR kReadIp = kFastMatchIPv4;
constexpr UCHAR kReadPorts = kFastMatchIPv4 | kFastMatchPorts;

// TooShort has 30 bytes, under the 34 the first read needs. PortsCutOff has 36 bytes: it passes
// the first read but fails the second, which asks for 38. SplitAcrossMdls makes the reads copy the
// headers into storage. LaterFragment has More Fragments clear, but its offset still marks it as a
// fragment, so no ports are read.
INSTANTIATE_TEST_SUITE_P(
    Frames, ReadHeadersTest,
    ::testing::Values(
        FastMatchReadCase{"BareIPv4", fast_match_tcp_packet(), 1, true, TRUE, kReadPorts, 6, 1234},
        FastMatchReadCase{"Ethernet", ethernet_frame(fast_match_tcp_packet()), 1, false, TRUE, kReadPorts, 6, 1234},
        FastMatchReadCase{"IPv6", ethernet_frame(ipv6_packet(), frames::kEtherTypeIpv6), 1, false, TRUE, 0, 0, 0},
        FastMatchReadCase{"BareIPv6", ipv6_packet(), 1, true, TRUE, 0, 0, 0},
        FastMatchReadCase{"FragmentWithoutPorts", ethernet_frame(fast_match_tcp_packet(0x2000)), 1, false, TRUE,
                          kReadIp, 6, 0},
        FastMatchReadCase{"LaterFragment", ethernet_frame(fast_match_tcp_packet(0x0003)), 1, false, TRUE, kReadIp, 6,
                          0},
        FastMatchReadCase{"SplitAcrossMdls", ethernet_frame(fast_match_tcp_packet()), 5, false, TRUE, kReadPorts, 6,
                          1234},
        FastMatchReadCase{"TooShort", Bytes(30, 0), 1, false, FALSE, 0, 0, 0},
        FastMatchReadCase{"PortsCutOff", leading_bytes(ethernet_frame(fast_match_tcp_packet()), 36), 1, false, FALSE, 0,
                          0, 0}),
    [](const ::testing::TestParamInfo<FastMatchReadCase>& param_info) { return param_info.param.name; });

// ---- A packet's preparation and verdict

// An Ethernet frame of an IPv4 UDP packet with its header's byte `at` set to `value` (the checksum
// zeroed, which the filter does not check).
Bytes ipv4_frame_with(size_t at, UCHAR value) {
  Bytes ip = ipv4_packet();
  ip[at] = value;
  // Bytes 10–11 are the header checksum.
  ip[10] = 0;
  ip[11] = 0;
  return ethernet_frame(ip);
}

Bytes ipv6_fragment_frame() {
  frames::Ipv6 ip;
  // The IPv6 packet carries a Fragment extension header, so preparation stops it as an IPv6
  // fragment.
  ip.extensions.push_back({frames::kFragment, frames::fragment_data(0, true, 7)});
  ip.payload = Bytes(64, 0xCD);
  return ethernet_frame(ip.bytes(), frames::kEtherTypeIpv6);
}

struct OutcomeCase {
  std::string name;
  std::optional<bool> allow;  // the access rule published, if any
  Bytes frame;
  ULONG dropped;
  NTSTATUS drop_status;
  const char* line;  // logged once, or null
};
void PrintTo(const OutcomeCase& c, std::ostream* out) { *out << c.name; }

class PacketOutcomeTest : public PipelineTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(PacketOutcomeTest, TheFiltersAnswerDecidesThePacket) {
  const OutcomeCase& c = GetParam();
  publish_access_rule(c.allow);
  auto frame = make_frame({laid_out(c.frame, 1)});
  {
    Classify classify;
    // The Classify lives only inside this scope, so it is gone before the packet's outcome is
    // read.
    NetPkt_ProcessPackets(nullptr, frame->record, 1, &classify.context);
  }
  EXPECT_EQ(frame->packet(0)->dropped, c.dropped);
  EXPECT_EQ(frame->packet(0)->drop_status, c.drop_status);
  // The record must be completed exactly once, whether the packet was kept or dropped.
  EXPECT_EQ(frame->record->completed, 1);
  if (c.line != nullptr) {
    EXPECT_EQ(count_lines_containing(c.line), 1u) << c.line;
  }
}

// In MalformedHeader, byte 0 = 0x44 gives IHL 4, a 16-byte header. MalformedLength sets the total
// length's high byte to 0x7F. Byte 6 = 0x20 sets More Fragments. No defragmentators are passed, so
// both fragment cases end with STATUS_NOT_IMPLEMENTED. With no rule published, the packet is not
// interesting: it keeps its pass verdict and is logged.
INSTANTIATE_TEST_SUITE_P(
    Answers, PacketOutcomeTest,
    ::testing::Values(OutcomeCase{"Kept", true, ethernet_frame(ipv4_packet()), 0, STATUS_SUCCESS, nullptr},
                      OutcomeCase{"VerdictDrops", false, ethernet_frame(ipv4_packet()), 1, STATUS_UNSUCCESSFUL, nullptr},
                      OutcomeCase{"MalformedHeader", true, ipv4_frame_with(0, 0x44), 1, STATUS_NOT_IMPLEMENTED, nullptr},
                      OutcomeCase{"MalformedLength", true, ipv4_frame_with(2, 0x7F), 1, STATUS_INSUFFICIENT_RESOURCES,
                                  nullptr},
                      OutcomeCase{"IPv4FragmentWithoutDefragmentator", true, ipv4_frame_with(6, 0x20), 1,
                                  STATUS_NOT_IMPLEMENTED, nullptr},
                      OutcomeCase{"IPv6FragmentWithoutDefragmentator", true, ipv6_fragment_frame(), 1,
                                  STATUS_NOT_IMPLEMENTED, nullptr},
                      OutcomeCase{"NotInteresting", std::nullopt, ethernet_frame(ipv4_packet()), 0, STATUS_SUCCESS,
                                  "is not interested for filter"}),
    [](const ::testing::TestParamInfo<OutcomeCase>& param_info) { return param_info.param.name; });

// A packet the preparation ended early is not asked for a verdict: under a rule that denies
// everything, the packet the fast check marked as passed (not interesting) goes on and the other is
// dropped.
TEST_F(FrameProcessingTest, AStopCodeAsksForNoVerdict) {
  publish_access_rule(false);
  auto frame = make_frame({laid_out(ethernet_frame(ipv4_packet()), 1), laid_out(ethernet_frame(ipv4_packet()), 1)});
  // Byte 0 of private_area is the tag byte that NetPkt_ProcessPacket reads as its private flags.
  frame->packet(0)->private_area[0] = kPacketTagIncoming | kPacketTagFastMatchKnown;
  frame->packet(1)->private_area[0] = kPacketTagIncoming;
  {
    Classify classify;
    NetPkt_ProcessPackets(nullptr, frame->record, 0, &classify.context);
  }
  EXPECT_EQ(frame->packet(0)->dropped, 0u);
  EXPECT_EQ(frame->packet(1)->dropped, 1u);
  EXPECT_EQ(frame->log.calls, "0");
}

// The fast check's answer comes from FastMatch alone: a list whose every NET_BUFFER passes is not
// to be filtered, the walk stops at the first one to filter (here an ICMP packet, which FastMatch
// always filters).
TEST_F(FrameProcessingTest, TheFastCheckStopsAtTheFirstNetBufferToFilter) {
  publish_access_rule(std::nullopt);
  Bytes icmp = ipv4_packet();
  // Byte 9 set to 1 makes the protocol ICMP, and the checksum is zeroed.
  icmp[9] = 1;
  icmp[10] = 0;
  icmp[11] = 0;
  auto frame = make_frame({laid_out(ethernet_frame(ipv4_packet()), 1), laid_out(ethernet_frame(icmp), 1),
                           laid_out(ethernet_frame(ipv4_packet()), 1)});
  Classify classify;
  ULONG64 index = 0;
  // Index 1 is the ICMP packet, the second NET_BUFFER counted from zero.
  EXPECT_TRUE(FastMatch_CheckNetBufferList(frame->list(), 0, 0, &classify.context, &index));
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(count_lines_containing("FastMatch: PASSED"), 1u) << "the third NET_BUFFER was not asked about";
  EXPECT_EQ(count_lines_containing("NoFastMatch: no TCP/UDP protocol"), 1u);

  // The second of two like packets is answered from the question the context kept.
  auto passing = make_frame({laid_out(ethernet_frame(ipv4_packet()), 1), laid_out(ethernet_frame(ipv4_packet()), 1)});
  // Neither packet needs filtering, so the result is FALSE and index is the last position, 1.
  EXPECT_FALSE(FastMatch_CheckNetBufferList(passing->list(), 0, 0, &classify.context, &index));
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(count_lines_containing("FastMatch: PASSED"), 2u);
}

// ---- The processing context

// A block of garbage, as the host's allocator hands it out, initialised and cleaned up: nothing of
// the garbage is released or given back.
TEST_F(FrameProcessingTest, InitOnGarbageThenCleanupIsClean) {
  // The adapter starts with 3 references. The clean-up must leave them untouched even though the
  // garbage points at the adapter.
  FakeAdapter adapter{0, 3};
  alignas(8) UCHAR block[kNetPktProcessingContextBlockSize];
  std::memset(block, 0xA5, sizeof block);
  auto* context = reinterpret_cast<NetPktProcessingContext*>(block);
  // Garbage that Init must overwrite: an adapter pointer and a count of 7 that must never be
  // released.
  context->batch_adapter = &adapter;
  context->batch_references = 7;
  const auto scratch = km::control::pool_stats(km::pool_tag("tLg1"));
  NetPktProcessingContext_Init(context, 0);
  // The learning-mode bit is masked out. Every other flag must be exactly the configuration-held
  // bit.
  EXPECT_EQ(context->flags & ~kNetPktContextLearningMode, kNetPktContextConfigurationHeld);
  NetPktProcessingContext_Cleanup(context);
  EXPECT_EQ(context->flags, 0u);
  EXPECT_EQ(adapter.references, 3);
  // The count of live "tLg1" blocks must be unchanged, so Init and Cleanup leave no block
  // allocated.
  EXPECT_EQ(km::control::pool_stats(km::pool_tag("tLg1")).live_blocks, scratch.live_blocks);
}

// A common-library object the test watches: its references.
const VarAlloc kWatchedObjectBytes = {kVarAllocDefaultNonPaged, km::pool_tag("Tnpw"), NormalPoolPriority,
                                      kVarAllocZero};
const ObjClass kWatchedObjectClass = {kObjClassSignature, nullptr, nullptr,
                                      obj_free_variable,  nullptr, &kWatchedObjectBytes};

struct WatchedObject {
  PVOID body = nullptr;
  // The body is 8 bytes and starts with one reference, held by this object and dropped in its
  // destructor.
  WatchedObject() { EXPECT_EQ(obj_create_n(&kWatchedObjectClass, 8, &body), STATUS_SUCCESS); }
  ~WatchedObject() { obj_release(body); }
  WatchedObject(const WatchedObject&) = delete;
  WatchedObject& operator=(const WatchedObject&) = delete;
  LONG references() const { return obj_header(body)->count; }
};

// 8 inline slots, then chunks of 30 from the arena: 50 objects take two chunks; each is held once
// however often it is given, and the clean-up releases every one.
TEST_F(FrameProcessingTest, TheReferenceListGrowsPastItsInlineSlotsAndItsFirstChunk) {
  std::vector<WatchedObject> objects(50);
  NetPktProcessingContext context;
  NetPktProcessingContext_Init(&context, 1);
  for (const WatchedObject& object : objects)
    ASSERT_EQ(NetPktProcessingContext_HoldReference(&context, object.body), STATUS_SUCCESS);
  // Holding the same object a second time still succeeds but takes no second reference: each count
  // stays at 2, the test's own plus the context's.
  for (const WatchedObject& object : objects)
    ASSERT_EQ(NetPktProcessingContext_HoldReference(&context, object.body), STATUS_SUCCESS);
  // A null object is accepted and nothing is held.
  EXPECT_EQ(NetPktProcessingContext_HoldReference(&context, nullptr), STATUS_SUCCESS);
  for (const WatchedObject& object : objects) EXPECT_EQ(object.references(), 2);
  EXPECT_NE(context.flags & kNetPktContextArenaInUse, 0u);
  size_t chunks = 0;
  for (NetPktReferenceChunk* chunk = context.references; chunk != nullptr; chunk = chunk->next) ++chunks;
  EXPECT_EQ(chunks, 3u);
  // The head of the chunk list is the newest chunk: 50 − 8 inline − 30 = 12 entries.
  EXPECT_EQ(context.references->count, 12u);
  EXPECT_EQ(context.references->capacity, kNetPktChunkReferences);
  NetPktProcessingContext_Cleanup(&context);
  for (const WatchedObject& object : objects) EXPECT_EQ(object.references(), 1);
}

TEST_F(FrameProcessingTest, AChunkThatCannotBeHadLeavesTheObjectUnheld) {
  std::vector<WatchedObject> objects(9);
  NetPktProcessingContext context;
  NetPktProcessingContext_Init(&context, 0);
  for (size_t i = 0; i < 8; ++i)
    ASSERT_EQ(NetPktProcessingContext_HoldReference(&context, objects[i].body), STATUS_SUCCESS);
  // With "tLg1" allocations failing, the ninth object, which needs the first chunk, cannot be
  // held.
  km::control::fail_allocations(km::pool_tag("tLg1"), true);
  EXPECT_EQ(NetPktProcessingContext_HoldReference(&context, objects[8].body), STATUS_INSUFFICIENT_RESOURCES);
  km::control::fail_allocations(km::pool_tag("tLg1"), false);
  // The failed hold leaves no reference behind.
  EXPECT_EQ(objects[8].references(), 1);
  NetPktProcessingContext_Cleanup(&context);
  for (const WatchedObject& object : objects) EXPECT_EQ(object.references(), 1);
}

TEST_F(FrameProcessingTest, TouchAnswersOnlyTheNewBitsAndZeroesTheirCounters) {
  NetPktAssocStats stats;
  // The 0x5A fill shows which counters Touch zeroed: a counter left alone reads 0x5A5A5A5A.
  std::memset(&stats, 0x5A, sizeof stats);
  stats.touched = 0;
  EXPECT_EQ(NetPktAssocStats_Touch(&stats, kAssocStatsLastSent | kAssocStatsBytesSent | kAssocStatsPacketsSent),
            kAssocStatsLastSent | kAssocStatsBytesSent | kAssocStatsPacketsSent);
  EXPECT_EQ(stats.bytes_sent, 0u);
  EXPECT_EQ(stats.packets_sent, 0u);
  EXPECT_EQ(stats.bytes_received, 0x5A5A5A5Au) << "a counter not touched keeps what it held";
  stats.bytes_sent = 100;
  // BytesSent was already touched, so only UnsignedMessages is new. It is the only bit returned,
  // and the only counter zeroed.
  EXPECT_EQ(NetPktAssocStats_Touch(&stats, kAssocStatsBytesSent | kAssocStatsUnsignedMessages),
            kAssocStatsUnsignedMessages);
  EXPECT_EQ(stats.bytes_sent, 100u) << "touched before: kept";
  EXPECT_EQ(stats.unsigned_messages, 0u);
  EXPECT_EQ(NetPktAssocStats_Touch(&stats, kAssocStatsBytesSent), 0u);
}

// Two associations of Corbel's, found by their cookies.
class AssocStatsTest : public PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    if (HasFatalFailure()) return;
    for (ULONG64 cookie : {ULONG64{1}, ULONG64{2}}) {
      const auto record =
          association_records::RecordBuilder()
              .cookie(cookie)
              .local(association_records::ipv4_endpoint(0x0A000001))
              .remote(association_records::ipv4_endpoint(0x0A000000 + static_cast<uint32_t>(cookie) + 1))
              .build();
      ASSERT_EQ(Config_Association_Add(association_records::as_record(record)), STATUS_SUCCESS);
      SecurityAssociation* found = nullptr;
      // The lookup returns a referenced association, which TearDown releases.
      ASSERT_EQ(Config_Association_LookupByCookie(0, cookie, &found), STATUS_SUCCESS);
      ASSERT_NE(found, nullptr);
      associations_.push_back(found);
    }
  }

  void TearDown() override {
    for (SecurityAssociation* association : associations_) obj_release(association);
    Config_Association_Clear();
    PipelineTest::TearDown();
  }

  std::vector<SecurityAssociation*> associations_;
};

// The pipeline's counters reach the association when the classify switches to another one (under
// the first one's lock, which is free again afterwards) and at the clean-up.
TEST_F(AssocStatsTest, SwitchingAssociationsFlushesTheFirst) {
  SecurityAssociation* first = associations_[0];
  SecurityAssociation* second = associations_[1];
  const LONG held = obj_header(first)->count;
  NetPktProcessingContext context;
  NetPktProcessingContext_Init(&context, 0);

  NetPktAssocStats* stats = NetPktProcessingContext_GetAssocStats(&context, first);
  ASSERT_NE(stats, nullptr);
  EXPECT_EQ(obj_header(first)->count, held + 1) << "held on the reference list";
  NetPktAssocStats_Touch(stats, kAssocStatsLastSent | kAssocStatsBytesSent | kAssocStatsPacketsSent);
  stats->bytes_sent += 1500;
  stats->packets_sent += 1;
  // Asking again for the same association returns the same record, and the counts keep summing in
  // it.
  EXPECT_EQ(NetPktProcessingContext_GetAssocStats(&context, first), stats);
  stats->bytes_sent += 500;
  stats->packets_sent += 1;
  EXPECT_EQ(copied(first->bytes_sent), 0u) << "summed in the context until the switch";

  // Switching to the second association flushes the first: 1500 + 500 = 2000 bytes, and 2 packets.
  stats = NetPktProcessingContext_GetAssocStats(&context, second);
  ASSERT_NE(stats, nullptr);
  EXPECT_EQ(copied(first->bytes_sent), 2000u);
  EXPECT_EQ(copied(first->packets_sent), 2u);
  EXPECT_NE(copied(first->last_sent_time), 0u);
  EXPECT_EQ(copied(first->bytes_received), 0u);
  EXPECT_EQ(Config_Association_Get_Driver_Context(first)->stats_lock, 0u) << "the lock is free again";
  NetPktAssocStats_Touch(stats, kAssocStatsLastReceived | kAssocStatsDuplicatePackets);
  stats->duplicate_packets = 3;

  // The clean-up flushes the second association's record and releases the reference list. The
  // first association gets nothing more and is back at its starting count.
  NetPktProcessingContext_Cleanup(&context);
  EXPECT_EQ(copied(second->duplicate_packets), 3u);
  EXPECT_NE(copied(second->last_received_time), 0u);
  EXPECT_EQ(copied(second->bytes_sent), 0u);
  EXPECT_EQ(copied(first->bytes_sent), 2000u) << "flushed once";
  EXPECT_EQ(obj_header(first)->count, held);
}

TEST_F(AssocStatsTest, AStatisticsRecordThatCannotBeHeldCountsNothing) {
  // Eight fillers take all the inline slots, so holding the association needs a chunk, and the
  // failing allocation denies it.
  std::vector<WatchedObject> fillers(8);
  NetPktProcessingContext context;
  NetPktProcessingContext_Init(&context, 0);
  for (const WatchedObject& filler : fillers)
    ASSERT_EQ(NetPktProcessingContext_HoldReference(&context, filler.body), STATUS_SUCCESS);
  km::control::fail_allocations(km::pool_tag("tLg1"), true);
  EXPECT_EQ(NetPktProcessingContext_GetAssocStats(&context, associations_[0]), nullptr);
  km::control::fail_allocations(km::pool_tag("tLg1"), false);
  // When the hold fails, the pending bit is not set, so the clean-up flushes nothing.
  EXPECT_EQ(context.flags & kNetPktContextAssocStatsPending, 0u);
  NetPktProcessingContext_Cleanup(&context);
  EXPECT_EQ(copied(associations_[0]->packets_sent), 0u);
  EXPECT_EQ(copied(associations_[0]->last_sent_time), 0u);
}

}  // namespace
