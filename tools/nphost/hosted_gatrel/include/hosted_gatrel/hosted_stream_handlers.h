// The stream handlers of Gatrel's hosted image: nphost's own handlers registered with the stream
// provider over the virtual connections' data ("TCPStreamProviderOnVConnData"), so each becomes a
// sub-handler of the "StreamTraffic" composite while the image runs. libgatrel.so has no such
// routine: only Gatrel's own gates register handlers there.
#pragma once

#include "common/export.h"
#include "km/status.h"
#include "trafficflt/ff_traffic.h"

extern "C" {

// At PASSIVE_LEVEL with Gatrel running: registers `handler` (non-zero `registered`), its type GUID
// set to "StreamTraffic"'s first (nphost links none of Gatrel's constants), or undoes its
// registration (ff_traffic_handler_register / ff_traffic_handler_unregister with the provider's
// GUID); the registration's status, STATUS_SUCCESS for an unregistration. The handler's descriptor
// and callbacks stay valid until it is unregistered, which closes each of its sub-streams.
DRIVER_EXPORT NTSTATUS HostedStreamHandler(FFStreamHandler* handler, ULONG registered);

}  // extern "C"
