// The parameters a stream double answers through get_param (trafficflt/ff_stream.h): its direction
// and both ends, for the traffic filter's tests and fuzz targets.
#pragma once

#include "corbel/net_addr.h"
#include "km/types.h"

namespace stream_items {

struct StreamParams {
  UCHAR inbound;  // 1: an inbound connection
  NetAddr local;
  NetAddr remote;
};

// get_param's answer from `params`, as a stream answers it: the value of `id` copied into `buffer`
// when `size` is exactly its size; STATUS_BUFFER_TOO_SMALL below it, STATUS_INVALID_BUFFER_SIZE
// above it, STATUS_INVALID_PARAMETER for another id.
NTSTATUS answer_stream_param(const StreamParams& params, ULONG id, ULONG64 size, PVOID buffer);

}  // namespace stream_items
