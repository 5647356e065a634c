// nphost's look at Gatrel's packet library. See packet_library.h.

#include "host/packet_library.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "corbel/components.h"
#include "gatrel/netpkt_control.h"
#include "host/access_checks.h"
#include "host/simulated_host.h"
#include "km/status.h"
#include "output/report.h"
#include "output/run_events.h"
#include "record_text/state_record_text.h"

namespace nphost {
namespace {

class ControlComponent {
 public:
  explicit ControlComponent(const DriverImage& corbel)
      : call_(corbel.routine<decltype(Component_Lock_And_Call_User_Control_Fn)>(
            "Component_Lock_And_Call_User_Control_Fn")) {}

  NTSTATUS call(ULONG64 code, PVOID data) const {
    NetPktControlRequest request = {code, data};
    return call_(&kNetPktDrvControlComponent, &request);
  }

 private:
  decltype(&Component_Lock_And_Call_User_Control_Fn) call_;
};

NTSTATUS report_ids_status(const ControlComponent& component) {
  std::array<UCHAR, kIdsStatusSize> block = {};
  const NTSTATUS status = component.call(NETPKT_CONTROL_IDS_STATUS, block.data());
  if (status == STATUS_NOT_FOUND) {
    report(true, "component 15: not registered");
  } else {
    report(NT_SUCCESS(status), "component 15 code 0: " + status_text(status) + ", status " +
                                   status_block_text(block.data(), block.size()));
  }
  return status;
}

bool report_tracked_connections(const ControlComponent& component) {
  PVOID snapshot = nullptr;
  ULONG64 count = 0;
  ULONG64 total = 0;
  NetPktSnapshotRequest request = {0, nullptr, 0, &snapshot, &count, &total};
  const NTSTATUS status = component.call(NETPKT_CONTROL_CONN_SNAPSHOT, &request);
  bool ok = report(NT_SUCCESS(status), "component 15 code 2: " + status_text(status) + ", tracked connections " +
                                           std::to_string(count) + " of " + std::to_string(total));
  NetPktSnapshotFreeRequest release = {0, snapshot};
  if (snapshot != nullptr) {
    ok &= report_status(component.call(NETPKT_CONTROL_FREE_SNAPSHOT, &release), "component 15 code 3");
  }
  return ok;
}

bool report_adapter_guids(const ControlComponent& component) {
  ULONG needed = 0;
  std::vector<UCHAR> buffer(sizeof(ULONG));
  AdapterGUIDsRequest request = {buffer.data(), static_cast<ULONG>(buffer.size()), &needed};
  NTSTATUS status = component.call(NETPKT_CONTROL_ADAPTER_GUIDS, &request);
  if (status == STATUS_BUFFER_TOO_SMALL) {
    note_set_up(SetUp::kControlSizeProbe);  // the size is asked with a buffer too small on purpose
    buffer.resize(needed);
    request = {buffer.data(), static_cast<ULONG>(buffer.size()), &needed};
    status = component.call(NETPKT_CONTROL_ADAPTER_GUIDS, &request);
  }
  ULONG count = 0;
  if (NT_SUCCESS(status)) std::memcpy(&count, buffer.data(), sizeof count);
  const bool ok = report(NT_SUCCESS(status), "component 15 code 4: " + status_text(status) + ", adapters " +
                                                 std::to_string(count) + ", " + std::to_string(needed) + " bytes");
  for (ULONG n = 0; n < count; ++n) {
    const UCHAR* guid = buffer.data() + sizeof count + n * sizeof(GUID);
    std::printf("nphost:   adapter %u: %s\n", n + 1, guid_text(guid).c_str());
  }
  return ok;
}

}  // namespace

NTSTATUS read_ids_status(const DriverImage& corbel, UCHAR (&block)[kIdsStatusSize]) {
  return ControlComponent(corbel).call(NETPKT_CONTROL_IDS_STATUS, block);
}

bool report_packet_library(const DriverImage& corbel) {
  // What Gatrel's load started runs on threads of its own: the network stack delivers the
  // notifications its adapter monitor registered for (whose first walk adds the adapters the GUIDs
  // come from), and its workers start and log. Once every thread waits, all that has happened and
  // the stage's lines follow it.
  {
    VirtualClock clock;
    platform::scheduler().run_until_idle();
  }
  const ControlComponent component(corbel);
  const NTSTATUS status = report_ids_status(component);
  // Without the MAC-frame layers Gatrel never registers the component.
  if (status == STATUS_NOT_FOUND) return true;
  bool ok = NT_SUCCESS(status);
  // Every blocked host unblocked, the count reset: code 0 again shows both at 0.
  ok &= report_status(component.call(NETPKT_CONTROL_UNBLOCK_HOSTS, nullptr), "component 15 code 1");
  ok &= NT_SUCCESS(report_ids_status(component));
  ok &= report_tracked_connections(component);
  ok &= report_adapter_guids(component);
  return ok;
}

}  // namespace nphost
