// Pending ALE classifications, their completion and re-authorization: a connect when completed, an
// accept when its cloned packet is injected as received.
#include "wfp/pend.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "km/irql.h"
#include "ndis/control/shapes.h"
#include "wfp/control/pend.h"
#include "wfp/control/transport_injection.h"
#include "wfp/net_buffer_lists.h"
#include "wfp/transport_injection.h"

namespace wfp_testing {
namespace {

using wfp::control::PendState;
using wfp::control::ReauthorizationMode;

const GUID kPendingCallout = test_key(0x300);

// What the pending callout does and saw. A first classification pends (as often as `pends` says)
// and absorbs; a re-authorization answers `reauthorization_answer`.
struct PendingCallout {
  // The number of FwpsPendOperation0 calls per classification; 2 exercises a second pend in one
  // classification.
  int pends = 1;
  // When set, the callout completes its last context before returning, which drives the
  // completed-early path.
  bool complete_inside = false;
  FWP_ACTION_TYPE reauthorization_answer = FWP_ACTION_PERMIT;
  // When non-null, the callout queries each packet's injection state through this handle.
  HANDLE injection_handle = nullptr;
  // Every pend status, including those of refused pends. `contexts` gets only the successful ones
  // from first classifications.
  std::vector<NTSTATUS> pend_statuses;
  std::vector<HANDLE> contexts;
  // One record per call of pending_classify, including re-authorizations, in call order.
  struct Seen {
    bool reauthorization;
    PETHREAD thread;
    FWPS_PACKET_INJECTION_STATE injection_state;
    std::vector<UCHAR> data;
  };
  std::vector<Seen> seen;
};

PendingCallout& callout() {
  // A static instance, so the plain classify function can reach it. Tests reset it by assigning
  // {}.
  static PendingCallout state;
  return state;
}

bool flags_say_reauthorization(const FWPS_INCOMING_VALUES0* values) {
  // Only two layers are used here: connect V4 reads its own flags index, and any other layer reads
  // the accept V4 index.
  const UINT32 position = values->layerId == FWPS_LAYER_ALE_AUTH_CONNECT_V4
                              ? static_cast<UINT32>(FWPS_FIELD_ALE_AUTH_CONNECT_V4_FLAGS)
                              : static_cast<UINT32>(FWPS_FIELD_ALE_AUTH_RECV_ACCEPT_V4_FLAGS);
  // Checks bounds and type before reading, so a request with too few fields or a non-UINT32 flags
  // value counts as no re-authorization.
  return position < values->valueCount && values->incomingValue[position].value.type == FWP_UINT32 &&
         (values->incomingValue[position].value.uint32 & FWP_CONDITION_FLAG_IS_REAUTHORIZE) != 0;
}

void pending_classify(const FWPS_INCOMING_VALUES0* values, const FWPS_INCOMING_METADATA_VALUES0* metadata,
                      void* layer_data, const FWPS_FILTER0*, UINT64, FWPS_CLASSIFY_OUT0* out) {
  PendingCallout& c = callout();
  auto* packet = static_cast<NET_BUFFER_LIST*>(layer_data);
  PendingCallout::Seen seen{flags_say_reauthorization(values), PsGetCurrentThread(), FWPS_PACKET_NOT_INJECTED, {}};
  if (packet != nullptr) {
    if (c.injection_handle != nullptr) {
      seen.injection_state = FwpsQueryPacketInjectionState0(c.injection_handle, packet, nullptr);
    }
    seen.data = ndis::control::data_of(NET_BUFFER_LIST_FIRST_NB(packet));
  }
  c.seen.push_back(seen);
  // A re-authorization still tries to pend, so refusals are recorded in pend_statuses, but its
  // contexts are not kept. It answers reauthorization_answer.
  if (seen.reauthorization) {
    for (int i = 0; i < c.pends; ++i) {
      HANDLE context = nullptr;
      c.pend_statuses.push_back(FwpsPendOperation0(metadata->completionHandle, &context));
    }
    out->actionType = c.reauthorization_answer;
    return;
  }
  for (int i = 0; i < c.pends; ++i) {
    HANDLE context = nullptr;
    NTSTATUS status = FwpsPendOperation0(metadata->completionHandle, &context);
    c.pend_statuses.push_back(status);
    if (NT_SUCCESS(status)) c.contexts.push_back(context);
  }
  // A first classification blocks, absorbs and clears the write right, so the connect or accept
  // waits on its pended operation.
  out->actionType = FWP_ACTION_BLOCK;
  out->flags |= FWPS_CLASSIFY_OUT_FLAG_ABSORB;
  out->rights &= ~FWPS_RIGHT_ACTION_WRITE;
  // Completes from inside the classification, while the completion handle is still running, so
  // pend.cpp only flags the completion and re-authorizes after the classification returns.
  if (c.complete_inside && !c.contexts.empty()) FwpsCompleteOperation0(c.contexts.back(), nullptr);
}

// Builds the FLAGS condition value that flags_say_reauthorization() reads back.
wfp::control::ClassifyField flags_field(UINT32 flags) {
  FWP_VALUE0 value{};
  value.type = FWP_UINT32;
  value.uint32 = flags;
  return {FWPM_CONDITION_FLAGS, value};
}

class PendTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    callout() = {};
    engine_ = open_session();
    // Every test's filters go into this sublayer, with weight 10.
    ASSERT_EQ(add_sublayer(engine_, kHighSubLayer, 10), STATUS_SUCCESS);
    FWPS_CALLOUT0 record{kPendingCallout, 0, pending_classify, notify0, nullptr};
    ASSERT_EQ(FwpsCalloutRegister0(device(), &record, &callout_id_), STATUS_SUCCESS);
  }

