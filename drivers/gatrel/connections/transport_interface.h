// What a transport connection shows the virtual-connection manager: the record of the process
// behind it, and the control interface through which the manager holds it, disconnects it and
// gives inspected stream data back to it.
//
// Kernel mode, up to DISPATCH_LEVEL.
#pragma once

#include <cstddef>

#include "corbel/session_identity.h"
#include "km/types.h"

struct VconnAppPacketData;

#pragma pack(push, 1)

// The process behind a connection; copied whole between the transport and the manager.
struct ConnClientInfo {
  UCHAR filled;  // 1 when the process and its session were found
  ULONG pid;
  SessionIdentity session;
};

#pragma pack(pop)

static_assert(sizeof(ConnClientInfo) == 17);
static_assert(offsetof(ConnClientInfo, pid) == 1 && offsetof(ConnClientInfo, session) == 5);

struct VConnControl;

// The operations, in slot order.
struct VConnControlOps {
  LONG (*release)(VConnControl* control);
  LONG (*add_ref)(VConnControl* control);
  // Marks the connection refused and disconnects it; 0 when a disconnect is already under way.
  NTSTATUS (*disconnect)(VConnControl* control);
  // Gives the packet's bytes back to the connection's stream in the packet's direction, taking a
  // reference of its own on the packet. `reserved` is 0.
  NTSTATUS (*inject_data)(VConnControl* control, VconnAppPacketData* packet, ULONG64 reserved);
};

// Embedded in the transport's connection object, which each operation finds back from it.
struct VConnControl {
  const VConnControlOps* ops;
};
