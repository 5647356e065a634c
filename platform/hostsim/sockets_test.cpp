// The endpoints the simulator keeps in the system's endpoint tables: sockets bound and closed by
// hand, the lives' own endpoints while they live, and the sockets of a process that ends.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "hostsim/simulator.h"
#include "hostsim_test_support.h"
#include "netio/control/endpoints.h"
#include "wfp/control/os_profile.h"

namespace {

using hostsim_testing::answers;
using hostsim_testing::bytes_of;
using hostsim_testing::events;
using hostsim_testing::HostSimTest;
using hostsim_testing::Seen;
using hostsim_testing::seen;
using netio::control::SocketAddress;
using netio::control::TcpEntry;
using netio::control::TcpState;
using netio::control::UdpEntry;

using hostsim_testing::kSystemProcess;
// Sixteen bytes that the listener's TCP row is expected to carry as its local address;
// SocketAddress::v6 compares them whole.
constexpr std::array<UINT8, 16> kV6Local = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x05};

// Unwraps Endpoint::parse's result directly, so each text passed here must parse.
hostsim::Endpoint endpoint(const char* text) { return *hostsim::Endpoint::parse(text); }

// What the tables held when a layer classified.
struct TablesAt {
  // These are copies taken inside the layer's answer, so table changes after that classify do not
  // alter them.
  std::vector<TcpEntry> tcp;
  std::vector<UdpEntry> udp;
};

// Installs an answer for one layer that snapshots both tables each time the layer classifies. A
// later classify at the same layer overwrites the earlier snapshot. seen_tables is captured by
// reference and must outlive the run.
void look_at_tables_from(UINT16 layer, std::map<UINT16, TablesAt>& seen_tables) {
  answers()[layer] = [layer, &seen_tables](const Seen&, FWPS_CLASSIFY_OUT0* out) {
    seen_tables[layer] = {netio::control::tcp_entries(), netio::control::udp_entries()};
    // Permits only when the write right is present; without it the action stays as it came in.
    if (out->rights & FWPS_RIGHT_ACTION_WRITE) out->actionType = FWP_ACTION_PERMIT;
  };
}

// Reduces a trace to its layer names in order, so a whole close sequence can be compared in one
// EXPECT_EQ.
std::vector<std::string> layers_of(const std::vector<hostsim::TraceEntry>& trace) {
  std::vector<std::string> layers;
  for (const hostsim::TraceEntry& entry : trace) layers.push_back(entry.layer);
  return layers;
}

