// The host routines of the MAC-frame callouts' records: the survivors injected as the clone, the
// clone given its net buffers back, and the clone and adapter released. The records and packets
// here are laid out by the test, as the pipeline lays them out.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mac_frame_record.h"
#include "mac_test_support.h"
#include "wfp/control/transport_injection.h"
#include "wfp/fwpsk.h"
#include "wfp/layers.h"

namespace mac_testing {
namespace {

using wfp::control::MacDirection;

// Records of the tests: reference-counted objects of a class of their own.
const VarAlloc kRecordBytes = {kVarAllocDefaultNonPaged, km::pool_tag("Tmrc"), NormalPoolPriority, kVarAllocZero};
const ObjClass kRecordClass = {kObjClassSignature, nullptr, nullptr, obj_free_variable, nullptr, &kRecordBytes};

constexpr NDIS_PORT_NUMBER kClassifiedPort = 3;

// A classified frame of three net buffers (their data different), its clone, one packet per net
// buffer of the clone, and the record holding them, as the classify leaves it.
class MacFrameRecordTest : public MacLayerTest {
 protected:
  void SetUp() override {
    MacLayerTest::SetUp();
    if (HasFatalFailure()) return;
    classified_ = adapter(ethernet_nic(1500, 7));
    other_ = adapter(ethernet_nic(1500, 8));
  }

  void TearDown() override {
    if (record_ != nullptr) obj_release(record_);
    original_.reset();
    MacLayerTest::TearDown();
  }

  // The frame, its clone and the record; `incoming` as the classify saw it.
  void classify(bool incoming, size_t net_buffers = 3) {
    ndis::control::NetBufferListShape shape;
    for (size_t i = 0; i < net_buffers; ++i) {
      const Bytes frame = ethernet_frame(frames::kEtherTypeIpv4, ipv4_packet(60 + 10 * i));
      data_.push_back(frame);
      shape.net_buffers.push_back({Bytes(frame), 0, {20}});
    }
    original_ = std::make_unique<ndis::control::BuiltLists>(std::vector{shape});
    PNET_BUFFER_LIST clone = nullptr;
    ASSERT_EQ(FwpsAllocateCloneNetBufferList0(original_->first(), nullptr, nullptr, 0, &clone), STATUS_SUCCESS);
    PVOID body = nullptr;
    ASSERT_EQ(obj_create_n(&kRecordClass, sizeof(NetPktNblRecord), &body), STATUS_SUCCESS);
    record_ = static_cast<NetPktNblRecord*>(body);
    record_->host_ops = &kMacFrameRecordHostOps;
    record_->source_adapter = classified_;
    record_->packets = record_->inline_packets;
    for (PNET_BUFFER net_buffer = NET_BUFFER_LIST_FIRST_NB(clone); net_buffer != nullptr;
         net_buffer = NET_BUFFER_NEXT_NB(net_buffer)) {
      auto packet = std::make_unique<ExternalPacket>();
      packet->net_buffer = net_buffer;
      packet->source_adapter = classified_;
      packet->owner = record_;
      packet->saved_mdl_chain = net_buffer->MdlChain;
      packet->saved_current_mdl = net_buffer->CurrentMdl;
      packet->saved_current_mdl_offset = net_buffer->CurrentMdlOffset;
      packet->saved_data_offset = net_buffer->DataOffset;
      packet->saved_data_length = net_buffer->DataLength;
      record_->packets[record_->packet_count++] = packet.get();
      packets_.push_back(std::move(packet));
    }
    const MacFrameInjectionData data = {clone, classified_, classified_->if_index, kClassifiedPort,
                                        static_cast<UCHAR>(incoming ? 1 : 0),
                                        static_cast<USHORT>(incoming ? FWPS_LAYER_INBOUND_MAC_FRAME_NATIVE
                                                                     : FWPS_LAYER_OUTBOUND_MAC_FRAME_NATIVE)};
    obj_addref(classified_);
    std::memcpy(record_->host_area, &data, sizeof data);
    record_->host_area_present = 1;
    record_->ready = 1;
  }

  PVOID host_area() { return record_->host_area; }
  PNET_BUFFER_LIST clone() const { return reinterpret_cast<const MacFrameInjectionData*>(record_->host_area)->clone; }
  LONG record_references() const { return obj_header(record_)->count; }

  // What the record's last release does through routines 1 and 2.
  void destroy_record_host_side() {
    MacFrameRestoreNetBuffers(record_, host_area(), 0, 0);
    MacFrameReleaseClone(host_area());
  }

  Bytes data_of_packets(const std::vector<size_t>& indices) const {
    Bytes out;
    for (size_t i : indices) out.insert(out.end(), data_[i].begin(), data_[i].end());
    return out;
  }

