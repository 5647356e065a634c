// The seam through which a test, or nphost's hosted image, gives new TCP vconns inspectors of its
// own instead of the stream provider's (vconn/stream_provider/): while a factory is attached,
// CreateVconnDataInspectorForStreamProvider (vconn/manager/vconn_obj.h) asks it alone.
//
// Kernel mode, up to DISPATCH_LEVEL.
#pragma once

#include "vconn/manager/vconn_obj.h"

// Makes the inspector of a TCP vconn with one reference for the vconn into *inspector, which is
// null on entry; leaving it null means no inspector. A failure fails the creation.
using VconnInspectorFactory = NTSTATUS (*)(VconnObj* vconn, VconnDataInspector** inspector);

// Attaches the factory that later creations use (null detaches it).
VOID VconnSetInspectorFactory(VconnInspectorFactory factory);
// The factory attached now, or null.
VconnInspectorFactory VconnAttachedInspectorFactory();
