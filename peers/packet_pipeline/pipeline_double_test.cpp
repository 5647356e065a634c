/*
 * Drives Gatrel's real frame processing with and without the double, using the support's frames,
 * fake adapters, host send log and record routine log. The tests cover the FastMatch answers per
 * NET_BUFFER position and per-packet scripts applied in processing order. They also cover sends
 * through the host, and held packets that complete their record only when their verdict comes.
 * Other tests cover the destructor dropping what still waits, the reduced operation table, and the
 * install lifetime. Each test builds its own double inside its own scope, since only one may exist
 * at a time.
 */
#include "packet_pipeline/pipeline_double.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "common/objects.h"
#include "km/status.h"
#include "pipeline_test_support.h"

namespace {

using namespace pipeline_double_testing;
using namespace peers::packet_pipeline;

using PipelineDoubleTest = PipelineTest;

std::vector<ndis::control::NetBufferShape> distinct_frames(size_t count) {
  std::vector<ndis::control::NetBufferShape> shapes;
  for (size_t i = 0; i < count; ++i) {
    // Each frame gets a different length, so the packets can be told apart by payload.
    Bytes packet = ipv4_packet(40 + i);  // each its own length
    shapes.push_back(laid_out(ethernet_frame(packet), 2));
  }
  return shapes;
}

// The index the check reports when no NET_BUFFER is sent to filtering.
constexpr ULONG64 kNone = ~ULONG64{0};

TEST_F(PipelineDoubleTest, WithoutADoubleEveryFrameIsFilteredAndEveryPacketKept) {
  FakeAdapter adapter;
  auto frame = make_frame(distinct_frames(3), {&adapter});
  NetPktProcessingContext context;
  NetPktProcessingContext_Init(&context, 0);

  // Preset to a non-zero value to show that the check overwrites it.
  ULONG64 index = 7;
  // With no double, the first NET_BUFFER already goes to filtering, so the index is 0.
  EXPECT_TRUE(FastMatch_CheckNetBufferList(frame->list(), 1, 0, &context, &index));
  EXPECT_EQ(index, 0u);
  NET_BUFFER_LIST empty = {};
  // An empty list and a null list both answer TRUE with no index.
  EXPECT_TRUE(FastMatch_CheckNetBufferList(&empty, 1, 0, &context, &index));
  EXPECT_EQ(index, kNone);
  EXPECT_TRUE(FastMatch_CheckNetBufferList(nullptr, 1, 0, &context, &index));
  EXPECT_EQ(index, kNone);

  std::vector<Bytes> before;
  for (size_t i = 0; i < frame->size(); ++i) before.push_back(payload_of(frame->packet(i)));
  NetPkt_ProcessPackets(&adapter, frame->record, 1, &context);
  // The record completed once, and its routine 0 ran exactly once.
  EXPECT_EQ(frame->record->completed, 1);
  EXPECT_EQ(frame->log.calls, "0");
  for (size_t i = 0; i < frame->size(); ++i) {
    ExternalPacket* packet = frame->packet(i);
    // The operation table is untouched, because no double was there to switch it.
    EXPECT_EQ(packet->ops, &gExternalPacketOps) << i;
    EXPECT_EQ(packet->dropped, 0u) << i;
    EXPECT_EQ(packet->state_flags, 0) << i;
    EXPECT_EQ(payload_of(packet), before[i]) << i;
  }
  EXPECT_EQ(count_lines("Processing outgoing packet (3 fragments)"), 1u);
  NetPktProcessingContext_Cleanup(&context);

  // A double installed afterwards saw none of it.
  PacketPipelineDouble pipeline;
  EXPECT_TRUE(pipeline.fast_checks().empty());
  EXPECT_TRUE(pipeline.processed().empty());
}

struct FastCheckCase {
  std::string name;
  FastCheck script;
  bool short_last;  // the third frame's headers cannot be read: FastMatch is not asked about it
  BOOLEAN answer;
  ULONG64 index;
  size_t calls;  // FastMatch's
};
void PrintTo(const FastCheckCase& c, std::ostream* out) { *out << c.name; }

class FastCheckTest : public PipelineTest, public ::testing::WithParamInterface<FastCheckCase> {};

// The fast check walks the frame's NET_BUFFERs asking FastMatch, which answers per position.
TEST_P(FastCheckTest, AnswersAsScriptedAndRecordsTheCall) {
  const FastCheckCase& c = GetParam();
  std::vector<ndis::control::NetBufferShape> shapes = distinct_frames(c.short_last ? 2 : 3);
  // A 20-byte third NET_BUFFER, too short for its headers to be read.
  if (c.short_last) shapes.push_back(laid_out(Bytes(20, 0), 1));
  auto frame = make_frame(std::move(shapes));
  PacketPipelineDouble pipeline;
  pipeline.fast_check(c.script);
  NetPktProcessingContext context;
  // Preset so that the check must overwrite it in every case.
  ULONG64 index = 99;
  EXPECT_EQ(FastMatch_CheckNetBufferList(frame->list(), 1, 0, &context, &index), c.answer);
  EXPECT_EQ(index, c.index);
  NET_BUFFER_LIST empty = {};
  // Answered without FastMatch: the call counts below do not include it, even with a null context.
  EXPECT_TRUE(FastMatch_CheckNetBufferList(&empty, 0, 0, nullptr, &index));  // whatever the script
  EXPECT_EQ(index, kNone);

  const auto calls = pipeline.fast_checks();
  ASSERT_EQ(calls.size(), c.calls);
  PNET_BUFFER net_buffer = frame->list()->FirstNetBuffer;
  for (size_t i = 0; i < calls.size(); ++i, net_buffer = net_buffer->Next) {
    EXPECT_EQ(calls[i].subject, net_buffer) << i;
    EXPECT_EQ(calls[i].position, i) << i;
    EXPECT_EQ(calls[i].context, &context) << i;
    EXPECT_EQ(calls[i].info.flags, kFastMatchInbound | kFastMatchIPv4 | kFastMatchPorts) << i;
    EXPECT_EQ(calls[i].info.protocol, 17) << i;
    EXPECT_EQ(static_cast<ULONG>(calls[i].info.source_address), 0x7F000001u) << i;
    EXPECT_EQ(static_cast<USHORT>(calls[i].info.destination_port), 2000) << i;
    // Only the NET_BUFFER at the reported index answered TRUE, and only when the check itself
    // returned TRUE.
    EXPECT_EQ(calls[i].answer, i == c.index && c.answer) << i;
  }
}

// AllPass: three FALSE answers, so the check returns FALSE with index 2, the last position asked.
// UnreadableAtTheLast: two FALSE answers, then the unread third is filtered: TRUE at index 2 after
// only 2 calls. BeyondTheFrame: filter_from(5) never reaches a filtered position in three
// NET_BUFFERs, so it behaves like all-pass.
INSTANTIATE_TEST_SUITE_P(
    Answers, FastCheckTest,
    ::testing::Values(FastCheckCase{"Default", FastCheck{}, false, TRUE, 0, 1},
                      FastCheckCase{"AllPass", FastCheck::all_pass(), false, FALSE, 2, 3},
                      FastCheckCase{"FilterFromTheSecond", FastCheck::filter_from(1), false, TRUE, 1, 2},
                      FastCheckCase{"UnreadableAtTheLast", FastCheck::all_pass(), true, TRUE, 2, 2},
                      FastCheckCase{"BeyondTheFrame", FastCheck::filter_from(5), false, FALSE, 2, 3}),
    [](const ::testing::TestParamInfo<FastCheckCase>& param_info) { return param_info.param.name; });

TEST_F(PipelineDoubleTest, EachPacketFollowsTheNextScriptThenTheStandingOne) {
  FakeAdapter adapter;
  auto frame = make_frame(distinct_frames(7), {&adapter});
  // Tags each packet's private area with its index, so processed entries can be matched back to
  // packets.
  for (size_t i = 0; i < frame->size(); ++i) frame->packet(i)->private_area[0] = static_cast<UCHAR>(i);
  std::vector<Bytes> before;
  for (size_t i = 0; i < frame->size(); ++i) before.push_back(payload_of(frame->packet(i)));
  const Bytes replacement = ethernet_frame(ipv4_packet(10));
  // The fake host send answers with this; it appears only in packet 3's send_status and leaves its
  // verdict unchanged.
  send_status = STATUS_INSUFFICIENT_RESOURCES;

  PacketPipelineDouble pipeline;
  pipeline.process_next(PacketScript::drop());
  pipeline.process_next(PacketScript::modify(replacement));
  pipeline.process_next(PacketScript::fail(STATUS_INVALID_BUFFER_SIZE));
  pipeline.process_next(PacketScript::send_through_host(0, 8));
  pipeline.process_next(PacketScript::keep());
  // Packets 0 to 4 take the five queued scripts in order, and packets 5 and 6 take the standing
  // drop.
  pipeline.process_always(PacketScript::drop());
  NetPktProcessingContext context;
  NetPkt_ProcessPackets(&adapter, frame->record, 0, &context);

  EXPECT_EQ(frame->record->completed, 1);
  EXPECT_EQ(frame->log.calls, "0");
  // Packet 3 was sent yet dropped with send_through_host's STATUS_UNSUCCESSFUL; packet 2 failed
  // with its own status; the kept and modified packets stay.
  const std::vector<ULONG> dropped = {1, 0, 1, 1, 0, 1, 1};
  const std::vector<NTSTATUS> drop_status = {STATUS_UNSUCCESSFUL, 0, STATUS_INVALID_BUFFER_SIZE,
                                             STATUS_UNSUCCESSFUL, 0, STATUS_UNSUCCESSFUL,
                                             STATUS_UNSUCCESSFUL};
  for (size_t i = 0; i < frame->size(); ++i) {
    EXPECT_EQ(frame->packet(i)->dropped, dropped[i]) << i;
    EXPECT_EQ(frame->packet(i)->drop_status, drop_status[i]) << i;
    EXPECT_EQ(frame->packet(i)->state_flags & kPacketModified, i == 1 ? kPacketModified : 0) << i;
  }
  EXPECT_EQ(payload_of(frame->packet(1)), replacement);
  // A kept packet's payload is left exactly as it was.
  EXPECT_EQ(payload_of(frame->packet(4)), before[4]);

  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].adapter, &adapter);
  EXPECT_EQ(sends[0].send, 0);
  EXPECT_EQ(sends[0].packet, frame->packet(3));
  EXPECT_EQ(sends[0].flags, 8u);
  // The packet is its own reference packet.
  EXPECT_EQ(sends[0].related, frame->packet(3));

  const auto processed = pipeline.processed();
  ASSERT_EQ(processed.size(), 7u);
  const std::vector<PacketAction> actions = {PacketAction::kDrop, PacketAction::kModify, PacketAction::kFail,
                                             PacketAction::kSend, PacketAction::kKeep,   PacketAction::kDrop,
                                             PacketAction::kDrop};
  for (size_t i = 0; i < processed.size(); ++i) {
    EXPECT_EQ(processed[i].record, frame->record) << i;
    EXPECT_EQ(processed[i].position, i) << i;
    EXPECT_EQ(processed[i].packet, frame->packet(i)) << i;
    EXPECT_EQ(processed[i].adapter, &adapter) << i;
    EXPECT_EQ(processed[i].outgoing, (i & kPacketTagIncoming) != 0 ? 0 : 1) << i;  // from the packet's own tag
    EXPECT_EQ(processed[i].context, &context) << i;
    // Recorded in prepare, before finalize replaces packet 1's payload.
    EXPECT_EQ(processed[i].payload, before[i]) << i;  // as found
    EXPECT_EQ(processed[i].private_area[0], i) << i;
    EXPECT_EQ(processed[i].action, actions[i]) << i;
    // The recorded statuses equal the drop statuses, and 0 is success for the packets that stay.
    EXPECT_EQ(processed[i].status, drop_status[i]) << i;
    EXPECT_EQ(processed[i].send_status, i == 3 ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS) << i;
  }
}

