// Lives whose ALE authorization a callout pends, as a filter driver holds a connection until it has
// a decision: a connect completed from an APC of the connecting thread, accepts and first datagrams
// that reach their receiver only through the clone the callout injects again, and connections that
// go on while another is held.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "hostsim/simulator.h"
#include "hostsim_test_support.h"
#include "km/image.h"
#include "ndis/control/ledger.h"
#include "ndis/control/shapes.h"
#include "testing/kernel/background_thread.h"
#include "testing/kernel/process_fixtures.h"
#include "wfp/control/flows.h"
#include "wfp/control/pend.h"
#include "wfp/control/transport_injection.h"
#include "wfp/injection.h"
#include "wfp/net_buffer_lists.h"
#include "wfp/pend.h"
#include "wfp/transport_injection.h"

namespace {

using hostsim::Outcome;
using hostsim::Step;
using hostsim_testing::HostSimTest;
using hostsim_testing::Seen;
using hostsim_testing::answers;
using hostsim_testing::bytes_of;
using wfp::control::ReauthorizationMode;

// What a driver declares for the APC routines it looks up by name.
enum KAPC_ENVIRONMENT { OriginalApcEnvironment };
using KernelRoutine = VOID (*)(PKAPC, PKNORMAL_ROUTINE*, PVOID*, PVOID*, PVOID*);
using InitializeApcRoutine = VOID (*)(PKAPC, PKTHREAD, KAPC_ENVIRONMENT, KernelRoutine, PVOID, PKNORMAL_ROUTINE,
                                      KPROCESSOR_MODE, PVOID);
using InsertQueueApcRoutine = BOOLEAN (*)(PKAPC, PVOID, PVOID, KPRIORITY);

template <typename Routine>
Routine system_routine(const char16_t* name) {
  UNICODE_STRING text;
  RtlInitUnicodeString(&text, name);
  return reinterpret_cast<Routine>(MmGetSystemRoutineAddress(&text));
}

bool is_reauthorization(const Seen& s, UINT32 flags_position) {
  return (s.values[flags_position].value.uint32 & FWP_CONDITION_FLAG_IS_REAUTHORIZE) != 0;
}

void pend_and_absorb(const Seen& s, FWPS_CLASSIFY_OUT0* out, HANDLE* context) {
  ASSERT_EQ(FwpsPendOperation0(s.metadata.completionHandle, context), STATUS_SUCCESS);
  out->actionType = FWP_ACTION_BLOCK;
  out->flags |= FWPS_CLASSIFY_OUT_FLAG_ABSORB;
  out->rights &= ~FWPS_RIGHT_ACTION_WRITE;
}

// What the pending callouts keep between their calls.
struct Held {
  HANDLE context = nullptr;
  NET_BUFFER_LIST* clone = nullptr;
  KAPC apc{};
  ULONG_PTR apc_process = 0;
  KIRQL apc_irql = 0xFF;
};

Held& held() {
  static Held state;
  return state;
}

// The kernel routine of the APC a pending connect queues to its own thread: completes the
// operation, as a driver's decision would.
VOID complete_from_apc(PKAPC, PKNORMAL_ROUTINE*, PVOID*, PVOID*, PVOID*) {
  held().apc_process = reinterpret_cast<ULONG_PTR>(PsGetCurrentProcessId());
  held().apc_irql = KeGetCurrentIrql();
  FwpsCompleteOperation0(held().context, nullptr);
}

VOID free_clone(PVOID, NET_BUFFER_LIST* list, BOOLEAN) { FwpsFreeCloneNetBufferList0(list, 0); }

class PendedLifeTest : public HostSimTest, public ::testing::WithParamInterface<ReauthorizationMode> {
 protected:
  void SetUp() override {
    HostSimTest::SetUp();
    held() = Held{};
    wfp::control::set_reauthorization_mode(GetParam());
    ASSERT_EQ(FwpsInjectionHandleCreate0(AF_INET, FWPS_INJECTION_TYPE_TRANSPORT, &injection_), STATUS_SUCCESS);
  }
  void TearDown() override {
    completer_.reset();
    EXPECT_TRUE(ndis::control::ledger().empty());
    EXPECT_TRUE(wfp::control::live_flows().empty());
    for (const auto& operation : wfp::control::pended_operations()) {
      EXPECT_EQ(operation.state, wfp::control::PendState::kReauthorized) << operation.id;
    }
    EXPECT_EQ(FwpsInjectionHandleDestroy0(injection_), STATUS_SUCCESS);
    HostSimTest::TearDown();
  }

