#include "endpoint_sockets.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/scheduler.h"
#include "corbel/components.h"
#include "corbel/vconn_helper.h"
#include "hostsim/simulator.h"
#include "inputs/line_words.h"
#include "km/status.h"
#include "output/report.h"
#include "output/run_events.h"
#include "wfp/control/os_profile.h"

namespace nphost {
namespace {

// The endpoint-table monitor's period (14.851 s): without the resource-release layer a closed
// socket's owner goes at its next snapshot.
constexpr platform::Time kEndpointMonitorPeriod = 148'510'000;

// The peer request 0 names beside each socket's address; the store answers by the local address.
constexpr char kExamplePeer[] = "198.51.100.9:50123";

// The address request 0 asks for: the socket's own, or for a socket bound to every address the
// example host's (10.0.0.5, 2001:db8::5).
hostsim::Endpoint asked_address(const hostsim::Endpoint& bound) {
  const bool any = std::all_of(bound.address.bytes.begin(), bound.address.bytes.end(), [](UINT8 b) { return b == 0; });
  if (!any) return bound;
  const char* host = bound.address.family == kNetAddrFamilyIPv4 ? "10.0.0.5:1" : "[2001:db8::5]:1";
  hostsim::Endpoint asked = *hostsim::Endpoint::parse(host);
  asked.port = bound.port;
  return asked;
}

const char* protocol_text(hostsim::Protocol protocol) { return protocol == hostsim::Protocol::kTcp ? "tcp" : "udp"; }

}  // namespace

EndpointSockets::EndpointSockets(const SocketsFile& file)
    : file_(file), processes_(file.processes), simulator_(std::make_unique<hostsim::Simulator>()) {
  for (const SocketLine& line : file_.binds) {
    if (line.before_gatrel) bound_before_ok_ &= bind(line);
  }
}

EndpointSockets::~EndpointSockets() {
  if (simulator_ == nullptr) return;
  for (Bound& socket : bound_) {
    if (socket.endpoint_handle != 0) simulator_->close(socket.endpoint_handle);
  }
}

bool EndpointSockets::bind(const SocketLine& line) {
  const hostsim::SocketResult result = simulator_->bind(line.process_id, line.protocol, line.local, line.listening);
  char text[160];
  std::snprintf(text, sizeof text, "%s %s %s bound %s Gatrel by process %lu, endpoint 0x%llX",
                protocol_text(line.protocol), line.listening ? "listener" : "socket", line.local.text().c_str(),
                line.before_gatrel ? "before" : "after", static_cast<unsigned long>(line.process_id),
                static_cast<unsigned long long>(result.endpoint_handle));
  bound_.push_back({&line, result.bound ? result.endpoint_handle : 0});
  return report(result.bound, text);
}

bool EndpointSockets::report_owners(const DriverImage& corbel, const char* when) {
  auto* call = corbel.routine<decltype(Component_Lock_And_Call_User_Control_Fn)>(
      "Component_Lock_And_Call_User_Control_Fn");
  const ComponentDescriptor helper = {COMPONENT_VCONN_HELPER, 0, 0};
  std::printf("nphost: endpoint owners %s (request 0 of component {6, 0}):\n", when);
  bool as_expected = true;
  for (const Bound& socket : bound_) {
    const SocketLine& line = *socket.line;
    const hostsim::Endpoint asked = asked_address(line.local);
    const NetAddr local = net_addr(line.protocol, asked);
    const NetAddr remote = net_addr(line.protocol, *hostsim::Endpoint::parse(kExamplePeer));
    ConnInfoByAddressesRequest arguments = {};
    arguments.local = &local;
    arguments.remote = &remote;
    arguments.direction_hint = kVConnHelperNoDirectionHint;
    VConnHelperRequest request = {kVConnHelperConnectionInfoByAddresses, &arguments};
    const NTSTATUS status = call(&helper, &request);
    std::printf("  %s %s", protocol_text(line.protocol), asked.text().c_str());
    if (!(asked == line.local)) std::printf(" (bound to %s)", line.local.text().c_str());
    const ULONG direction = arguments.direction;
    const ConnClientInfo client = arguments.clients[direction != 0 ? 0 : 1];
    const ULONG owner = NT_SUCCESS(status) ? client.process_id : 0;
    if (NT_SUCCESS(status)) {
      const SessionIdentity session = client.session;
      std::printf(": process %lu, session [%lu-%lu], %s\n", static_cast<unsigned long>(owner),
                  static_cast<unsigned long>(session.kind), static_cast<unsigned long>(session.session),
                  direction != 0 ? "outgoing" : "incoming");
    } else {
      std::printf(": no owner (%s)\n", status_text(status).c_str());
    }
    const ULONG expected = socket.endpoint_handle != 0 ? static_cast<ULONG>(line.process_id) : 0;
    // A closed socket's owner is asked knowing there is none: the refusal's error line is its due.
    if (status == STATUS_NOT_FOUND && expected == 0) note_set_up(SetUp::kClosedSocketOwner);
    as_expected &= owner == expected;
  }
  return report(as_expected, std::string("endpoint owners ") + when + ": each bound socket's process, no owner of a closed one");
}

bool EndpointSockets::while_gatrel_runs(const DriverImage& corbel) {
  VirtualClock clock;
  // Without the resource-release layer the monitor's first snapshot is taken on its own thread.
  platform::scheduler().run_until_idle();
  bool ok = bound_before_ok_;
  for (const SocketLine& line : file_.binds) {
    if (!line.before_gatrel) ok &= bind(line);
  }
  ok &= report_owners(corbel, "with Gatrel running");

  for (ULONG_PTR id : file_.ends) {
    simulator_->end_process(id);
    size_t closed = 0;
    for (Bound& socket : bound_) {
      if (socket.line->process_id != id || socket.endpoint_handle == 0) continue;
      socket.endpoint_handle = 0;
      ++closed;
      // Its record may go with the process before its release looks for it.
      note_set_up(SetUp::kSocketOfEndedProcess);
    }
    std::printf("nphost: process %lu ended, its %zu socket(s) closed\n", static_cast<unsigned long>(id), closed);
  }
  platform::scheduler().run_until_idle();
  if (!file_.ends.empty()) ok &= report_owners(corbel, "after the processes ended");

  for (Bound& socket : bound_) {
    if (socket.endpoint_handle == 0) continue;
    // A socket bound before Gatrel is known by its address alone: its release looks for its handle
    // first.
    if (socket.line->before_gatrel) note_set_up(SetUp::kSocketBoundBeforeGatrel);
    simulator_->close(socket.endpoint_handle);
    socket.endpoint_handle = 0;
  }
  if (!wfp::control::os_profile().resource_release) {
    std::printf("nphost: no resource-release layer: one period of the endpoint-table monitor passes\n");
    platform::scheduler().advance(kEndpointMonitorPeriod);
  }
  platform::scheduler().run_until_idle();
  ok &= report_owners(corbel, "after every socket closed");
  simulator_.reset();
  return ok;
}

}  // namespace nphost