// Three binds: a UDP socket on the IPv4 wildcard, an IPv6 TCP listener, and a TCP socket bound
// without listening. Each bind classifies once at resource assignment. The tables then show the
// UDP socket and the listener, but no row for the TCP socket that does not listen.
TEST_F(HostSimTest, BoundSocketsAreAssignedOnTheirProcessAndShowInTheirTablesUntilClosed) {
  hostsim::Simulator simulator;
  const hostsim::SocketResult udp = simulator.bind(app_id(), hostsim::Protocol::kUdp, endpoint("0.0.0.0:53"), false);
  const hostsim::SocketResult listener =
      simulator.bind(app_id(), hostsim::Protocol::kTcp, endpoint("[2001:db8::5]:443"), true);
  const hostsim::SocketResult unlistening =
      simulator.bind(app_id(), hostsim::Protocol::kTcp, endpoint("10.0.0.5:8080"), false);
  // ASSERT on the trace size stops the test before trace[0] is indexed below.
  for (const hostsim::SocketResult* socket : {&udp, &listener, &unlistening}) {
    EXPECT_TRUE(socket->bound);
    ASSERT_EQ(socket->trace.size(), 1u);
  }
  EXPECT_EQ(udp.trace[0].layer, "ALE_RESOURCE_ASSIGNMENT_V4");
  EXPECT_EQ(listener.trace[0].layer, "ALE_RESOURCE_ASSIGNMENT_V6");
  // Handles differ per socket, and close() finds a socket by its handle.
  EXPECT_NE(udp.endpoint_handle, listener.endpoint_handle);

  // One classify per bind, in bind order, so seen()[0] is the UDP socket's assignment.
  ASSERT_EQ(seen().size(), 3u);
  const Seen& assignment = seen()[0];
  EXPECT_EQ(assignment.process_id, app_id());
  EXPECT_EQ(assignment.irql, DISPATCH_LEVEL);
  EXPECT_EQ(assignment.metadata.processId, app_id());
  EXPECT_EQ(assignment.metadata.transportEndpointHandle, udp.endpoint_handle);
  EXPECT_EQ(assignment.values[FWPS_FIELD_ALE_RESOURCE_ASSIGNMENT_V4_IP_LOCAL_PORT].value.uint16, 53);
  // 17 is the IP protocol number of UDP.
  EXPECT_EQ(assignment.values[FWPS_FIELD_ALE_RESOURCE_ASSIGNMENT_V4_IP_PROTOCOL].value.uint8, 17);

  const ULONG owner = static_cast<ULONG>(app_id());
  EXPECT_EQ(netio::control::udp_entries(), (std::vector<UdpEntry>{{SocketAddress::v4(0, 0, 0, 0, 53), owner}}));
  // Only the listener has a TCP row; its remote address is an empty v6 address.
  EXPECT_EQ(netio::control::tcp_entries(),
            (std::vector<TcpEntry>{{SocketAddress::v6(kV6Local, 443), SocketAddress{netio::control::kFamilyV6}, owner,
                                    TcpState::kListen}}));

  // Cleared so that only the close's classifies are counted.
  seen().clear();
  // Endpoint closure comes before resource release.
  EXPECT_EQ(layers_of(simulator.close(udp.endpoint_handle)),
            (std::vector<std::string>{"ALE_ENDPOINT_CLOSURE_V4", "ALE_RESOURCE_RELEASE_V4"}));
  ASSERT_EQ(seen().size(), 2u);
  // The release classify is still attributed to the owning process and carries the closed handle.
  EXPECT_EQ(seen()[1].process_id, app_id());
  EXPECT_EQ(seen()[1].metadata.transportEndpointHandle, udp.endpoint_handle);
  EXPECT_TRUE(netio::control::udp_entries().empty());
  // The listener's row remains, because a close acts on one handle only.
  EXPECT_EQ(netio::control::tcp_entries().size(), 1u);
  simulator.close(listener.endpoint_handle);
  simulator.close(unlistening.endpoint_handle);
  EXPECT_TRUE(netio::control::tcp_entries().empty());
  // A closed handle is forgotten, so closing it again throws.
  EXPECT_THROW(simulator.close(udp.endpoint_handle), std::invalid_argument) << "closed already";
}

// The answer blocks and clears the write right, so the block is final. The bind reports unbound,
// adds no row and leaves no handle that close accepts.
TEST_F(HostSimTest, ASocketRefusedAtItsAssignmentIsNotBound) {
  answers()[FWPS_LAYER_ALE_RESOURCE_ASSIGNMENT_V4] = [](const Seen&, FWPS_CLASSIFY_OUT0* out) {
    out->actionType = FWP_ACTION_BLOCK;
    out->rights &= ~FWPS_RIGHT_ACTION_WRITE;
  };
  hostsim::Simulator simulator;
  const hostsim::SocketResult socket =
      simulator.bind(app_id(), hostsim::Protocol::kTcp, endpoint("10.0.0.5:443"), true);
  EXPECT_FALSE(socket.bound);
  EXPECT_EQ(socket.trace.at(0).verdict.action, FWP_ACTION_BLOCK);
  EXPECT_TRUE(netio::control::tcp_entries().empty());
  EXPECT_THROW(simulator.close(socket.endpoint_handle), std::invalid_argument);
}

TEST_F(HostSimTest, ABindThatCannotBeMadeIsRefusedBeforeAnyLayer) {
  hostsim::Simulator simulator;
  // Port 0, process 0x7FFC, handle 0x1000 and ending process 0x7FFC each throw before any layer
  // classifies, so seen() stays empty.
  EXPECT_THROW(simulator.bind(app_id(), hostsim::Protocol::kUdp, endpoint("10.0.0.5:0"), false), std::invalid_argument);
  EXPECT_THROW(simulator.bind(0x7FFC, hostsim::Protocol::kUdp, endpoint("10.0.0.5:53"), false), std::invalid_argument);
  EXPECT_THROW(simulator.close(0x1000), std::invalid_argument);
  EXPECT_THROW(simulator.end_process(0x7FFC), std::invalid_argument);
  EXPECT_TRUE(seen().empty());
}