  // The connect pends and queues an APC to its thread that completes it; the re-authorization
  // answers `verdict`.
  void pend_connect_until_apc(FWP_ACTION_TYPE verdict) {
    answers()[FWPS_LAYER_ALE_AUTH_CONNECT_V4] = [verdict](const Seen& s, FWPS_CLASSIFY_OUT0* out) {
      if (is_reauthorization(s, FWPS_FIELD_ALE_AUTH_CONNECT_V4_FLAGS)) {
        out->actionType = verdict;
        return;
      }
      pend_and_absorb(s, out, &held().context);
      auto initialize = system_routine<InitializeApcRoutine>(u"KeInitializeApc");
      auto insert = system_routine<InsertQueueApcRoutine>(u"KeInsertQueueApc");
      initialize(&held().apc, KeGetCurrentThread(), OriginalApcEnvironment, complete_from_apc, nullptr, nullptr,
                 KernelMode, nullptr);
      EXPECT_TRUE(insert(&held().apc, nullptr, nullptr, 0));
    };
  }

  // The accept clones its packet (from the IP header) and pends; `after` later a system thread of
  // the callout's completes it and injects the clone as received (unless `inject` is false), as a
  // driver's work item does once it has a decision.
  void pend_accept(platform::Time after, bool inject, FWP_ACTION_TYPE verdict = FWP_ACTION_PERMIT) {
    KeInitializeEvent(&pended_, NotificationEvent, FALSE);
    answers()[FWPS_LAYER_ALE_AUTH_RECV_ACCEPT_V4] = [this, verdict](const Seen& s, FWPS_CLASSIFY_OUT0* out) {
      if (is_reauthorization(s, FWPS_FIELD_ALE_AUTH_RECV_ACCEPT_V4_FLAGS)) {
        out->actionType = verdict;
        return;
      }
      auto* packet = static_cast<NET_BUFFER_LIST*>(s.layer_data);
      const ULONG headers = s.metadata.ipHeaderSize + s.metadata.transportHeaderSize;
      NET_BUFFER* nb = NET_BUFFER_LIST_FIRST_NB(packet);
      ASSERT_EQ(NdisRetreatNetBufferDataStart(nb, headers, 0, nullptr), NDIS_STATUS_SUCCESS);
      ASSERT_EQ(FwpsAllocateCloneNetBufferList0(packet, nullptr, nullptr, 0, &held().clone), STATUS_SUCCESS);
      NdisAdvanceNetBufferDataStart(nb, headers, FALSE, nullptr);
      pend_and_absorb(s, out, &held().context);
      KeSetEvent(&pended_, 0, FALSE);
    };
    completer_ = std::make_unique<testing_support::BackgroundThread>([this, after, inject] {
      KeWaitForSingleObject(&pended_, Executive, KernelMode, FALSE, nullptr);
      LARGE_INTEGER delay;
      delay.QuadPart = -after;
      KeDelayExecutionThread(KernelMode, FALSE, &delay);
      FwpsCompleteOperation0(held().context, nullptr);
      if (inject) inject_clone();
    });
  }

  // A connect to `held_port` pends; `after` later a system thread of the callout's completes it
  // and its re-authorization permits it. A connect to `refused_port` is blocked, any other
  // permitted. Each connect's thread is recorded by remote port.
  void pend_connect_to(USHORT held_port, USHORT refused_port, platform::Time after) {
    KeInitializeEvent(&pended_, NotificationEvent, FALSE);
    answers()[FWPS_LAYER_ALE_AUTH_CONNECT_V4] = [this, held_port, refused_port](const Seen& s, FWPS_CLASSIFY_OUT0* out) {
      const USHORT port = s.values[FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_REMOTE_PORT].value.uint16;
      out->actionType = port == refused_port ? FWP_ACTION_BLOCK : FWP_ACTION_PERMIT;
      if (is_reauthorization(s, FWPS_FIELD_ALE_AUTH_CONNECT_V4_FLAGS)) return;
      {
        std::lock_guard lock(hostsim_testing::seen_mutex());
        connect_threads_[port] = {s.process_id, reinterpret_cast<ULONG_PTR>(PsGetCurrentThreadId())};
      }
      if (port != held_port) return;
      pend_and_absorb(s, out, &held().context);
      KeSetEvent(&pended_, 0, FALSE);
    };
    completer_ = std::make_unique<testing_support::BackgroundThread>([this, after] {
      KeWaitForSingleObject(&pended_, Executive, KernelMode, FALSE, nullptr);
      LARGE_INTEGER delay;
      delay.QuadPart = -after;
      KeDelayExecutionThread(KernelMode, FALSE, &delay);
      FwpsCompleteOperation0(held().context, nullptr);
    });
  }

