// The forced-disconnect layers (module ForceDisconnectLayers): a connection disconnected through
// its VConnControl (WFPForceConnectionDisconnect, connection.h) gets a filter of its own at the ALE
// layer that created it, matching its protocol, remote address and port, local address and port,
// whose callout blocks every attempt of that five-tuple until the object is destroyed (its
// destructor deletes the filter; the callouts' routines are the ALE module's, ale/ale_callouts.h).
// Also what the layers' classifications and the pending logic share about the layers they meet.
//
// Kernel mode: the installation at PASSIVE_LEVEL; GetAddressFamilyForLayer at any IRQL.
#pragma once

#include "common/thread_pool.h"
#include "km/types.h"
#include "wfp/fwpsk.h"

// One thread; runs the installations asked for above PASSIVE_LEVEL.
extern SystemThreadPool tpSceduledDisconnect;

// Installs the disconnect filter of the ConnObj `context` unless it has one: the callout by its
// ale_kind (0 connect, 1 receive-accept; any other value installs nothing) and the family of its
// remote address (another family than IPv4 and IPv6: STATUS_NOT_IMPLEMENTED, logged). The filter's
// id goes into disconnect_filter_id; a failure is logged and leaves it 0. PASSIVE_LEVEL.
VOID InstallDisconnectFilterWorkItem(PVOID context);

// The address family of the layer's classifications: kNetAddrFamilyIPv4 (AF_INET) for the IPv4
// layers and kNetAddrFamilyIPv6 (AF_INET6) for the IPv6 layers that the classify field helpers know
// (wfp/wfp_utils.h), the stream layers excepted; STATUS_NOT_SUPPORTED, *family untouched, for
// every other layer.
NTSTATUS GetAddressFamilyForLayer(USHORT layer_id, USHORT* family);