  void TearDown() override {
    // A test that closed the engine itself sets engine_ to null, so nothing is closed or
    // unregistered twice.
    if (engine_ != nullptr) {
      EXPECT_EQ(FwpmEngineClose0(engine_), STATUS_SUCCESS);
      EXPECT_EQ(FwpsCalloutUnregisterById0(callout_id_), STATUS_SUCCESS);
    }
    EngineTest::TearDown();
  }

  void add_pending_filter(const GUID& layer) {
    ASSERT_EQ(add_callout(engine_, kPendingCallout, layer), STATUS_SUCCESS);
    // A terminating callout filter, so the pending callout decides the verdict alone.
    FWPM_FILTER0 filter = filter_record(kHighSubLayer, FWP_ACTION_CALLOUT_TERMINATING, kPendingCallout);
    filter.layerKey = layer;
    add_filter(engine_, filter);
  }

  // A connect at ALE_AUTH_CONNECT_V4 whose metadata offers a completion handle.
  static wfp::control::ClassifyRequest connect(UINT32 flags = 0) {
    wfp::control::ClassifyRequest r;
    r.layer_key = FWPM_LAYER_ALE_AUTH_CONNECT_V4;
    r.layer_id = FWPS_LAYER_ALE_AUTH_CONNECT_V4;
    // Sized to the layer's field count, so the FLAGS index is in range.
    r.fields.resize(FWPS_FIELD_ALE_AUTH_CONNECT_V4_MAX);
    r.fields[FWPS_FIELD_ALE_AUTH_CONNECT_V4_FLAGS] = flags_field(flags);
    // Offers a completion handle, so the classification issues one and the callout can pend.
    r.metadata.currentMetadataValues = FWPS_METADATA_FIELD_COMPLETION_HANDLE |
                                       FWPS_METADATA_FIELD_TRANSPORT_ENDPOINT_HANDLE;
    // Read back later as the listed operation's transport_endpoint_handle.
    r.metadata.transportEndpointHandle = 0x51;
    return r;
  }

  // Looks the id up in a fresh snapshot. On a miss it records a failure and returns a default
  // record, so the test keeps running.
  wfp::control::PendedOperationInfo operation(UINT64 id) const {
    for (const auto& op : wfp::control::pended_operations()) {
      if (op.id == id) return op;
    }
    ADD_FAILURE() << "no operation " << id;
    return {};
  }

  HANDLE engine_ = nullptr;
  UINT32 callout_id_ = 0;
};