  WFPAdapt* classified_ = nullptr;
  WFPAdapt* other_ = nullptr;
  std::vector<Bytes> data_;
  std::unique_ptr<ndis::control::BuiltLists> original_;
  NetPktNblRecord* record_ = nullptr;
  std::vector<std::unique_ptr<ExternalPacket>> packets_;
};

// An index beyond the frame's packets (the fast check never gives one) clears every mark.
TEST_F(MacFrameRecordTest, AFastCheckIndexBeyondThePacketsClearsEveryMark) {
  classify(true);
  for (const auto& packet : packets_) packet->private_area[0] = kPacketTagIncoming | kPacketTagFastMatchKnown;
  MacFrameMarkFastCheck(record_, 5);
  for (const auto& packet : packets_) EXPECT_EQ(packet->private_area[0], kPacketTagIncoming);
  EXPECT_EQ(count_lines("Incorrect situation (fastmatched packet not found)"), 1u);
  MacFrameMarkFastCheck(record_, ~ULONG64{0});  // an empty frame's answer: nothing marked
  for (const auto& packet : packets_) EXPECT_EQ(packet->private_area[0], kPacketTagIncoming);
  destroy_record_host_side();
}

// The fast check's index marks the packets up to it: those before it passed, the one at it goes to
// filtering; those behind it and the direction bit are left as they were.
TEST_F(MacFrameRecordTest, TheFastCheckIndexMarksThePacketsUpToIt) {
  constexpr UCHAR kIn = kPacketTagIncoming;
  constexpr UCHAR kPassed = kPacketTagFastMatchKnown;
  constexpr UCHAR kFilter = kPacketTagFastMatchKnown | kPacketTagFastMatchFilter;
  const struct {
    ULONG64 index;
    std::vector<UCHAR> marks;
  } cases[] = {{0, {kIn | kFilter, kIn, kIn}}, {1, {kIn | kPassed, kIn | kFilter, kIn}},
               {2, {kIn | kPassed, kIn | kPassed, kIn | kFilter}}};
  classify(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    for (const auto& packet : packets_) packet->private_area[0] = kIn;
    MacFrameMarkFastCheck(record_, c.index);
    for (size_t i = 0; i < packets_.size(); ++i) EXPECT_EQ(packets_[i]->private_area[0], c.marks[i]) << i;
  }
  EXPECT_EQ(count_lines("Incorrect situation (fastmatched packet not found)"), 0u);
  destroy_record_host_side();
}

struct InjectCase {
  const char* name;
  bool incoming;
  std::vector<size_t> dropped;
  bool second_targets_other;  // packet 1's target adapter is the other adapter
  std::vector<size_t> injected;
  bool on_other;  // the injection goes out on the other adapter
};

class InjectPacketsTest : public MacFrameRecordTest, public ::testing::WithParamInterface<InjectCase> {};

TEST_P(InjectPacketsTest, TheSurvivorsGoOutAsTheClone) {
  const InjectCase& c = GetParam();
  classify(c.incoming);
  for (size_t i : c.dropped) packets_[i]->dropped = 1;
  if (c.second_targets_other) packets_[1]->target_adapter = other_;
  const LONG references = record_references();
  wfp::control::set_completion_mode(wfp::control::CompletionMode::kHeld);

  MacFrameInjectPackets(record_, host_area());

  if (c.injected.empty()) {
    EXPECT_TRUE(seen().empty());
    EXPECT_EQ(record_references(), references);
  } else {
    ASSERT_EQ(seen().size(), 1u);
    const SeenInjection& injection = seen()[0];
    EXPECT_EQ(injection.direction, c.incoming ? MacDirection::kReceive : MacDirection::kSend);
    EXPECT_EQ(injection.layer_id,
              c.incoming ? FWPS_LAYER_INBOUND_MAC_FRAME_NATIVE : FWPS_LAYER_OUTBOUND_MAC_FRAME_NATIVE);
    EXPECT_EQ(injection.interface_index, (c.on_other ? other_ : classified_)->if_index);
    EXPECT_EQ(injection.port, c.on_other ? 0u : kClassifiedPort);
    EXPECT_EQ(injection.completion_context, record_);
    EXPECT_EQ(ndis::control::data_of(clone()), data_of_packets(c.injected));
    EXPECT_EQ(record_references(), references + 1) << "one per injected list, until its completion";
    EXPECT_EQ(wfp::control::release_held_completions(), 1u);
    EXPECT_EQ(record_references(), references);
  }
  destroy_record_host_side();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InjectPacketsTest,
    ::testing::Values(InjectCase{"AllKeptOutbound", false, {}, false, {0, 1, 2}, false},
                      InjectCase{"AllKeptInbound", true, {}, false, {0, 1, 2}, false},
                      InjectCase{"DroppedOnesAreLeftOut", false, {1}, false, {0, 2}, false},
                      InjectCase{"TheFirstKeptPacketsTargetAdapter", false, {0}, true, {1, 2}, true},
                      InjectCase{"ALaterTargetDoesNotCount", false, {}, true, {0, 1, 2}, false},
                      InjectCase{"NothingKept", false, {0, 1, 2}, false, {}, false}),
    [](const ::testing::TestParamInfo<InjectCase>& param_info) { return std::string(param_info.param.name); });

TEST_F(MacFrameRecordTest, ARefusedInjectionGivesTheReferencesBack) {
  classify(false);
  const LONG references = record_references();
  wfp::control::fail_call(wfp::control::EngineCall::kInjectMacSend, STATUS_INSUFFICIENT_RESOURCES, 1);
  MacFrameInjectPackets(record_, host_area());
  EXPECT_TRUE(seen().empty());
  EXPECT_EQ(record_references(), references);
  EXPECT_EQ(count_lines("FwpsInjectMacSendReceiveAsync failed: 0xC000009A"), 1u);
  destroy_record_host_side();
}

TEST_F(MacFrameRecordTest, TheCloneGetsItsNetBuffersBackAndGoesWithTheAdapterReference) {
  classify(false);
  const LONG adapter_references = references(classified_);
  std::vector<PNET_BUFFER> order;
  for (const auto& packet : packets_) order.push_back(packet->net_buffer);
  packets_[0]->dropped = 1;
  MacFrameInjectPackets(record_, host_area());  // completes inside the call
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(NET_BUFFER_LIST_FIRST_NB(clone()), order[1]) << "the dropped packet's net buffer is out of the chain";

  MacFrameRestoreNetBuffers(record_, host_area(), 0, 0);
  std::vector<PNET_BUFFER> relinked;
  for (PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(clone()); nb != nullptr; nb = NET_BUFFER_NEXT_NB(nb)) {
    relinked.push_back(nb);
  }
  EXPECT_EQ(relinked, order);
  EXPECT_EQ(ndis::control::data_of(clone()), data_of_packets({0, 1, 2}));

  MacFrameReleaseClone(host_area());
  EXPECT_EQ(references(classified_), adapter_references - 1);
  EXPECT_EQ(ndis::control::ledger().clones, 0u);
  MacFrameReleaseClone(host_area());  // a released host area holds nothing more
}

// A bare-IP adapter's frame whose packet the pipeline modified: its blocks are the synthetic Ethernet
// header and the IP packet in two pieces, each described by an MDL of its own.
TEST_F(MacFrameRecordTest, AModifiedPacketGoesBackWithoutItsSyntheticHeader) {
  classify(false, 1);
  ExternalPacket* packet = packets_[0].get();
  const Bytes ip = ipv4_packet(90);
  Bytes synthetic = synthetic_frame(frames::kEtherTypeIpv4, {});
  Bytes rewritten = ip;
  rewritten[8] = 17;  // the time to live the pipeline changed
  const size_t first_piece = 30;
  PayloadBlockTable& table = packet->payload;
  table.initialized = 1;
  table.header_size = 14;
  table.payload_size = 14 + rewritten.size();
  table.block_capacity = kPayloadBlockCapacity;
  table.buffer_capacity = kPayloadBlockCapacity;
  table.buffer_count = 1;
  table.buffers[0] = {rewritten.data(), static_cast<ULONG>(rewritten.size()), kPayloadBufferOwned, 2};
  const struct {
    PUCHAR data;
    size_t length;
  } pieces[] = {{synthetic.data(), 14},
                {rewritten.data(), first_piece},
                {rewritten.data() + first_piece, rewritten.size() - first_piece}};
  for (const auto& piece : pieces) {
    PayloadBlock& block = table.blocks[table.block_count++];
    block = {piece.data, static_cast<ULONG>(piece.length), &table.buffers[0],
             NdisAllocateMdl(gWFPLayers.ndisGenericObject, piece.data, static_cast<UINT>(piece.length))};
    ASSERT_NE(block.mdl, nullptr);
  }
  packet->state_flags = kPacketModified;

  MacFrameInjectPackets(record_, host_area());

  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].data, rewritten) << "the stack gets the IP packet alone";
  EXPECT_EQ(packet->net_buffer->MdlChain, table.blocks[1].mdl);
  EXPECT_EQ(packet->net_buffer->DataLength, rewritten.size());
  EXPECT_EQ(packet->state_flags & kPacketRewritten, kPacketRewritten);

  MacFrameRestoreNetBuffers(record_, host_area(), 0, 0);
  EXPECT_EQ(packet->net_buffer->MdlChain, packet->saved_mdl_chain);
  EXPECT_EQ(packet->net_buffer->DataLength, packet->saved_data_length);
  EXPECT_EQ(packet->state_flags & kPacketRewritten, 0);
  EXPECT_EQ(ndis::control::data_of(clone()), data_[0]);
  MacFrameReleaseClone(host_area());
  for (ULONG64 i = 0; i < table.block_count; ++i) {
    table.blocks[i].mdl->Next = nullptr;
    NdisFreeMdl(table.blocks[i].mdl);
  }
}

}  // namespace
}  // namespace mac_testing
