// The MAC-frame callouts (module "MACFrameLayers"): g_InboundMACFrameNativeCallout and
// g_OutboundMACFrameNativeCallout see every frame the machine sends or receives on a native MAC
// layer while the MAC-frame layers are in use. A frame the packet pipeline's fast check lets pass
// goes on untouched; any other is cloned, each of its net buffers becomes a packet of a per-frame
// record, the pipeline processes them, and the classified frame is absorbed: what survives goes
// back onto the MAC layer as the clone once every packet has its verdict (mac_frame_record.h).
// A frame whose every packet is dropped during the classify is blocked.
//
// Answers, in the classify's order: permit while the active features (bits 5 and 6) ask for none
// of this or an earlier callout blocked, for frames the driver injected itself, for media other
// than 802.3, WAN and wireless WAN, on excluded adapters, without a processing context and for
// frames the fast check passes; block (0xC0000225) for an adapter missing from the adapter list,
// on paused adapters, and when the clone or the record cannot be made; absorb, without filtering,
// for a multi-destination frame classified again (L2 flag 8).
//
// Kernel mode: the classify routines at up to DISPATCH_LEVEL on any processor, the notify routine
// at PASSIVE_LEVEL.
#pragma once

#include "km/types.h"
#include "wfp/fwpsk.h"

// The inbound callout's classify: the common one with incoming 1 at FWPS_LAYER_INBOUND_MAC_FRAME_NATIVE.
void HvInboundMACFrameNativeClassify(const FWPS_INCOMING_VALUES0* inFixedValues,
                                     const FWPS_INCOMING_METADATA_VALUES0* inMetaValues, void* layerData,
                                     const FWPS_FILTER0* filter, UINT64 flowContext, FWPS_CLASSIFY_OUT0* classifyOut);
// The outbound callout's: incoming 0 at FWPS_LAYER_OUTBOUND_MAC_FRAME_NATIVE.
void HvOutboundMACFrameNativeClassify(const FWPS_INCOMING_VALUES0* inFixedValues,
                                      const FWPS_INCOMING_METADATA_VALUES0* inMetaValues, void* layerData,
                                      const FWPS_FILTER0* filter, UINT64 flowContext, FWPS_CLASSIFY_OUT0* classifyOut);
// Both callouts' classify; `layerData` is the frame's net buffer list.
void HvMACFrameNativeClassifyCommon(const FWPS_INCOMING_VALUES0* inFixedValues,
                                    const FWPS_INCOMING_METADATA_VALUES0* inMetaValues, void* layerData,
                                    UINT64 flowContext, UCHAR incoming, UINT16 layerId,
                                    FWPS_CLASSIFY_OUT0* classifyOut);
// Both callouts' notify: traces the notification and accepts every filter.
NTSTATUS HvMACFrameNativeNotify(FWPS_CALLOUT_NOTIFY_TYPE notifyType, const GUID* filterKey, const FWPS_FILTER0* filter);