struct ModeCase {
  const char* name;
  ReauthorizationMode mode;
  FWP_ACTION_TYPE answer;
};

// Each case runs one connect through pend, completion and re-authorization in one of the two
// modes, and checks both the allowed and the refused answer.
TEST_F(PendTest, ACompletedConnectIsReauthorizedInsideTheCallOrOnTheEngineThread) {
  add_pending_filter(FWPM_LAYER_ALE_AUTH_CONNECT_V4);
  const ModeCase cases[] = {
      {"inside the call, allowed", ReauthorizationMode::kInsideCall, FWP_ACTION_PERMIT},
      {"engine thread, allowed", ReauthorizationMode::kEngineThread, FWP_ACTION_PERMIT},
      {"inside the call, refused", ReauthorizationMode::kInsideCall, FWP_ACTION_BLOCK},
      {"engine thread, refused", ReauthorizationMode::kEngineThread, FWP_ACTION_BLOCK},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case resets the callout's record, so seen and contexts hold only that case's calls.
    callout() = {};
    callout().reauthorization_answer = c.answer;
    wfp::control::set_reauthorization_mode(c.mode);
    std::vector<std::pair<UINT64, FWP_ACTION_TYPE>> observed;
    wfp::control::set_reauthorization_observer(
        [&](UINT64 id, const wfp::control::ClassifyVerdict& v) { observed.emplace_back(id, v.action); });

    wfp::control::ClassifyVerdict first = wfp::control::classify(connect());
    EXPECT_EQ(first.action, FWP_ACTION_BLOCK);
    ASSERT_NE(first.pended_operation, 0u);
    // Parked until completed: the first verdict is the callout's block, carrying the new
    // operation's id.
    EXPECT_EQ(operation(first.pended_operation).state, PendState::kParked);
    EXPECT_EQ(operation(first.pended_operation).transport_endpoint_handle, 0x51u);
    ASSERT_EQ(callout().contexts.size(), 1u);

    FwpsCompleteOperation0(callout().contexts[0], nullptr);
    // On the engine thread the completion only queues the work, so the state stays kReauthorizing
    // and the observer is not yet called.
    if (c.mode == ReauthorizationMode::kEngineThread) {
      EXPECT_EQ(operation(first.pended_operation).state, PendState::kReauthorizing);
      EXPECT_TRUE(observed.empty());
      run_until_idle();
      EXPECT_TRUE(observed.empty()) << "engine work is due a clock unit later";
      // The engine work becomes due after one clock unit, as the assertion above says, so
      // advancing 1 ms runs it.
      advance(platform::milliseconds(1));
    }
    auto done = operation(first.pended_operation);
    EXPECT_EQ(done.state, PendState::kReauthorized);
    ASSERT_TRUE(done.reauthorization.has_value());
    EXPECT_EQ(done.reauthorization->action, c.answer);
    // The callout's pend during the re-authorization is refused, so the re-authorization verdict
    // names no operation.
    EXPECT_EQ(done.reauthorization->pended_operation, 0u);
    ASSERT_EQ(observed.size(), 1u);
    EXPECT_EQ(observed[0], std::make_pair(first.pended_operation, c.answer));
    ASSERT_EQ(callout().seen.size(), 2u);
    EXPECT_FALSE(callout().seen[0].reauthorization);
    EXPECT_TRUE(callout().seen[1].reauthorization);
    bool on_test_thread = callout().seen[1].thread == PsGetCurrentThread();
    // Inside the call, the re-authorization runs within FwpsCompleteOperation0 on the test thread.
    // In the engine-thread cases it runs on another thread.
    EXPECT_EQ(on_test_thread, c.mode == ReauthorizationMode::kInsideCall);
  }
  // The observer captures the loop's local `observed`, so it is cleared before that vector goes
  // away.
  wfp::control::set_reauthorization_observer({});
}