  void inject_clone() {
    EXPECT_EQ(FwpsInjectTransportReceiveAsync0(injection_, nullptr, nullptr, 0, AF_INET, 1, 3, 3, held().clone,
                                               free_clone, nullptr),
              STATUS_SUCCESS);
    held().clone = nullptr;
  }

  KEVENT pended_{};
  std::unique_ptr<testing_support::BackgroundThread> completer_;
  // The process and thread of each connect, by remote port.
  std::map<USHORT, std::pair<ULONG_PTR, ULONG_PTR>> connect_threads_;
  HANDLE injection_ = nullptr;
};

TEST_P(PendedLifeTest, APendedConnectWaitsOnItsThreadWhichRunsTheApcThatCompletesIt) {
  pend_connect_until_apc(FWP_ACTION_PERMIT);
  hostsim::LifeScript life = tcp_out();
  life.steps = {{Step::Kind::kSend, 0, bytes_of("after the wait")}};
  hostsim::Simulator simulator;
  hostsim::LifeResult result = simulator.run(life);
  EXPECT_EQ(result.outcome, Outcome::kClosed);
  EXPECT_EQ(held().apc_process, app_id());
  EXPECT_EQ(held().apc_irql, APC_LEVEL);
  ASSERT_GE(result.trace.size(), 4u);
  EXPECT_NE(result.trace[1].verdict.pended_operation, 0u);
  EXPECT_EQ(result.trace[1].out_flags & FWPS_CLASSIFY_OUT_FLAG_ABSORB, FWPS_CLASSIFY_OUT_FLAG_ABSORB);
  EXPECT_EQ(result.trace[2].layer, "ALE_AUTH_CONNECT_V4");
  EXPECT_TRUE(result.trace[2].reauthorization);
  EXPECT_EQ(result.trace[2].verdict.action, FWP_ACTION_PERMIT);
  EXPECT_EQ(result.outbound.delivered, bytes_of("after the wait"));
}

TEST_P(PendedLifeTest, AConnectRefusedOnReauthorizationIsBlocked) {
  pend_connect_until_apc(FWP_ACTION_BLOCK);
  hostsim::LifeScript life = tcp_out();
  life.steps = {{Step::Kind::kSend, 0, bytes_of("never sent")}};
  hostsim::Simulator simulator;
  hostsim::LifeResult result = simulator.run(life);
  EXPECT_EQ(result.outcome, Outcome::kBlocked);
  EXPECT_EQ(result.flow_id, 0u);
  EXPECT_TRUE(result.outbound.delivered.empty());
}

TEST_P(PendedLifeTest, AConnectNeverCompletedEndsTheLifeAsPendedAfterTheTimeout) {
  answers()[FWPS_LAYER_ALE_AUTH_CONNECT_V4] = [](const Seen& s, FWPS_CLASSIFY_OUT0* out) {
    if (!is_reauthorization(s, FWPS_FIELD_ALE_AUTH_CONNECT_V4_FLAGS)) pend_and_absorb(s, out, &held().context);
  };
  hostsim::HostConfig config;
  config.pend_timeout = platform::seconds(30);
  hostsim::Simulator simulator(config);
  const platform::Time start = platform::scheduler().interrupt_time();
  hostsim::LifeResult result = simulator.run(tcp_out());
  EXPECT_EQ(result.outcome, Outcome::kPended);
  EXPECT_EQ(platform::scheduler().interrupt_time() - start, platform::seconds(30));
  ASSERT_EQ(wfp::control::pended_operations().size(), 1u);
  EXPECT_EQ(wfp::control::pended_operations()[0].state, wfp::control::PendState::kParked);
  FwpsCompleteOperation0(held().context, nullptr);  // so the engine is left clean
  advance(platform::milliseconds(1));
}

TEST_P(PendedLifeTest, APendedInboundTcpConnectionIsAcceptedOnlyThroughItsReinjectedClone) {
  pend_accept(platform::milliseconds(250), true);
  hostsim::LifeScript life = tcp_in();
  life.steps = {{Step::Kind::kReceive, 0, bytes_of("hello")}};
  hostsim::Simulator simulator;
  const platform::Time start = platform::scheduler().interrupt_time();
  hostsim::LifeResult result = simulator.run(life);
  EXPECT_EQ(result.outcome, Outcome::kClosed);
  EXPECT_EQ(result.inbound.delivered, bytes_of("hello"));
  ASSERT_GE(result.trace.size(), 3u);
  EXPECT_TRUE(result.trace[2].reauthorization);
  EXPECT_EQ(result.trace[2].layer, "ALE_AUTH_RECV_ACCEPT_V4");
  EXPECT_GE(result.trace[2].time, start + platform::milliseconds(250));
}

TEST_P(PendedLifeTest, APendedAcceptWhoseCloneNeverComesBackNeverReachesTheListener) {
  pend_accept(platform::milliseconds(10), false);
  hostsim::HostConfig config;
  config.pend_timeout = platform::seconds(5);
  hostsim::LifeScript life = tcp_in();
  life.steps = {{Step::Kind::kReceive, 0, bytes_of("hello")}};
  hostsim::Simulator simulator(config);
  hostsim::LifeResult result = simulator.run(life);
  EXPECT_EQ(result.outcome, Outcome::kPended);
  EXPECT_TRUE(result.inbound.delivered.empty());
  ASSERT_EQ(wfp::control::pended_operations().size(), 1u);
  EXPECT_EQ(wfp::control::pended_operations()[0].state, wfp::control::PendState::kAwaitingInjection);
  // Long after the life, the clone comes back; the packet it pinned goes with the simulator.
  completer_->join();
  inject_clone();
  advance(platform::milliseconds(1));
}

TEST_P(PendedLifeTest, AFirstInboundDatagramReachesTheListenerThroughTheClonesReauthorization) {
  pend_accept(platform::milliseconds(40), true);
  hostsim::LifeScript life = tcp_in();
  life.protocol = hostsim::Protocol::kUdp;
  life.steps = {{Step::Kind::kReceive, 0, bytes_of("query")},
                {Step::Kind::kSend, platform::milliseconds(1), bytes_of("answer")},
                {Step::Kind::kReceive, 0, bytes_of("thanks")}};
  hostsim::Simulator simulator;
  hostsim::LifeResult result = simulator.run(life);
  EXPECT_EQ(result.outcome, Outcome::kClosed);
  EXPECT_EQ(result.inbound.delivered, bytes_of("querythanks"));
  EXPECT_EQ(result.inbound.absorbed, 5u);  // the original; its clone is what arrived
  EXPECT_EQ(result.outbound.delivered, bytes_of("answer"));
}

TEST_P(PendedLifeTest, AFirstInboundDatagramRefusedOnReauthorizationIsDropped) {
  pend_accept(platform::milliseconds(40), true, FWP_ACTION_BLOCK);
  hostsim::LifeScript life = tcp_in();
  life.protocol = hostsim::Protocol::kUdp;
  life.steps = {{Step::Kind::kReceive, 0, bytes_of("query")}};
  hostsim::Simulator simulator;
  hostsim::LifeResult result = simulator.run(life);
  EXPECT_EQ(result.outcome, Outcome::kBlocked);
  EXPECT_TRUE(result.inbound.delivered.empty());
  EXPECT_EQ(result.inbound.absorbed, 5u);
}

// An outbound first datagram absorbed by a pended connect: lost, unless the callout injects its
// clone once the connect is re-authorized.
TEST_P(PendedLifeTest, AnAbsorbedFirstDatagramIsLostUnlessInjectedAgain) {
  for (bool reinject : {false, true}) {
    SCOPED_TRACE(reinject ? "injected again" : "not injected");
    hostsim_testing::seen().clear();
    pend_connect_until_apc(FWP_ACTION_PERMIT);
    auto pend = answers()[FWPS_LAYER_ALE_AUTH_CONNECT_V4];
    answers()[FWPS_LAYER_ALE_AUTH_CONNECT_V4] = [this, pend, reinject](const Seen& s, FWPS_CLASSIFY_OUT0* out) {
      if (!is_reauthorization(s, FWPS_FIELD_ALE_AUTH_CONNECT_V4_FLAGS)) {
        auto* datagram = static_cast<NET_BUFFER_LIST*>(s.layer_data);
        EXPECT_EQ(ndis::control::data_of(datagram), bytes_of("ping"));
        EXPECT_EQ(FwpsAllocateCloneNetBufferList0(datagram, nullptr, nullptr, 0, &held().clone), STATUS_SUCCESS);
        pend(s, out);
        return;
      }
      pend(s, out);
      if (!reinject) {
        FwpsFreeCloneNetBufferList0(held().clone, 0);
        return;
      }
      UCHAR remote[4] = {192, 0, 2, 7};
      FWPS_TRANSPORT_SEND_PARAMS0 send{};
      send.remoteAddress = remote;
      EXPECT_EQ(FwpsInjectTransportSendAsync0(injection_, nullptr, s.metadata.transportEndpointHandle, 0, &send, AF_INET,
                                              1, held().clone, free_clone, nullptr),
                STATUS_SUCCESS);
    };
    hostsim::LifeScript life = tcp_out();
    life.protocol = hostsim::Protocol::kUdp;
    life.steps = {{Step::Kind::kSend, 0, bytes_of("ping")},
                  {Step::Kind::kReceive, 0, bytes_of("pong")},
                  {Step::Kind::kSend, 0, bytes_of("ping2")}};
    hostsim::Simulator simulator;
    hostsim::LifeResult result = simulator.run(life);
    EXPECT_EQ(result.outcome, Outcome::kClosed);
    EXPECT_EQ(result.outbound.absorbed, 4u);
    EXPECT_EQ(result.outbound.delivered, bytes_of(reinject ? "pingping2" : "ping2"));
    EXPECT_EQ(result.inbound.delivered, bytes_of("pong"));
  }
}

// A connection to `port` from its own local port.
hostsim::LifeScript connection_to(hostsim::LifeScript life, USHORT port) {
  life.name = "to " + std::to_string(port);
  life.remote.port = port;
  life.local.port = static_cast<USHORT>(40000 + port);
  return life;
}

// The conversation of a connection opened while another is held: it plays and closes at once.
void play_conversation(hostsim::Connection& connection) {
  connection.play({Step::Kind::kSend, 0, bytes_of("hello")});
  connection.play({Step::Kind::kReceive, 0, bytes_of("world")});
  connection.play({Step::Kind::kFin, 0, {}});
  connection.play({Step::Kind::kPeerFin, 0, {}});
  hostsim::LifeResult result = connection.close();
  EXPECT_EQ(result.outcome, Outcome::kClosed);
  EXPECT_EQ(result.outbound.delivered, bytes_of("hello"));
  EXPECT_EQ(result.inbound.delivered, bytes_of("world"));
}

// Waits for each connection to leave kOpening, which takes no virtual time.
void wait_opened(hostsim::Simulator& simulator, std::initializer_list<const hostsim::Connection*> connections) {
  const platform::Time start = platform::scheduler().interrupt_time();
  auto opening = [&] {
    return std::any_of(connections.begin(), connections.end(),
                       [](const hostsim::Connection* c) { return c->state() == hostsim::ConnectionState::kOpening; });
  };
  while (opening()) ASSERT_TRUE(simulator.wait_for_opening(start + platform::seconds(1)));
  EXPECT_EQ(platform::scheduler().interrupt_time(), start);
}

// A held connect stops neither the driving thread nor the connections opened after it, each on a
// thread of its own of the process: one opens, plays and closes, one is refused; the held one
// opens when its re-authorization comes, later in virtual time, and then plays.
TEST_P(PendedLifeTest, ConnectionsGoOnWhileAConnectIsHeld) {
  constexpr USHORT kHeld = 80;
  constexpr USHORT kOther = 8080;
  constexpr USHORT kRefused = 81;
  pend_connect_to(kHeld, kRefused, platform::seconds(2));
  hostsim::Simulator simulator;
  const platform::Time start = platform::scheduler().interrupt_time();
  std::unique_ptr<hostsim::Connection> held_connection = simulator.open(connection_to(tcp_out(), kHeld));
  std::unique_ptr<hostsim::Connection> other = simulator.open(connection_to(tcp_out(), kOther));
  std::unique_ptr<hostsim::Connection> refused = simulator.open(connection_to(tcp_out(), kRefused));
  EXPECT_EQ(held_connection->state(), hostsim::ConnectionState::kOpening);
  EXPECT_EQ(held_connection->flow_id(), 0u) << "no flow while held";
  wait_opened(simulator, {other.get(), refused.get()});
  ASSERT_EQ(other->state(), hostsim::ConnectionState::kOpen);
  EXPECT_NE(other->flow_id(), 0u);
  EXPECT_EQ(wfp::control::live_flows(), std::vector<UINT64>{other->flow_id()});
  EXPECT_EQ(refused->flow_id(), 0u);
  play_conversation(*other);
  EXPECT_EQ(other->flow_id(), 0u) << "closed";
  EXPECT_EQ(other->state(), hostsim::ConnectionState::kEnded);
  ASSERT_EQ(refused->state(), hostsim::ConnectionState::kEnded);
  EXPECT_EQ(refused->close().outcome, Outcome::kBlocked);
  EXPECT_EQ(held_connection->state(), hostsim::ConnectionState::kOpening);
  EXPECT_THROW(held_connection->play({Step::Kind::kSend, 0, bytes_of("too soon")}), std::logic_error);
  EXPECT_EQ(platform::scheduler().interrupt_time(), start);

  // Each connect ran on a thread of its own of the application.
  ASSERT_EQ(connect_threads_.size(), 3u);
  std::set<ULONG_PTR> threads;
  for (const auto& [port, thread] : connect_threads_) {
    EXPECT_EQ(thread.first, app_id()) << port;
    threads.insert(thread.second);
  }
  EXPECT_EQ(threads.size(), 3u);

  // The wait may first end for the connections that opened before it.
  while (held_connection->state() == hostsim::ConnectionState::kOpening) {
    ASSERT_TRUE(simulator.wait_for_opening(start + platform::seconds(10)));
  }
  // The re-authorization comes once the operation is completed (the engine's thread takes it a
  // clock unit later).
  const platform::Time opened_at = platform::scheduler().interrupt_time();
  EXPECT_GE(opened_at, start + platform::seconds(2));
  EXPECT_LT(opened_at, start + platform::seconds(2) + platform::milliseconds(1));
  ASSERT_EQ(held_connection->state(), hostsim::ConnectionState::kOpen);
  held_connection->play({Step::Kind::kSend, platform::milliseconds(5), bytes_of("late")});
  hostsim::LifeResult result = held_connection->close();
  EXPECT_EQ(result.outcome, Outcome::kClosed);
  EXPECT_EQ(result.outbound.delivered, bytes_of("late"));
  ASSERT_GE(result.trace.size(), 3u);
  EXPECT_TRUE(result.trace[2].reauthorization);
  EXPECT_EQ(result.trace[2].time, opened_at);
  EXPECT_EQ(result.trace.back().time, opened_at + platform::milliseconds(5));
  EXPECT_THROW(held_connection->play({Step::Kind::kSend, 0, bytes_of("closed")}), std::logic_error);
  EXPECT_THROW(held_connection->close(), std::logic_error);

  // Nothing left to open: the wait ends at its deadline.
  const platform::Time now = platform::scheduler().interrupt_time();
  EXPECT_FALSE(simulator.wait_for_opening(now + platform::seconds(1)));
  EXPECT_EQ(platform::scheduler().interrupt_time(), now + platform::seconds(1));
}

// A held accept waits for its re-injected clone on the connection's thread, while another
// connection opens, plays and closes.
TEST_P(PendedLifeTest, ConnectionsGoOnWhileAnAcceptIsHeld) {
  pend_accept(platform::milliseconds(250), true);
  hostsim::Simulator simulator;
  const platform::Time start = platform::scheduler().interrupt_time();
  std::unique_ptr<hostsim::Connection> accepted = simulator.open(tcp_in());
  std::unique_ptr<hostsim::Connection> other = simulator.open(tcp_out());
  wait_opened(simulator, {other.get()});
  ASSERT_EQ(other->state(), hostsim::ConnectionState::kOpen);
  play_conversation(*other);
  EXPECT_EQ(accepted->state(), hostsim::ConnectionState::kOpening);
  while (accepted->state() == hostsim::ConnectionState::kOpening) {
    ASSERT_TRUE(simulator.wait_for_opening(start + platform::seconds(10)));
  }
  EXPECT_GE(platform::scheduler().interrupt_time(), start + platform::milliseconds(250));
  ASSERT_EQ(accepted->state(), hostsim::ConnectionState::kOpen);
  accepted->play({Step::Kind::kReceive, 0, bytes_of("hello")});
  hostsim::LifeResult result = accepted->close();
  EXPECT_EQ(result.outcome, Outcome::kClosed);
  EXPECT_EQ(result.inbound.delivered, bytes_of("hello"));
  ASSERT_GE(result.trace.size(), 3u);
  EXPECT_TRUE(result.trace[2].reauthorization);
}

INSTANTIATE_TEST_SUITE_P(Modes, PendedLifeTest,
                         ::testing::Values(ReauthorizationMode::kInsideCall, ReauthorizationMode::kEngineThread),
                         [](const auto& param_info) {
                           return param_info.param == ReauthorizationMode::kInsideCall ? "InsideCall" : "EngineThread";
                         });

// Each connecting thread's pend, completed by an APC the connect queues to that thread: lives on
// several threads share no state of the callout's.
struct ThreadPend {
  HANDLE context = nullptr;
  KAPC apc{};
};
thread_local ThreadPend t_pend;

VOID complete_own_pend(PKAPC, PKNORMAL_ROUTINE*, PVOID*, PVOID*, PVOID*) {
  FwpsCompleteOperation0(t_pend.context, nullptr);
}

using ConcurrentPendedLivesTest = HostSimTest;

// Two simulators play pended connects at once, each on a system thread and in a process of its
// own, with endpoint handles of their own: each life sees its own re-authorization.
TEST_F(ConcurrentPendedLivesTest, SimulatorsOnTwoThreadsEachGetTheirLivesReauthorizations) {
  answers()[FWPS_LAYER_ALE_AUTH_CONNECT_V4] = [](const Seen& s, FWPS_CLASSIFY_OUT0* out) {
    if (is_reauthorization(s, FWPS_FIELD_ALE_AUTH_CONNECT_V4_FLAGS)) {
      out->actionType = FWP_ACTION_PERMIT;
      return;
    }
    pend_and_absorb(s, out, &t_pend.context);
    auto initialize = system_routine<InitializeApcRoutine>(u"KeInitializeApc");
    auto insert = system_routine<InsertQueueApcRoutine>(u"KeInsertQueueApc");
    initialize(&t_pend.apc, KeGetCurrentThread(), OriginalApcEnvironment, complete_own_pend, nullptr, nullptr,
               KernelMode, nullptr);
    EXPECT_TRUE(insert(&t_pend.apc, nullptr, nullptr, 0));
  };
  km::control::ProcessSpec spec;
  spec.image_file = u"C:\\Program Files\\App\\second.exe";
  testing_support::TestProcess second(spec);
  constexpr int kLives = 10;
  struct Played {
    std::vector<hostsim::LifeResult> results;
  } played[2];
  auto play = [&](int which) {
    hostsim::HostConfig config;
    config.first_endpoint_handle = which == 0 ? 0x1000 : 0x100000;
    hostsim::Simulator simulator(config);
    hostsim::LifeScript life = tcp_out();
    if (which == 1) life.process_id = second.id();
    for (int i = 0; i < kLives; ++i) played[which].results.push_back(simulator.run(life));
  };
  {
    testing_support::BackgroundThread first_thread([&] { play(0); });
    testing_support::BackgroundThread second_thread([&] { play(1); });
  }
  for (int which : {0, 1}) {
    SCOPED_TRACE(which);
    ASSERT_EQ(played[which].results.size(), static_cast<size_t>(kLives));
    for (const hostsim::LifeResult& result : played[which].results) {
      EXPECT_EQ(result.outcome, Outcome::kClosed);
      EXPECT_EQ(result.endpoint_handle & 0xFFF00000, which == 0 ? 0u : 0x100000u);
      ASSERT_GE(result.trace.size(), 3u);
      EXPECT_NE(result.trace[1].verdict.pended_operation, 0u);
      EXPECT_TRUE(result.trace[2].reauthorization);
      EXPECT_EQ(result.trace[2].verdict.action, FWP_ACTION_PERMIT);
    }
  }
  EXPECT_EQ(wfp::control::pended_operations().size(), 2u * kLives);
}

}  // namespace
