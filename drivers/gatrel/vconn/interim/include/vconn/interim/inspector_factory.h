// The stream-data inspector of a new TCP vconn, until the stream provider is built: none, unless
// a test attached a factory. The manager's creation asks for it through
// CreateVconnDataInspectorForStreamProvider (vconn/manager/vconn_obj.h).
//
// Kernel mode, up to DISPATCH_LEVEL.
#pragma once

#include "vconn/manager/vconn_obj.h"

// Makes the inspector of a TCP vconn with one reference for the vconn into *inspector, which is
// null on entry; leaving it null means no inspector. A failure fails the creation.
using VconnInspectorFactory = NTSTATUS (*)(VconnObj* vconn, VconnDataInspector** inspector);

// Attaches the factory that later creations use (null detaches it).
VOID VconnSetInspectorFactory(VconnInspectorFactory factory);