TEST_F(PendTest, AConnectCompletedInsideItsOwnClassificationIsReauthorizedAfterIt) {
  add_pending_filter(FWPM_LAYER_ALE_AUTH_CONNECT_V4);
  callout().complete_inside = true;
  wfp::control::ClassifyVerdict first = wfp::control::classify(connect());
  ASSERT_NE(first.pended_operation, 0u);
  // Already re-authorized when classify() returns: finish() ran the re-authorization after the
  // callout completed inside.
  EXPECT_EQ(operation(first.pended_operation).state, PendState::kReauthorized);
  ASSERT_EQ(callout().seen.size(), 2u);
  EXPECT_TRUE(callout().seen[1].reauthorization);
}

// A re-authorized operation its owner forgets leaves the list; one still under way is not
// forgotten, nor one never pended; a later pend takes an id of its own.
TEST_F(PendTest, OnlyAReauthorizedOperationIsForgotten) {
  add_pending_filter(FWPM_LAYER_ALE_AUTH_CONNECT_V4);
  // `done` is completed and re-authorized at once. `parked` is never completed before the forget
  // checks.
  const UINT64 done = wfp::control::classify(connect()).pended_operation;
  const UINT64 parked = wfp::control::classify(connect()).pended_operation;
  ASSERT_EQ(callout().contexts.size(), 2u);
  FwpsCompleteOperation0(callout().contexts[0], nullptr);
  ASSERT_EQ(operation(done).state, PendState::kReauthorized);

  EXPECT_FALSE(wfp::control::forget_pended_operation(parked)) << "still parked";
  EXPECT_FALSE(wfp::control::forget_pended_operation(parked + 100)) << "never pended";
  // Succeeds only once the operation is kReauthorized, and a repeat then finds nothing.
  EXPECT_TRUE(wfp::control::forget_pended_operation(done));
  EXPECT_FALSE(wfp::control::forget_pended_operation(done)) << "forgotten already";
  const UINT64 later = wfp::control::classify(connect()).pended_operation;
  std::vector<UINT64> listed;
  for (const auto& op : wfp::control::pended_operations()) listed.push_back(op.id);
  // Forgetting removes only `done`, and the rest keep pend order.
  EXPECT_EQ(listed, (std::vector<UINT64>{parked, later}));
  EXPECT_NE(later, done);
  EXPECT_NE(later, parked);
  // Starts at index 1 because context 0 was completed already. Completing the rest leaves nothing
  // parked.
  for (size_t i = 1; i < callout().contexts.size(); ++i) FwpsCompleteOperation0(callout().contexts[i], nullptr);
}

struct BadPendCase {
  const char* name;
  int pends;
  UINT32 flags;
  bool completion_handle;
  std::vector<NTSTATUS> statuses;
};

TEST_F(PendTest, BadPendsAreRefusedAndParkNothing) {
  add_pending_filter(FWPM_LAYER_ALE_AUTH_CONNECT_V4);
  // Without the metadata field no handle is issued, so the callout's handle matches no running
  // classification. A caller-set IS_REAUTHORIZE flag makes the pend refused. A second pend is
  // refused while the first still counts.
  const BadPendCase cases[] = {
      {"no completion handle in the metadata", 1, 0, false, {STATUS_INVALID_PARAMETER}},
      {"during a re-authorization", 1, FWP_CONDITION_FLAG_IS_REAUTHORIZE, true, {STATUS_FWP_CANNOT_PEND}},
      {"twice in one classification", 2, 0, true, {STATUS_SUCCESS, STATUS_FWP_CANNOT_PEND}},
  };
  for (const BadPendCase& c : cases) {
    SCOPED_TRACE(c.name);
    callout() = {};
    callout().pends = c.pends;
    wfp::control::ClassifyRequest request = connect(c.flags);
    // Clears only the completion-handle bit and keeps the transport endpoint field.
    if (!c.completion_handle) request.metadata.currentMetadataValues &= ~FWPS_METADATA_FIELD_COMPLETION_HANDLE;
    size_t before = wfp::control::pended_operations().size();
    wfp::control::ClassifyVerdict verdict = wfp::control::classify(request);
    EXPECT_EQ(callout().pend_statuses, c.statuses);
    // Refused pends park nothing: the list grows only by the successful contexts.
    EXPECT_EQ(wfp::control::pended_operations().size(), before + callout().contexts.size());
    // Completed so that no case leaves a parked operation behind for the next one.
    for (HANDLE context : callout().contexts) FwpsCompleteOperation0(context, nullptr);
    EXPECT_EQ(verdict.pended_operation != 0, !callout().contexts.empty());
  }
  HANDLE context = nullptr;
  // 0x10 has the shape of new_token's first value, but no running classification holds it now.
  EXPECT_EQ(FwpsPendOperation0(reinterpret_cast<HANDLE>(0x10), &context), STATUS_INVALID_PARAMETER)
      << "a handle of a classification that has returned";
  EXPECT_EQ(FwpsPendOperation0(nullptr, &context), STATUS_INVALID_PARAMETER);
}