TEST_F(PipelineDoubleTest, ASendGoesThroughTheScriptsAdapterWhenItNamesOne) {
  FakeAdapter classified;
  FakeAdapter other;
  auto frame = make_frame(distinct_frames(2), {&classified});
  PacketPipelineDouble pipeline;
  pipeline.process_next(PacketScript::send_through_host(1, 0, &other));
  pipeline.process_next(PacketScript::send_through_host(1, 0));
  NetPkt_ProcessPackets(&classified, frame->record, 0, nullptr);
  ASSERT_EQ(sends.size(), 2u);
  // The first script names another adapter; the second falls back to the packet's source adapter.
  EXPECT_EQ(sends[0].adapter, &other);
  EXPECT_EQ(sends[0].related, frame->packet(0));
  EXPECT_EQ(sends[1].adapter, &classified);
  EXPECT_EQ(sends[1].related, frame->packet(1));
}

TEST_F(PipelineDoubleTest, APacketDecidedLaterCompletesItsRecordWhenTheVerdictComes) {
  auto frame = make_frame(distinct_frames(2));
  PacketPipelineDouble pipeline;
  pipeline.process_next(PacketScript::decide_later());
  NetPkt_ProcessPackets(nullptr, frame->record, 1, nullptr);

  ExternalPacket* held = frame->packet(0);
  // The held packet's extra use keeps the record open, so routine 0 has not run yet.
  EXPECT_EQ(frame->record->completed, 0);
  EXPECT_EQ(frame->log.calls, "");
  EXPECT_EQ(pipeline.waiting(), std::vector<ExternalPacket*>{held});
  // EnableSharedReferences switched the held packet off plain counting and marked the record
  // shared.
  EXPECT_EQ(obj_header(held)->class_word & kObjPlainCounting, 0u);  // shared, as a holder does
  EXPECT_EQ(frame->record->shared, 1);
  // Packet 1 took the default keep and was never switched.
  EXPECT_NE(obj_header(frame->packet(1))->class_word & kObjPlainCounting, 0u);

  // A packet that is not waiting returns false and changes nothing.
  EXPECT_FALSE(pipeline.give_verdict(frame->packet(1), true));
  EXPECT_TRUE(pipeline.give_verdict(held, false));
  // The verdict was already given, so the packet no longer waits.
  EXPECT_FALSE(pipeline.give_verdict(held, false));
  EXPECT_EQ(held->dropped, 1u);
  EXPECT_EQ(frame->record->completed, 1);
  EXPECT_EQ(frame->log.calls, "0");
  EXPECT_TRUE(pipeline.waiting().empty());

  // Releasing the record adds its remaining routines to the log.
  frame->release_record();
  EXPECT_EQ(frame->log.calls, "012");
}

