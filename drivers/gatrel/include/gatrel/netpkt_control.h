// The requests of Gatrel's packet library's control component (component 15 of Corbel's component
// registry), as other drivers and the state record send them to its user-control routine: the wire
// format the driver reads and its callers write.
#pragma once

#include "corbel/components.h"
#include "km/types.h"

inline constexpr ComponentDescriptor kNetPktDrvControlComponent = {COMPONENT_NETPKTDRV_CONTROL, 0, 0};

// {code, pointer to the code's data}.
struct NetPktControlRequest {
  ULONG64 code;
  PVOID data;
};

enum NetPktControlCode : ULONG64 {
  NETPKT_CONTROL_IDS_STATUS = 0,     // data: the 22-byte intrusion-detection status block
  NETPKT_CONTROL_UNBLOCK_HOSTS = 1,  // no data
  NETPKT_CONTROL_CONN_SNAPSHOT = 2,  // data: a NetPktSnapshotRequest
  NETPKT_CONTROL_FREE_SNAPSHOT = 3,  // data: a NetPktSnapshotFreeRequest
  NETPKT_CONTROL_ADAPTER_GUIDS = 4,  // data: an AdapterGUIDsRequest
};

// Request 0's block: byte 0 bit 0 set; byte 1 bit 0 set, bit 1 detection on; bytes 2-5 the enabled
// detector bits; bytes 6-13 the hosts blocked since the last reset; bytes 14-21 the hosts blocked
// now (little-endian).
inline constexpr ULONG kIdsStatusSize = 22;

// Request 2: {u32 flags, buffer or null, capacity in records, out buffer, out count, out total}.
// Into a buffer: the tracked connections that fit (*out_buffer = buffer); without one, a buffer
// allocated for all of them (null when there is none), which request 3 frees. *count the records
// written, *total every connection that qualifies. Flag bit 0 keeps only the connections of the
// policy's address list.
struct NetPktSnapshotRequest {
  ULONG flags;
  PVOID buffer;
  ULONG64 capacity;
  PVOID* out_buffer;
  ULONG64* count;
  ULONG64* total;
};

// Request 3: {u64 (not read), a snapshot that request 2 allocated, or null}.
struct NetPktSnapshotFreeRequest {
  ULONG64 reserved;
  PVOID snapshot;
};

// Request 4: {buffer, buffer size, out needed size}. The buffer receives {ULONG count, count x
// 16-byte adapter GUIDs in registration order}; needed size = count x 16 + 4.
struct AdapterGUIDsRequest {
  PVOID buffer;
  ULONG buffer_size;
  ULONG* needed_size;
};