// A close with and without the resource-release layer (and the endpoint-closure one).
class SocketCloseTest : public HostSimTest, public ::testing::WithParamInterface<const char*> {};

// The profile's flags decide whether endpoint closure and resource release run at all. The
// expected trace is built from the same flags, so a profile with neither flag expects an empty
// trace. The UDP row goes away in every case.
TEST_P(SocketCloseTest, PassesOverTheLayersTheSystemLacksAndLeavesTheTable) {
  const wfp::control::OsProfile profile = *wfp::control::named_os_profile(GetParam());
  // Applied before the bind and close so that both run under this profile.
  wfp::control::apply_os_profile(profile);
  hostsim::Simulator simulator;
  const hostsim::SocketResult socket =
      simulator.bind(app_id(), hostsim::Protocol::kUdp, endpoint("10.0.0.5:5353"), false);
  ASSERT_TRUE(socket.bound);
  EXPECT_EQ(netio::control::udp_entries().size(), 1u);
  const std::vector<hostsim::TraceEntry> trace = simulator.close(socket.endpoint_handle);
  std::vector<std::string> expected;
  if (profile.endpoint_closure) expected.push_back("ALE_ENDPOINT_CLOSURE_V4");
  if (profile.resource_release) expected.push_back("ALE_RESOURCE_RELEASE_V4");
  EXPECT_EQ(layers_of(trace), expected);
  EXPECT_TRUE(netio::control::udp_entries().empty());
}

// gtest names allow only letters, digits and underscores, so dots become underscores: "6.0.6002"
// gives 6_0_6002.
INSTANTIATE_TEST_SUITE_P(Sockets, SocketCloseTest, ::testing::Values("10.0.19045", "6.0.6002"),
                         [](const auto& param_info) {
                           std::string name = param_info.param;
                           for (char& c : name) {
                             if (c == '.') c = '_';
                           }
                           return name;
                         });

// The TCP row is absent at auth-connect, is established at the stream layer, is still there at
// release, and is gone once run returns.
TEST_F(HostSimTest, ATcpLifeIsInTheTableFromItsEstablishmentToItsClose) {
  std::map<UINT16, TablesAt> tables;
  for (UINT16 layer : {FWPS_LAYER_ALE_AUTH_CONNECT_V4, FWPS_LAYER_STREAM_V4, FWPS_LAYER_ALE_RESOURCE_RELEASE_V4}) {
    look_at_tables_from(layer, tables);
  }
  hostsim::LifeScript life = tcp_out();
  // A single send makes the life pass the stream layer.
  life.steps = {{hostsim::Step::Kind::kSend, 0, bytes_of("hello")}};
  hostsim::Simulator simulator;
  simulator.run(life);
  EXPECT_TRUE(tables[FWPS_LAYER_ALE_AUTH_CONNECT_V4].tcp.empty());
  // Both later snapshots must equal this one row, so the row made at establishment is unchanged
  // through release.
  const std::vector<TcpEntry> established{{SocketAddress::v4(10, 0, 0, 5, 49152), SocketAddress::v4(192, 0, 2, 7, 80),
                                           static_cast<ULONG>(app_id()), TcpState::kEstablished}};
  EXPECT_EQ(tables[FWPS_LAYER_STREAM_V4].tcp, established);
  EXPECT_EQ(tables[FWPS_LAYER_ALE_RESOURCE_RELEASE_V4].tcp, established);
  EXPECT_TRUE(netio::control::tcp_entries().empty());
  EXPECT_TRUE(netio::control::udp_entries().empty());
}