TEST_F(PendTest, ACompletionOfAContextNotPendedIsABugCheck) {
  // The threadsafe style runs the death statement in a freshly started process, which suits an
  // engine that may already run other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  add_pending_filter(FWPM_LAYER_ALE_AUTH_CONNECT_V4);
  wfp::control::classify(connect());
  HANDLE context = callout().contexts.at(0);
  FwpsCompleteOperation0(context, nullptr);
  // The first completion erased the context, so the second one bugchecks with a message containing
  // "not pended".
  EXPECT_DEATH(FwpsCompleteOperation0(context, nullptr), "not pended");
}

TEST_F(PendTest, AnOperationNeverCompletedIsLedgered) {
  add_pending_filter(FWPM_LAYER_ALE_AUTH_CONNECT_V4);
  UINT64 id = wfp::control::classify(connect()).pended_operation;
  ASSERT_NE(id, 0u);
  EXPECT_EQ(operation(id).state, PendState::kParked);
  // The test closes the engine and unregisters the callout itself, then nulls engine_ so TearDown
  // does neither again.
  EXPECT_EQ(FwpmEngineClose0(engine_), STATUS_SUCCESS);
  EXPECT_EQ(FwpsCalloutUnregisterById0(callout_id_), STATUS_SUCCESS);
  engine_ = nullptr;
  std::vector<std::string> problems = wfp::control::stop_engine();
  // The only problem expected is the parked connect. Its id is 1, the first id this test pends.
  EXPECT_EQ(problems, std::vector<std::string>{"pended operation 1 (layer " +
                                               std::to_string(FWPS_LAYER_ALE_AUTH_CONNECT_V4) + ") never completed"});
}

// A pended accept of a real packet (headers before the data offset), re-injected the way the
// driver does it: retreat over the headers, clone, advance, complete with the clone, inject it.
class PendedAcceptTest : public PendTest {
 protected:
  void SetUp() override {
    PendTest::SetUp();
    ASSERT_EQ(FwpsInjectionHandleCreate0(AF_INET, FWPS_INJECTION_TYPE_TRANSPORT, &injection_), STATUS_SUCCESS);
    // Only the accept layer gets a filter here, besides none at connect.
    add_pending_filter(FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4);
  }
  void TearDown() override {
    EXPECT_EQ(FwpsInjectionHandleDestroy0(injection_), STATUS_SUCCESS);
    PendTest::TearDown();
  }

  static wfp::control::ClassifyRequest accept(NET_BUFFER_LIST* packet, UINT32 transport_header) {
    wfp::control::ClassifyRequest r;
    r.layer_key = FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4;
    r.layer_id = FWPS_LAYER_ALE_AUTH_RECV_ACCEPT_V4;
    r.fields.resize(FWPS_FIELD_ALE_AUTH_RECV_ACCEPT_V4_MAX);
    r.fields[FWPS_FIELD_ALE_AUTH_RECV_ACCEPT_V4_FLAGS] = flags_field(0);
    // The header sizes let reauthorize() skip 20 IP bytes plus the transport header before the
    // callout reads the packet.
    r.metadata.currentMetadataValues = FWPS_METADATA_FIELD_COMPLETION_HANDLE | FWPS_METADATA_FIELD_IP_HEADER_SIZE |
                                       FWPS_METADATA_FIELD_TRANSPORT_HEADER_SIZE |
                                       FWPS_METADATA_FIELD_PACKET_DIRECTION;
    r.metadata.ipHeaderSize = 20;
    r.metadata.transportHeaderSize = transport_header;
    r.metadata.packetDirection = FWP_DIRECTION_INBOUND;
    r.layer_data = packet;
    return r;
  }

