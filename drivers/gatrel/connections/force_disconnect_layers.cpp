// The address family of a layer, from the classify field helpers' layer maps.
//
// Kernel mode, any IRQL.

#include "connections/force_disconnect_layers.h"

#include "km/status.h"
#include "wfp/layers.h"
#include "wfp/wfp_utils.h"

NTSTATUS GetAddressFamilyForLayer(USHORT layer_id, USHORT* family) {
  // Stream classifications belong to a flow, not to a packet the driver could keep.
  if (layer_id == FWPS_LAYER_STREAM_V4 || layer_id == FWPS_LAYER_STREAM_V6) return STATUS_NOT_SUPPORTED;
  const WFPLayerFieldMap* map = nullptr;
  NTSTATUS status = GetLayerFieldMap(layer_id, &map);
  if (!NT_SUCCESS(status)) return status;
  *family = map->family;
  return STATUS_SUCCESS;
}
