// Gatrel's per-frame record and processing context (netpkt/frame_processing.h), and the processing
// around the packet filter's answers: fragments a defragmentator holds get their verdict later.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "common/objects.h"
#include "corbel/config.h"
#include "km/control/pool.h"
#include "km/status.h"
#include "netpkt/adapter_host.h"
#include "netpkt/defrag/defragmentation.h"
#include "packet_test_support.h"

namespace {

using namespace packet_testing;

// count identical frames, each holding one plain IPv4 packet.
std::vector<ndis::control::NetBufferShape> frames_of(size_t count) {
  return std::vector<ndis::control::NetBufferShape>(count, laid_out(ethernet_frame(ipv4_packet()), 2));
}

// Part `part` of an IPv4 datagram of two fragments (protocol 253, which has no header of its own):
// 64 bytes with more to come, then the last 16.
Bytes fragment_frame(uint16_t identification, int part) {
  frames::Ipv4 ip;
  ip.packet.protocol = 253;
  ip.packet.source = packet_lists::ipv4(127, 0, 0, 1);
  ip.packet.destination = packet_lists::ipv4(127, 0, 0, 2);
  ip.packet.identification = identification;
  ip.packet.payload = Bytes(part == 0 ? 64 : 16, static_cast<uint8_t>(0x50 + part));
  // 0x2000 is the more-fragments flag at offset 0, and 8 is an offset of 8 eight-byte units (byte
  // 64) without the flag. Together they make one 80-byte datagram.
  ip.flags_and_offset = part == 0 ? 0x2000 : 8;
  return ethernet_frame(ip.bytes());
}

// The outgoing defragmentators of a stand-in adapter, whose reassembled datagrams go to the packet
// filter's completion pair.
class NblRecordTest : public PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    if (HasFatalFailure()) return;
    DefragmentatorSettings_Init(&adapter_, TRUE, &settings_);
    ASSERT_EQ(IPv4Defragmentator_Create(&defragmentators_.ipv4, &settings_), STATUS_SUCCESS);
  }
  void TearDown() override {
    IPv4Defragmentator_Destroy(&defragmentators_.ipv4);
    PipelineTest::TearDown();
  }

  // Runs the frame's record through the processing with the defragmentators, or without.
  void process(Frame& frame, bool with_defragmentators = true) {
    Classify classify;
    // Direction 1; with null defragmentators the packets are processed without reassembly.
    NetPkt_ProcessPackets(nullptr, frame.record, 1, &classify.context, with_defragmentators ? &defragmentators_ : nullptr);
  }

  FakeAdapter adapter_;
  DefragmentatorSettings settings_ = {};
  NetPktDefragmentators defragmentators_ = {};
};

// Two of the frame's packets are first fragments, which the defragmentator holds until their
// datagrams complete; the filter's verdict on each datagram reaches them, kept or dropped.
TEST_F(NblRecordTest, RoutineZeroRunsOnceWhenTheLastPacketCompletes) {
  for (const bool allow : {true, false}) {
    SCOPED_TRACE(allow);
    publish_access_rule(allow);
    auto frame = make_frame({laid_out(fragment_frame(1, 0), 2), laid_out(fragment_frame(2, 0), 2),
                             laid_out(ethernet_frame(ipv4_packet()), 2)});
    process(*frame);
    // The plain third packet completes at once, while the two held fragments keep pending at 2 and
    // routine 0 waits.
    EXPECT_EQ(frame->record->pending, 2u);
    EXPECT_EQ(frame->record->completed, 0);
    EXPECT_EQ(frame->log.calls, "");
    EXPECT_EQ(obj_header(frame->record)->count, 3);  // the test's and one per held packet

    auto second_datagram_end = make_frame({laid_out(fragment_frame(2, 1), 1)});
    // The second datagram completes first and gives packet 1 its verdict, but packet 0 still
    // pends.
    process(*second_datagram_end);
    EXPECT_EQ(frame->log.calls, "");
    EXPECT_EQ(frame->packet(1)->dropped, allow ? 0u : 1u);
    auto first_datagram_end = make_frame({laid_out(fragment_frame(1, 1), 1)});
    process(*first_datagram_end);
    // The last verdict brings pending to 0: routine 0 runs once, and the held packets' references
    // are gone.
    EXPECT_EQ(frame->log.calls, "0");
    EXPECT_EQ(frame->packet(0)->dropped, allow ? 0u : 1u);
    EXPECT_EQ(frame->record->completed, 1);
    EXPECT_EQ(frame->record->pending, 0u);
    EXPECT_EQ(obj_header(frame->record)->count, 1);
    for (size_t i = 0; i < frame->size(); ++i) EXPECT_EQ(frame->packet(i)->completed, 1u) << i;
  }
}

