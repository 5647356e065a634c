// nphost's stream handlers in Gatrel's hosted image. See hosted_stream_handlers.h.

#include "hosted_gatrel/hosted_stream_handlers.h"

NTSTATUS HostedStreamHandler(FFStreamHandler* handler, ULONG registered) {
  if (registered == 0) {
    ff_traffic_handler_unregister(&kFFTCPStreamProviderOnVConnDataGuid, handler);
    return STATUS_SUCCESS;
  }
  handler->type_guid = &kFFStreamTrafficGuid;
  return ff_traffic_handler_register(&kFFTCPStreamProviderOnVConnDataGuid, handler);
}
