// How Corbel's loaders report a refused SD87 blob: the container walk, and on refusal the
// container's own error line. Every loader of the configuration and of the content bases reads
// its blob through this.
//
// Kernel mode, any IRQL at which the blob may be touched.
#pragma once

#include "km/types.h"
#include "sd87/reader.h"

// The containers whose loaders report a refused blob, each with its own error line.
enum SD87Container : ULONG {
  SD87_CONTAINER_AUTH_CONFIGURATION,  // "USN"
  SD87_CONTAINER_HTTP_BLOCK_PAGE,     // "USN-HTTPBP"
  SD87_CONTAINER_URL_LISTS,           // "USN-ULB", "USN-ULW"
  SD87_CONTAINER_IP_LISTS,            // "USN-ILBW"
  SD87_CONTAINER_IDS_BASES,           // "USN-IDSSIG"
  SD87_CONTAINER_PKT_SIGNATURES,      // "USN-PKTSIG"
  SD87_CONTAINER_TELEMETRY_BASES,     // "USN-WINTM"
};

// What every loader does with a blob: the walk, and on refusal the container's error line at
// "dbg" ("Auth configuration deserialization error info: <stage> {<index>-<type>}" and its
// siblings) followed by "DeserializeAuthModConfiguration failed: 0xC0000001" at "err".
// STATUS_SUCCESS or STATUS_UNSUCCESSFUL, the status the load then returns. The
// error info, when asked for, is filled on every return.
NTSTATUS SD87_DeserializeAndReport(SD87Container container, const VOID* blob, ULONG64 size, SD87RecordHandler handler,
                                   PVOID context, SD87ErrorInfo* error_info);