// The host tells its own records by their routines (the MAC layer's send reads the table to find a
// packet's classification), so processing leaves the record's table as the host set it.
TEST_F(PipelineDoubleTest, ProcessedRecordsKeepTheHostsRoutines) {
  // Two actions that finish at once and one that holds the packet, to check each one.
  const PacketScript scripts[] = {PacketScript::keep(), PacketScript::drop(), PacketScript::decide_later()};
  for (const PacketScript& script : scripts) {
    SCOPED_TRACE(static_cast<int>(script.action));
    auto frame = make_frame(distinct_frames(2));
    PacketPipelineDouble pipeline;
    pipeline.process_always(script);
    NetPkt_ProcessPackets(nullptr, frame->record, 1, nullptr);
    EXPECT_EQ(frame->record->host_ops, &kLoggingHostOps);
    // Gives every held packet its verdict, so each iteration ends with the record completed; for
    // keep and drop nothing waits.
    for (ExternalPacket* held : pipeline.waiting()) pipeline.give_verdict(held, true);
    EXPECT_EQ(frame->log.calls, "0");
    EXPECT_EQ(frame->record->host_ops, &kLoggingHostOps);
  }
}

TEST_F(PipelineDoubleTest, TheDoubleDropsWhatStillWaitsWhenItGoes) {
  const LONG packets = PacketPipelineDouble::live_packets();
  const LONG records = PacketPipelineDouble::live_records();
  // Creating the frame raises the live counts by three packets and one record.
  auto frame = make_frame(distinct_frames(3), {nullptr, false});
  EXPECT_EQ(PacketPipelineDouble::live_packets(), packets + 3);
  EXPECT_EQ(PacketPipelineDouble::live_records(), records + 1);
  {
    PacketPipelineDouble pipeline;
    pipeline.process_always(PacketScript::decide_later());
    NetPkt_ProcessPackets(nullptr, frame->record, 1, nullptr);
    EXPECT_EQ(pipeline.waiting().size(), 3u);
  }
  // Only the destructor's drop and release completed the record.
  EXPECT_EQ(frame->log.calls, "0");
  for (size_t i = 0; i < frame->size(); ++i) EXPECT_EQ(frame->packet(i)->dropped, 1u) << i;
  frame->release_record();
  EXPECT_EQ(frame->log.calls, "01");  // routine 1 after the double: the record's host routines stay
  // Every packet and record was freed, so the counts are back at the baseline.
  EXPECT_EQ(PacketPipelineDouble::live_packets(), packets);
  EXPECT_EQ(PacketPipelineDouble::live_records(), records);
}

