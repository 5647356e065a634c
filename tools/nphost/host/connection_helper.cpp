// nphost's look at the connection helper. See connection_helper.h.

#include "host/connection_helper.h"

#include <cstdio>
#include <string>
#include <vector>

#include "corbel/components.h"
#include "corbel/vconn_helper.h"
#include "host/component_statuses.h"
#include "km/status.h"
#include "output/report.h"
#include "record_text/endpoint_text.h"

namespace nphost {
namespace {

// Component 6's user control, called with one request as a component of the filter driver calls it.
class ConnectionHelper {
 public:
  // Both routines are resolved once, when the helper is constructed.
  explicit ConnectionHelper(const DriverImage& corbel)
      : get_(corbel.routine<decltype(Component_Get_User_Control_Fn)>("Component_Get_User_Control_Fn")),
        unlock_(corbel.routine<decltype(Component_Unlock)>("Component_Unlock")) {}

  // Each call gets the helper's user-control routine and its component fresh, runs one request and
  // then unlocks the component. If getting it fails, that status is returned and nothing is
  // unlocked. The routine's status is returned, and the unlock result is not checked.
  NTSTATUS call(ULONG code, PVOID arguments) const {
    const ComponentDescriptor helper = {COMPONENT_VCONN_HELPER, 0, 0};
    ComponentObject* component = nullptr;
    ComponentUserControlFn routine = nullptr;
    const NTSTATUS status = get_(&helper, &component, &routine);
    if (!NT_SUCCESS(status)) return status;
    VConnHelperRequest request = {code, arguments};
    const NTSTATUS answer = routine(&helper, &request);
    unlock_(&component);
    return answer;
  }

 private:
  decltype(&Component_Get_User_Control_Fn) get_;
  decltype(&Component_Unlock) unlock_;
};

// Each instance of the gate (found by its number: its instance is the gate's record) and its status.
bool report_gate_status(const DriverImage& corbel) {
  // Statuses are printed before any failure is reported. No instances counts as success, reported
  // as "not registered".
  const ComponentStatuses gate = component_statuses(corbel, COMPONENT_RAW_STREAM_SIG_PROXY);
  for (ULONG status : gate.statuses) report(true, "component 0x12: status " + std::to_string(status));
  if (!NT_SUCCESS(gate.result)) return report_status(gate.result, "component 0x12");
  if (gate.statuses.empty()) return report(true, "component 0x12: not registered");
  return true;
}

bool report_enumeration(const ConnectionHelper& helper) {
  VConnHelperEnumRequest request = {};
  // The printed total is request.counted, while the loop walks only the request.written entries in
  // request.result.
  const NTSTATUS status = helper.call(kVConnHelperEnumConnections, &request);
  if (!NT_SUCCESS(status)) return report_status(status, "connections");
  report(true, "connections: " + std::to_string(request.counted));
  for (ULONG64 index = 0; index < request.written; ++index) {
    // The entry and its addresses are copied out of the helper's buffer before they are formatted.
    const VConnHelperConnEntry entry = request.result[index];
    const NetAddr local = entry.local;
    const NetAddr remote = entry.remote;
    std::printf("nphost:   cookie %llu: %s %s -> %s, %s\n", static_cast<unsigned long long>(entry.cookie),
                entry.direction != 0 ? "out" : "in", endpoint_text(local).c_str(), endpoint_text(remote).c_str(),
                entry.state != 0 ? "established" : "connecting");
  }
  // The buffer goes back through a second request, whose status becomes this function's result. A
  // failed enumeration never reaches this point.
  VConnHelperFreeRequest free_request = {request.result};
  return report_status(helper.call(kVConnHelperFreeEnumBuffer, &free_request), "connection list freed");
}

bool report_snapshot(const ConnectionHelper& helper) {
  VConnHelperStatus snapshot = {};
  const NTSTATUS status = helper.call(kVConnHelperStatusSnapshot, &snapshot);
  if (!NT_SUCCESS(status)) return report_status(status, "connection helper snapshot");
  char flags[8];
  // Two hex digits: 5 prints as "0x05", and "0xFF" plus its terminator fits in the 8 bytes.
  std::snprintf(flags, sizeof flags, "0x%02X", snapshot.ids_flags);
  return report(true, "connection helper snapshot: live " + std::to_string(LONG64{snapshot.live}) + ", IDS flags " +
                          flags + ", signatures " + std::to_string(ULONG{snapshot.signatures}) + ", detections " +
                          std::to_string(ULONG64{snapshot.detections}));
}

}  // namespace

NTSTATUS connection_helper_call(const DriverImage& corbel, ULONG code, PVOID arguments) {
  // Builds a new helper for each call, so both routines are looked up every time.
  return ConnectionHelper(corbel).call(code, arguments);
}

bool report_connection_helper(const DriverImage& corbel) {
  const ConnectionHelper helper(corbel);
  // All three reports run even after a failure; the result is true only if all pass.
  bool ok = report_gate_status(corbel);
  ok &= report_enumeration(helper);
  ok &= report_snapshot(helper);
  return ok;
}

}  // namespace nphost
