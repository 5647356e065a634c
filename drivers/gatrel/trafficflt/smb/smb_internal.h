// What the SMB sources share.
#pragma once

#include "km/types.h"
#include "trafficflt/ff_stream.h"

// A parameter of the stream, exactly `size` bytes: the stream's answer, or STATUS_NOT_SUPPORTED for
// a stream without the query.
inline NTSTATUS SmbStreamGetParam(FFStream* stream, ULONG id, PVOID buffer, ULONG64 size) {
  if (stream->ops->get_param == nullptr) return STATUS_NOT_SUPPORTED;
  return stream->ops->get_param(stream, id, size, buffer);
}
