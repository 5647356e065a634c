// Gatrel's hosted image (libgatrel_hosted.so), built for nphost alone and never shipped: the filter
// driver's objects with its virtual-connection manager, as libgatrel.so links them, and the
// inspector double (testing/vconn_manager) that the manager's interim seam
// (vconn/interim/inspector_factory.h) attaches to TCP connections where libgatrel.so attaches
// none. Besides DriverEntry it exports HostedVconnInspectors, through which nphost attaches the
// doubles' factory, tells it how the inspectors of the connections announced from now on answer,
// and detaches it after the unload, and HostedVconnGiveBack. While the factory is not attached the
// image answers as libgatrel.so does.
#pragma once

#include "common/export.h"
#include "km/types.h"

// How the inspector of a connection answers each InspectData.
enum HostedInspectAnswer : ULONG {
  kHostedInspectAccept = 0,  // 0 to 3: that result (ABSORB keeps the bytes for HostedVconnGiveBack)
  kHostedInspectBlock = 1,
  kHostedInspectAbsorb = 2,
  kHostedInspectNotAccepted = 3,
  kHostedInspectFail = 4,        // the call fails (STATUS_UNSUCCESSFUL)
  kHostedInspectDisconnect = 5,  // disconnects the connection inside the call, then answers BLOCK
  kHostedInspectPass = 6,        // ABSORB, the bytes given back inside the call (absorbed and injected)
};
constexpr ULONG kHostedInspectAnswersMax = 16;

// The inspectors of the TCP connections announced from now on: none while the count is 0; else
// their answers in order, the last one standing for the rest.
struct HostedInspectorScript {
  ULONG count;
  ULONG answers[kHostedInspectAnswersMax];  // HostedInspectAnswer
};

// What HostedVconnGiveBack has the inspector give back of the bytes it absorbed from one direction.
enum HostedGiveBackKind : ULONG {
  kHostedGiveBackBytes = 0,  // the next `bytes` of them (fewer when fewer are kept)
  kHostedGiveBackAll = 1,
  kHostedGiveBackEnd = 2,  // the end of the direction's stream: an empty packet with the disconnect flag
};

struct HostedVconnGiveBackRequest {
  ULONG kind;     // HostedGiveBackKind
  ULONG inbound;  // non-zero: the inbound direction
  ULONG64 bytes;  // for kHostedGiveBackBytes
  ULONG64 given;  // out: the bytes given back
};

// HostedVconnInspectors' requests.
constexpr ULONG kHostedInspectorsAttach = 1;  // before DriverEntry
constexpr ULONG kHostedInspectorsScript = 2;  // how the inspectors of the connections announced from now on answer
constexpr ULONG kHostedInspectorsDetach = 3;  // after the driver's unload: the doubles go

extern "C" {
// At PASSIVE_LEVEL with the kernel running, from one thread at a time. `script` is read by
// kHostedInspectorsScript alone. STATUS_INVALID_DEVICE_STATE for an attach while attached or
// another request while not; STATUS_INVALID_PARAMETER for an unknown request, or a script missing
// or with an unknown answer or more than kHostedInspectAnswersMax of them.
DRIVER_EXPORT NTSTATUS HostedVconnInspectors(ULONG request, const HostedInspectorScript* script);

// The inspector of the first inspected connection announced since the last kHostedInspectorsScript
// gives back what the request says, through the connection's control, on the calling thread (a
// system thread, up to DISPATCH_LEVEL), while lives play. The injection's status; STATUS_SUCCESS
// with nothing given when nothing is kept; STATUS_INVALID_DEVICE_STATE while not attached,
// STATUS_INVALID_PARAMETER for no request or an unknown kind, STATUS_NOT_FOUND when no such
// connection was announced or it is closed.
DRIVER_EXPORT NTSTATUS HostedVconnGiveBack(HostedVconnGiveBackRequest* request);
}