// The two extra references stand for two bindings of the same packet.
TEST_F(NblRecordTest, APacketCompletesOnceButEachBindingGivesItsReferenceBack) {
  auto frame = make_frame(frames_of(2));
  ExternalPacket* packet = frame->packet(0);
  obj_addref(frame->record);
  obj_addref(frame->record);
  NetPkt_OnPacketReleased(packet, frame->record, 0, 0);
  NetPkt_OnPacketReleased(packet, frame->record, 0, 0);
  // The second release finds the packet completed, so pending drops once (2 to 1), while both
  // references come back (3 to 1).
  EXPECT_EQ(frame->record->pending, 1u);
  EXPECT_EQ(obj_header(frame->record)->count, 1);
  EXPECT_EQ(frame->log.calls, "");
}

TEST_F(NblRecordTest, ACompletionAlreadyBoundRunsBeforeTheRecordIsBound) {
  publish_access_rule(true);
  auto first = make_frame({laid_out(fragment_frame(1, 0), 1)});
  auto second = make_frame(frames_of(1));
  ExternalPacket* packet = first->packet(0);
  // The fragment goes through a processing bound to the second record, where the defragmentator
  // keeps it, then through its own without a defragmentator (dropped there).
  obj_release(second->record->packets[0]);
  second->record->packets[0] = packet;
  obj_addref(packet);
  process(*second);
  // The defragmentator holds the fragment while it is bound to the second record.
  EXPECT_EQ(packet->completion_owner, second->record);
  process(*first, false);
  EXPECT_EQ(second->log.calls, "0");  // unbound: completed for the second record
  EXPECT_EQ(packet->completion_owner, first->record);
  EXPECT_EQ(first->log.calls, "");  // the defragmentator's use is still there
  IPv4Defragmentator_Destroy(&defragmentators_.ipv4);
  EXPECT_EQ(first->log.calls, "");  // the packet had completed already
  EXPECT_EQ(obj_header(first->record)->count, 1);
  EXPECT_EQ(obj_header(second->record)->count, 1);
}

// The record's state at destruction and the host routines it should run, logged as routine
// numbers.
struct DestructionCase {
  std::string name;
  bool ready;
  bool host_area;
  bool processed;
  std::string calls;
};
// gtest prints each parameter by its name.
void PrintTo(const DestructionCase& c, std::ostream* out) { *out << c.name; }

class RecordDestructionTest : public PipelineTest, public ::testing::WithParamInterface<DestructionCase> {};

// 20 packets exceed the inline slots, so the record also owns a tLpa array that has to be freed.
TEST_P(RecordDestructionTest, TheLastReferenceCallsTheHostRoutinesAndReleasesEverything) {
  const DestructionCase& c = GetParam();
  const LONG packets = NetPkt_LivePackets();
  const LONG records = NetPkt_LiveRecords();
  auto frame = make_frame(frames_of(20), {nullptr, c.host_area, c.ready});
  EXPECT_EQ(NetPkt_LivePackets(), packets + 20);
  EXPECT_EQ(NetPkt_LiveRecords(), records + 1);
  if (c.processed) {
    Classify classify;
    NetPkt_ProcessPackets(nullptr, frame->record, 1, &classify.context);
    // Builds an MDL chain from the arena, so that destruction has arena memory to free.
    ASSERT_EQ(ExternalPacketBuildMdlChain(frame->packet(3)), STATUS_SUCCESS);  // memory of the arena
  }
  frame->release_record();
  EXPECT_EQ(frame->log.calls, c.calls);
  EXPECT_EQ(NetPkt_LivePackets(), packets);
  EXPECT_EQ(NetPkt_LiveRecords(), records);
  EXPECT_EQ(km::control::pool_stats(km::pool_tag("tLpa")).live_blocks, 0u);
}

