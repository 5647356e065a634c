// The forced disconnection with Gatrel running: the filter a disconnected connection gets, when and
// where it is installed, and what the disconnect callouts then do to the lives the host simulator
// plays with the same five-tuple.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/objects.h"
#include "common/thread_pool.h"
#include "connections/connection_internal.h"
#include "connections/ale_callouts_test_support.h"
#include "connections/connection.h"
#include "connections/force_disconnect_layers.h"
#include "km/control/pool.h"
#include "km/interlocked.h"
#include "km/irql.h"
#include "testing/kernel/background_thread.h"
#include "wfp/wfp_objects.h"

namespace {

using ale_callouts_testing::AleCalloutsTest;
using ale_callouts_testing::Direction;
using ale_callouts_testing::Protocol;
using hostsim::Endpoint;
using hostsim::Outcome;
using wfp::control::FilterInfo;

// Compares all 16 bytes of the two GUIDs. The tests use it to match filters against callout keys,
// layers, the sublayer and condition fields.
bool same_guid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

NetAddr net_addr(const Endpoint& endpoint, UCHAR protocol) {
  NetAddr address{};
  // Any family other than IPv4 is treated as IPv6, and all 16 address bytes are copied.
  if (endpoint.address.family == hostsim::kFamilyV4) {
    const UINT32 host_order = endpoint.address.v4_host_order();
    std::memcpy(address.address, &host_order, sizeof host_order);
  } else {
    std::memcpy(address.address, endpoint.address.bytes.data(), 16);
  }
  address.protocol = protocol;
  address.port = endpoint.port;
  address.family = endpoint.address.family;
  return address;
}

// An address condition's value as the engine reads it out: the host-order number of an IPv4
// address in decimal, the bytes of an IPv6 one in hex.
std::string address_value(const Endpoint& endpoint) {
  if (endpoint.address.family == hostsim::kFamilyV4) return std::to_string(endpoint.address.v4_host_order());
  std::string text;
  // Room for two hex digits and the terminating NUL written by snprintf.
  char pair[3];
  for (UINT8 byte : endpoint.address.bytes) {
    std::snprintf(pair, sizeof pair, "%02x", byte);
    text += pair;
  }
  return text;
}

// Returns the IRQL that was current before the raise, and the caller must restore it with
// KeLowerIrql. Running at DISPATCH_LEVEL is what sends WFPForceConnectionDisconnect down its
// queued path.
KIRQL raise_to_dispatch() {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  return old;
}

// Gatrel running with its callouts, connection objects the test makes itself (released before the
// unload), and the filters of the four disconnect callouts.
class ForceDisconnectTest : public AleCalloutsTest {
 protected:
  // Loads Gatrel and starts the simulator with the default host config, so every test begins with
  // the callouts registered.
  void SetUp() override {
    AleCalloutsTest::SetUp();
    start();
  }

  // The fixture's own references are dropped and pending work is run out before the base tear-down
  // unloads Gatrel.
  void TearDown() override {
    for (ConnObj* connection : held_) obj_release(connection);
    held_.clear();
    run_until_idle();
    AleCalloutsTest::TearDown();
  }

