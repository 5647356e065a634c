// Gatrel's per-frame processing around the filter's seam: the headers the fast check reads, what a
// packet's preparation and verdict make of it, and the processing context's references and
// association statistics.

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "common/objects.h"
#include "corbel/associations.h"
#include "km/control/pool.h"
#include "km/status.h"
#include "netpkt/filtering.h"
#include "pipeline_test_support.h"
#include "records/associations.h"

namespace {

using namespace pipeline_double_testing;
using peers::packet_pipeline::FastCheck;
using peers::packet_pipeline::PacketPipelineDouble;
using peers::packet_pipeline::PacketScript;

using FrameProcessingTest = PipelineTest;

// ---- FastMatch_ReadNetBufferHeaders

Bytes fast_match_tcp_packet(uint16_t fragment_word = 0) {
  // fragment_word fills bytes 6 and 7, high byte first. The reading test expects addresses
  // 0x0A000001 and 0x0A000002, source port 1234 and destination port 80 from these bytes.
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
  const Bytes tcp = {0x04, 0xD2, 0x00, 0x50, 0, 0, 0, 0, 0, 0, 0, 0, 0x50, 0x02, 0, 0, 0, 0, 0, 0};
  // The TCP header follows the 20-byte IP header directly, making 40 bytes in all.
  ip.insert(ip.end(), tcp.begin(), tcp.end());
  return ip;
}

Bytes leading_bytes(const Bytes& bytes, size_t length) {
  // length must not exceed bytes.size(). PortsCutOff keeps 36 bytes of the Ethernet frame and
  // expects the read to fail.
  return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
}

// A packed record's field, copied (a reference cannot bind to it).
template <typename T>
T copied(T field) {
  // Taking the field by value gives EXPECT_EQ a plain copy to bind its reference parameters to.
  return field;
}

struct FastMatchReadCase {
  std::string name;
  Bytes frame;
  size_t runs;  // MDLs the frame is split into
  // True when the frame starts at the IP header with no Ethernet header; passed to the read as 1
  // or 0.
  bool bare_ip;
  // The expected return; when it is FALSE, nothing else in the case is checked.
  BOOLEAN read;
  UCHAR flags;  // with kFastMatchInbound added
  UCHAR protocol;
  USHORT source_port;
};
// Prints only the name, so a failing case is reported by name and not as a dump of its bytes.
void PrintTo(const FastMatchReadCase& c, std::ostream* out) { *out << c.name; }

class ReadHeadersTest : public PipelineTest, public ::testing::WithParamInterface<FastMatchReadCase> {};

TEST_P(ReadHeadersTest, FillsWhatTheFrameCarries) {
  const FastMatchReadCase& c = GetParam();
  // Each case is one list whose first NET_BUFFER spreads the frame over c.runs MDLs, so
  // SplitAcrossMdls reads headers that cross MDL boundaries.
  ndis::control::BuiltLists lists({ndis::control::NetBufferListShape{{laid_out(c.frame, c.runs, 4)}}});
  FastMatchPacketInfo info;
  // Filling with 0xCC first means a field the read leaves unset shows up as a mismatch instead of
  // passing as zero by chance.
  std::memset(&info, 0xCC, sizeof info);
  ASSERT_EQ(FastMatch_ReadNetBufferHeaders(lists.first()->FirstNetBuffer, 1, c.bare_ip ? 1 : 0, &info), c.read);
  if (!c.read) return;
  EXPECT_EQ(info.flags, c.flags | kFastMatchInbound);
  EXPECT_EQ(info.protocol, c.protocol);
  // Copied to locals so EXPECT_EQ binds to plain values, as copied does for the association
  // fields.
  const ULONG source = info.source_address;
  const ULONG destination = info.destination_address;
  const USHORT source_port = info.source_port;
  const USHORT destination_port = info.destination_port;
  // Addresses are expected only for IPv4 and must be zero otherwise. Ports are expected only when
  // kFastMatchPorts is set.
  const bool ipv4 = (c.flags & kFastMatchIPv4) != 0;
  EXPECT_EQ(source, ipv4 ? 0x0A000001u : 0u);
  EXPECT_EQ(destination, ipv4 ? 0x0A000002u : 0u);
  EXPECT_EQ(source_port, c.source_port);
  EXPECT_EQ(destination_port, (c.flags & kFastMatchPorts) != 0 ? 80 : 0);
}

// kReadIp is what an IPv4 read without ports yields; kReadPorts is the same read with ports.
constexpr UCHAR kReadIp = kFastMatchIPv4;
constexpr UCHAR kReadPorts = kFastMatchIPv4 | kFastMatchPorts;

// Fragment words 0x2000 and 0x0003 still give an IPv4 read with protocol 6, but no ports, so the
// source port is expected to be 0. IPv6 frames read successfully but set no expected flag,
// protocol or port. TooShort is 30 zero bytes and fails.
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

struct SeamOutcomeCase {
  std::string name;
  PacketScript script;
  // The packet's dropped field after processing: 1 when the packet is dropped, 0 when it is kept.
  ULONG dropped;
  // The status recorded with the drop; STATUS_SUCCESS for a kept packet.
  NTSTATUS drop_status;
  const char* line;  // logged once, or null
};
void PrintTo(const SeamOutcomeCase& c, std::ostream* out) { *out << c.name; }

class PacketOutcomeTest : public PipelineTest, public ::testing::WithParamInterface<SeamOutcomeCase> {};

// Scripts the double's answer for the next packet and runs one frame through
// NetPkt_ProcessPackets. The record must count the packet as completed whatever the outcome.
TEST_P(PacketOutcomeTest, TheSeamsAnswerDecidesThePacket) {
  const SeamOutcomeCase& c = GetParam();
  auto frame = make_frame({laid_out(ethernet_frame(ipv4_packet()), 1)});
  PacketPipelineDouble pipeline;
  pipeline.process_next(c.script);
  NetPkt_ProcessPackets(nullptr, frame->record, 1, nullptr);
  EXPECT_EQ(frame->packet(0)->dropped, c.dropped);
  EXPECT_EQ(frame->packet(0)->drop_status, c.drop_status);
  EXPECT_EQ(frame->record->completed, 1);
  if (c.line != nullptr) {
    EXPECT_EQ(count_lines_containing(c.line), 1u) << c.line;
  }
}

// A failed preparation drops the packet with its own status, and a dropping verdict drops it with
// STATUS_UNSUCCESSFUL. A malformed-length stop keeps the packet. Either fragment stop drops it
// with STATUS_NOT_IMPLEMENTED. A not-interesting stop keeps it and logs exactly one line.
INSTANTIATE_TEST_SUITE_P(
    Answers, PacketOutcomeTest,
    ::testing::Values(SeamOutcomeCase{"Kept", PacketScript::keep(), 0, STATUS_SUCCESS, nullptr},
                      SeamOutcomeCase{"VerdictDrops", PacketScript::drop(), 1, STATUS_UNSUCCESSFUL, nullptr},
                      SeamOutcomeCase{"PreparationFails", PacketScript::fail(STATUS_INSUFFICIENT_RESOURCES), 1,
                                      STATUS_INSUFFICIENT_RESOURCES, nullptr},
                      SeamOutcomeCase{"MalformedLength", PacketScript::stop(kFilterStopMalformedLength), 0,
                                      STATUS_SUCCESS, nullptr},
                      SeamOutcomeCase{"IPv4FragmentWithoutDefragmentator", PacketScript::stop(kFilterStopIPv4Fragment),
                                      1, STATUS_NOT_IMPLEMENTED, nullptr},
                      SeamOutcomeCase{"IPv6FragmentWithoutDefragmentator", PacketScript::stop(kFilterStopIPv6Fragment),
                                      1, STATUS_NOT_IMPLEMENTED, nullptr},
                      SeamOutcomeCase{"NotInteresting", PacketScript::stop(kFilterStopNotInteresting), 0,
                                      STATUS_SUCCESS, "is not interested for filter"}),
    [](const ::testing::TestParamInfo<SeamOutcomeCase>& param_info) { return param_info.param.name; });

// A verdict the preparation already ended is not asked for: the scripted verdict stays unused.
TEST_F(FrameProcessingTest, AStopCodeAsksForNoVerdict) {
  // The first packet gets the not-interesting stop and is kept. The second falls to the
  // always-drop script and is dropped, which shows that the scripts are used one per packet, in
  // order.
  auto frame = make_frame({laid_out(ethernet_frame(ipv4_packet()), 1), laid_out(ethernet_frame(ipv4_packet()), 1)});
  PacketPipelineDouble pipeline;
  pipeline.process_next(PacketScript::stop(kFilterStopNotInteresting));
  pipeline.process_always(PacketScript::drop());
  NetPkt_ProcessPackets(nullptr, frame->record, 0, nullptr);
  EXPECT_EQ(frame->packet(0)->dropped, 0u);
  EXPECT_EQ(frame->packet(1)->dropped, 1u);
  EXPECT_EQ(frame->log.calls, "0");
}

// The fast check's answer comes from FastMatch alone: a list whose every NET_BUFFER passes is not
// to be filtered, the walk stops at the first one to filter.
TEST_F(FrameProcessingTest, TheFastCheckStopsAtTheFirstNetBufferToFilter) {
  // With filter_from(1), the first NET_BUFFER passes and the second is to be filtered, so the walk
  // returns TRUE with index 1 after two checks. When every buffer passes, it returns FALSE and
  // leaves index at 2, the last NET_BUFFER.
  auto frame = make_frame({laid_out(ethernet_frame(ipv4_packet()), 1), laid_out(ethernet_frame(ipv4_packet()), 1),
                           laid_out(ethernet_frame(ipv4_packet()), 1)});
  PacketPipelineDouble pipeline;
  pipeline.fast_check(FastCheck::filter_from(1));
  ULONG64 index = 0;
  EXPECT_TRUE(FastMatch_CheckNetBufferList(frame->list(), 0, 0, nullptr, &index));
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(pipeline.fast_checks().size(), 2u) << "the third NET_BUFFER was not asked about";
  pipeline.fast_check(FastCheck::all_pass());
  EXPECT_FALSE(FastMatch_CheckNetBufferList(frame->list(), 0, 0, nullptr, &index));
  EXPECT_EQ(index, 2u);
}

// ---- The processing context

// A block of garbage, as the host's allocator hands it out, initialised and cleaned up: nothing of
// the garbage is released or given back.
TEST_F(FrameProcessingTest, InitOnGarbageThenCleanupIsClean) {
  // The adapter starts with 3 references and must still have 3 after Cleanup, so neither the
  // garbage batch_adapter nor batch_references = 7 may be used to release anything.
  FakeAdapter adapter{0, 3};
  alignas(8) UCHAR block[kNetPktProcessingContextBlockSize];
  // Every byte starts as 0xA5, so no field is zero by chance.
  std::memset(block, 0xA5, sizeof block);
  auto* context = reinterpret_cast<NetPktProcessingContext*>(block);
  context->batch_adapter = &adapter;
  context->batch_references = 7;
  // The tLg1 pool's live-block count before Init; after Cleanup it must be the same.
  const auto scratch = km::control::pool_stats(km::pool_tag("tLg1"));
  NetPktProcessingContext_Init(context, 0);
  // After Init, only kNetPktContextConfigurationHeld may be set apart from the learning-mode bit,
  // whose value this test does not check.
  EXPECT_EQ(context->flags & ~kNetPktContextLearningMode, kNetPktContextConfigurationHeld);
  NetPktProcessingContext_Cleanup(context);
  EXPECT_EQ(context->flags, 0u);
  EXPECT_EQ(adapter.references, 3);
  EXPECT_EQ(km::control::pool_stats(km::pool_tag("tLg1")).live_blocks, scratch.live_blocks);
}

// A common-library object the test watches: its references.
const VarAlloc kWatchedObjectBytes = {kVarAllocDefaultNonPaged, km::pool_tag("Tnpw"), NormalPoolPriority,
                                      kVarAllocZero};
// The class refers to kWatchedObjectBytes for its memory, so each object comes from the Tnpw tag.
const ObjClass kWatchedObjectClass = {kObjClassSignature, nullptr, nullptr,
                                      obj_free_variable,  nullptr, &kWatchedObjectBytes};

// Creates one object and holds one reference for the test's lifetime, so references() reads 1 when
// nothing else holds it. Copying is deleted because a copy would release the same body twice.
struct WatchedObject {
  PVOID body = nullptr;
  WatchedObject() { EXPECT_EQ(obj_create_n(&kWatchedObjectClass, 8, &body), STATUS_SUCCESS); }
  ~WatchedObject() { obj_release(body); }
  WatchedObject(const WatchedObject&) = delete;
  WatchedObject& operator=(const WatchedObject&) = delete;
  LONG references() const { return obj_header(body)->count; }
};

// 8 inline slots, then chunks of 30 from the arena: 50 objects take two chunks; each is held once
// however often it is given, and the clean-up releases every one.
TEST_F(FrameProcessingTest, TheReferenceListGrowsPastItsInlineSlotsAndItsFirstChunk) {
  // Each of the 50 objects is given twice, and a null pointer is given too; all of these calls
  // succeed. The count goes from 1 to 2, not 3, so a repeat is not held again. 50 = 8 inline + 30
  // + 12, so the list has three links, and the head, the newest chunk, holds 12.
  std::vector<WatchedObject> objects(50);
  NetPktProcessingContext context;
  NetPktProcessingContext_Init(&context, 1);
  for (const WatchedObject& object : objects)
    ASSERT_EQ(NetPktProcessingContext_HoldReference(&context, object.body), STATUS_SUCCESS);
  for (const WatchedObject& object : objects)
    ASSERT_EQ(NetPktProcessingContext_HoldReference(&context, object.body), STATUS_SUCCESS);
  EXPECT_EQ(NetPktProcessingContext_HoldReference(&context, nullptr), STATUS_SUCCESS);
  for (const WatchedObject& object : objects) EXPECT_EQ(object.references(), 2);
  // Growing past the inline slots sets kNetPktContextArenaInUse.
  EXPECT_NE(context.flags & kNetPktContextArenaInUse, 0u);
  size_t chunks = 0;
  for (NetPktReferenceChunk* chunk = context.references; chunk != nullptr; chunk = chunk->next) ++chunks;
  EXPECT_EQ(chunks, 3u);
  EXPECT_EQ(context.references->count, 12u);
  EXPECT_EQ(context.references->capacity, kNetPktChunkReferences);
  // Cleanup gives back the one reference the context took per object, bringing each count back to
  // 1.
  NetPktProcessingContext_Cleanup(&context);
  for (const WatchedObject& object : objects) EXPECT_EQ(object.references(), 1);
}

// Eight objects fill the inline slots, so the ninth needs a chunk. With tLg1 allocations failing,
// it gets STATUS_INSUFFICIENT_RESOURCES and keeps only the test's own reference. Failures are
// switched off again before Cleanup, which still releases the eight.
TEST_F(FrameProcessingTest, AChunkThatCannotBeHadLeavesTheObjectUnheld) {
  std::vector<WatchedObject> objects(9);
  NetPktProcessingContext context;
  NetPktProcessingContext_Init(&context, 0);
  for (size_t i = 0; i < 8; ++i)
    ASSERT_EQ(NetPktProcessingContext_HoldReference(&context, objects[i].body), STATUS_SUCCESS);
  km::control::fail_allocations(km::pool_tag("tLg1"), true);
  EXPECT_EQ(NetPktProcessingContext_HoldReference(&context, objects[8].body), STATUS_INSUFFICIENT_RESOURCES);
  km::control::fail_allocations(km::pool_tag("tLg1"), false);
  EXPECT_EQ(objects[8].references(), 1);
  NetPktProcessingContext_Cleanup(&context);
  for (const WatchedObject& object : objects) EXPECT_EQ(object.references(), 1);
}

// Touch returns only the bits that were not set before and zeroes the counters of those bits. In
// this test, the first call sets three new bits and returns all three. The second call asks for
// BytesSent, already set, and UnsignedMessages, so it returns only UnsignedMessages and bytes_sent
// keeps 100. The third call asks only for a bit that is already set and returns 0.
TEST_F(FrameProcessingTest, TouchAnswersOnlyTheNewBitsAndZeroesTheirCounters) {
  NetPktAssocStats stats;
  std::memset(&stats, 0x5A, sizeof stats);
  // touched starts at 0, so every bit is new on the first call while the counters hold garbage.
  stats.touched = 0;
  EXPECT_EQ(NetPktAssocStats_Touch(&stats, kAssocStatsLastSent | kAssocStatsBytesSent | kAssocStatsPacketsSent),
            kAssocStatsLastSent | kAssocStatsBytesSent | kAssocStatsPacketsSent);
  EXPECT_EQ(stats.bytes_sent, 0u);
  EXPECT_EQ(stats.packets_sent, 0u);
  EXPECT_EQ(stats.bytes_received, 0x5A5A5A5Au) << "a counter not touched keeps what it held";
  stats.bytes_sent = 100;
  EXPECT_EQ(NetPktAssocStats_Touch(&stats, kAssocStatsBytesSent | kAssocStatsUnsignedMessages),
            kAssocStatsUnsignedMessages);
  EXPECT_EQ(stats.bytes_sent, 100u) << "touched before: kept";
  EXPECT_EQ(stats.unsigned_messages, 0u);
  EXPECT_EQ(NetPktAssocStats_Touch(&stats, kAssocStatsBytesSent), 0u);
}

// Two associations of Corbel's, found by their cookies.
class AssocStatsTest : public PipelineTest {
 protected:
  // Adds two IPv4 associations, with cookies 1 and 2, one shared local endpoint, and remotes
  // 0x0A000002 and 0x0A000003 (0x0A000000 + cookie + 1). It keeps the object each lookup returns
  // so that TearDown can release it before clearing the configuration.
  void SetUp() override {
    PipelineTest::SetUp();
    // An ASSERT inside the base SetUp only returns from that call, so this check is what ends this
    // SetUp after a fatal failure.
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
  // held is the count before the context sees first. GetAssocStats holds one more reference, which
  // Cleanup must give back. The context sums 1500 + 500 = 2000 bytes and 2 packets for first, and
  // first's own counters stay 0 until the context switches to second. Asking for first again
  // returns the same record.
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
  EXPECT_EQ(NetPktProcessingContext_GetAssocStats(&context, first), stats);
  stats->bytes_sent += 500;
  stats->packets_sent += 1;
  EXPECT_EQ(copied(first->bytes_sent), 0u) << "summed in the context until the switch";

  stats = NetPktProcessingContext_GetAssocStats(&context, second);
  ASSERT_NE(stats, nullptr);
  EXPECT_EQ(copied(first->bytes_sent), 2000u);
  EXPECT_EQ(copied(first->packets_sent), 2u);
  EXPECT_NE(copied(first->last_sent_time), 0u);
  EXPECT_EQ(copied(first->bytes_received), 0u);
  EXPECT_EQ(Config_Association_Get_Driver_Context(first)->stats_lock, 0u) << "the lock is free again";
  NetPktAssocStats_Touch(stats, kAssocStatsLastReceived | kAssocStatsDuplicatePackets);
  stats->duplicate_packets = 3;

  // Cleanup flushes the record for second. First still shows 2000 bytes, so it is not flushed a
  // second time, and its extra reference is gone.
  NetPktProcessingContext_Cleanup(&context);
  EXPECT_EQ(copied(second->duplicate_packets), 3u);
  EXPECT_NE(copied(second->last_received_time), 0u);
  EXPECT_EQ(copied(second->bytes_sent), 0u);
  EXPECT_EQ(copied(first->bytes_sent), 2000u) << "flushed once";
  EXPECT_EQ(obj_header(first)->count, held);
}

// Eight fillers take the inline slots, so holding the association needs a chunk. With tLg1
// allocations failing, GetAssocStats returns null and leaves no pending-stats flag set. Cleanup
// then writes no counter or time to the association.
TEST_F(AssocStatsTest, AStatisticsRecordThatCannotBeHeldCountsNothing) {
  std::vector<WatchedObject> fillers(8);
  NetPktProcessingContext context;
  NetPktProcessingContext_Init(&context, 0);
  for (const WatchedObject& filler : fillers)
    ASSERT_EQ(NetPktProcessingContext_HoldReference(&context, filler.body), STATUS_SUCCESS);
  km::control::fail_allocations(km::pool_tag("tLg1"), true);
  EXPECT_EQ(NetPktProcessingContext_GetAssocStats(&context, associations_[0]), nullptr);
  km::control::fail_allocations(km::pool_tag("tLg1"), false);
  EXPECT_EQ(context.flags & kNetPktContextAssocStatsPending, 0u);
  NetPktProcessingContext_Cleanup(&context);
  EXPECT_EQ(copied(associations_[0]->packets_sent), 0u);
  EXPECT_EQ(copied(associations_[0]->last_sent_time), 0u);
}

}  // namespace