// For UDP the row is absent while assignment classifies, is present at connect and release, and is
// removed after.
TEST_F(HostSimTest, AUdpLifeIsInTheTableFromItsAssignmentToItsRelease) {
  std::map<UINT16, TablesAt> tables;
  for (UINT16 layer :
       {FWPS_LAYER_ALE_RESOURCE_ASSIGNMENT_V4, FWPS_LAYER_ALE_AUTH_CONNECT_V4, FWPS_LAYER_ALE_RESOURCE_RELEASE_V4}) {
    look_at_tables_from(layer, tables);
  }
  // Reuses the outgoing TCP script and changes only its protocol and steps.
  hostsim::LifeScript life = tcp_out();
  life.protocol = hostsim::Protocol::kUdp;
  life.steps = {{hostsim::Step::Kind::kSend, 0, bytes_of("query")}};
  hostsim::Simulator simulator;
  simulator.run(life);
  EXPECT_TRUE(tables[FWPS_LAYER_ALE_RESOURCE_ASSIGNMENT_V4].udp.empty());
  const std::vector<UdpEntry> bound{{SocketAddress::v4(10, 0, 0, 5, 49152), static_cast<ULONG>(app_id())}};
  EXPECT_EQ(tables[FWPS_LAYER_ALE_AUTH_CONNECT_V4].udp, bound);
  EXPECT_EQ(tables[FWPS_LAYER_ALE_RESOURCE_RELEASE_V4].udp, bound);
  EXPECT_TRUE(netio::control::udp_entries().empty());
  EXPECT_TRUE(netio::control::tcp_entries().empty());
}

// Ignores creations. Holds seen_mutex while appending, and writes the id as decimal text to match
// the expected string.
void note_exit(HANDLE, HANDLE process_id, BOOLEAN create) {
  if (create) return;
  std::lock_guard lock(hostsim_testing::seen_mutex());
  events().push_back("exit " + std::to_string(reinterpret_cast<ULONG_PTR>(process_id)));
}

// The other process owns a UDP socket and a TCP listener. Ending it reports the exit, then yields
// four classifies run in the System process whose metadata names the ended process. Only the app's
// UDP row survives.
TEST_F(HostSimTest, AnEndingProcessIsToldOfThenItsSocketsCloseOnTheSystemThread) {
  km::control::ProcessSpec spec;
  spec.image_file = u"C:\\Program Files\\Other\\other.exe";
  testing_support::TestProcess other(spec);
  ASSERT_NE(other.get(), nullptr);
  hostsim::Simulator simulator;
  const hostsim::SocketResult mine = simulator.bind(app_id(), hostsim::Protocol::kUdp, endpoint("10.0.0.5:53"), false);
  simulator.bind(other.id(), hostsim::Protocol::kUdp, endpoint("10.0.0.5:5353"), false);
  simulator.bind(other.id(), hostsim::Protocol::kTcp, endpoint("10.0.0.5:80"), true);
  // Registered after the binds, with events and seen cleared next, so only end_process's effects
  // are counted.
  ASSERT_EQ(PsSetCreateProcessNotifyRoutine(&note_exit, FALSE), STATUS_SUCCESS);
  events().clear();
  seen().clear();

  const std::vector<hostsim::TraceEntry> trace = simulator.end_process(other.id(), STATUS_SUCCESS);
  // TRUE removes the routine; this is done before any ASSERT can end the test with it still
  // registered.
  EXPECT_EQ(PsSetCreateProcessNotifyRoutine(&note_exit, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(trace.size(), 4u);
  ASSERT_FALSE(events().empty());
  // The exit notice is the first event.
  EXPECT_EQ(events().front(), "exit " + std::to_string(other.id()));
  ASSERT_EQ(seen().size(), 4u);
  for (const Seen& s : seen()) {
    EXPECT_EQ(s.process_id, kSystemProcess);
    EXPECT_EQ(s.metadata.processId, other.id());
  }
  EXPECT_TRUE(netio::control::tcp_entries().empty());
  EXPECT_EQ(netio::control::udp_entries(),
            (std::vector<UdpEntry>{{SocketAddress::v4(10, 0, 0, 5, 53), static_cast<ULONG>(app_id())}}));
  // Closes the app's socket so the tables end empty.
  simulator.close(mine.endpoint_handle);
}

}  // namespace