  static VOID on_reinjected(PVOID context, NET_BUFFER_LIST* clone, BOOLEAN) {
    // Counts completed injections through the context and frees the clone that clone_of() made.
    ++*static_cast<int*>(context);
    FwpsFreeCloneNetBufferList0(clone, 0);
  }

  NET_BUFFER_LIST* clone_of(NET_BUFFER_LIST* packet, ULONG headers) {
    NET_BUFFER* nb = NET_BUFFER_LIST_FIRST_NB(packet);
    // The data start is retreated over the headers so the clone covers them. The original is then
    // advanced back, so its data start is unchanged.
    EXPECT_EQ(NdisRetreatNetBufferDataStart(nb, headers, 0, nullptr), NDIS_STATUS_SUCCESS);
    NET_BUFFER_LIST* clone = nullptr;
    EXPECT_EQ(FwpsAllocateCloneNetBufferList0(packet, nullptr, nullptr, 0, &clone), STATUS_SUCCESS);
    NdisAdvanceNetBufferDataStart(nb, headers, FALSE, nullptr);
    return clone;
  }

  NTSTATUS inject_received(NET_BUFFER_LIST* list, int* completions) {
    return FwpsInjectTransportReceiveAsync0(injection_, nullptr, nullptr, 0, AF_INET, DEFAULT_COMPARTMENT_ID, 7, 0,
                                            list, on_reinjected, completions);
  }

  HANDLE injection_ = nullptr;
};

struct AcceptCase {
  const char* name;
  UINT32 transport_header;
  FWP_ACTION_TYPE answer;
  bool inject_at_dispatch;  // as from a DPC: the re-authorization runs on the injecting processor
};

TEST_F(PendedAcceptTest, APendedAcceptReachesTheListenerOnlyThroughItsReinjectedClone) {
  const AcceptCase cases[] = {
      {"TCP, allowed", 20, FWP_ACTION_PERMIT, false},
      {"UDP, allowed", 8, FWP_ACTION_PERMIT, false},
      {"TCP, refused", 20, FWP_ACTION_BLOCK, false},
      {"UDP, allowed, injected at DISPATCH_LEVEL", 8, FWP_ACTION_PERMIT, true},
  };
  for (const AcceptCase& c : cases) {
    SCOPED_TRACE(c.name);
    callout() = {};
    callout().injection_handle = injection_;
    callout().reauthorization_answer = c.answer;
    // For example, TCP gives 40 header bytes and UDP gives 28. They sit before "payload" in the
    // built list.
    const std::string headers(20 + c.transport_header, 'h');
    ndis::control::BuiltLists packet = ndis::control::BuiltLists({{{ndis::control::net_buffer("payload", headers)}}});
    const size_t injections_before = wfp::control::transport_injections().size();

    wfp::control::ClassifyVerdict first = wfp::control::classify(accept(packet.first(), c.transport_header));
    EXPECT_EQ(first.action, FWP_ACTION_BLOCK);
    ASSERT_NE(first.pended_operation, 0u);
    ASSERT_EQ(callout().contexts.size(), 1u);

    NET_BUFFER_LIST* clone = clone_of(packet.first(), static_cast<ULONG>(headers.size()));
    // Before its completion the clone is just a received packet: the accept stays parked.
    FwpsCompleteOperation0(callout().contexts[0], clone);
    EXPECT_EQ(operation(first.pended_operation).state, PendState::kAwaitingInjection);
    int completions = 0;
    KIRQL irql = PASSIVE_LEVEL;
    // Raised only around the injection, as a DPC would do. The re-authorization then runs on this
    // processor at DISPATCH_LEVEL.
    if (c.inject_at_dispatch) KeRaiseIrql(DISPATCH_LEVEL, &irql);
    const NTSTATUS injected = inject_received(clone, &completions);
    if (c.inject_at_dispatch) KeLowerIrql(irql);
    ASSERT_EQ(injected, STATUS_SUCCESS);
    // In these cases the injection has completed by the time the call returns.
    EXPECT_EQ(completions, 1);

    ASSERT_EQ(callout().seen.size(), 2u);
    const PendingCallout::Seen& again = callout().seen[1];
    EXPECT_TRUE(again.reauthorization);
    // The re-authorization sees the re-injected clone, and the callout's own injection handle
    // reports it as injected by itself.
    EXPECT_EQ(again.injection_state, FWPS_PACKET_INJECTED_BY_SELF);
    // With UDP, the clone holds 28 header bytes plus "payload": reauthorize() advances 28 and the
    // callout reads just "payload".
    EXPECT_EQ(std::string(again.data.begin(), again.data.end()), "payload") << "past the IP and transport headers";
    auto injections = wfp::control::transport_injections();
    ASSERT_EQ(injections.size(), injections_before + 1);
    const auto& reinjection = injections.back();
    EXPECT_EQ(reinjection.reauthorized_operation, first.pended_operation);
    // Delivered only when the re-authorization permits.
    EXPECT_EQ(reinjection.delivered, c.answer == FWP_ACTION_PERMIT);
    EXPECT_EQ(operation(first.pended_operation).state, PendState::kReauthorized);
  }
}