TEST_F(PipelineDoubleTest, PacketsCanGetATableWithoutTheOptionalSlots) {
  auto frame = make_frame(distinct_frames(2));
  PacketPipelineDouble pipeline;
  pipeline.empty_optional_slots();
  pipeline.process_next(PacketScript::decide_later());
  NetPkt_ProcessPackets(nullptr, frame->record, 1, nullptr);

  // Prepared while the flag was set, so the packet now holds the reduced table.
  const ExternalPacketOps* ops = frame->packet(0)->ops;
  ASSERT_NE(ops, nullptr);
  EXPECT_NE(ops, &gExternalPacketOps);
  // Packet 1 ran under the default keep script and still got the same table, because prepare
  // switches every packet.
  EXPECT_EQ(frame->packet(1)->ops, ops);
  // Gatrel's slots but for the emptied ones.
  std::array<void*, 25> slots;
  std::array<void*, 25> gatrel;
  // Holds the table to exactly 25 pointer-sized slots, so the slot indexes line up.
  static_assert(sizeof slots == sizeof(ExternalPacketOps));
  std::memcpy(slots.data(), ops, sizeof slots);
  std::memcpy(gatrel.data(), &gExternalPacketOps, sizeof gatrel);
  const std::set<size_t> emptied = {3, 4, 15, 16, 19, 24};
  for (size_t slot = 0; slot < 25; ++slot) {
    EXPECT_EQ(slots[slot], emptied.contains(slot) ? nullptr : gatrel[slot]) << slot;
  }
  // Without slot 24 a held packet stays single-threaded.
  EXPECT_NE(obj_header(frame->packet(0))->class_word & kObjPlainCounting, 0u);
  EXPECT_EQ(frame->record->shared, 0);
  // The verdict still works, because the reduced table keeps AddRef, SetVerdict and Release.
  EXPECT_TRUE(pipeline.give_verdict(frame->packet(0), true));
  EXPECT_EQ(frame->log.calls, "0");
}

TEST_F(PipelineDoubleTest, ADoubleIsInstalledForItsLifetime) {
  // Nothing is installed before the double is constructed or after it is destroyed.
  EXPECT_EQ(PacketPipelineDouble::installed(), nullptr);
  {
    PacketPipelineDouble pipeline;
    EXPECT_EQ(PacketPipelineDouble::installed(), &pipeline);
  }
  EXPECT_EQ(PacketPipelineDouble::installed(), nullptr);
}

}  // namespace
