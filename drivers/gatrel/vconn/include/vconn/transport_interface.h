// What a transport connection shows the virtual-connection manager: the record of the process
// behind it (`ConnClientInfo`, Corbel's, as the connection helper answers it too), and the control
// interface through which the manager holds it, disconnects it and gives inspected stream data back
// to it.
//
// Kernel mode, up to DISPATCH_LEVEL.
#pragma once

#include "corbel/vconn_helper.h"
#include "km/types.h"

struct VconnAppPacketData;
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
