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

// What the set holds of a kept flow.
struct ConnTrackLostFlowKept {
  ConnTrackKey first_key;  // the key of the flow's first packet
  BOOLEAN incoming;        // that packet came in
  BOOLEAN both_ways;       // the flow is known to have gone both ways
};

// Keeps the flow whose first packet had `key` (incoming or not), seen at tick `now`; `both_ways`
// when it is known to have gone both ways. A flow already kept under either orientation is only
// seen again, and has gone both ways when kept under `reverse`.
VOID ConnTrackLostFlows_Remember(ConnTrackLostFlows* flows, const ConnTrackKey* key, const ConnTrackKey* reverse,
                                 BOOLEAN incoming, BOOLEAN both_ways, LONG64 now);
// Whether a flow with `key` or `reverse` is kept and has not idled for its timeout
// (kConnTrackLostFlows): what is kept of it, the flow seen again at tick `now` (both ways when
// kept under `reverse`). A flow idle for its timeout is dropped.
BOOLEAN ConnTrackLostFlows_Recall(ConnTrackLostFlows* flows, const ConnTrackKey* key, const ConnTrackKey* reverse,
                                  LONG64 now, ConnTrackLostFlowKept* kept);
// Drops the flow kept under `key` or `reverse`, if any: a record holds it again.
VOID ConnTrackLostFlows_Forget(ConnTrackLostFlows* flows, const ConnTrackKey* key, const ConnTrackKey* reverse);
// Drops every flow: tracking is off.
VOID ConnTrackLostFlows_Clear(ConnTrackLostFlows* flows);
// Flows kept now (one idle for its timeout until a look-up drops it).
LONG ConnTrackLostFlows_Count(const ConnTrackLostFlows* flows);
