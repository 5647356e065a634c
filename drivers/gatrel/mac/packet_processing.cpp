// The host operations table and the step that hands it to the packet pipeline (see
// mac/packet_processing.h).
//
// Kernel mode: the step at PASSIVE_LEVEL during start-up; the operations up to DISPATCH_LEVEL.

#include "mac/packet_processing.h"

#include "adapters/adapter_info.h"
#include "adapters/host_operations.h"
#include "common/auto_init.h"
#include "km/status.h"
#include "mac/custom_send.h"

const ExternalAdaptOpsTable ExternalAdaptOps = {
    ExternalAdaptAddRef,
    ExternalAdaptRelease,
    ExternalAdaptAddRefs,
    ExternalAdaptReleaseRefs,
    ExternalAdaptFindByMacAddress,
    CustomSendReceive_Send,
    ExternalAdaptGetGUID,
    ExternalAdaptGetMediumId,
    ExternalAdaptGetIndex,
    ExternalAdaptGetIndex2,
    ExternalAdaptGetFlags,
    ExternalAdaptGetConnIdByAddresses,
    ExternalAdaptIsGUIDPresent,
    AdapterConnInfo_EnsureConnectionExistsByGUID,
    ExternalAdaptGetConnInfo,
    ExternalAdaptGetMacAddress,
    ExternalAdaptEnumMacAddresses,
};

NTSTATUS Initialize_WFPPacketProcessing() {
  gExternalAdaptOps = ExternalAdaptOps;
  return STATUS_SUCCESS;
}

GVI_MODULE("Initialize_WFPPacketProcessing", nullptr, Initialize_WFPPacketProcessing, "Cleanup_WFPPacketProcessing",
           Cleanup_WFPPacketProcessing);
