// The forced-disconnect layers (module ForceDisconnectLayers): what their classifications and the
// pending logic share about the layers they meet.
//
// Kernel mode, any IRQL.
#pragma once

#include "km/types.h"

// The address family of the layer's classifications: kNetAddrFamilyIPv4 (AF_INET) for the IPv4
// layers and kNetAddrFamilyIPv6 (AF_INET6) for the IPv6 layers that the classify field helpers know
// (wfp/wfp_utils.h), the stream layers excepted; STATUS_NOT_SUPPORTED, *family untouched, for
// every other layer.
NTSTATUS GetAddressFamilyForLayer(USHORT layer_id, USHORT* family);
