// The transform step the per-frame processing runs between a packet's preparation and its verdict:
// an incoming packet of an association that applies loses its transform, an outgoing one gets it.
//
// Kernel mode, up to DISPATCH_LEVEL, on the classifying thread.

#include "common/log.h"
#include "km/status.h"
#include "netpkt/filter/packet_filter.h"
#include "netpkt/filter/packet_transform.h"
#include "netpkt/filtering.h"
#include "netpkt/packet_marking.h"

namespace {

bool transform_applies(const FilteringContext* filtering) {
  return (filtering->association_applies != 0 && filtering->association != nullptr) ||
         (filtering->protection_flags & kProtectionFromConnection) != 0;
}

}  // namespace

NTSTATUS ProcessPacketTransformStep(FilteringContext* filtering, UCHAR* modified) {
  *modified = 0;
  if (filtering == nullptr || filtering->association_stage_done == 0) return STATUS_SUCCESS;
  PVOID packet = filtering->packet;
  if (filtering->incoming != 0 && transform_applies(filtering)) {
    const NTSTATUS status = RestoreTransformedPacket(packet, filtering);
    if (!NT_SUCCESS(status)) {
      LOG_ERR("RestoreTransformedPacket failed: 0x%08X", static_cast<ULONG>(status));
      return status;
    }
    if (status != kGostMarkNothingRestored) *modified = 1;
  }
  if (filtering->incoming == 0 && transform_applies(filtering)) {
    const NTSTATUS status = TransformPacket(packet, filtering);
    if (!NT_SUCCESS(status)) {
      LOG_ERR("TransformPacket failed: 0x%08X", static_cast<ULONG>(status));
      return status;
    }
    *modified = 1;
  }
  return STATUS_SUCCESS;
}
