// The MAC-layer injection (see mac_injection.h).
//
// Kernel mode, up to DISPATCH_LEVEL.

#include "mac_injection.h"

#include "common/log.h"
#include "wfp/wfp_objects.h"
#include "wfp/wfp_v1_support.h"

// Both injection routines take the same arguments, so one call serves either direction; only
// `receive` picks which one runs.
NTSTATUS MacLayerInject(BOOLEAN receive, UINT16 layer_id, IF_INDEX interface_index, NDIS_PORT_NUMBER port,
                        PNET_BUFFER_LIST lists, FWPS_INJECT_COMPLETE0 completion, PVOID completion_context) {
  const auto inject = receive ? WFPInjectMacReceiveAsync : WFPInjectMacSendAsync;
  // The null and the 0 are the injection context and the flags. The status goes back unchanged, so
  // a caller that sees a failure still owns the chain.
  NTSTATUS status = inject(gWFPLayers.macInjectionHandle, nullptr, 0, layer_id, interface_index, port, lists,
                           completion, completion_context);
  if (!NT_SUCCESS(status)) LOG_ERR("FwpsInjectMacSendReceiveAsync failed: 0x%08X", static_cast<ULONG>(status));
  return status;
}

// Follows each list's next link until null, so an empty chain counts 0 and a single list counts 1.
LONG MacLayerListCount(PNET_BUFFER_LIST lists) {
  LONG count = 0;
  for (PNET_BUFFER_LIST list = lists; list != nullptr; list = NET_BUFFER_LIST_NEXT_NBL(list)) ++count;
  return count;
}