  // A connection as the ALE classification `ale_kind` would have made it (held by the fixture).
  ConnObj* connection(ULONG ale_kind, Protocol protocol, std::string_view local, std::string_view remote) {
    // The Protocol value doubles as the IP protocol number: the filter's protocol condition and
    // the log's "Proto:" field are both compared against this cast.
    const auto p = static_cast<UCHAR>(protocol);
    ConnectionInfo info{};
    info.protocol = p;
    info.local = net_addr(*Endpoint::parse(local), p);
    info.remote = net_addr(*Endpoint::parse(remote), p);
    // Only kConnAleRecvAccept gives an inbound connection; every other kind, including one no
    // callout serves, is marked outbound.
    info.outbound = ale_kind == kConnAleRecvAccept ? 0 : 1;
    info.not_tcp = protocol == Protocol::kTcp ? 0 : 1;
    ConnObj* created = nullptr;
    // This is EXPECT rather than ASSERT, so on failure the helper returns null and keeps nothing.
    EXPECT_EQ(CreateConnection(&info, nullptr, &created), STATUS_SUCCESS);
    if (created != nullptr) {
      // The ALE kind is not part of ConnectionInfo, so it is set on the object afterwards. It
      // decides which disconnect callout and layer the filter gets.
      created->ale_kind = ale_kind;
      held_.push_back(created);
    }
    return created;
  }
  // Uses the same endpoints as the fixture's default outbound life, so a filter for this object
  // would match that life.
  ConnObj* outbound_tcp() { return connection(kConnAleConnect, Protocol::kTcp, "10.0.0.5:49152", "192.0.2.7:80"); }

  // Gives up the fixture's reference: the object is the test's to release.
  void forget(ConnObj* connection) { std::erase(held_, connection); }

  // Returns STATUS_PENDING when the installation was queued. It returns STATUS_SUCCESS when there
  // was nothing to queue, and returns the queue's or the allocation's failure otherwise.
  static NTSTATUS disconnect_at_dispatch(ConnObj* connection) {
    const KIRQL old = raise_to_dispatch();
    const NTSTATUS status = WFPForceConnectionDisconnect(connection);
    KeLowerIrql(old);
    return status;
  }

  // Scans every filter the engine holds and keeps, in engine order, those whose callout key
  // belongs to one of the four disconnect callouts.
  static std::vector<FilterInfo> disconnect_filters() {
    std::vector<FilterInfo> found;
    for (const FilterInfo& filter : wfp::control::engine_objects().filters) {
      for (const WfpCalloutDescriptor* callout : {&g_AleConnectDisconnectV4Callout, &g_AleConnectDisconnectV6Callout,
                                                  &g_AleRecvDisconnectV4Callout, &g_AleRecvDisconnectV6Callout}) {
        if (same_guid(filter.callout_key, callout->calloutKey)) found.push_back(filter);
      }
    }
    return found;
  }

  // Reads the id atomically with acquire ordering because a pool thread may be writing it. A value
  // of 0 means no filter. A claim that is in progress reads as 18446744073709551615, which is
  // kDisconnectFilterClaimed (-1) taken as unsigned.
  static ULONG64 filter_id(ConnObj* connection) {
    return static_cast<ULONG64>(ReadAcquire64(reinterpret_cast<LONG64 volatile*>(&connection->disconnect_filter_id)));
  }

 private:
  // References created by connection(), released in TearDown unless forget() handed them to the
  // test.
  std::vector<ConnObj*> held_;
};

// ---- The filter

struct FilterCase {
  const char* name;
  ULONG ale_kind;
  Protocol protocol;
  const char* local;
  const char* remote;
  // The callout and layer that the installed filter is expected to name for this ALE kind and
  // family.
  const WfpCalloutDescriptor* callout;
  const GUID* layer;
};

class DisconnectFilterTest : public ForceDisconnectTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(DisconnectFilterTest, MatchesTheFiveTupleInTheLayerThatMadeTheConnection) {
  const FilterCase& c = GetParam();
  ConnObj* disconnected = connection(c.ale_kind, c.protocol, c.local, c.remote);
  // At PASSIVE_LEVEL the filter is added before the call returns, so the checks below need no
  // run_until_idle.
  EXPECT_EQ(WFPForceConnectionDisconnect(disconnected), STATUS_SUCCESS) << "installed at once at PASSIVE_LEVEL";

