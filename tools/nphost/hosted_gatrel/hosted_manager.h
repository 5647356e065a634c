// Gatrel's hosted image (libgatrel_hosted.so), built for nphost alone and never shipped: the filter
// driver's own objects with the scriptable double of its virtual-connection manager
// (testing/vconn_manager) where libgatrel.so has the manager's interim answers. Besides DriverEntry
// it exports HostedVconnManager, through which nphost installs the double before the driver's
// entry, tells it how to answer the connections of each life, and removes it after the unload.
// While the double is not installed, the image answers as libgatrel.so does.
#pragma once

#include "common/export.h"
#include "km/types.h"

// When the manager decides a connection it is told of.
enum HostedVconnTiming : ULONG {
  kHostedVconnAtAnnouncement = 0,  // its access check decides; status word 0x10, nothing held
  kHostedVconnLater = 1,           // held (a reply asked): the answer comes delay_ms later
  kHostedVconnNever = 2,           // held: no answer comes, the caller's wait times out
};

// How the inspector of a connection answers each InspectData.
enum HostedInspectAnswer : ULONG {
  kHostedInspectAccept = 0,  // 0 to 3: that result (ABSORB keeps the bytes for HostedVconnGiveBack)
  kHostedInspectBlock = 1,
  kHostedInspectAbsorb = 2,
  kHostedInspectNotAccepted = 3,
  kHostedInspectFail = 4,        // the call fails (STATUS_UNSUCCESSFUL)
  kHostedInspectDisconnect = 5,  // disconnects the connection inside the call, then answers BLOCK
};
constexpr ULONG kHostedInspectAnswersMax = 16;

struct HostedVconnAnswer {
  ULONG timing;    // HostedVconnTiming
  ULONG refuse;    // non-zero: the access check refuses, or the answer disconnects the connection
  ULONG delay_ms;  // virtual time, for kHostedVconnLater
  // A TCP connection's inspector: none while the count is 0; else its answers in order, the last
  // one standing for the rest.
  ULONG inspect_count;
  ULONG inspect[kHostedInspectAnswersMax];  // HostedInspectAnswer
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

// HostedVconnManager's requests.
constexpr ULONG kHostedVconnInstall = 1;  // before DriverEntry
constexpr ULONG kHostedVconnAnswer = 2;   // how the connections announced from now on are answered
constexpr ULONG kHostedVconnRemove = 3;   // after the driver's unload

extern "C" {
// At PASSIVE_LEVEL with the kernel running, from one thread at a time. `answer` is read by
// kHostedVconnAnswer alone. STATUS_INVALID_DEVICE_STATE for an install while installed or another
// request while not; STATUS_INVALID_PARAMETER for an unknown request, or an answer missing or with
// an unknown timing, inspector answer or more than kHostedInspectAnswersMax of them.
DRIVER_EXPORT NTSTATUS HostedVconnManager(ULONG request, const HostedVconnAnswer* answer);

// The inspector of the first inspected connection announced since the last kHostedVconnAnswer
// gives back what the request says, through the connection's control, on the calling thread (a
// system thread, up to DISPATCH_LEVEL), while lives play. The injection's status; STATUS_SUCCESS
// with nothing given when nothing is kept; STATUS_INVALID_DEVICE_STATE while not installed,
// STATUS_INVALID_PARAMETER for no request or an unknown kind, STATUS_NOT_FOUND when no such
// connection was announced or it is closed.
DRIVER_EXPORT NTSTATUS HostedVconnGiveBack(HostedVconnGiveBackRequest* request);
}