// A ready record runs 1, a host area runs 2, and processing adds 0 before them.
INSTANTIATE_TEST_SUITE_P(States, RecordDestructionTest,
                         ::testing::Values(DestructionCase{"ReadyWithHostArea", true, true, false, "12"},
                                           DestructionCase{"ReadyWithoutHostArea", true, false, false, "1"},
                                           DestructionCase{"NotReadyWithHostArea", false, true, false, "2"},
                                           DestructionCase{"NotReadyWithoutHostArea", false, false, false, ""},
                                           DestructionCase{"Processed", true, true, true, "012"}),
                         [](const ::testing::TestParamInfo<DestructionCase>& param_info) { return param_info.param.name; });

TEST_F(NblRecordTest, SixteenPacketsFitTheRecordAndMoreTakeAnArray) {
  NetPktNblRecord* record = nullptr;
  ASSERT_EQ(NetPktNblRecord_Create(&record), STATUS_SUCCESS);
  EXPECT_EQ(record->owning_thread, PsGetCurrentThread());
  ASSERT_EQ(NetPktNblRecord_AllocatePackets(record, 16), STATUS_SUCCESS);
  EXPECT_EQ(record->packets, record->inline_packets);
  EXPECT_EQ(record->packet_count, 16u);
  EXPECT_EQ(record->pending, 16u);
  EXPECT_EQ(NetPktNblRecord_AllocatePackets(record, 17), STATUS_INVALID_PARAMETER);  // once only
  obj_release(record);

  const auto arrays = km::control::pool_stats(km::pool_tag("tLpa"));
  ASSERT_EQ(NetPktNblRecord_Create(&record), STATUS_SUCCESS);
  ASSERT_EQ(NetPktNblRecord_AllocatePackets(record, 17), STATUS_SUCCESS);
  EXPECT_NE(record->packets, record->inline_packets);
  EXPECT_EQ(km::control::pool_stats(km::pool_tag("tLpa")).live_blocks, arrays.live_blocks + 1);
  EXPECT_EQ(km::control::pool_stats(km::pool_tag("tLpa")).live_bytes, arrays.live_bytes + 17 * sizeof(PVOID));
  // The array comes zeroed.
  for (int i = 0; i < 17; ++i) EXPECT_EQ(record->packets[i], nullptr) << i;
  obj_release(record);
  EXPECT_EQ(km::control::pool_stats(km::pool_tag("tLpa")).live_blocks, arrays.live_blocks);
}

TEST_F(NblRecordTest, AnArrayThatCannotBeHadLeavesTheRecordWithoutPackets) {
  NetPktNblRecord* record = nullptr;
  ASSERT_EQ(NetPktNblRecord_Create(&record), STATUS_SUCCESS);
  EXPECT_EQ(NetPktNblRecord_AllocatePackets(nullptr, 1), STATUS_INVALID_PARAMETER);
  // A count past ULONG's range is refused before anything is allocated.
  EXPECT_EQ(NetPktNblRecord_AllocatePackets(record, ULONG64{std::numeric_limits<ULONG>::max()} + 1),
            STATUS_INVALID_PARAMETER);
  km::control::fail_allocations(km::pool_tag("tLpa"), true);
  // With allocations failing, the record keeps no packets and a later call succeeds.
  EXPECT_EQ(NetPktNblRecord_AllocatePackets(record, 40), STATUS_INSUFFICIENT_RESOURCES);
  km::control::fail_allocations(km::pool_tag("tLpa"), false);
  EXPECT_EQ(record->packets, nullptr);
  EXPECT_EQ(record->packet_count, 0u);
  EXPECT_EQ(NetPktNblRecord_AllocatePackets(record, 40), STATUS_SUCCESS);
  obj_release(record);
  EXPECT_EQ(NetPktNblRecord_Create(nullptr), STATUS_INVALID_PARAMETER);
}

// An IPv4 header shorter than 20 bytes: the filter's preparation fails (STATUS_NOT_IMPLEMENTED).
Bytes malformed_frame() {
  Bytes ip = ipv4_packet();
  // 0x44 is version 4 with a header of 4 words, that is 16 bytes.
  ip[0] = 0x44;
  return ethernet_frame(ip);
}