  EXPECT_EQ(disconnected->access_state, kConnAccessRefused);
  EXPECT_EQ(disconnected->disconnect_marked.load(), 1);
  const std::vector<FilterInfo> filters = disconnect_filters();
  // Exactly one filter: the disconnection adds nothing else at the four callouts.
  ASSERT_EQ(filters.size(), 1u);
  const FilterInfo& filter = filters[0];
  EXPECT_EQ(filter.id, filter_id(disconnected));
  EXPECT_TRUE(same_guid(filter.callout_key, c.callout->calloutKey));
  EXPECT_TRUE(same_guid(filter.layer, *c.layer));
  EXPECT_TRUE(same_guid(filter.sublayer, gWFPLayers.sublayers[estBase].key));
  // A terminating callout action means the disconnect callout's own permit or block is the final
  // verdict.
  EXPECT_EQ(filter.action, FWP_ACTION_CALLOUT_TERMINATING);

  const Endpoint local = *Endpoint::parse(c.local);
  const Endpoint remote = *Endpoint::parse(c.remote);
  // Address conditions are typed by family: a 32-bit number for IPv4, a 16-byte array for IPv6.
  const FWP_DATA_TYPE address_type = local.address.family == hostsim::kFamilyV4 ? FWP_UINT32 : FWP_BYTE_ARRAY16_TYPE;
  struct Expected {
    const GUID* field;
    FWP_DATA_TYPE type;
    std::string value;
  };
  // Conditions are compared by position, so the installer must add them in exactly this order:
  // protocol, remote address, remote port, local address, local port.
  const Expected expected[] = {
      {&FWPM_CONDITION_IP_PROTOCOL, FWP_UINT8, std::to_string(static_cast<int>(c.protocol))},
      {&FWPM_CONDITION_IP_REMOTE_ADDRESS, address_type, address_value(remote)},
      {&FWPM_CONDITION_IP_REMOTE_PORT, FWP_UINT16, std::to_string(remote.port)},
      {&FWPM_CONDITION_IP_LOCAL_ADDRESS, address_type, address_value(local)},
      {&FWPM_CONDITION_IP_LOCAL_PORT, FWP_UINT16, std::to_string(local.port)},
  };
  // Asserted rather than expected, so that the loop below never indexes past the filter's
  // conditions.
  ASSERT_EQ(filter.conditions.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    // Failures are labelled with the condition's index.
    SCOPED_TRACE(i);
    EXPECT_TRUE(same_guid(filter.conditions[i].field_key, *expected[i].field));
    EXPECT_EQ(filter.conditions[i].match_type, FWP_MATCH_EQUAL);
    EXPECT_EQ(filter.conditions[i].type, expected[i].type);
    EXPECT_EQ(filter.conditions[i].value, expected[i].value);
  }
  // WFPForceConnectionDisconnect logs one line per call.
  EXPECT_EQ(lines_with("Called WFPForceConnectionDisconnect for connection "), 1u);
}

// Covers both ALE kinds in both families, with the protocols mixed across the cases.
const FilterCase kFilterCases[] = {
    {"connect IPv4 TCP", kConnAleConnect, Protocol::kTcp, "10.0.0.5:49152", "192.0.2.7:80",
     &g_AleConnectDisconnectV4Callout, &FWPM_LAYER_ALE_AUTH_CONNECT_V4},
    {"connect IPv6 UDP", kConnAleConnect, Protocol::kUdp, "[2001:db8::5]:53000", "[2001:db8::53]:53",
     &g_AleConnectDisconnectV6Callout, &FWPM_LAYER_ALE_AUTH_CONNECT_V6},
    {"receive accept IPv4 UDP", kConnAleRecvAccept, Protocol::kUdp, "10.0.0.5:514", "10.0.0.20:40000",
     &g_AleRecvDisconnectV4Callout, &FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4},
    {"receive accept IPv6 TCP", kConnAleRecvAccept, Protocol::kTcp, "[2001:db8::5]:443", "[2001:db8::9]:50123",
     &g_AleRecvDisconnectV6Callout, &FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6},
};

// The case's name becomes the test's suffix; for example, "connect IPv4 TCP" becomes
// "connect_IPv4_TCP".
INSTANTIATE_TEST_SUITE_P(Kinds, DisconnectFilterTest, ::testing::ValuesIn(kFilterCases),
                         [](const auto& param_info) { return ale_callouts_testing::case_name(param_info.param.name); });

// ---- When it is installed

TEST_F(ForceDisconnectTest, AbovePassiveLevelTheInstallationIsQueued) {
  ConnObj* disconnected = outbound_tcp();
  EXPECT_EQ(disconnect_at_dispatch(disconnected), STATUS_PENDING);
  // The mark is set before the call returns, even though the filter itself waits for the pool.
  EXPECT_EQ(disconnected->disconnect_marked.load(), 1) << "marked at once";
  run_until_idle();
  ASSERT_EQ(disconnect_filters().size(), 1u);
  EXPECT_EQ(disconnect_filters()[0].id, filter_id(disconnected));
  // Only the fixture's reference is left: the reference taken for the work item was released once
  // the item ran.
  EXPECT_EQ(obj_header(disconnected)->count, 1) << "the item's reference went with it";
}

TEST_F(ForceDisconnectTest, TwiceInstallsOneFilter) {
  ConnObj* at_passive = outbound_tcp();
  EXPECT_EQ(WFPForceConnectionDisconnect(at_passive), STATUS_SUCCESS);
  // A second call at PASSIVE_LEVEL finds the filter id already set and adds nothing.
  EXPECT_EQ(WFPForceConnectionDisconnect(at_passive), STATUS_SUCCESS);
  // With a filter already in place, the call at DISPATCH_LEVEL queues nothing, so it answers
  // STATUS_SUCCESS rather than STATUS_PENDING.
  EXPECT_EQ(disconnect_at_dispatch(at_passive), STATUS_SUCCESS) << "nothing left to queue";

  // Local port 49153 gives a five-tuple distinct from at_passive.
  ConnObj* queued = connection(kConnAleConnect, Protocol::kTcp, "10.0.0.5:49153", "192.0.2.7:80");
  EXPECT_EQ(disconnect_at_dispatch(queued), STATUS_PENDING);
  // Queued again unless the first item has run meanwhile (the pool's thread runs at once).
  const NTSTATUS second = disconnect_at_dispatch(queued);
  EXPECT_TRUE(second == STATUS_PENDING || second == STATUS_SUCCESS) << second;
  run_until_idle();
  EXPECT_EQ(disconnect_filters().size(), 2u);
  // Three calls on at_passive plus two on queued, each logging one line.
  EXPECT_EQ(lines_with("Called WFPForceConnectionDisconnect for connection "), 5u);
}

// A queued installation and one at PASSIVE_LEVEL racing for the same connection: whichever claims
// the filter id first adds the filter, the other adds none.
TEST_F(ForceDisconnectTest, BothPathsAtOnceInstallOneFilter) {
  // Eight connections on local ports 50000 through 50007, so each has its own five-tuple and its
  // own filter.
  constexpr int kConnections = 8;
  std::vector<ConnObj*> connections;
  for (int i = 0; i < kConnections; ++i) {
    connections.push_back(
        connection(kConnAleConnect, Protocol::kTcp, "10.0.0.5:" + std::to_string(50000 + i), "192.0.2.7:80"));
  }
  KEVENT go;
  // A notification event stays signalled, so a single set releases both threads together.
  KeInitializeEvent(&go, NotificationEvent, FALSE);
  auto wait_for_go = [&go] { KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, nullptr); };
  // One thread takes the queued path for every connection while the other takes the PASSIVE_LEVEL
  // path for each of them.
  testing_support::BackgroundThread queuing([&] {
    wait_for_go();
    for (ConnObj* c : connections) disconnect_at_dispatch(c);
  });
  testing_support::BackgroundThread direct([&] {
    wait_for_go();
    for (ConnObj* c : connections) WFPForceConnectionDisconnect(c);
  });
  KeSetEvent(&go, IO_NO_INCREMENT, FALSE);
  queuing.join();
  direct.join();
  // Runs the items queued by the DISPATCH_LEVEL thread before the filters are counted.
  run_until_idle();

