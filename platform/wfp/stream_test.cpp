// The stream layer: indications over any shape of chain, every stream answer, defer and continue,
// FIN and RST, stream injection in call order with its completions, and the per-direction log.

#include <algorithm>
#include <array>
#include <cctype>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "flow_test_support.h"
#include "km/control/mdl.h"
#include "ndis/control/shapes.h"
#include "wfp/control/transport_injection.h"

namespace {

using flow_testing::FlowClassify;
using flow_testing::FlowDeletion;
using flow_testing::flow_behaviour;
using flow_testing::flow_deletions;
using flow_testing::FlowFixture;
using ndis::control::BuiltLists;
using ndis::control::net_buffer;
using ndis::control::single_list;
using wfp::control::StreamEvent;
using wfp_testing::test_key;

constexpr UINT64 kInspectorContext = 0x77;

std::vector<UINT8> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }
std::string text_of(const std::vector<UINT8>& bytes) { return {bytes.begin(), bytes.end()}; }

FWPS_STREAM_CALLOUT_IO_PACKET0& io_of(const FlowClassify& c) {
  return *static_cast<FWPS_STREAM_CALLOUT_IO_PACKET0*>(c.layer_data);
}

std::vector<UINT8> copy_all(const FWPS_STREAM_DATA0& data) {
  std::vector<UINT8> out(data.dataLength);
  SIZE_T copied = 0;
  FwpsCopyStreamDataToBuffer0(&data, out.data(), out.size(), &copied);
  out.resize(copied);
  return out;
}

// Completions of stream injections, in order.
struct InjectCompletion {
  void* context;
  NET_BUFFER_LIST* list;
  bool operator==(const InjectCompletion&) const = default;
};
std::vector<InjectCompletion> inject_completions;
void record_inject_completion(PVOID context, NET_BUFFER_LIST* list, BOOLEAN) {
  inject_completions.push_back({context, list});
}

class StreamTest : public FlowFixture {
 protected:
  void SetUp() override {
    FlowFixture::SetUp();
    inject_completions.clear();
    inspector_ = add_flow_callout(test_key(1), FWPM_LAYER_STREAM_V4);
    ASSERT_EQ(FwpsInjectionHandleCreate0(AF_UNSPEC, FWPS_INJECTION_TYPE_STREAM, &injection_), STATUS_SUCCESS);
  }

  void TearDown() override {
    for (UINT64 flow : wfp::control::live_flows()) wfp::control::end_flow(flow);
    EXPECT_EQ(FwpsInjectionHandleDestroy0(injection_), STATUS_SUCCESS);
    EXPECT_EQ(wfp::control::stream_injections_in_flight(), 0u);
    FlowFixture::TearDown();
  }

  // A flow whose stream the inspector sees.
  UINT64 inspected_flow() {
    UINT64 flow = establish().flow_id;
    EXPECT_EQ(FwpsFlowAssociateContext0(flow, FWPS_LAYER_STREAM_V4, inspector_, kInspectorContext), STATUS_SUCCESS);
    return flow;
  }

  NTSTATUS inject(UINT64 flow, UINT32 stream_flags, NET_BUFFER_LIST* chain, SIZE_T length, void* context = nullptr) {
    return FwpsStreamInjectAsync0(injection_, nullptr, 0, flow, inspector_, FWPS_LAYER_STREAM_V4, stream_flags, chain,
                                  length, record_inject_completion, context);
  }

  static wfp::control::StreamResult send(UINT64 flow, std::string_view text,
                                         FWP_DIRECTION direction = FWP_DIRECTION_INBOUND) {
    std::vector<UINT8> bytes = bytes_of(text);
    return wfp::control::indicate_stream_bytes(flow, direction, bytes);
  }

  static std::string received(UINT64 flow, FWP_DIRECTION direction = FWP_DIRECTION_INBOUND) {
    return text_of(wfp::control::stream_log(flow, direction).received);
  }

  UINT32 inspector_ = 0;
  HANDLE injection_ = nullptr;
};

// Four lists, five net buffers and eight MDLs; data that starts inside an MDL and after a whole
// one, and a net buffer whose data ends before its last MDL does.
BuiltLists scattered_lists() {
  BuiltLists lists({
      {{net_buffer("0123456789XYZ", "hhhh", {10}), net_buffer("abcde")}},
      {{net_buffer("ABCDEFGHI", "hhhh", {3, 11})}},
      {{net_buffer("!")}},
      {{net_buffer("uvwxyz")}},
  });
  lists.first()->FirstNetBuffer->DataLength -= 3;  // "XYZ" lies past the data
  return lists;
}

TEST_F(StreamTest, AChunkOverManyListsAndMdlsCopiesExactly) {
  BuiltLists chain = scattered_lists();
  const std::vector<UINT8> data = bytes_of("0123456789abcdeABCDEFGHI!uvwxyz");
  ASSERT_EQ(ndis::control::mdl_lengths(chain.first()->FirstNetBuffer), (std::vector<ULONG>{10, 7}));
  ASSERT_EQ(ndis::control::mdl_lengths(chain.list(1)->FirstNetBuffer), (std::vector<ULONG>{3, 8, 2}));
  UINT64 flow = inspected_flow();

  // The first indication enforces a permit on 12 bytes; the rest is indicated again from there.
  std::vector<std::vector<UINT8>> copies;
  std::vector<SIZE_T> offsets;
  std::vector<SIZE_T> short_copies;
  flow_behaviour() = [&](const FlowClassify& c) {
    FWPS_STREAM_CALLOUT_IO_PACKET0& io = io_of(c);
    EXPECT_EQ(c.flow_context, kInspectorContext);
    EXPECT_EQ(io.streamData->flags, FWPS_STREAM_FLAG_RECEIVE);
    EXPECT_EQ(io.streamData->netBufferListChain, chain.first());
    offsets.push_back(io.streamData->dataOffset.streamDataOffset);
    copies.push_back(copy_all(*io.streamData));
    std::vector<UINT8> larger(io.streamData->dataLength + 4);
    SIZE_T copied = 0;
    FwpsCopyStreamDataToBuffer0(io.streamData, larger.data(), larger.size(), &copied);
    short_copies.push_back(copied);
    std::vector<UINT8> first_three(3);
    FwpsCopyStreamDataToBuffer0(io.streamData, first_three.data(), 3, &copied);
    EXPECT_EQ(copied, 3u);
    EXPECT_TRUE(std::equal(first_three.begin(), first_three.end(), data.begin() + static_cast<std::ptrdiff_t>(offsets.back())));
    c.out->actionType = FWP_ACTION_PERMIT;
    if (offsets.size() == 1) io.countBytesEnforced = 12;
  };
  wfp::control::StreamResult result = wfp::control::indicate_stream(flow, FWP_DIRECTION_INBOUND, chain.first());
  EXPECT_EQ(result.status, STATUS_SUCCESS);
  EXPECT_EQ(result.classifications.size(), 2u);
  EXPECT_EQ(offsets, (std::vector<SIZE_T>{0, 12}));
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies[0], data);
  EXPECT_EQ(copies[1], std::vector<UINT8>(data.begin() + 12, data.end()));
  EXPECT_EQ(short_copies, (std::vector<SIZE_T>{31, 19}));
  EXPECT_EQ(wfp::control::stream_log(flow, FWP_DIRECTION_INBOUND).received, data);
}

