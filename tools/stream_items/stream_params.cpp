/*
 * Answers a stream parameter request from a StreamParams value, copying the chosen field only when
 * the caller's buffer size matches its size exactly.
 */
#include "stream_items/stream_params.h"

#include <cstring>

#include "km/status.h"
#include "trafficflt/ff_stream.h"

namespace stream_items {

NTSTATUS answer_stream_param(const StreamParams& params, ULONG id, ULONG64 size, PVOID buffer) {
  const void* value = nullptr;
  ULONG64 value_size = 0;
  switch (id) {
    case kFFStreamParamIsInbound:
      value = &params.inbound;
      value_size = sizeof(params.inbound);
      break;
    case kFFStreamParamLocalAddr:
      value = &params.local;
      value_size = sizeof(NetAddr);
      break;
    case kFFStreamParamRemoteAddr:
      value = &params.remote;
      value_size = sizeof(NetAddr);
      break;
    default:
      return STATUS_INVALID_PARAMETER;
  }
  // `buffer` is written only on an exact size match. Otherwise the status says whether the buffer
  // was too small or too big.
  if (size != value_size) return size < value_size ? STATUS_BUFFER_TOO_SMALL : STATUS_INVALID_BUFFER_SIZE;
  std::memcpy(buffer, value, value_size);
  return STATUS_SUCCESS;
}

}  // namespace stream_items