TEST_F(PendedAcceptTest, AReceivedListNotOfACompletedAcceptIsDeliveredWithoutReauthorization) {
  callout().injection_handle = injection_;
  ndis::control::BuiltLists packet = ndis::control::BuiltLists({{{ndis::control::net_buffer("payload", std::string(28, 'h'))}}});
  wfp::control::ClassifyVerdict first = wfp::control::classify(accept(packet.first(), 8));
  ASSERT_EQ(callout().contexts.size(), 1u);
  // Injected before the completion: the accept is still kParked, not kAwaitingInjection, so
  // take_awaiting_accept() does not match it and the list is delivered as is.
  NET_BUFFER_LIST* early = clone_of(packet.first(), 28);
  int completions = 0;
  ASSERT_EQ(inject_received(early, &completions), STATUS_SUCCESS);
  EXPECT_EQ(callout().seen.size(), 1u) << "still parked: no re-authorization";
  EXPECT_EQ(wfp::control::transport_injections().back().reauthorized_operation, 0u);
  EXPECT_EQ(operation(first.pended_operation).state, PendState::kParked);

  wfp::control::set_reauthorization_mode(ReauthorizationMode::kEngineThread);
  // Completed without a list. The later clone can then match only through its parent chain to the
  // accept's classified packet.
  FwpsCompleteOperation0(callout().contexts[0], nullptr);
  NET_BUFFER_LIST* clone = clone_of(packet.first(), 28);
  ASSERT_EQ(inject_received(clone, &completions), STATUS_SUCCESS);
  // The earlier injection has completed. This one is still waiting for its re-authorization on the
  // engine thread.
  EXPECT_EQ(completions, 1);
  advance(platform::milliseconds(1));
  // After one clock unit the engine-thread re-authorization has run and the second injection has
  // completed.
  EXPECT_EQ(completions, 2);
  EXPECT_EQ(operation(first.pended_operation).state, PendState::kReauthorized);
  EXPECT_TRUE(wfp::control::transport_injections().back().delivered);
}