TEST_F(NblRecordTest, TheRecordLogsItsDroppedPacketsWhenItGoes) {
  publish_access_rule(true);
  auto completed = make_frame({laid_out(malformed_frame(), 2), laid_out(ethernet_frame(ipv4_packet()), 2),
                               laid_out(malformed_frame(), 2)});
  // The good packet passes, the two malformed ones are dropped, and the record completes.
  process(*completed);
  completed->release_record();
  // One warning with the count, and one debug line per dropped packet.
  EXPECT_EQ(count_lines("2 packet was dropped"), 1u);
  const auto lines = debug_lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.find("| Packet ") != std::string::npos && line.ends_with(" was dropped");
                          }),
            2);

  auto unfinished = make_frame(frames_of(3));  // never completed: every packet counts
  unfinished->release_record();
  EXPECT_EQ(count_lines("3 packet was dropped"), 1u);
}

TEST_F(NblRecordTest, ProcessingLogsItsDirectionForFramesOfSeveralPackets) {
  Classify classify;
  auto single = make_frame(frames_of(1));
  // A single-packet frame logs no direction line; a three-packet frame in direction 0 logs as
  // incoming.
  NetPkt_ProcessPackets(nullptr, single->record, 1, &classify.context);
  EXPECT_EQ(count_lines_containing("Processing "), 0u);
  auto several = make_frame(frames_of(3));
  NetPkt_ProcessPackets(nullptr, several->record, 0, &classify.context);
  EXPECT_EQ(count_lines("Processing incoming packet (3 fragments)"), 1u);
}

// A total length past the frame: the preparation fails with STATUS_INSUFFICIENT_RESOURCES.
TEST_F(NblRecordTest, AFailedDecisionDropsThePacketWithItsStatus) {
  publish_access_rule(true);
  Bytes ip = ipv4_packet();
  // 0x7F in the total length's high byte claims over 32,000 bytes, far past the frame.
  ip[2] = 0x7F;
  auto frame = make_frame({laid_out(ethernet_frame(ip), 2), laid_out(ethernet_frame(ipv4_packet()), 2)});
  process(*frame);
  EXPECT_EQ(frame->packet(0)->dropped, 1u);
  EXPECT_EQ(frame->packet(0)->drop_status, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(frame->packet(1)->dropped, 0u);
  EXPECT_EQ(frame->packet(1)->drop_status, STATUS_SUCCESS);
  // The failed packet still completes, so the record does too.
  EXPECT_EQ(frame->record->completed, 1);
}

TEST_F(NblRecordTest, TheContextHoldsTheConfigurationAndGivesBackTheBatchNotUsed) {
  FakeAdapter adapter{0, 100};
  NetPktProcessingContext context;
  // The 0xCC fill shows that Init sets each field checked below.
  std::memset(&context, 0xCC, sizeof context);
  NetPktProcessingContext_Init(&context, 1);
  EXPECT_EQ(context.flags, 1u);
  EXPECT_EQ(context.mode, 1);
  AuthModCfg* active = nullptr;
  ASSERT_EQ(Config_Get_Active_Cfg(&active), STATUS_SUCCESS);
  EXPECT_EQ(context.active_configuration, active);
  // Init holds its own reference to the active configuration; this releases only the test's
  // reference.
  Config_Release_Cfg(&active);
  EXPECT_EQ(context.batch_adapter, nullptr);
  EXPECT_EQ(context.references, &context.first_chunk.head);
  EXPECT_EQ(context.first_chunk.head.count, 0u);

  // The host took 100 references, used one and left the rest in the context.
  context.batch_adapter = &adapter;
  context.batch_references = 99;
  context.flags |= kNetPktContextBatchedReferences;
  // Cleanup gives back the 99 unused references, leaving the adapter at 1, and clears the flags,
  // the batch fields and the configuration.
  NetPktProcessingContext_Cleanup(&context);
  EXPECT_EQ(adapter.references, 1);
  EXPECT_EQ(context.flags, 0u);
  EXPECT_EQ(context.batch_adapter, nullptr);
  EXPECT_EQ(context.batch_references, 0u);
  EXPECT_EQ(context.active_configuration, nullptr);

  // Without the flag the adapter field is not the context's to give back.
  NetPktProcessingContext_Init(&context, 0);
  // The mode follows Init's argument.
  EXPECT_EQ(context.mode, 0);
  context.batch_adapter = &adapter;
  context.batch_references = 5;
  NetPktProcessingContext_Cleanup(&context);
  EXPECT_EQ(adapter.references, 1);
}

}  // namespace