  const std::vector<FilterInfo> filters = disconnect_filters();
  // One filter per connection: the losing path added none.
  ASSERT_EQ(filters.size(), connections.size());
  for (ConnObj* c : connections) {
    EXPECT_TRUE(std::any_of(filters.begin(), filters.end(),
                            [&](const FilterInfo& filter) { return filter.id == filter_id(c); }));
  }
  // The path that found the id already claimed reports no failure.
  EXPECT_EQ(lines_with("InstallDisconnectFilterWorkItem failed"), 0u);
}

// The stream inspection running drops the connection itself: no filter is needed then.
TEST_F(ForceDisconnectTest, NoFilterWhileTheStreamIsInspected) {
  ConnObj* inspected = outbound_tcp();
  // The counter is raised directly to stand for a stream inspection in progress, and it is
  // restored before the test ends.
  InterlockedIncrement(&inspected->inspections_in_progress);
  EXPECT_EQ(WFPForceConnectionDisconnect(inspected), STATUS_SUCCESS);
  // Nothing is queued even at DISPATCH_LEVEL, because the inspection will drop the connection
  // itself.
  EXPECT_EQ(disconnect_at_dispatch(inspected), STATUS_SUCCESS);
  EXPECT_EQ(inspected->disconnect_marked.load(), 1);
  run_until_idle();
  EXPECT_TRUE(disconnect_filters().empty());
  InterlockedDecrement(&inspected->inspections_in_progress);
}

