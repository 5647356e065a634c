// The keys of flows a full table lost (kConnTrackLostFlows in conn_track.h says which and what
// they cost): a fixed block from the pool, its keys in buckets for the look-up and in the order
// they were last seen, so that the one seen longest ago goes first.
//
// Kernel mode, up to DISPATCH_LEVEL. The set has no lock of its own: its owner holds
// hlVConnByAddrPair's around every call but the creation and the release.
#pragma once

#include "km/types.h"
#include "netpkt/conntrack/conn_track.h"

struct ConnTrackLostFlows;

// One block of kConnTrackLostFlows entries (pool tag "tpck").
NTSTATUS ConnTrackLostFlows_Create(ConnTrackLostFlows** out);
VOID ConnTrackLostFlows_Free(ConnTrackLostFlows* flows);

// Keeps the flow whose first packet had `key` (incoming or not), the key seen longest ago making
// room in a full set; a flow already kept under either orientation is only seen again.
VOID ConnTrackLostFlows_Remember(ConnTrackLostFlows* flows, const ConnTrackKey* key, const ConnTrackKey* reverse,
                                 BOOLEAN incoming);
// Whether a kept flow has `key` or `reverse`: its first packet's key and direction, and the flow
// seen again.
BOOLEAN ConnTrackLostFlows_Recall(ConnTrackLostFlows* flows, const ConnTrackKey* key, const ConnTrackKey* reverse,
                                  ConnTrackKey* first_key, BOOLEAN* incoming);
// Drops the flow kept under `key` or `reverse`, if any: a record holds it again.
VOID ConnTrackLostFlows_Forget(ConnTrackLostFlows* flows, const ConnTrackKey* key, const ConnTrackKey* reverse);
// Flows kept now.
LONG ConnTrackLostFlows_Count(const ConnTrackLostFlows* flows);