// An accept completed without a list is one whose packet the callout dropped: nothing is owed. One
// completed with a list still owes that list's injection.
TEST_F(PendedAcceptTest, OnlyAnAcceptCompletedWithAListIsLedgeredUntilItsPacketIsInjected) {
  ndis::control::BuiltLists packet = ndis::control::BuiltLists({{{ndis::control::net_buffer("payload", std::string(28, 'h'))}}});
  // Both accepts classify the same packet. The first is completed without a list (dropped), the
  // second with a clone (owed).
  const UINT64 dropped = wfp::control::classify(accept(packet.first(), 8)).pended_operation;
  const UINT64 owed = wfp::control::classify(accept(packet.first(), 8)).pended_operation;
  ASSERT_EQ(callout().contexts.size(), 2u);
  FwpsCompleteOperation0(callout().contexts[0], nullptr);
  NET_BUFFER_LIST* clone = clone_of(packet.first(), 28);
  FwpsCompleteOperation0(callout().contexts[1], clone);
  // Both wait in kAwaitingInjection, but the ledger below reports only the one completed with a
  // list.
  EXPECT_EQ(operation(dropped).state, PendState::kAwaitingInjection);
  EXPECT_EQ(operation(owed).state, PendState::kAwaitingInjection);
  // The clone is freed without being injected, so operation 2 keeps owing its injection.
  FwpsFreeCloneNetBufferList0(clone, 0);
  EXPECT_EQ(FwpmEngineClose0(engine_), STATUS_SUCCESS);
  EXPECT_EQ(FwpsCalloutUnregisterById0(callout_id_), STATUS_SUCCESS);
  engine_ = nullptr;
  std::vector<std::string> problems = wfp::control::stop_engine();
  // Only operation 2, the one whose completion named a list, is reported.
  EXPECT_EQ(problems, std::vector<std::string>{"pended operation 2 (layer " +
                                               std::to_string(FWPS_LAYER_ALE_AUTH_RECV_ACCEPT_V4) +
                                               ") completed, its packet never injected as received"});
}

// The packet of an accept its callout dropped is freed by the stack; a later packet the pool hands
// out at the same address is another packet, whose clone re-authorizes only its own accept.
TEST_F(PendedAcceptTest, ALaterPacketAtTheAddressOfADroppedAcceptsPacketIsNotThatPacket) {
  callout().injection_handle = injection_;
  const std::string headers(28, 'h');
  auto packet = std::make_unique<ndis::control::BuiltLists>(
      std::vector<ndis::control::NetBufferListShape>{{{ndis::control::net_buffer("dropped", headers)}}});
  // Kept only as an address to compare against. It is not dereferenced after the reset below.
  const NET_BUFFER_LIST* freed = packet->first();
  const UINT64 dropped = wfp::control::classify(accept(packet->first(), 8)).pended_operation;
  ASSERT_EQ(callout().contexts.size(), 1u);
  // Completed without a list, so only its classified packet's KeptList, with that packet's serial,
  // can ever match it.
  FwpsCompleteOperation0(callout().contexts[0], nullptr);
  packet.reset();

  // The pool gives a freed block out again soon (a sanitizer's quarantine holds it back for long).
  std::vector<ndis::control::BuiltLists> later;
  // Allocates up to 16 lists and stops as soon as one lands at the freed address.
  while (later.size() < 16 && (later.empty() || later.back().first() != freed)) {
    later.push_back(ndis::control::BuiltLists({{{ndis::control::net_buffer("allowed", headers)}}}));
  }
  // If no list reused the address, the test skips instead of passing vacuously.
  if (later.back().first() != freed) {
    GTEST_SKIP() << "the pool did not give the dropped packet's address out again";
  }
  const UINT64 allowed = wfp::control::classify(accept(later.back().first(), 8)).pended_operation;
  ASSERT_EQ(callout().contexts.size(), 2u);
  NET_BUFFER_LIST* clone = clone_of(later.back().first(), static_cast<ULONG>(headers.size()));
  FwpsCompleteOperation0(callout().contexts[1], clone);
  int completions = 0;
  ASSERT_EQ(inject_received(clone, &completions), STATUS_SUCCESS);
  EXPECT_EQ(completions, 1);
  // The clone's parent lives at the dropped packet's address but carries a new serial, so only the
  // accept it was classified for matches.
  EXPECT_EQ(wfp::control::transport_injections().back().reauthorized_operation, allowed);
  EXPECT_EQ(operation(allowed).state, PendState::kReauthorized);
  EXPECT_EQ(operation(dropped).state, PendState::kAwaitingInjection);
  // There are three calls: the dropped accept's classification, the allowed one's, and the allowed
  // one's re-authorization.
  ASSERT_EQ(callout().seen.size(), 3u);
  EXPECT_EQ(std::string(callout().seen[2].data.begin(), callout().seen[2].data.end()), "allowed");
}

}  // namespace
}  // namespace wfp_testing