struct NoFilterCase {
  const char* name;
  ULONG ale_kind;
  USHORT remote_family;
  size_t failure_lines;
};

class NoDisconnectFilterTest : public ForceDisconnectTest, public ::testing::WithParamInterface<NoFilterCase> {};

TEST_P(NoDisconnectFilterTest, IsInstalledForAConnectionNoCalloutServes) {
  const NoFilterCase& c = GetParam();
  ConnObj* disconnected = outbound_tcp();
  // The ALE kind and the remote family are overwritten after creation to reach cases that
  // connection() cannot build.
  disconnected->ale_kind = c.ale_kind;
  disconnected->info.remote.family = c.remote_family;
  EXPECT_EQ(WFPForceConnectionDisconnect(disconnected), STATUS_SUCCESS);
  EXPECT_EQ(disconnected->access_state, kConnAccessRefused);
  EXPECT_TRUE(disconnect_filters().empty());
  // The id returns to 0 rather than being left claimed.
  EXPECT_EQ(filter_id(disconnected), 0u);
  EXPECT_EQ(lines_with("InstallDisconnectFilterWorkItem failed: 0xC0000002"), c.failure_lines);
}

// Kind 2 matches neither kConnAleConnect (0) nor kConnAleRecvAccept (1) and logs no failure. A
// connection with an unset family logs one failure.
const NoFilterCase kNoFilterCases[] = {
    {"made by neither ALE classification", 2, kNetAddrFamilyIPv4, 0},
    {"of no family", kConnAleConnect, kNetAddrFamilyUnset, 1},
};

INSTANTIATE_TEST_SUITE_P(Connections, NoDisconnectFilterTest, ::testing::ValuesIn(kNoFilterCases),
                         [](const auto& param_info) { return ale_callouts_testing::case_name(param_info.param.name); });