TEST_F(StreamTest, AnMdlThatCannotBeMappedEndsTheCopy) {
  ndis::control::NetBufferShape unmapped = net_buffer("456789");
  unmapped.mapped = false;
  BuiltLists chain({{{net_buffer("0123"), unmapped}}});
  FWPS_STREAM_DATA0 data{};
  data.flags = FWPS_STREAM_FLAG_RECEIVE;
  data.dataLength = 10;
  data.netBufferListChain = chain.first();
  data.dataOffset = {chain.first(), chain.first()->FirstNetBuffer, chain.first()->FirstNetBuffer->MdlChain, 0, 0, 0};
  km::control::fail_mdl_mappings(true);
  std::vector<UINT8> out(10);
  SIZE_T copied = 99;
  FwpsCopyStreamDataToBuffer0(&data, out.data(), out.size(), &copied);
  EXPECT_EQ(copied, 4u);
  // Nor is such a chain injected.
  UINT64 flow = inspected_flow();
  EXPECT_EQ(inject(flow, FWPS_STREAM_FLAG_RECEIVE, chain.first(), 10), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_TRUE(wfp::control::stream_log(flow, FWP_DIRECTION_INBOUND).received.empty());
  km::control::fail_mdl_mappings(false);
}

// Each answer of the callout to one chunk, and where the chunk went.
TEST_F(StreamTest, EachStreamAnswer) {
  struct Case {
    const char* why;
    FWP_DIRECTION direction;
    FWP_ACTION_TYPE action;
    UINT32 flags;
    FWPS_STREAM_ACTION_TYPE stream_action;
    std::string received, blocked, absorbed;
    bool dropped;
  };
  const Case cases[] = {
      {"permit", FWP_DIRECTION_INBOUND, FWP_ACTION_PERMIT, 0, FWPS_STREAM_ACTION_NONE, "hello", "", "", false},
      {"no decision", FWP_DIRECTION_OUTBOUND, FWP_ACTION_CONTINUE, 0, FWPS_STREAM_ACTION_NONE, "hello", "", "", false},
      {"block", FWP_DIRECTION_INBOUND, FWP_ACTION_BLOCK, 0, FWPS_STREAM_ACTION_NONE, "", "hello", "", false},
      {"absorb", FWP_DIRECTION_OUTBOUND, FWP_ACTION_BLOCK, FWPS_CLASSIFY_OUT_FLAG_ABSORB, FWPS_STREAM_ACTION_NONE, "",
       "", "hello", false},
      {"drop", FWP_DIRECTION_INBOUND, FWP_ACTION_NONE, 0, FWPS_STREAM_ACTION_DROP_CONNECTION, "", "", "", true},
      {"outbound defer", FWP_DIRECTION_OUTBOUND, FWP_ACTION_NONE, 0, FWPS_STREAM_ACTION_DEFER, "", "", "", true},
  };
  for (const Case& c : cases) {
    flow_deletions().clear();
    UINT64 flow = inspected_flow();
    flow_behaviour() = [&](const FlowClassify& call) {
      call.out->actionType = c.action;
      call.out->flags |= c.flags;
      io_of(call).streamAction = c.stream_action;
    };
    EXPECT_EQ(send(flow, "hello", c.direction).status, STATUS_SUCCESS) << c.why;
    wfp::control::StreamLog log = wfp::control::stream_log(flow, c.direction);
    EXPECT_EQ(text_of(log.received), c.received) << c.why;
    EXPECT_EQ(text_of(log.blocked), c.blocked) << c.why;
    EXPECT_EQ(text_of(log.absorbed), c.absorbed) << c.why;
    EXPECT_EQ(log.dropped, c.dropped) << c.why;
    // A dropped connection's flow ends: its context is deleted once and it takes no more data.
    bool lives = std::ranges::count(wfp::control::live_flows(), flow) == 1;
    EXPECT_EQ(lives, !c.dropped) << c.why;
    if (c.dropped) {
      EXPECT_EQ(flow_deletions(), (std::vector<FlowDeletion>{{FWPS_LAYER_STREAM_V4, inspector_, kInspectorContext}}))
          << c.why;
      EXPECT_EQ(send(flow, "more", c.direction).status, STATUS_FWP_NOT_FOUND) << c.why;
    }
  }
}

// What each flow-delete call of delete_seeing_log saw received on its flow (the context is the
// flow's id).
std::vector<std::string>& received_at_deletion() {
  static std::vector<std::string> seen;
  return seen;
}
void delete_seeing_log(UINT16, UINT32, UINT64 flow) {
  received_at_deletion().push_back(text_of(wfp::control::stream_log(flow, FWP_DIRECTION_INBOUND).received));
}

// What runs on the indicating thread as a classification ends comes before the answer reaches the
// log: the flow-delete routine of a context removed while its callout classified, and the sink,
// which runs at the indicating thread's IRQL.
TEST_F(StreamTest, WhatRunsAsAClassificationEndsComesBeforeItsAnswer) {
  received_at_deletion().clear();
  const UINT32 removing = add_flow_callout(test_key(2), FWPM_LAYER_STREAM_V4, FWP_CALLOUT_FLAG_CONDITIONAL_ON_FLOW,
                                           FWP_ACTION_CALLOUT_TERMINATING, delete_seeing_log);
  const UINT64 flow = establish().flow_id;
  ASSERT_EQ(FwpsFlowAssociateContext0(flow, FWPS_LAYER_STREAM_V4, removing, flow), STATUS_SUCCESS);
  flow_behaviour() = [&](const FlowClassify& c) {
    c.out->actionType = FWP_ACTION_PERMIT;
    if (c.callout_id == removing) {
      EXPECT_EQ(FwpsFlowRemoveContext0(flow, FWPS_LAYER_STREAM_V4, removing), STATUS_PENDING);
    }
  };
  send(flow, "first");
  EXPECT_EQ(received_at_deletion(), std::vector<std::string>{""});
  EXPECT_EQ(received(flow), "first");

  const UINT64 other = inspected_flow();
  std::vector<KIRQL> told_at;
  ASSERT_TRUE(wfp::control::set_stream_sink(other, FWP_DIRECTION_INBOUND,
                                            [&told_at](const auto&) { told_at.push_back(KeGetCurrentIrql()); }));
  send(other, "seen");
  EXPECT_EQ(told_at, std::vector<KIRQL>{PASSIVE_LEVEL});
  EXPECT_EQ(received(other), "seen");
}

// A permit or block of the enforced bytes indicates the rest again, with its own answer.
TEST_F(StreamTest, EnforcedBytesSplitAChunk) {
  UINT64 flow = inspected_flow();
  std::vector<std::string> indicated;
  flow_behaviour() = [&](const FlowClassify& c) {
    FWPS_STREAM_CALLOUT_IO_PACKET0& io = io_of(c);
    indicated.push_back(text_of(copy_all(*io.streamData)));
    c.out->actionType = indicated.size() == 2 ? FWP_ACTION_BLOCK : FWP_ACTION_PERMIT;
    if (indicated.size() < 3) io.countBytesEnforced = 3;
  };
  send(flow, "abcdefgh");
  EXPECT_EQ(indicated, (std::vector<std::string>{"abcdefgh", "defgh", "gh"}));
  EXPECT_EQ(received(flow), "abcgh");
  EXPECT_EQ(text_of(wfp::control::stream_log(flow, FWP_DIRECTION_INBOUND).blocked), "def");
}

// REQUEST_MORE_DATA holds the chunk until as many bytes as asked for are there; a FIN lets it go.
TEST_F(StreamTest, RequestMoreDataWaitsForTheBytesAskedFor) {
  UINT64 flow = inspected_flow();
  std::vector<std::string> indicated;
  flow_behaviour() = [&](const FlowClassify& c) {
    FWPS_STREAM_CALLOUT_IO_PACKET0& io = io_of(c);
    std::string text = text_of(copy_all(*io.streamData));
    indicated.push_back(text);
    if (text.size() < 8 && io.streamData->dataLength != 0 && indicated.size() < 4) {
      io.streamAction = FWPS_STREAM_ACTION_REQUEST_MORE_DATA;
      io.countBytesRequired = 8;
      c.out->actionType = FWP_ACTION_NONE;
      return;
    }
    c.out->actionType = FWP_ACTION_PERMIT;
  };
  EXPECT_EQ(send(flow, "abc").classifications.size(), 1u);
  EXPECT_EQ(send(flow, "def").classifications.size(), 0u);
  EXPECT_EQ(wfp::control::stream_log(flow, FWP_DIRECTION_INBOUND).held, 6u);
  EXPECT_EQ(send(flow, "ghi").classifications.size(), 1u);
  EXPECT_EQ(send(flow, "jk").classifications.size(), 1u);
  wfp::control::indicate_fin(flow, FWP_DIRECTION_INBOUND);
  EXPECT_EQ(indicated, (std::vector<std::string>{"abc", "abcdefghi", "jk", "jk", ""}));
  EXPECT_EQ(received(flow), "abcdefghijk");
  EXPECT_TRUE(wfp::control::stream_log(flow, FWP_DIRECTION_INBOUND).fin);
}

// A callout that asks for more data when a FIN waits behind the held bytes fails: the connection
// drops rather than the bytes being indicated forever.
TEST_F(StreamTest, AskingForMoreDataBeforeAFinDropsTheConnection) {
  UINT64 flow = inspected_flow();
  size_t classifications = 0;
  flow_behaviour() = [&](const FlowClassify& c) {
    ++classifications;
    io_of(c).streamAction = FWPS_STREAM_ACTION_REQUEST_MORE_DATA;
    io_of(c).countBytesRequired = 100;
    c.out->actionType = FWP_ACTION_NONE;
  };
  send(flow, "ab");
  wfp::control::indicate_fin(flow, FWP_DIRECTION_INBOUND);
  EXPECT_EQ(classifications, 2u);
  wfp::control::StreamLog log = wfp::control::stream_log(flow, FWP_DIRECTION_INBOUND);
  EXPECT_TRUE(log.dropped);
  EXPECT_FALSE(log.fin);
  EXPECT_TRUE(log.received.empty());
  EXPECT_TRUE(wfp::control::live_flows().empty());
  EXPECT_EQ(flow_deletions().size(), 1u);
}

// DEFER holds the inbound stream, with what comes after it (a FIN too), until
// FwpsStreamContinue0 lets it be indicated again.
TEST_F(StreamTest, DeferHoldsTheStreamUntilContinue) {
  UINT64 flow = inspected_flow();
  bool defer = true;
  std::vector<std::string> indicated;
  flow_behaviour() = [&](const FlowClassify& c) {
    FWPS_STREAM_CALLOUT_IO_PACKET0& io = io_of(c);
    indicated.push_back(text_of(copy_all(*io.streamData)) + (io.streamData->flags & FWPS_STREAM_FLAG_RECEIVE_DISCONNECT ? "|FIN" : ""));
    if (defer && (io.streamData->flags & FWPS_STREAM_FLAG_RECEIVE)) {
      io.streamAction = FWPS_STREAM_ACTION_DEFER;
      c.out->actionType = FWP_ACTION_NONE;
      return;
    }
    c.out->actionType = FWP_ACTION_PERMIT;
  };
  EXPECT_EQ(FwpsStreamContinue0(flow, inspector_, FWPS_LAYER_STREAM_V4, FWPS_STREAM_FLAG_RECEIVE),
            STATUS_INVALID_DEVICE_STATE);
  send(flow, "one ");
  EXPECT_EQ(send(flow, "two").classifications.size(), 0u);
  wfp::control::indicate_fin(flow, FWP_DIRECTION_INBOUND);
  // The other direction goes on meanwhile.
  send(flow, "out", FWP_DIRECTION_OUTBOUND);
  EXPECT_EQ(indicated, (std::vector<std::string>{"one ", "out"}));
  wfp::control::StreamLog log = wfp::control::stream_log(flow, FWP_DIRECTION_INBOUND);
  EXPECT_TRUE(log.deferred);
  EXPECT_EQ(log.held, 7u);
  EXPECT_TRUE(log.received.empty());
  EXPECT_FALSE(log.fin);

  // Only a callout with a context on the flow at the layer continues it.
  EXPECT_EQ(FwpsStreamContinue0(flow, inspector_, FWPS_LAYER_STREAM_V6, FWPS_STREAM_FLAG_RECEIVE), STATUS_FWP_NOT_FOUND);
  EXPECT_EQ(FwpsStreamContinue0(flow + 100, inspector_, FWPS_LAYER_STREAM_V4, FWPS_STREAM_FLAG_RECEIVE),
            STATUS_FWP_NOT_FOUND);
  defer = false;
  EXPECT_EQ(FwpsStreamContinue0(flow, inspector_, FWPS_LAYER_STREAM_V4, FWPS_STREAM_FLAG_RECEIVE), STATUS_SUCCESS);
  EXPECT_EQ(indicated, (std::vector<std::string>{"one ", "out", "one two", "|FIN"}));
  log = wfp::control::stream_log(flow, FWP_DIRECTION_INBOUND);
  EXPECT_EQ(text_of(log.received), "one two");
  EXPECT_TRUE(log.fin);
  EXPECT_FALSE(log.deferred);
  EXPECT_EQ(log.held, 0u);
  EXPECT_EQ(received(flow, FWP_DIRECTION_OUTBOUND), "out");
}

// An absorbing callout that injects inside its classification keeps the stream's order, each
// injected list is completed once, and a FIN delivered before late data shows in the log.
TEST_F(StreamTest, ReinjectionInsideTheClassificationKeepsOrder) {
  UINT64 flow = inspected_flow();
  std::vector<std::unique_ptr<BuiltLists>> injected;
  flow_behaviour() = [&](const FlowClassify& c) {
    FWPS_STREAM_CALLOUT_IO_PACKET0& io = io_of(c);
    std::vector<UINT8> data = copy_all(*io.streamData);
    if (data.empty() || data[0] == 'p') {
      c.out->actionType = FWP_ACTION_PERMIT;
      return;
    }
    // Two lists, so each is completed on its own.
    std::string upper{static_cast<char>(data[0] - 'a' + 'A'), static_cast<char>(data[1])};
    auto chain = std::make_unique<BuiltLists>(std::vector<ndis::control::NetBufferListShape>{
        {{net_buffer(upper.substr(0, 1))}}, {{net_buffer(upper.substr(1))}}});
    EXPECT_EQ(inject(c.metadata->flowHandle, FWPS_STREAM_FLAG_SEND, chain->first(), 2, chain.get()), STATUS_SUCCESS);
    injected.push_back(std::move(chain));
    c.out->actionType = FWP_ACTION_BLOCK;
    c.out->flags |= FWPS_CLASSIFY_OUT_FLAG_ABSORB;
  };
  send(flow, "a1", FWP_DIRECTION_OUTBOUND);
  send(flow, "p2", FWP_DIRECTION_OUTBOUND);
  send(flow, "a3", FWP_DIRECTION_OUTBOUND);
  wfp::control::StreamLog log = wfp::control::stream_log(flow, FWP_DIRECTION_OUTBOUND);
  ASSERT_EQ(injected.size(), 2u);
  EXPECT_EQ(text_of(log.received), "A1p2A3");
  EXPECT_EQ(text_of(log.absorbed), "a1a3");
  std::vector<StreamEvent> events;
  for (const auto& entry : log.entries) events.push_back(entry.event);
  EXPECT_EQ(events, (std::vector<StreamEvent>{StreamEvent::kInjected, StreamEvent::kAbsorbed, StreamEvent::kDelivered,
                                              StreamEvent::kInjected, StreamEvent::kAbsorbed}));

  std::vector<InjectCompletion> expected_completions;
  for (const auto& chain : injected) {
    expected_completions.push_back({chain.get(), chain->list(0)});
    expected_completions.push_back({chain.get(), chain->list(1)});
  }
  EXPECT_EQ(inject_completions, expected_completions);
  std::vector<wfp::control::StreamInjection> injections = wfp::control::stream_injections();
  ASSERT_EQ(injections.size(), 2u);
  EXPECT_EQ(injections[1].list_count, 2u);
  EXPECT_EQ(injections[1].completed_lists, 2u);
  EXPECT_EQ(injections[1].stream_flags, FWPS_STREAM_FLAG_SEND);
  EXPECT_EQ(wfp::control::stream_injections_in_flight(), 0u);

  // A FIN delivered, then data injected after it: the log counts the bytes past the end.
  flow_behaviour() = [](const FlowClassify& c) { c.out->actionType = FWP_ACTION_PERMIT; };
  wfp::control::indicate_fin(flow, FWP_DIRECTION_OUTBOUND);
  BuiltLists late = single_list("late!");
  EXPECT_EQ(inject(flow, FWPS_STREAM_FLAG_SEND, late.first(), 5), STATUS_SUCCESS);
  log = wfp::control::stream_log(flow, FWP_DIRECTION_OUTBOUND);
  EXPECT_TRUE(log.fin);
  EXPECT_EQ(log.bytes_after_fin, 5u);
  EXPECT_EQ(wfp::control::stream_log(flow, FWP_DIRECTION_INBOUND).bytes_after_fin, 0u);
}

// An injected FIN (no data, a DISCONNECT flag) ends the direction as an indicated one does.
TEST_F(StreamTest, AnInjectedFinEndsTheDirection) {
  UINT64 flow = inspected_flow();
  BuiltLists empty({{{net_buffer("", "h")}}});
  EXPECT_EQ(inject(flow, FWPS_STREAM_FLAG_RECEIVE | FWPS_STREAM_FLAG_RECEIVE_DISCONNECT, empty.first(), 0),
            STATUS_SUCCESS);
  flow_behaviour() = [](const FlowClassify& c) { c.out->actionType = FWP_ACTION_PERMIT; };
  send(flow, "late");
  wfp::control::StreamLog log = wfp::control::stream_log(flow, FWP_DIRECTION_INBOUND);
  EXPECT_TRUE(log.fin);
  EXPECT_EQ(log.bytes_after_fin, 4u);
  EXPECT_EQ(inject_completions.size(), 1u);
}

// An RST reaches the callout as an empty indication; the flow ends after it, each context deleted
// once, and the stream takes nothing more.
TEST_F(StreamTest, AResetEndsTheFlow) {
  UINT64 flow = inspected_flow();
  std::vector<UINT32> flags;
  flow_behaviour() = [&](const FlowClassify& c) {
    FWPS_STREAM_CALLOUT_IO_PACKET0& io = io_of(c);
    flags.push_back(io.streamData->flags);
    EXPECT_EQ(io.streamData->dataLength, 0u);
    EXPECT_EQ(io.streamData->netBufferListChain, nullptr);
    c.out->actionType = FWP_ACTION_PERMIT;
  };
  EXPECT_EQ(wfp::control::indicate_reset(flow, FWP_DIRECTION_OUTBOUND).status, STATUS_SUCCESS);
  EXPECT_EQ(flags, (std::vector<UINT32>{FWPS_STREAM_FLAG_SEND | FWPS_STREAM_FLAG_SEND_ABORT}));
  EXPECT_TRUE(wfp::control::stream_log(flow, FWP_DIRECTION_OUTBOUND).reset);
  EXPECT_EQ(flow_deletions(), (std::vector<FlowDeletion>{{FWPS_LAYER_STREAM_V4, inspector_, kInspectorContext}}));
  EXPECT_EQ(wfp::control::end_flow(flow), 0u);
  EXPECT_EQ(send(flow, "x").status, STATUS_FWP_NOT_FOUND);
  BuiltLists chain = single_list("x");
  EXPECT_EQ(inject(flow, FWPS_STREAM_FLAG_SEND, chain.first(), 1), STATUS_FWP_NOT_FOUND);
  EXPECT_EQ(wfp::control::indicate_fin(flow, FWP_DIRECTION_INBOUND).status, STATUS_FWP_NOT_FOUND);
}

TEST_F(StreamTest, InjectionChecksItsArguments) {
  UINT64 flow = inspected_flow();
  BuiltLists chain = single_list("data");
  HANDLE transport = nullptr;
  ASSERT_EQ(FwpsInjectionHandleCreate0(AF_INET, FWPS_INJECTION_TYPE_TRANSPORT, &transport), STATUS_SUCCESS);
  HANDLE v6 = nullptr;
  ASSERT_EQ(FwpsInjectionHandleCreate0(AF_INET6, FWPS_INJECTION_TYPE_STREAM, &v6), STATUS_SUCCESS);
  HANDLE destroyed = nullptr;
  ASSERT_EQ(FwpsInjectionHandleCreate0(AF_INET, FWPS_INJECTION_TYPE_STREAM, &destroyed), STATUS_SUCCESS);
  ASSERT_EQ(FwpsInjectionHandleDestroy0(destroyed), STATUS_SUCCESS);
  struct Case {
    const char* why;
    HANDLE handle;
    UINT32 flags;
    UINT64 flow;
    UINT16 layer;
    SIZE_T length;
    FWPS_INJECT_COMPLETE0 completion;
    NTSTATUS expected;
  };
  const Case cases[] = {
      {"a handle without streams", transport, 0, flow, FWPS_LAYER_STREAM_V4, 4, record_inject_completion,
       STATUS_INVALID_PARAMETER},
      {"a handle of the other family", v6, 0, flow, FWPS_LAYER_STREAM_V4, 4, record_inject_completion,
       STATUS_INVALID_PARAMETER},
      {"a destroyed handle", destroyed, 0, flow, FWPS_LAYER_STREAM_V4, 4, record_inject_completion,
       STATUS_INVALID_PARAMETER},
      {"flags", injection_, 1, flow, FWPS_LAYER_STREAM_V4, 4, record_inject_completion, STATUS_INVALID_PARAMETER},
      {"no completion routine", injection_, 0, flow, FWPS_LAYER_STREAM_V4, 4, nullptr, STATUS_INVALID_PARAMETER},
      {"more bytes than the chain", injection_, 0, flow, FWPS_LAYER_STREAM_V4, 5, record_inject_completion,
       STATUS_INVALID_PARAMETER},
      {"an unknown flow", injection_, 0, flow + 100, FWPS_LAYER_STREAM_V4, 4, record_inject_completion,
       STATUS_FWP_NOT_FOUND},
      {"no context at the layer", injection_, 0, flow, FWPS_LAYER_STREAM_V6, 4, record_inject_completion,
       STATUS_FWP_NOT_FOUND},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FwpsStreamInjectAsync0(c.handle, nullptr, c.flags, c.flow, inspector_, c.layer, FWPS_STREAM_FLAG_RECEIVE,
                                     chain.first(), c.length, c.completion, nullptr),
              c.expected)
        << c.why;
  }
  // The failure knob: the call answers the status and changes nothing.
  wfp::control::fail_call(wfp::control::EngineCall::kStreamInject, STATUS_INSUFFICIENT_RESOURCES, 1);
  EXPECT_EQ(inject(flow, FWPS_STREAM_FLAG_RECEIVE, chain.first(), 4), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_TRUE(wfp::control::stream_log(flow, FWP_DIRECTION_INBOUND).entries.empty());
  EXPECT_TRUE(inject_completions.empty());
  EXPECT_TRUE(wfp::control::stream_injections().empty());
  EXPECT_EQ(FwpsInjectionHandleDestroy0(transport), STATUS_SUCCESS);
  EXPECT_EQ(FwpsInjectionHandleDestroy0(v6), STATUS_SUCCESS);
}

// A driver injects through one handle call after call, and the check of its handle takes that
// into account; a handle destroyed since refuses the next injection, and so does a handle without
// streams made where it was.
TEST_F(StreamTest, AHandleDestroyedRightAfterAnInjectionRefusesTheNext) {
  UINT64 flow = inspected_flow();
  BuiltLists first = single_list("ab");
  BuiltLists second = single_list("cd");
  HANDLE handle = nullptr;
  ASSERT_EQ(FwpsInjectionHandleCreate0(AF_INET, FWPS_INJECTION_TYPE_STREAM, &handle), STATUS_SUCCESS);
  auto inject_through = [&](HANDLE through, NET_BUFFER_LIST* chain) {
    return FwpsStreamInjectAsync0(through, nullptr, 0, flow, inspector_, FWPS_LAYER_STREAM_V4, FWPS_STREAM_FLAG_RECEIVE,
                                  chain, 2, record_inject_completion, nullptr);
  };
  ASSERT_EQ(inject_through(handle, first.first()), STATUS_SUCCESS);
  ASSERT_EQ(FwpsInjectionHandleDestroy0(handle), STATUS_SUCCESS);
  EXPECT_EQ(inject_through(handle, second.first()), STATUS_INVALID_PARAMETER);
  HANDLE transport = nullptr;
  ASSERT_EQ(FwpsInjectionHandleCreate0(AF_INET, FWPS_INJECTION_TYPE_TRANSPORT, &transport), STATUS_SUCCESS);
  EXPECT_EQ(inject_through(transport, second.first()), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(received(flow), "ab");
  EXPECT_EQ(inject_completions, (std::vector<InjectCompletion>{{nullptr, first.first()}}));
  EXPECT_EQ(FwpsInjectionHandleDestroy0(transport), STATUS_SUCCESS);
}

// Stream injections complete through the completion transport injection shares: the receiver has
// the bytes at once, each list goes back once when the mode says, and the ledger counts it until then.
TEST_F(StreamTest, StreamInjectionsCompleteInEachMode) {
  UINT64 flow = inspected_flow();
  BuiltLists held({{{net_buffer("ab")}}, {{net_buffer("c")}}});
  wfp::control::set_completion_mode(wfp::control::CompletionMode::kHeld);
  ASSERT_EQ(inject(flow, FWPS_STREAM_FLAG_RECEIVE, held.first(), 3), STATUS_SUCCESS);
  EXPECT_EQ(received(flow), "abc");
  EXPECT_TRUE(inject_completions.empty());
  EXPECT_EQ(wfp::control::stream_injections_in_flight(), 2u);
  EXPECT_EQ(wfp::control::release_held_completions(), 2u);
  EXPECT_EQ(inject_completions, (std::vector<InjectCompletion>{{nullptr, held.list(0)}, {nullptr, held.list(1)}}));
  EXPECT_EQ(wfp::control::stream_injections_in_flight(), 0u);

  wfp::control::set_completion_mode(wfp::control::CompletionMode::kEngineThread);
  BuiltLists later = single_list("d");
  ASSERT_EQ(inject(flow, FWPS_STREAM_FLAG_RECEIVE, later.first(), 1), STATUS_SUCCESS);
  EXPECT_EQ(inject_completions.size(), 2u) << "engine work is due a clock unit later";
  advance(platform::milliseconds(1));
  EXPECT_EQ(inject_completions.size(), 3u);
  EXPECT_EQ(inject_completions.back().list, later.first());
  EXPECT_EQ(wfp::control::stream_injections_in_flight(), 0u);
  EXPECT_EQ(received(flow), "abcd");
}

// Inside the call, each list goes back with its status, no longer counted as injected or in flight
// when its routine runs, whether it came alone or in a chain; the ledger has each injection
// completed.
TEST_F(StreamTest, AnInjectionCompletedInsideTheCallIsDoneWhenItsRoutineRuns) {
  struct Seen {
    NET_BUFFER_LIST* list;
    NTSTATUS status;
    FWPS_PACKET_INJECTION_STATE state;
    size_t in_flight;
  };
  static std::vector<Seen> seen;
  static HANDLE handle;
  seen.clear();
  handle = injection_;
  const FWPS_INJECT_COMPLETE0 look = [](PVOID, NET_BUFFER_LIST* list, BOOLEAN) {
    seen.push_back({list, list->Status, FwpsQueryPacketInjectionState0(handle, list, nullptr),
                    wfp::control::lists_in_flight()});
  };
  UINT64 flow = inspected_flow();
  BuiltLists alone = single_list("ab");
  BuiltLists chain({{{net_buffer("c")}}, {{net_buffer("de")}}});
  alone.first()->Status = STATUS_UNSUCCESSFUL;
  chain.list(1)->Status = STATUS_UNSUCCESSFUL;
  for (auto [lists, length] : {std::pair{alone.first(), SIZE_T{2}}, std::pair{chain.first(), SIZE_T{3}}}) {
    ASSERT_EQ(FwpsStreamInjectAsync0(injection_, nullptr, 0, flow, inspector_, FWPS_LAYER_STREAM_V4,
                                     FWPS_STREAM_FLAG_RECEIVE, lists, length, look, nullptr),
              STATUS_SUCCESS);
  }
  EXPECT_EQ(received(flow), "abcde");
  ASSERT_EQ(seen.size(), 3u);
  const NET_BUFFER_LIST* lists[] = {alone.first(), chain.list(0), chain.list(1)};
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].list, lists[i]);
    EXPECT_EQ(seen[i].status, STATUS_SUCCESS);
    EXPECT_EQ(seen[i].state, FWPS_PACKET_NOT_INJECTED);
  }
  EXPECT_EQ(seen[0].in_flight, 0u);
  EXPECT_EQ(seen[1].in_flight, 1u) << "the chain's second list is still out";
  EXPECT_EQ(seen[2].in_flight, 0u);
  const std::vector<wfp::control::StreamInjection> ledger = wfp::control::stream_injections();
  ASSERT_EQ(ledger.size(), 2u);
  for (const wfp::control::StreamInjection& injection : ledger) {
    EXPECT_EQ(injection.completed_lists, injection.list_count);
  }
  EXPECT_EQ(ledger[1].list_count, 2u);
  EXPECT_EQ(wfp::control::stream_injections_in_flight(), 0u);
}

