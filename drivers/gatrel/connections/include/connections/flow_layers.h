// The callouts that follow a connection once its ALE authorization is done (module
// ConnectionFlowLayers): the flow-established callout moves it to the connected list, announces it
// CONNECTED and ties the platform's flow to it (slot 0 for the stream callout, slot 1 for the
// stream-inspection callout when the connection has a data inspector); the stream callout's flow
// deletion ends it; the stream-inspection callout hands each chunk of TCP stream data to the
// inspector and answers as the inspector says, defers incoming data while the incoming stream is
// paused and drops connections marked for disconnection.
//
// Kernel mode: classify and flow-delete routines up to DISPATCH_LEVEL, notify at PASSIVE_LEVEL.
#pragma once

#include "km/status.h"
#include "km/types.h"
#include "wfp/classify_records.h"
#include "wfp/fwpsk.h"

// The status of a stream classification whose connection was marked for disconnection while it
// ran: the classification drops the connection.
constexpr NTSTATUS STATUS_CONNECTION_DISCONNECTED = NTSTATUS_VALUE(0xC000020D);

// ALE_FLOW_ESTABLISHED_V4/V6; an inspection callout, it never sets an action.
void HvFlowEstablishedCalloutClassify(const FWPS_INCOMING_VALUES0* inFixedValues,
                                      const FWPS_INCOMING_METADATA_VALUES0* inMetaValues, void* layerData,
                                      const FWPS_FILTER0* filter, UINT64 flowContext, FWPS_CLASSIFY_OUT0* classifyOut);
NTSTATUS HvFlowEstablishedCalloutNotify(FWPS_CALLOUT_NOTIFY_TYPE notifyType, const GUID* filterKey,
                                        const FWPS_FILTER0* filter);

// STREAM_V4/V6, for its flow deletion; the classify only traces. The notify routine serves the
// stream-inspection callouts as well.
void HvStreamCalloutClassify(const FWPS_INCOMING_VALUES0* inFixedValues,
                             const FWPS_INCOMING_METADATA_VALUES0* inMetaValues, void* layerData,
                             const FWPS_FILTER0* filter, UINT64 flowContext, FWPS_CLASSIFY_OUT0* classifyOut);
NTSTATUS HvStreamCalloutNotify(FWPS_CALLOUT_NOTIFY_TYPE notifyType, const GUID* filterKey, const FWPS_FILTER0* filter);
// The flow ended: the connection leaves the connected list and is announced DISCONNECTED.
void HvStreamCalloutFlowDeletion(UINT16 layerId, UINT32 calloutId, UINT64 flowContext);

// STREAM_V4/V6, classified only for flows whose connection has an inspector.
void HvStreamInspectionCalloutClassify(const FWPS_INCOMING_VALUES0* inFixedValues,
                                       const FWPS_INCOMING_METADATA_VALUES0* inMetaValues, void* layerData,
                                       const FWPS_FILTER0* filter, UINT64 flowContext, FWPS_CLASSIFY_OUT0* classifyOut);
// Only clears the connection's slot: the stream callout's flow deletion ends the connection.
void HvStreamInspectionCalloutFlowDeletion(UINT16 layerId, UINT32 calloutId, UINT64 flowContext);