// A failed add gives the claim back: the next disconnection installs the filter.
TEST_F(ForceDisconnectTest, AFailedAddLeavesTheConnectionWithoutFilterUntilTheNextTry) {
  ConnObj* disconnected = outbound_tcp();
  // Only the next filter add fails; later adds succeed again.
  wfp::control::fail_call(wfp::control::EngineCall::kFilterAdd, STATUS_FWP_SESSION_ABORTED, 1);
  EXPECT_EQ(WFPForceConnectionDisconnect(disconnected), STATUS_SUCCESS);
  // The claim was given back, so the id reads as 0 and a later call can claim it again.
  EXPECT_EQ(filter_id(disconnected), 0u);
  EXPECT_EQ(lines_with("InstallDisconnectFilterWorkItem failed: 0xC0220010"), 1u);

  // The retry installs the filter, since the failed add left no claim behind.
  EXPECT_EQ(WFPForceConnectionDisconnect(disconnected), STATUS_SUCCESS);
  EXPECT_EQ(disconnect_filters().size(), 1u);
}

TEST_F(ForceDisconnectTest, AStoppingPoolTakesNoInstallationAndKeepsNoReference) {
  ConnObj* disconnected = outbound_tcp();
  // The pool refuses new items until it is re-enabled two steps later.
  SetThreadPoolAcceptingWork(&tpSceduledDisconnect, FALSE);
  EXPECT_EQ(disconnect_at_dispatch(disconnected), STATUS_DEVICE_REMOVED);
  SetThreadPoolAcceptingWork(&tpSceduledDisconnect, TRUE);
  EXPECT_EQ(lines_with("ScheduleThreadPoolWorkItem failed: 0xC00002B6"), 1u);
  // The reference taken for the refused item was dropped with it.
  EXPECT_EQ(obj_header(disconnected)->count, 1) << "the item's reference went with it";
  EXPECT_EQ(disconnected->disconnect_marked.load(), 1) << "still dropped by its stream inspection";

  // Makes the work item's allocation fail, so scheduling fails before anything reaches the pool.
  km::control::fail_allocations(km::pool_tag("tbtw"), true);
  EXPECT_EQ(disconnect_at_dispatch(disconnected), STATUS_INSUFFICIENT_RESOURCES);
  km::control::fail_allocations(km::pool_tag("tbtw"), false);
  EXPECT_EQ(lines_with("AllocateThreadPoolWorkItem failed: 0xC000009A"), 1u);
  run_until_idle();
  // Neither failed attempt left a filter or a queued item behind.
  EXPECT_TRUE(disconnect_filters().empty());
}

// ---- Its end

TEST_F(ForceDisconnectTest, TheFilterGoesWithTheObjectAtPassiveLevelOnly) {
  ConnObj* at_passive = outbound_tcp();
  ConnObj* at_dispatch = connection(kConnAleConnect, Protocol::kTcp, "10.0.0.5:49153", "192.0.2.7:80");
  WFPForceConnectionDisconnect(at_passive);
  WFPForceConnectionDisconnect(at_dispatch);
  ASSERT_EQ(disconnect_filters().size(), 2u);
  // After forget(), the test's release is the last reference on each object, so the destructor
  // runs at the release.
  forget(at_passive);
  forget(at_dispatch);

  // Released at PASSIVE_LEVEL, the destructor deletes the object's filter at once, leaving one.
  obj_release(at_passive);
  EXPECT_EQ(disconnect_filters().size(), 1u);

  // Stopped, so that the parked object waits for the clean-up run here.
  ASSERT_EQ(DeferredActionsThreadManualShutdown(&daConnectionsDefferedCleanup), STATUS_SUCCESS);
  // Released at DISPATCH_LEVEL, the object is parked for the deferred clean-up instead of having
  // its filter deleted.
  const KIRQL old = raise_to_dispatch();
  obj_release(at_dispatch);
  KeLowerIrql(old);
  EXPECT_EQ(disconnect_filters().size(), 1u) << "deferred to PASSIVE_LEVEL";
  // Runs the clean-up by hand, because the clean-up thread was stopped so that it could not do so
  // first.
  EXPECT_EQ(RunDeferredConnectionCleanup(), STATUS_SUCCESS);
  EXPECT_TRUE(disconnect_filters().empty());
  // Restarts the thread so that the tear-down runs with it as usual.
  EXPECT_EQ(DeferredActionsThreadManualStart(&daConnectionsDefferedCleanup), STATUS_SUCCESS);
}

