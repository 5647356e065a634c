// Injection handles, the injection state of lists, and the record of MAC-layer injections.
#include "wfp/injection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "km/control/kernel.h"
#include "km/control/pool.h"
#include "km/irql.h"
#include "km/pool.h"
#include "testing/kernel/kernel_fixture.h"
#include "wfp/control/injection.h"
#include "wfp/control/transport_injection.h"
#include "wfp/layers.h"

namespace {

using InjectionHandleTest = testing_support::KernelTest;

// One creation attempt: the family and type flags passed to FwpsInjectionHandleCreate0, and the
// status it must return.
struct CreateCase {
  const char* name;
  ADDRESS_FAMILY family;
  UINT32 flags;
  NTSTATUS status;
};

// Refused cases use a family outside AF_UNSPEC, AF_INET and AF_INET6, or a flag outside the known
// types. Flags of 0 succeed because creation then takes the default types.
const CreateCase kCreates[] = {
    {"transport, any family", AF_UNSPEC, FWPS_INJECTION_TYPE_TRANSPORT, STATUS_SUCCESS},
    {"layer 2", AF_UNSPEC, FWPS_INJECTION_TYPE_L2, STATUS_SUCCESS},
    {"stream, IPv4", AF_INET, FWPS_INJECTION_TYPE_STREAM, STATUS_SUCCESS},
    {"network and forward, IPv6", AF_INET6, FWPS_INJECTION_TYPE_NETWORK | FWPS_INJECTION_TYPE_FORWARD, STATUS_SUCCESS},
    {"no type", AF_INET, 0, STATUS_SUCCESS},
    {"an unknown family", 17, FWPS_INJECTION_TYPE_TRANSPORT, STATUS_INVALID_PARAMETER},
    {"an unknown type", AF_UNSPEC, 0x40, STATUS_INVALID_PARAMETER},
};

// Each success is destroyed inside the loop, so the pool check at the end shows that every
// handle's block was freed and that no refused call left one behind.
TEST_F(InjectionHandleTest, HandlesAreCreatedForKnownFamiliesAndTypesAndDestroyed) {
  for (const CreateCase& c : kCreates) {
    HANDLE handle = nullptr;
    EXPECT_EQ(FwpsInjectionHandleCreate0(c.family, c.flags, &handle), c.status) << c.name;
    // A refused creation returns before writing the out-parameter, so it stays null.
    EXPECT_EQ(handle != nullptr, c.status == STATUS_SUCCESS) << c.name;
    if (handle != nullptr) {
      EXPECT_EQ(FwpsInjectionHandleDestroy0(handle), STATUS_SUCCESS) << c.name;
    }
  }
  // A null out-parameter is refused before any pool block is allocated, which the live-block count
  // of zero also bears out.
  EXPECT_EQ(FwpsInjectionHandleCreate0(AF_UNSPEC, FWPS_INJECTION_TYPE_TRANSPORT, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(km::control::pool_stats(km::pool_tag("WfpI")).live_blocks, 0u);
}

TEST_F(InjectionHandleTest, OpenHandlesAreListedWithTheirFamilyAndTypes) {
  EXPECT_TRUE(wfp::control::injection_handles().empty());
  HANDLE stream = nullptr;
  HANDLE any = nullptr;
  ASSERT_EQ(FwpsInjectionHandleCreate0(AF_INET6, FWPS_INJECTION_TYPE_STREAM, &stream), STATUS_SUCCESS);
  ASSERT_EQ(FwpsInjectionHandleCreate0(AF_UNSPEC, 0, &any), STATUS_SUCCESS);
  auto open = [] {
    std::vector<std::pair<ADDRESS_FAMILY, UINT32>> listed;
    for (const auto& handle : wfp::control::injection_handles()) listed.emplace_back(handle.family, handle.types);
    return listed;
  };
  // A creation with flags 0 is given these four types.
  const UINT32 layers_3_and_4 = FWPS_INJECTION_TYPE_STREAM | FWPS_INJECTION_TYPE_TRANSPORT |
                                FWPS_INJECTION_TYPE_NETWORK | FWPS_INJECTION_TYPE_FORWARD;
  // Unordered, because the listing walks the set of handle addresses rather than following the
  // order of creation.
  EXPECT_THAT(open(), ::testing::UnorderedElementsAre(std::pair{ADDRESS_FAMILY{AF_INET6}, FWPS_INJECTION_TYPE_STREAM},
                                                      std::pair{ADDRESS_FAMILY{AF_UNSPEC}, layers_3_and_4}));
  ASSERT_EQ(FwpsInjectionHandleDestroy0(stream), STATUS_SUCCESS);
  EXPECT_THAT(open(), ::testing::ElementsAre(std::pair{ADDRESS_FAMILY{AF_UNSPEC}, layers_3_and_4}));
  ASSERT_EQ(FwpsInjectionHandleDestroy0(any), STATUS_SUCCESS);
  EXPECT_TRUE(wfp::control::injection_handles().empty());
}

TEST_F(InjectionHandleTest, AHandleIsDestroyedOnce) {
  HANDLE handle = nullptr;
  ASSERT_EQ(FwpsInjectionHandleCreate0(AF_UNSPEC, FWPS_INJECTION_TYPE_TRANSPORT, &handle), STATUS_SUCCESS);
  EXPECT_EQ(FwpsInjectionHandleDestroy0(handle), STATUS_SUCCESS);
  // The second destroy finds the handle gone from the set, answers STATUS_INVALID_PARAMETER and
  // frees nothing.
  EXPECT_EQ(FwpsInjectionHandleDestroy0(handle), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(FwpsInjectionHandleDestroy0(nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(InjectionHandleTest, CreationFailsWhenItsRecordCannotBeAllocated) {
  // Fails the first allocation with the handle tag, which is the handle's own record.
  km::control::fail_nth_allocation(km::pool_tag("WfpI"), 1);
  HANDLE handle = nullptr;
  EXPECT_EQ(FwpsInjectionHandleCreate0(AF_UNSPEC, FWPS_INJECTION_TYPE_L2, &handle), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(handle, nullptr);
}

TEST_F(InjectionHandleTest, AStopReportsHandlesLeftOpen) {
  HANDLE left[2] = {};
  ASSERT_EQ(FwpsInjectionHandleCreate0(AF_UNSPEC, FWPS_INJECTION_TYPE_TRANSPORT, &left[0]), STATUS_SUCCESS);
  ASSERT_EQ(FwpsInjectionHandleCreate0(AF_UNSPEC, FWPS_INJECTION_TYPE_L2, &left[1]), STATUS_SUCCESS);
  // The stop reports the two handles and forgets them but leaves their pool blocks allocated. The
  // kernel is restarted before the checks so that the destroy call below runs against a started
  // kernel.
  const std::vector<std::string> problems = km::control::stop_kernel();
  km::control::start_kernel(kernel_config());
  EXPECT_THAT(problems, ::testing::ElementsAre("2 injection handle(s) still open"));
  EXPECT_EQ(FwpsInjectionHandleDestroy0(left[0]), STATUS_INVALID_PARAMETER);  // forgotten with the kernel
  // The forgotten handles can no longer be destroyed, so their blocks are freed directly.
  for (HANDLE handle : left) ExFreePool(handle);
}

// A driver's layer-2 handle and two lists to inject, each with a net buffer.
class MacInjectionTest : public testing_support::KernelTest {
 protected:
  // Each test starts with an L2 handle for both families and the chain lists_[0] then lists_[1],
  // so an injection of lists_[0] carries two lists.
  void SetUp() override {
    KernelTest::SetUp();
    ASSERT_EQ(FwpsInjectionHandleCreate0(AF_UNSPEC, FWPS_INJECTION_TYPE_L2, &handle_), STATUS_SUCCESS);
    object_ = NdisAllocateGenericObject(nullptr, km::pool_tag("Tinj"), 0);
    ASSERT_NE(object_, nullptr);
    NET_BUFFER_LIST_POOL_PARAMETERS parameters{};
    parameters.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1,
                         NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1};
    parameters.fAllocateNetBuffer = TRUE;
    parameters.PoolTag = km::pool_tag("Tinj");
    pool_ = NdisAllocateNetBufferListPool(object_, &parameters);
    ASSERT_NE(pool_, nullptr);
    for (PNET_BUFFER_LIST& nbl : lists_) {
      nbl = NdisAllocateNetBufferList(pool_, 0, 0);
      ASSERT_NE(nbl, nullptr);
    }
    lists_[0]->Next = lists_[1];
  }

  void TearDown() override {
    // Unchained first, so that each list is freed on its own.
    lists_[0]->Next = nullptr;
    for (PNET_BUFFER_LIST nbl : lists_) NdisFreeNetBufferList(nbl);
    NdisFreeNetBufferListPool(pool_);
    NdisFreeGenericObject(object_);
    // Destroyed after the lists and expected to succeed, so a test that destroys or loses the
    // handle fails here.
    EXPECT_EQ(FwpsInjectionHandleDestroy0(handle_), STATUS_SUCCESS);
    KernelTest::TearDown();
  }

  // One call of the completion routine as it was seen: its context, the list handed back and the
  // dispatch_level flag.
  struct Completion {
    PVOID context;
    NET_BUFFER_LIST* lists;
    BOOLEAN dispatch_level;
  };
  // A function-local static, because on_complete is a plain function pointer with no object to
  // write to; every test that completes lists clears it before it ends.
  static std::vector<Completion>& completions() {
    static std::vector<Completion> calls;
    return calls;
  }
  static VOID on_complete(PVOID context, NET_BUFFER_LIST* lists, BOOLEAN dispatch_level) {
    completions().push_back({context, lists, dispatch_level});
  }

  HANDLE handle_ = nullptr;
  PNDIS_GENERIC_OBJECT object_ = nullptr;
  NDIS_HANDLE pool_ = nullptr;
  PNET_BUFFER_LIST lists_[2] = {};
};

// The send carries the two-list chain; the receive carries lists_[1] alone.
TEST_F(MacInjectionTest, EachInjectionIsRecordedAsItWasGiven) {
  int context = 0;
  EXPECT_EQ(FwpsInjectMacSendAsync0(handle_, &context, 0, FWPS_LAYER_OUTBOUND_MAC_FRAME_NATIVE, 7, 1, lists_[0],
                                    &MacInjectionTest::on_complete, &context),
            STATUS_SUCCESS);
  EXPECT_EQ(FwpsInjectMacReceiveAsync0(handle_, nullptr, 0, FWPS_LAYER_INBOUND_MAC_FRAME_NATIVE, 9, 0, lists_[1],
                                       &MacInjectionTest::on_complete, nullptr),
            STATUS_SUCCESS);
  const std::vector<wfp::control::MacInjection> injections = wfp::control::mac_injections();
  ASSERT_EQ(injections.size(), 2u);
  EXPECT_EQ(injections[0].direction, wfp::control::MacDirection::kSend);
  EXPECT_EQ(injections[0].injection_handle, handle_);
  EXPECT_EQ(injections[0].injection_context, &context);
  EXPECT_EQ(injections[0].layer_id, FWPS_LAYER_OUTBOUND_MAC_FRAME_NATIVE);
  EXPECT_EQ(injections[0].interface_index, 7u);
  EXPECT_EQ(injections[0].port_number, 1u);
  EXPECT_EQ(injections[0].net_buffer_lists, lists_[0]);
  EXPECT_EQ(injections[0].completion_context, &context);
  EXPECT_EQ(injections[1].direction, wfp::control::MacDirection::kReceive);
  EXPECT_EQ(injections[1].layer_id, FWPS_LAYER_INBOUND_MAC_FRAME_NATIVE);
  EXPECT_EQ(injections[1].interface_index, 9u);
  // Inside the calls (the default mode): each list of the first chain alone, then the second's.
  ASSERT_EQ(completions().size(), 3u);
  // Three calls: the send's chain gives lists_[0] then lists_[1], and the receive then gives
  // lists_[1] once more.
  const PNET_BUFFER_LIST expected[] = {lists_[0], lists_[1], lists_[1]};
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(completions()[i].lists, expected[i]) << i;
  completions().clear();
}

// Each refused call fails a different check: a handle without the L2 type, a null handle, a null
// chain and a null completion routine.
TEST_F(MacInjectionTest, RefusedInjectionsRecordNothing) {
  HANDLE transport = nullptr;
  ASSERT_EQ(FwpsInjectionHandleCreate0(AF_UNSPEC, FWPS_INJECTION_TYPE_TRANSPORT, &transport), STATUS_SUCCESS);
  const FWPS_INJECT_COMPLETE0 done = &MacInjectionTest::on_complete;
  const UINT16 layer = FWPS_LAYER_OUTBOUND_MAC_FRAME_NATIVE;
  EXPECT_EQ(FwpsInjectMacSendAsync0(transport, nullptr, 0, layer, 1, 0, lists_[0], done, nullptr),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(FwpsInjectMacSendAsync0(nullptr, nullptr, 0, layer, 1, 0, lists_[0], done, nullptr),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(FwpsInjectMacReceiveAsync0(handle_, nullptr, 0, layer, 1, 0, nullptr, done, nullptr),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(FwpsInjectMacReceiveAsync0(handle_, nullptr, 0, layer, 1, 0, lists_[0], nullptr, nullptr),
            STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(wfp::control::mac_injections().empty());
  // The refusals return before begin_injection, so no list is marked.
  EXPECT_EQ(FwpsQueryPacketInjectionState0(transport, lists_[0], nullptr), FWPS_PACKET_NOT_INJECTED);
  EXPECT_EQ(FwpsInjectionHandleDestroy0(transport), STATUS_SUCCESS);
}

// Held mode keeps the lists marked after the call returns, so their injection state can be queried
// before any completion runs.
TEST_F(MacInjectionTest, InjectedListsAreKnownUntilTheirCompletion) {
  HANDLE other = nullptr;
  ASSERT_EQ(FwpsInjectionHandleCreate0(AF_UNSPEC, FWPS_INJECTION_TYPE_L2, &other), STATUS_SUCCESS);
  wfp::control::set_completion_mode(wfp::control::CompletionMode::kHeld);
  int context = 0;
  ASSERT_EQ(FwpsInjectMacSendAsync0(handle_, &context, 0, FWPS_LAYER_OUTBOUND_MAC_FRAME_NATIVE, 1, 0, lists_[0],
                                    &MacInjectionTest::on_complete, &context),
            STATUS_SUCCESS);
  EXPECT_TRUE(completions().empty());
  for (PNET_BUFFER_LIST nbl : lists_) {
    HANDLE seen = nullptr;
    // Both lists of the chain carry the handle and the context, because marks are kept list by
    // list.
    EXPECT_EQ(FwpsQueryPacketInjectionState0(handle_, nbl, &seen), FWPS_PACKET_INJECTED_BY_SELF);
    EXPECT_EQ(seen, &context);
    EXPECT_EQ(FwpsQueryPacketInjectionState0(other, nbl, nullptr), FWPS_PACKET_INJECTED_BY_OTHER);
  }
  // The clone has no mark of its own, so the walk up its parents finds lists_[1]. Only the
  // injecting handle gets PREVIOUSLY_INJECTED_BY_SELF from it; another handle gets NOT_INJECTED.
  NET_BUFFER_LIST clone{};
  clone.ParentNetBufferList = lists_[1];
  EXPECT_EQ(FwpsQueryPacketInjectionState0(handle_, &clone, nullptr), FWPS_PACKET_PREVIOUSLY_INJECTED_BY_SELF);
  EXPECT_EQ(FwpsQueryPacketInjectionState0(other, &clone, nullptr), FWPS_PACKET_NOT_INJECTED);

  // The second list comes back first; each alone, once, and known no more.
  ASSERT_TRUE(wfp::control::release_held_completion(1));
  ASSERT_EQ(completions().size(), 1u);
  EXPECT_EQ(completions()[0].context, &context);
  EXPECT_EQ(completions()[0].lists, lists_[1]);
  EXPECT_EQ(completions()[0].dispatch_level, FALSE);
  // run ends the injection before calling the routine, so lists_[1] is unmarked while lists_[0],
  // still held, keeps its mark.
  EXPECT_EQ(FwpsQueryPacketInjectionState0(handle_, lists_[1], nullptr), FWPS_PACKET_NOT_INJECTED);
  EXPECT_EQ(FwpsQueryPacketInjectionState0(handle_, lists_[0], nullptr), FWPS_PACKET_INJECTED_BY_SELF);
  // Only one completion is left, since release_held_completion erased index 1.
  EXPECT_EQ(wfp::control::release_held_completions(), 1u);
  ASSERT_EQ(completions().size(), 2u);
  EXPECT_EQ(completions()[1].lists, lists_[0]);
  for (PNET_BUFFER_LIST nbl : lists_) {
    // Each list got the STATUS_SUCCESS that inject_mac passed to complete_injection.
    EXPECT_EQ(NET_BUFFER_LIST_STATUS(nbl), STATUS_SUCCESS);
    EXPECT_EQ(FwpsQueryPacketInjectionState0(handle_, nbl, nullptr), FWPS_PACKET_NOT_INJECTED);
  }
  // Each completion lowered the count once, which brings the two lists back to zero.
  EXPECT_EQ(wfp::control::lists_in_flight(), 0u);
  completions().clear();
  EXPECT_EQ(FwpsInjectionHandleDestroy0(other), STATUS_SUCCESS);
}

// One completion mode, whether the injection is made at DISPATCH_LEVEL, and the dispatch_level
// flag each routine call must carry.
struct MacCompletionCase {
  const char* name;
  wfp::control::CompletionMode mode;
  bool at_dispatch;
  BOOLEAN dispatch_flag;
};

TEST_F(MacInjectionTest, EachListCompletesOnceInEachMode) {
  using wfp::control::CompletionMode;
  // The flag follows the IRQL only inside the call. The engine-thread case injects at
  // DISPATCH_LEVEL and still expects FALSE.
  const MacCompletionCase cases[] = {
      {"inside the call", CompletionMode::kInsideCall, false, FALSE},
      {"inside the call at DISPATCH_LEVEL", CompletionMode::kInsideCall, true, TRUE},
      {"on the engine thread", CompletionMode::kEngineThread, true, FALSE},
      {"held until released", CompletionMode::kHeld, false, FALSE},
  };
  for (const MacCompletionCase& c : cases) {
    SCOPED_TRACE(c.name);
    completions().clear();
    wfp::control::set_completion_mode(c.mode);
    KIRQL old_irql = PASSIVE_LEVEL;
    // The IRQL is raised only around the injecting call and lowered before anything else runs.
    if (c.at_dispatch) KeRaiseIrql(DISPATCH_LEVEL, &old_irql);
    const NTSTATUS status = FwpsInjectMacReceiveAsync0(handle_, nullptr, 0, FWPS_LAYER_INBOUND_MAC_FRAME_NATIVE, 1, 0,
                                                       lists_[0], &MacInjectionTest::on_complete, nullptr);
    if (c.at_dispatch) KeLowerIrql(old_irql);
    ASSERT_EQ(status, STATUS_SUCCESS);
    // Outside the call nothing has completed yet, and both lists of the chain still count in
    // flight.
    if (c.mode != CompletionMode::kInsideCall) {
      EXPECT_TRUE(completions().empty());
      EXPECT_EQ(wfp::control::lists_in_flight(), 2u);
    }
    // Moving time on by a millisecond lets the engine thread run the queued completions.
    if (c.mode == CompletionMode::kEngineThread) advance(platform::milliseconds(1));
    if (c.mode == CompletionMode::kHeld) {
      EXPECT_EQ(wfp::control::release_held_completions(), 2u);
    }
    ASSERT_EQ(completions().size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      // Completions arrive in chain order in every mode.
      EXPECT_EQ(completions()[i].lists, lists_[i]);
      EXPECT_EQ(completions()[i].dispatch_level, c.dispatch_flag);
    }
    EXPECT_EQ(wfp::control::lists_in_flight(), 0u);
  }
  completions().clear();
}

// What the observer saw of one injection, and whether the lists were injected by self then.
struct Seen {
  wfp::control::MacDirection direction;
  IF_INDEX interface_index;
  FWPS_PACKET_INJECTION_STATE state;
  size_t completed_before;
};

TEST_F(MacInjectionTest, TheObserverCarriesEachAcceptedInjectionInCallOrder) {
  std::vector<Seen> seen;
  // The observer runs after the lists are marked and before their completion, so the query made
  // inside it answers INJECTED_BY_SELF.
  wfp::control::set_mac_injection_observer([&](const wfp::control::MacInjection& injection) {
    seen.push_back({injection.direction, injection.interface_index,
                    FwpsQueryPacketInjectionState0(handle_, injection.net_buffer_lists, nullptr),
                    completions().size()});
  });
  const FWPS_INJECT_COMPLETE0 done = &MacInjectionTest::on_complete;
  // Unchained, so each injection carries one list and produces one completion.
  lists_[0]->Next = nullptr;
  ASSERT_EQ(FwpsInjectMacSendAsync0(handle_, nullptr, 0, FWPS_LAYER_OUTBOUND_MAC_FRAME_NATIVE, 4, 0, lists_[0], done,
                                    nullptr),
            STATUS_SUCCESS);
  // A null completion routine is refused before the call is recorded or reaches the observer.
  EXPECT_EQ(FwpsInjectMacSendAsync0(handle_, nullptr, 0, FWPS_LAYER_OUTBOUND_MAC_FRAME_NATIVE, 4, 0, lists_[1],
                                    nullptr, nullptr),
            STATUS_INVALID_PARAMETER);
  ASSERT_EQ(FwpsInjectMacReceiveAsync0(handle_, nullptr, 0, FWPS_LAYER_INBOUND_MAC_FRAME_NATIVE, 5, 0, lists_[1], done,
                                       nullptr),
            STATUS_SUCCESS);
  ASSERT_EQ(seen.size(), 2u) << "the refused call reached nothing";
  EXPECT_EQ(seen[0].direction, wfp::control::MacDirection::kSend);
  EXPECT_EQ(seen[0].interface_index, 4u);
  EXPECT_EQ(seen[1].direction, wfp::control::MacDirection::kReceive);
  EXPECT_EQ(seen[1].interface_index, 5u);
  for (const Seen& s : seen) {
    EXPECT_EQ(s.state, FWPS_PACKET_INJECTED_BY_SELF);
    // The first delivery saw no completions and the second saw one (the first injection's), which
    // shows each observer call comes before its own completion.
    EXPECT_EQ(s.completed_before, &s == seen.data() ? 0u : 1u) << "delivered before its own completion";
  }
  EXPECT_EQ(completions().size(), 2u) << "one per list, none for the refused call";
  wfp::control::set_mac_injection_observer(nullptr);
  lists_[0]->Next = lists_[1];
  completions().clear();
}

// The same, with the engine running: its failure knob refuses MAC injections of one direction.
class MacInjectionKnobTest : public MacInjectionTest {
 protected:
  // With the engine running, the failure knobs checked at the start of inject_mac take effect.
  bool filter_engine_running() const override { return true; }
};

TEST_F(MacInjectionKnobTest, TheFailureKnobRefusesOneDirectionAndRecordsNothing) {
  using wfp::control::EngineCall;
  const FWPS_INJECT_COMPLETE0 done = &MacInjectionTest::on_complete;
  lists_[0]->Next = nullptr;
  size_t observed = 0;
  wfp::control::set_mac_injection_observer([&](const wfp::control::MacInjection&) { ++observed; });
  // Refuses the next MAC send, and only that one, with STATUS_INSUFFICIENT_RESOURCES.
  wfp::control::fail_call(EngineCall::kInjectMacSend, STATUS_INSUFFICIENT_RESOURCES, 1);
  EXPECT_EQ(FwpsInjectMacSendAsync0(handle_, nullptr, 0, FWPS_LAYER_OUTBOUND_MAC_FRAME_NATIVE, 4, 0, lists_[0], done,
                                    nullptr),
            STATUS_INSUFFICIENT_RESOURCES);
  // The knob refuses the send before any list is marked.
  EXPECT_EQ(FwpsQueryPacketInjectionState0(handle_, lists_[0], nullptr), FWPS_PACKET_NOT_INJECTED);
  EXPECT_EQ(FwpsInjectMacReceiveAsync0(handle_, nullptr, 0, FWPS_LAYER_INBOUND_MAC_FRAME_NATIVE, 4, 0, lists_[0],
                                       done, nullptr),
            STATUS_SUCCESS)
      << "the send's knob leaves receives alone";
  wfp::control::fail_call(EngineCall::kInjectMacReceive, STATUS_NOT_SUPPORTED, 1);
  EXPECT_EQ(FwpsInjectMacReceiveAsync0(handle_, nullptr, 0, FWPS_LAYER_INBOUND_MAC_FRAME_NATIVE, 4, 0, lists_[0],
                                       done, nullptr),
            STATUS_NOT_SUPPORTED);
  EXPECT_EQ(FwpsInjectMacSendAsync0(handle_, nullptr, 0, FWPS_LAYER_OUTBOUND_MAC_FRAME_NATIVE, 4, 0, lists_[0], done,
                                    nullptr),
            STATUS_SUCCESS)
      << "one refusal, then calls go on";
  // The two accepted calls are recorded, observed and completed; the two refused ones reach none
  // of these.
  EXPECT_EQ(wfp::control::mac_injections().size(), 2u) << "refused calls are not recorded";
  EXPECT_EQ(observed, 2u);
  EXPECT_EQ(completions().size(), 2u);
  wfp::control::set_mac_injection_observer(nullptr);
  lists_[0]->Next = lists_[1];
  completions().clear();
}

// A test's mark stands without an injection: it adds nothing in flight and has no completion to
// hand back.
TEST_F(MacInjectionTest, ATestMarksAListInjectedAndForgetsIt) {
  int context = 0;
  wfp::control::mark_packet_injected(handle_, lists_[1], &context);
  HANDLE seen = nullptr;
  EXPECT_EQ(FwpsQueryPacketInjectionState0(handle_, lists_[1], &seen), FWPS_PACKET_INJECTED_BY_SELF);
  EXPECT_EQ(seen, &context);
  // lists_[0] has no mark and no parent, so it answers NOT_INJECTED.
  EXPECT_EQ(FwpsQueryPacketInjectionState0(handle_, lists_[0], nullptr), FWPS_PACKET_NOT_INJECTED);
  wfp::control::forget_packet_injection(lists_[1]);
  EXPECT_EQ(FwpsQueryPacketInjectionState0(handle_, lists_[1], nullptr), FWPS_PACKET_NOT_INJECTED);
}

}  // namespace