// A direction whose completions are held: each injection completes once its receiver has taken its
// bytes, in order (one without bytes with the one before it); the other direction is not held; the
// rest complete when all are asked for, and the hold ends then. Until then their lists are counted
// as awaiting the receiver.
TEST_F(StreamTest, HeldInjectionsCompleteOnceTheirBytesAreTaken) {
  UINT64 flow = inspected_flow();
  EXPECT_FALSE(wfp::control::hold_stream_injection_completions(flow + 100, FWP_DIRECTION_INBOUND));
  EXPECT_FALSE(wfp::control::hold_stream_injection_completions(flow, static_cast<FWP_DIRECTION>(2)));
  ASSERT_TRUE(wfp::control::hold_stream_injection_completions(flow, FWP_DIRECTION_INBOUND));
  BuiltLists first = single_list("abc");
  BuiltLists empty({{{net_buffer("")}}});
  BuiltLists second = single_list("de");
  BuiltLists other = single_list("out");
  ASSERT_EQ(inject(flow, FWPS_STREAM_FLAG_RECEIVE, first.first(), 3), STATUS_SUCCESS);
  ASSERT_EQ(inject(flow, FWPS_STREAM_FLAG_RECEIVE, empty.first(), 0), STATUS_SUCCESS);
  ASSERT_EQ(inject(flow, FWPS_STREAM_FLAG_RECEIVE, second.first(), 2), STATUS_SUCCESS);
  ASSERT_EQ(inject(flow, FWPS_STREAM_FLAG_SEND, other.first(), 3), STATUS_SUCCESS);
  EXPECT_EQ(received(flow), "abcde");
  EXPECT_EQ(inject_completions, (std::vector<InjectCompletion>{{nullptr, other.first()}})) << "not held";
  EXPECT_EQ(wfp::control::stream_injections_in_flight(), 3u);
  EXPECT_EQ(wfp::control::stream_lists_awaiting_receiver(), 3u);

  struct Step {
    UINT64 taken;
    size_t completing;
    size_t completed;  // in all
  };
  for (const Step& step : {Step{2, 0, 1}, Step{3, 2, 3}, Step{1, 0, 3}, Step{4, 0, 3}}) {
    SCOPED_TRACE(step.taken);
    EXPECT_EQ(wfp::control::complete_taken_stream_injections(flow, FWP_DIRECTION_INBOUND, step.taken), step.completing);
    EXPECT_EQ(inject_completions.size(), step.completed);
  }
  EXPECT_EQ(inject_completions[1].list, first.first());
  EXPECT_EQ(inject_completions[2].list, empty.first());
  // Taken already: completes inside the call.
  BuiltLists late = single_list("f");
  ASSERT_EQ(wfp::control::complete_taken_stream_injections(flow, FWP_DIRECTION_INBOUND, 6), 1u);
  EXPECT_EQ(inject_completions.back().list, second.first());
  ASSERT_EQ(inject(flow, FWPS_STREAM_FLAG_RECEIVE, late.first(), 1), STATUS_SUCCESS);
  EXPECT_EQ(inject_completions.back().list, late.first());
  BuiltLists last = single_list("gh");
  ASSERT_EQ(inject(flow, FWPS_STREAM_FLAG_RECEIVE, last.first(), 2), STATUS_SUCCESS);
  EXPECT_EQ(wfp::control::stream_injections_in_flight(), 1u);
  EXPECT_EQ(wfp::control::stream_lists_awaiting_receiver(), 1u);
  EXPECT_EQ(wfp::control::complete_taken_stream_injections(flow, FWP_DIRECTION_INBOUND, 0, true), 1u);
  EXPECT_EQ(wfp::control::stream_lists_awaiting_receiver(), 0u);
  EXPECT_EQ(inject_completions.back().list, last.first());
  EXPECT_EQ(wfp::control::complete_taken_stream_injections(flow, FWP_DIRECTION_INBOUND, 100), 0u) << "no hold";
  BuiltLists free = single_list("i");
  ASSERT_EQ(inject(flow, FWPS_STREAM_FLAG_RECEIVE, free.first(), 1), STATUS_SUCCESS);
  EXPECT_EQ(inject_completions.back().list, free.first());
  EXPECT_EQ(wfp::control::stream_injections_in_flight(), 0u);
}