// The queued item holds the object: released meanwhile, it still gets its filter, which the
// destructor (run when the item lets the object go) then finds and deletes.
TEST_F(ForceDisconnectTest, AQueuedInstallationKeepsTheObjectUntilItsFilterIsIn) {
  ConnObj* disconnected = outbound_tcp();
  forget(disconnected);
  // The queued item takes its own reference, so the object outlives the test's release below.
  EXPECT_EQ(disconnect_at_dispatch(disconnected), STATUS_PENDING);
  obj_release(disconnected);
  // The item adds the filter and then drops the last reference, and the destructor deletes the
  // filter.
  run_until_idle();

  EXPECT_TRUE(disconnect_filters().empty());
  // notifyType 0 is the platform's filter-add notification and 1 is its filter-delete
  // notification, each seen once for this filter.
  EXPECT_EQ(lines_with("Entering function (HvALEDisconnectNotify) notifyType: 0"), 1u) << "added";
  EXPECT_EQ(lines_with("Entering function (HvALEDisconnectNotify) notifyType: 1"), 1u) << "and deleted";
  EXPECT_EQ(lines_with("FwpmFilterDeleteById0 failed"), 0u);
}

// ---- The callouts

struct SameTupleCase {
  const char* name;
  ULONG ale_kind;
  Protocol protocol;
  Direction direction;
  const char* line;  // the disconnect callout's for the blocked attempt
};

class DisconnectCalloutTest : public ForceDisconnectTest, public ::testing::WithParamInterface<SameTupleCase> {};

// Every attempt with the disconnected connection's five-tuple meets its filter first: a new one
// (Reauth NO) and a re-authorization (Reauth YES); other tuples pass.
TEST_P(DisconnectCalloutTest, BlocksTheSameTupleOnly) {
  const SameTupleCase& c = GetParam();
  hostsim::LifeScript same = life(c.protocol, c.direction);
  // The connection is built with the life's own endpoints, so the filter matches that life's
  // classifications.
  ConnObj* disconnected = connection(c.ale_kind, c.protocol, same.local.text(), same.remote.text());
  ASSERT_EQ(WFPForceConnectionDisconnect(disconnected), STATUS_SUCCESS);
  const ULONG64 filter = filter_id(disconnected);

  const hostsim::LifeResult blocked = run(same);
  EXPECT_EQ(blocked.outcome, Outcome::kBlocked) << hostsim::outcome_text(blocked.outcome);
  // Finds the classification that the disconnect filter decided, by the filter id reported in its
  // verdict.
  const auto decided = std::find_if(blocked.trace.begin(), blocked.trace.end(),
                                    [&](const hostsim::TraceEntry& e) { return e.verdict.filter_id == filter; });
  ASSERT_NE(decided, blocked.trace.end());
  EXPECT_EQ(decided->verdict.action, FWP_ACTION_BLOCK);
  const std::string tuple = "Proto: " + std::to_string(static_cast<int>(c.protocol)) + "; Local: " + same.local.text() +
                            "; Remote: " + same.remote.text();
  EXPECT_EQ(lines_with(std::string(c.line) + tuple + "; Reauth: NO; "), 1u);

  Attempt again;
  // Classifies the re-authorization at the same layer the life used: connect for outbound,
  // receive-accept for inbound.
  again.kind =
      c.direction == Direction::kOutbound ? hostsim::LayerKind::kAuthConnect : hostsim::LayerKind::kAuthRecvAccept;
  again.facts.protocol = c.protocol;
  again.facts.direction = c.direction;
  again.facts.local = same.local;
  again.facts.remote = same.remote;
  again.process_id = app_id();
  again.endpoint_handle = 0x2000;
  // Sets FWP_CONDITION_FLAG_IS_REAUTHORIZE on the classification, so the callout logs "Reauth:
  // YES".
  again.reauthorization = true;
  const wfp::control::ClassifyVerdict reauthorized = classify(again);
  EXPECT_EQ(reauthorized.action, FWP_ACTION_BLOCK);
  // The same disconnect filter decides the re-authorization, ahead of Gatrel's other callouts.
  EXPECT_EQ(reauthorized.filter_id, filter);
  EXPECT_EQ(lines_with(std::string(c.line) + tuple + "; Reauth: YES; "), 1u);

  hostsim::LifeScript other = same;
  // One port off; for example, 80 becomes 81 outbound and 50123 becomes 50124 inbound. The
  // filter's equality conditions then no longer match.
  other.remote.port = static_cast<USHORT>(other.remote.port + 1);
  EXPECT_EQ(run(other).outcome, Outcome::kClosed);
  // Only the two blocked attempts were logged: the life with the other tuple met no disconnect
  // callout.
  EXPECT_EQ(lines_with("that should be blocked"), 2u);
}

