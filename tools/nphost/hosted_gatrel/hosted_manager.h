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

struct HostedVconnAnswer {
  ULONG timing;    // HostedVconnTiming
  ULONG refuse;    // non-zero: the access check refuses, or the answer disconnects the connection
  ULONG delay_ms;  // virtual time, for kHostedVconnLater
};

// HostedVconnManager's requests.
constexpr ULONG kHostedVconnInstall = 1;  // before DriverEntry
constexpr ULONG kHostedVconnAnswer = 2;   // how the connections announced from now on are answered
constexpr ULONG kHostedVconnRemove = 3;   // after the driver's unload

extern "C" {
// At PASSIVE_LEVEL with the kernel running, from one thread at a time. `answer` is read by
// kHostedVconnAnswer alone. STATUS_INVALID_DEVICE_STATE for an install while installed or another
// request while not; STATUS_INVALID_PARAMETER for an unknown request, or an answer missing or with
// an unknown timing.
DRIVER_EXPORT NTSTATUS HostedVconnManager(ULONG request, const HostedVconnAnswer* answer);
}