// An ended flow its owner forgets takes its logs and its injections' records with it; a flow that
// has not ended, one never made or one forgotten already is not forgotten, and the other flows keep
// theirs. Forgotten, it is answered for as an ended flow.
TEST_F(StreamTest, AForgottenFlowLeavesNothingBehind) {
  flow_behaviour() = [](const FlowClassify& c) { c.out->actionType = FWP_ACTION_PERMIT; };
  const UINT64 kept = inspected_flow();
  const UINT64 gone = inspected_flow();
  BuiltLists to_kept = single_list("k");
  BuiltLists to_gone = single_list("g");
  ASSERT_EQ(inject(kept, FWPS_STREAM_FLAG_RECEIVE, to_kept.first(), 1), STATUS_SUCCESS);
  ASSERT_EQ(inject(gone, FWPS_STREAM_FLAG_RECEIVE, to_gone.first(), 1), STATUS_SUCCESS);
  send(kept, "one");
  send(gone, "two");

  EXPECT_FALSE(wfp::control::forget_flow(gone)) << "it has not ended";
  EXPECT_EQ(received(gone), "gtwo");
  wfp::control::end_flow(gone);
  EXPECT_FALSE(wfp::control::forget_flow(gone + 100)) << "never made";
  ASSERT_TRUE(wfp::control::forget_flow(gone));
  EXPECT_FALSE(wfp::control::forget_flow(gone)) << "forgotten already";

  EXPECT_TRUE(wfp::control::stream_log(gone, FWP_DIRECTION_INBOUND).entries.empty());
  EXPECT_EQ(received(gone), "");
  EXPECT_EQ(send(gone, "x").status, STATUS_FWP_NOT_FOUND);
  BuiltLists late = single_list("x");
  EXPECT_EQ(inject(gone, FWPS_STREAM_FLAG_RECEIVE, late.first(), 1), STATUS_FWP_NOT_FOUND);
  EXPECT_EQ(FwpsFlowAssociateContext0(gone, FWPS_LAYER_STREAM_V4, inspector_, kInspectorContext),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(wfp::control::live_flows(), std::vector<UINT64>{kept});

  EXPECT_EQ(received(kept), "kone");
  const std::vector<wfp::control::StreamInjection> injections = wfp::control::stream_injections();
  ASSERT_EQ(injections.size(), 1u);
  EXPECT_EQ(injections[0].flow_id, kept);
}

// A flow forgotten while lists of its injections wait for their receiver keeps their records until
// the last of them completes, once, with its injector's context; then they go too.
TEST_F(StreamTest, AForgottenFlowGoesOnceItsInjectionsComplete) {
  const UINT64 flow = inspected_flow();
  ASSERT_TRUE(wfp::control::hold_stream_injection_completions(flow, FWP_DIRECTION_INBOUND));
  BuiltLists waiting({{{net_buffer("ab")}}, {{net_buffer("c")}}});
  int context = 0;
  ASSERT_EQ(inject(flow, FWPS_STREAM_FLAG_RECEIVE, waiting.first(), 3, &context), STATUS_SUCCESS);
  wfp::control::end_flow(flow);
  ASSERT_TRUE(wfp::control::forget_flow(flow));
  EXPECT_EQ(wfp::control::stream_injections_in_flight(), 2u);
  ASSERT_EQ(wfp::control::stream_injections().size(), 1u);
  EXPECT_TRUE(inject_completions.empty());

  EXPECT_EQ(wfp::control::complete_taken_stream_injections(flow, FWP_DIRECTION_INBOUND, 0, true), 1u);
  EXPECT_EQ(inject_completions,
            (std::vector<InjectCompletion>{{&context, waiting.list(0)}, {&context, waiting.list(1)}}));
  EXPECT_EQ(wfp::control::stream_injections_in_flight(), 0u);
  EXPECT_TRUE(wfp::control::stream_injections().empty());
  EXPECT_TRUE(wfp::control::stream_log(flow, FWP_DIRECTION_INBOUND).entries.empty());
  EXPECT_FALSE(wfp::control::forget_flow(flow));
}

// Each list never completed is reported once, by the completion ledger that every injection shares.
TEST_F(StreamTest, TheLedgerCountsEachStreamInjectionNeverCompletedOnce) {
  UINT64 flow = inspected_flow();
  BuiltLists never({{{net_buffer("zz")}}, {{net_buffer("y")}}});
  wfp::control::set_completion_mode(wfp::control::CompletionMode::kHeld);
  ASSERT_EQ(inject(flow, FWPS_STREAM_FLAG_SEND, never.first(), 3), STATUS_SUCCESS);
  std::vector<std::string> problems = restart_engine();
  std::vector<std::string> about_lists;
  std::copy_if(problems.begin(), problems.end(), std::back_inserter(about_lists),
               [](const std::string& p) { return p.find("list(s)") != std::string::npos; });
  EXPECT_EQ(about_lists, std::vector<std::string>{"2 injected list(s) never handed back to their completion routine"});
}

// A callout conditional on a flow whose context is at the flow-established layer is not
// classified at the stream layer, yet hears of the flow's end with that layer.
TEST_F(StreamTest, AContextAtTheFlowEstablishedLayerSeesNoStreamData) {
  UINT32 watcher = add_flow_callout(test_key(2), FWPM_LAYER_STREAM_V4, FWP_CALLOUT_FLAG_CONDITIONAL_ON_FLOW,
                                    FWP_ACTION_CALLOUT_INSPECTION);
  UINT64 flow = inspected_flow();
  ASSERT_EQ(FwpsFlowAssociateContext0(flow, FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4, watcher, 0x55), STATUS_SUCCESS);
  std::vector<UINT32> classified;
  flow_behaviour() = [&](const FlowClassify& c) {
    classified.push_back(c.callout_id);
    c.out->actionType = FWP_ACTION_PERMIT;
  };
  send(flow, "data");
  wfp::control::indicate_fin(flow, FWP_DIRECTION_INBOUND);
  EXPECT_EQ(classified, (std::vector<UINT32>{inspector_, inspector_}));
  EXPECT_EQ(wfp::control::end_flow(flow), 2u);
  std::vector<FlowDeletion> deletions = flow_deletions();
  std::sort(deletions.begin(), deletions.end(), [](const FlowDeletion& a, const FlowDeletion& b) { return a.callout_id < b.callout_id; });
  EXPECT_EQ(deletions, (std::vector<FlowDeletion>{{FWPS_LAYER_STREAM_V4, inspector_, kInspectorContext},
                                                  {FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4, watcher, 0x55}}));
}

TEST_F(StreamTest, IndicationsCheckTheirArguments) {
  UINT64 flow = inspected_flow();
  NET_BUFFER_LIST no_buffer{};
  EXPECT_EQ(wfp::control::indicate_stream(flow, FWP_DIRECTION_INBOUND, nullptr).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(wfp::control::indicate_stream(flow, FWP_DIRECTION_INBOUND, &no_buffer).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(send(flow, "x", FWP_DIRECTION_MAX).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(send(flow + 100, "x").status, STATUS_FWP_NOT_FOUND);
  EXPECT_FALSE(wfp::control::set_stream_fields(flow + 100, {}));
  EXPECT_TRUE(wfp::control::stream_log(flow, FWP_DIRECTION_INBOUND).entries.empty());
}

// A long log is read a piece at a time: what the receiver got from an offset on, in order, also
// after the flow ended.
TEST_F(StreamTest, TheReceivedBytesReadAPieceAtATime) {
  UINT64 flow = inspected_flow();
  flow_behaviour() = [](const FlowClassify& c) { c.out->actionType = FWP_ACTION_PERMIT; };
  send(flow, "hello ");
  send(flow, "world");
  send(flow, "out", FWP_DIRECTION_OUTBOUND);
  wfp::control::end_flow(flow);
  struct Case {
    const char* why;
    UINT64 flow;
    FWP_DIRECTION direction;
    size_t offset;
    size_t room;
    std::string read;
  };
  const Case cases[] = {
      {"from the start", flow, FWP_DIRECTION_INBOUND, 0, 5, "hello"},
      {"across two indications", flow, FWP_DIRECTION_INBOUND, 3, 5, "lo wo"},
      {"more room than bytes", flow, FWP_DIRECTION_INBOUND, 6, 100, "world"},
      {"the other direction", flow, FWP_DIRECTION_OUTBOUND, 1, 100, "ut"},
      {"at the end", flow, FWP_DIRECTION_INBOUND, 11, 4, ""},
      {"past the end", flow, FWP_DIRECTION_INBOUND, 12, 4, ""},
      {"a flow the engine did not make", flow + 100, FWP_DIRECTION_INBOUND, 0, 4, ""},
      {"no such direction", flow, FWP_DIRECTION_MAX, 0, 4, ""},
  };
  for (const Case& c : cases) {
    std::vector<UINT8> out(c.room);
    const size_t read = wfp::control::read_stream_received(c.flow, c.direction, c.offset, out);
    out.resize(read);
    EXPECT_EQ(text_of(out), c.read) << c.why;
  }
}

// What a direction's sink was told, one string a chunk: "delivered:ab", "injected:AB", "fin", "reset".
std::string chunk_text(const wfp::control::StreamChunk& chunk) {
  switch (chunk.event) {
    case StreamEvent::kDelivered:
      return "delivered:" + std::string(chunk.bytes.begin(), chunk.bytes.end());
    case StreamEvent::kInjected:
      return "injected:" + std::string(chunk.bytes.begin(), chunk.bytes.end());
    case StreamEvent::kFin:
      return chunk.bytes.empty() ? "fin" : "fin with bytes";
    case StreamEvent::kReset:
      return chunk.bytes.empty() ? "reset" : "reset with bytes";
    default:
      return "not for a sink";
  }
}

// Injected bytes reach the receiver's log and its sink alike, whether they lie in one mapped run
// (taken as they lie) or in several (gathered first), and only as many as the injection names.
TEST_F(StreamTest, InjectedBytesInOneRunOrManyReachLogAndSink) {
  UINT64 flow = inspected_flow();
  std::vector<std::string> told;
  ASSERT_TRUE(wfp::control::set_stream_sink(flow, FWP_DIRECTION_INBOUND, [&](const wfp::control::StreamChunk& chunk) {
    told.push_back(chunk_text(chunk));
  }));
  BuiltLists one_run = single_list("hello");
  BuiltLists scattered = scattered_lists();
  BuiltLists first_run_only = scattered_lists();
  ASSERT_EQ(inject(flow, FWPS_STREAM_FLAG_RECEIVE, one_run.first(), 3), STATUS_SUCCESS);
  ASSERT_EQ(inject(flow, FWPS_STREAM_FLAG_RECEIVE, scattered.first(), 12), STATUS_SUCCESS);
  ASSERT_EQ(inject(flow, FWPS_STREAM_FLAG_RECEIVE, first_run_only.first(), 4), STATUS_SUCCESS);
  EXPECT_EQ(told, (std::vector<std::string>{"injected:hel", "injected:0123456789ab", "injected:0123"}));
  EXPECT_EQ(received(flow), "hel0123456789ab0123");
}

// The inspector absorbs data starting with 'a' and injects it again in capitals over two lists (so
// the sink sees it gathered), blocks data starting with 'b' and permits the rest.
class SinkTest : public StreamTest {
 protected:
  void SetUp() override {
    StreamTest::SetUp();
    flow_behaviour() = [this](const FlowClassify& c) {
      std::vector<UINT8> data = copy_all(*io_of(c).streamData);
      c.out->actionType = FWP_ACTION_PERMIT;
      if (data.size() < 2 || (data[0] != 'a' && data[0] != 'b')) return;
      c.out->actionType = FWP_ACTION_BLOCK;
      if (data[0] == 'b') return;
      c.out->flags |= FWPS_CLASSIFY_OUT_FLAG_ABSORB;
      const UINT32 flags = io_of(c).streamData->flags & (FWPS_STREAM_FLAG_SEND | FWPS_STREAM_FLAG_RECEIVE);
      std::string upper(data.begin(), data.end());
      std::transform(upper.begin(), upper.end(), upper.begin(), [](char ch) { return std::toupper(ch); });
      auto chain = std::make_unique<BuiltLists>(std::vector<ndis::control::NetBufferListShape>{
          {{net_buffer(upper.substr(0, 1))}}, {{net_buffer(upper.substr(1))}}});
      EXPECT_EQ(inject(c.metadata->flowHandle, flags, chain->first(), upper.size(), chain.get()), STATUS_SUCCESS);
      injected_.push_back(std::move(chain));
    };
  }

  // Plays the same stream on a new flow: both directions' data (absorbed, blocked, permitted), an
  // injected FIN outbound and an RST inbound, which ends the flow. Answers what each direction's
  // sink was told.
  std::array<std::vector<std::string>, 2> play(UINT64 flow) {
    std::array<std::vector<std::string>, 2> told;
    for (FWP_DIRECTION direction : {FWP_DIRECTION_OUTBOUND, FWP_DIRECTION_INBOUND}) {
      EXPECT_TRUE(wfp::control::set_stream_sink(flow, direction, [&told, direction](const auto& chunk) {
        told[direction].push_back(chunk_text(chunk));
      }));
    }
    send(flow, "a1", FWP_DIRECTION_OUTBOUND);
    send(flow, "b2", FWP_DIRECTION_OUTBOUND);
    send(flow, "p3", FWP_DIRECTION_OUTBOUND);
    send(flow, "in");
    send(flow, "ax");
    BuiltLists fin({{{net_buffer("", "h")}}});
    EXPECT_EQ(inject(flow, FWPS_STREAM_FLAG_SEND | FWPS_STREAM_FLAG_SEND_DISCONNECT, fin.first(), 0), STATUS_SUCCESS);
    wfp::control::indicate_reset(flow, FWP_DIRECTION_INBOUND);
    return told;
  }

  void TearDown() override {
    injected_.clear();
    StreamTest::TearDown();
  }

  std::vector<std::unique_ptr<BuiltLists>> injected_;
};

// Each direction's sink is told what its receiver got, in order: delivered and injected bytes
// (injected ones gathered across lists), FIN and RST, but not what was blocked or absorbed; the
// sinks go when the flow ends.
TEST_F(SinkTest, SeeWhatTheReceiverGetsInOrder) {
  UINT64 flow = inspected_flow();
  auto kept = std::make_shared<int>(0);
  ASSERT_TRUE(wfp::control::set_stream_sink(flow, FWP_DIRECTION_INBOUND, [kept](const auto&) {}));
  std::array<std::vector<std::string>, 2> told = play(flow);
  EXPECT_EQ(told[FWP_DIRECTION_OUTBOUND], (std::vector<std::string>{"injected:A1", "delivered:p3", "fin"}));
  EXPECT_EQ(told[FWP_DIRECTION_INBOUND], (std::vector<std::string>{"delivered:in", "injected:AX", "reset"}));
  EXPECT_EQ(kept.use_count(), 1);  // the replaced sink went at once

  // The RST ended the flow and its sinks with it.
  auto held = std::make_shared<int>(0);
  EXPECT_TRUE(wfp::control::set_stream_sink(flow, FWP_DIRECTION_OUTBOUND, [held](const auto&) {}));
  EXPECT_EQ(held.use_count(), 2);
  EXPECT_EQ(wfp::control::end_flow(flow), 0u);
  EXPECT_EQ(held.use_count(), 1);

  // An empty function removes a sink.
  UINT64 other = inspected_flow();
  int calls = 0;
  ASSERT_TRUE(wfp::control::set_stream_sink(other, FWP_DIRECTION_INBOUND, [&calls](const auto&) { ++calls; }));
  send(other, "seen");
  ASSERT_TRUE(wfp::control::set_stream_sink(other, FWP_DIRECTION_INBOUND, {}));
  send(other, "not seen");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(received(other), "seennot seen");

  EXPECT_FALSE(wfp::control::set_stream_sink(other + 100, FWP_DIRECTION_INBOUND, [](const auto&) {}));
  EXPECT_FALSE(wfp::control::set_stream_sink(other, FWP_DIRECTION_MAX, [](const auto&) {}));
}

// Without bytes kept, each log keeps its counts, flags and entries but no byte; the sinks still see
// the bytes.
TEST_F(SinkTest, WithoutBytesKeptTheLogsKeepAllButTheBytes) {
  const UINT64 kept_flow = inspected_flow();
  const std::array<std::vector<std::string>, 2> told_kept = play(kept_flow);
  wfp::control::set_stream_bytes_kept(false);
  const UINT64 bare_flow = inspected_flow();
  const std::array<std::vector<std::string>, 2> told_bare = play(bare_flow);
  EXPECT_EQ(told_bare, told_kept);
  for (FWP_DIRECTION direction : {FWP_DIRECTION_OUTBOUND, FWP_DIRECTION_INBOUND}) {
    const wfp::control::StreamLog kept = wfp::control::stream_log(kept_flow, direction);
    const wfp::control::StreamLog bare = wfp::control::stream_log(bare_flow, direction);
    EXPECT_FALSE(kept.received.empty());
    EXPECT_TRUE(bare.received.empty());
    EXPECT_TRUE(bare.blocked.empty());
    EXPECT_TRUE(bare.absorbed.empty());
    EXPECT_EQ(bare.fin, kept.fin);
    EXPECT_EQ(bare.reset, kept.reset);
    EXPECT_EQ(bare.held, kept.held);
    EXPECT_EQ(bare.dropped, kept.dropped);
    ASSERT_EQ(bare.entries.size(), kept.entries.size());
    for (size_t i = 0; i < kept.entries.size(); ++i) {
      EXPECT_EQ(bare.entries[i].event, kept.entries[i].event) << i;
      EXPECT_EQ(bare.entries[i].bytes, kept.entries[i].bytes) << i;
      EXPECT_EQ(bare.entries[i].flags, kept.entries[i].flags) << i;
    }
    std::vector<UINT8> out(8);
    EXPECT_EQ(wfp::control::read_stream_received(bare_flow, direction, 0, out), 0u);
  }
  // Bytes past a FIN are still counted.
  const UINT64 late_flow = inspected_flow();
  wfp::control::indicate_fin(late_flow, FWP_DIRECTION_INBOUND);
  send(late_flow, "late");
  EXPECT_EQ(wfp::control::stream_log(late_flow, FWP_DIRECTION_INBOUND).bytes_after_fin, 4u);
}

// Stream values with the local port `port`; the engine sets the DIRECTION value.
std::vector<wfp::control::ClassifyField> stream_values(UINT16 port) {
  std::vector<wfp::control::ClassifyField> fields(FWPS_FIELD_STREAM_V4_MAX);
  fields[FWPS_FIELD_STREAM_V4_IP_LOCAL_PORT].value.type = FWP_UINT16;
  fields[FWPS_FIELD_STREAM_V4_IP_LOCAL_PORT].value.uint16 = port;
  return fields;
}

// Each classification carries the stream values set last, with its own direction: values set
// between indications, and set by the callout between the rounds of one indication.
TEST_F(StreamTest, EachClassificationCarriesTheLatestStreamValues) {
  UINT64 flow = inspected_flow();
  struct Seen {
    UINT16 port;
    UINT32 direction;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  flow_behaviour() = [&](const FlowClassify& c) {
    ASSERT_EQ(c.values->valueCount, static_cast<UINT32>(FWPS_FIELD_STREAM_V4_MAX));
    const FWPS_INCOMING_VALUE0* values = c.values->incomingValue;
    seen.push_back({values[FWPS_FIELD_STREAM_V4_IP_LOCAL_PORT].value.uint16,
                    values[FWPS_FIELD_STREAM_V4_DIRECTION].value.uint32});
    c.out->actionType = FWP_ACTION_PERMIT;
    if (seen.size() == 5) {
      ASSERT_TRUE(wfp::control::set_stream_fields(flow, stream_values(8080)));
      io_of(c).countBytesEnforced = 1;
    }
  };
  ASSERT_TRUE(wfp::control::set_stream_fields(flow, stream_values(80)));
  send(flow, "a");
  send(flow, "b", FWP_DIRECTION_OUTBOUND);
  ASSERT_TRUE(wfp::control::set_stream_fields(flow, stream_values(443)));
  send(flow, "c", FWP_DIRECTION_OUTBOUND);
  send(flow, "d");
  send(flow, "ef");
  EXPECT_EQ(seen, (std::vector<Seen>{{80, FWP_DIRECTION_INBOUND},
                                     {80, FWP_DIRECTION_OUTBOUND},
                                     {443, FWP_DIRECTION_OUTBOUND},
                                     {443, FWP_DIRECTION_INBOUND},
                                     {443, FWP_DIRECTION_INBOUND},
                                     {8080, FWP_DIRECTION_INBOUND}}));
  EXPECT_EQ(received(flow), "adef");
}

// The link fault strikes at the callout's copy, whatever the callout then leaves in the link the
// chain is whole again after the classification, and the engine's own list goes with it.
struct LinkFaultCase {
  const char* name;
  wfp::control::StreamLinkFault fault;
  bool callout_restores;  // puts the link back as it saw it before its copy
  bool replaced;          // the engine's list stood in the link
  bool left_indicated;    // the first list held the indicated link at the end
};

class StreamLinkFaultTest : public StreamTest, public ::testing::WithParamInterface<LinkFaultCase> {};

TEST_P(StreamLinkFaultTest, StrikesAtTheCopyAndLeavesTheChainWhole) {
  const LinkFaultCase& c = GetParam();
  BuiltLists chain({{{net_buffer("abcd")}}, {{net_buffer("efgh")}}});
  UINT64 flow = inspected_flow();
  wfp::control::set_stream_link_fault(c.fault);
  std::vector<NET_BUFFER_LIST*> before_copy;
  std::vector<NET_BUFFER_LIST*> after_copy;
  std::vector<std::string> copied;
  flow_behaviour() = [&](const FlowClassify& fc) {
    NET_BUFFER_LIST* first = io_of(fc).streamData->netBufferListChain;
    before_copy.push_back(first->Next);
    copied.push_back(text_of(copy_all(*io_of(fc).streamData)));
    after_copy.push_back(first->Next);
    if (c.callout_restores) first->Next = before_copy.back();
    fc.out->actionType = FWP_ACTION_PERMIT;
  };
  EXPECT_EQ(wfp::control::indicate_stream(flow, FWP_DIRECTION_INBOUND, chain.first()).status, STATUS_SUCCESS);
  // A second indication of one list: nothing to strike.
  EXPECT_EQ(send(flow, "ij").status, STATUS_SUCCESS);

  EXPECT_EQ(copied, (std::vector<std::string>{"abcdefgh", "ij"}));
  EXPECT_EQ(received(flow), "abcdefghij");
  EXPECT_EQ(chain.first()->Next, chain.list(1));
  ASSERT_EQ(before_copy.size(), 2u);
  EXPECT_EQ(before_copy[0], chain.list(1));
  const std::vector<wfp::control::StreamLinkFaultRecord> faults = wfp::control::stream_link_faults();
  if (c.fault == wfp::control::StreamLinkFault::kNone) {
    EXPECT_EQ(after_copy[0], chain.list(1));
    EXPECT_TRUE(faults.empty());
    return;
  }
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].indicated, chain.list(1));
  EXPECT_EQ(faults[0].put, after_copy[0]);
  EXPECT_EQ(faults[0].put != nullptr, c.replaced);
  EXPECT_NE(faults[0].put, chain.list(1));
  EXPECT_EQ(faults[0].left, c.left_indicated ? chain.list(1) : faults[0].put);
}

const LinkFaultCase kLinkFaultCases[] = {
    {"off", wfp::control::StreamLinkFault::kNone, false, false, true},
    {"dropped", wfp::control::StreamLinkFault::kDropLink, false, false, false},
    {"dropped and mended", wfp::control::StreamLinkFault::kDropLink, true, false, true},
    {"replaced", wfp::control::StreamLinkFault::kReplaceLink, false, true, false},
    {"replaced and mended", wfp::control::StreamLinkFault::kReplaceLink, true, true, true},
};

INSTANTIATE_TEST_SUITE_P(Faults, StreamLinkFaultTest, ::testing::ValuesIn(kLinkFaultCases), [](const auto& param_info) {
  std::string name = param_info.param.name;
  std::replace(name.begin(), name.end(), ' ', '_');
  return name;
});

TEST_F(StreamTest, DataThatComesDuringAClassificationWaitsForIt) {
  flow_testing::SpinGate gate;
  UINT64 flow = inspected_flow();
  std::vector<std::string> indicated;
  flow_behaviour() = [&](const FlowClassify& c) {
    indicated.push_back(text_of(copy_all(*io_of(c).streamData)));
    if (indicated.size() == 1) gate.enter_and_wait();
    c.out->actionType = FWP_ACTION_PERMIT;
  };
  testing_support::BackgroundThread sender([&] { send(flow, "first "); });
  gate.wait_until_entered();
  wfp::control::StreamResult second = send(flow, "second");
  gate.release();
  sender.join();
  EXPECT_EQ(second.status, STATUS_SUCCESS);
  EXPECT_TRUE(second.classifications.empty());
  EXPECT_EQ(indicated, (std::vector<std::string>{"first ", "second"}));
  EXPECT_EQ(received(flow), "first second");
}

}  // namespace