const SameTupleCase kSameTupleCases[] = {
    {"outbound TCP", kConnAleConnect, Protocol::kTcp, Direction::kOutbound,
     "Detected outgoing connection, that should be blocked: "},
    {"outbound UDP", kConnAleConnect, Protocol::kUdp, Direction::kOutbound,
     "Detected outgoing connection, that should be blocked: "},
    {"inbound TCP", kConnAleRecvAccept, Protocol::kTcp, Direction::kInbound,
     "Detected incoming connection, that should be blocked: "},
};

INSTANTIATE_TEST_SUITE_P(Lives, DisconnectCalloutTest, ::testing::ValuesIn(kSameTupleCases),
                         [](const auto& param_info) { return ale_callouts_testing::case_name(param_info.param.name); });

// The manager refusing a held connect late disconnects it: the filter is in before the connect is
// re-authorized, which it blocks; the held packet goes with that re-authorization, and the filter
// with the connection at the life's end.
TEST_F(ForceDisconnectTest, ALateRefusalBlocksTheHeldConnectsReauthorization) {
  // Every creation the manager sees is answered 2000 ms later with a refusal, so the connect is
  // held while the answer is awaited.
  manager().create_always(ale_callouts_testing::answered_after(2000, true));
  const hostsim::LifeResult result = run(life(Protocol::kTcp, Direction::kOutbound));

  EXPECT_EQ(result.outcome, Outcome::kBlocked) << hostsim::outcome_text(result.outcome);
  const auto reauthorization = std::find_if(result.trace.begin(), result.trace.end(),
                                            [](const hostsim::TraceEntry& e) { return e.reauthorization; });
  ASSERT_NE(reauthorization, result.trace.end());
  EXPECT_EQ(reauthorization->verdict.action, FWP_ACTION_BLOCK);
  // The disconnect filter's terminating verdict decides alone, so Gatrel's connect callout is not
  // reached.
  ASSERT_EQ(reauthorization->verdict.callouts.size(), 1u) << "the connect callout is not reached";
  EXPECT_EQ(reauthorization->verdict.callouts[0].callout_id,
            static_cast<UINT32>(g_AleConnectDisconnectV4Callout.calloutId));
  EXPECT_EQ(lines_with("Detected outgoing connection, that should be blocked: Proto: 6; Local: 10.0.0.5:49152; "
                       "Remote: 192.0.2.7:80; Reauth: YES; "),
            1u);
  // Blocking the re-authorization drops the held packet instead of injecting it.
  EXPECT_EQ(lines_with("Pended packet injection skipped because of inspection result"), 1u);
  run_until_idle();
  // Once the life's connection is gone and pending work has run, its filter has been deleted.
  EXPECT_TRUE(disconnect_filters().empty());
}

}  // namespace
