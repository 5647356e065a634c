// The owners of local endpoints (module ALEResourceMonitor): one `WfpRes` record per endpoint bound
// on the machine, with its local address, transport endpoint handle and owning process. Records are
// made at resource assignment and by the first endpoint snapshot after the monitor starts (the
// endpoints that existed before), and removed at resource release, when a later snapshot no longer
// holds the endpoint, when the monitor stops, and when the owning process ends. Request 0 of the
// connection helper asks the store last, for endpoints no connection describes (listeners, unbound
// UDP).
//
// Kernel mode: the classify routines and FindWfpResClientInfo up to DISPATCH_LEVEL; the module's
// steps at PASSIVE_LEVEL.
#pragma once

#include "corbel/net_addr.h"
#include "corbel/vconn_helper.h"
#include "km/types.h"
#include "wfp/classify_records.h"
#include "wfp/fwpsk.h"

// ALE_RESOURCE_ASSIGNMENT_V4/V6 (version 0, inspection): records the endpoint's owner.
void HvALEResourceAssignClassify(const FWPS_INCOMING_VALUES0* inFixedValues,
                                 const FWPS_INCOMING_METADATA_VALUES0* inMetaValues, void* layerData,
                                 const FWPS_FILTER0* filter, UINT64 flowContext, FWPS_CLASSIFY_OUT0* classifyOut);
// ALE_RESOURCE_RELEASE_V4/V6 (version 0, inspection): removes the endpoint's record, found by its
// handle, else (a record made without one) by its address.
void HvALEResourceReleaseClassify(const FWPS_INCOMING_VALUES0* inFixedValues,
                                  const FWPS_INCOMING_METADATA_VALUES0* inMetaValues, void* layerData,
                                  const FWPS_FILTER0* filter, UINT64 flowContext, FWPS_CLASSIFY_OUT0* classifyOut);

// The owner of the local address: the record whose address CompareNetAddr (wildcard on, the record
// first) calls equal. The first query of a record fixes its direction to `default_direction`; the
// record's client goes to *outbound_client when its direction is not 0, else to *inbound_client,
// and its direction to *direction. All three outputs are cleared first. STATUS_NOT_FOUND when no
// record matches; STATUS_INVALID_PARAMETER for a null argument.
NTSTATUS FindWfpResClientInfo(const NetAddr* local, UCHAR default_direction, ConnClientInfo* outbound_client,
                              ConnClientInfo* inbound_client, UCHAR* direction);

// The order of two addresses: by port, protocol, family (with `wildcard`, a family 0 of `a` equals
// any), then address (IPv4 as a 32-bit number, IPv6 as a 128-bit big-endian one, other families
// equal; with `wildcard`, an all-zero address of `a` equals any). <0, 0 or >0.
int CompareNetAddr(const NetAddr* a, const NetAddr* b, BOOLEAN wildcard);

// The module step: subscribes to the endpoint-table monitor and to the process monitor; a failure
// undoes both.
NTSTATUS Initialize_ALEResourceMonitor();
VOID Cleanup_ALEResourceMonitor();
