// What the SMB sources share.
#pragma once

#include <cstring>

#include "common/log.h"
#include "km/types.h"
#include "trafficflt/ff_stream.h"

// A parameter of the stream, exactly `size` bytes: the stream's answer, or STATUS_NOT_SUPPORTED for
// a stream without the query.
inline NTSTATUS SmbStreamGetParam(FFStream* stream, ULONG id, PVOID buffer, ULONG64 size) {
  if (stream->ops->get_param == nullptr) return STATUS_NOT_SUPPORTED;
  return stream->ops->get_param(stream, id, size, buffer);
}

// Sends the whole of a built item through the stream toward the server (`in` 1) or the client (0):
// STATUS_NOT_SUPPORTED for a stream without the operation; a failure is logged.
inline NTSTATUS SmbStreamInject(FFStream* stream, UCHAR in, FFDataItem* item) {
  if (stream == nullptr || stream->ops->inject_data_item == nullptr) return STATUS_NOT_SUPPORTED;
  const FFDataChunk chunk = {in, 0, item, 0, item->ops->size(item)};
  const NTSTATUS status = stream->ops->inject_data_item(stream, &chunk);
  if (!NT_SUCCESS(status)) LOG_FAILED("ff_stream_inject_data_item", status);
  return status;
}

// Little-endian fields of a header copy.
template <typename T>
inline T SmbGetLe(const UCHAR* at) {
  T value = 0;
  for (size_t i = sizeof(T); i-- > 0;) value = static_cast<T>((value << 8) | at[i]);
  return value;
}
template <typename T>
inline VOID SmbPutLe(PUCHAR at, T value) {
  for (size_t i = 0; i < sizeof(T); ++i) at[i] = static_cast<UCHAR>((static_cast<ULONG64>(value) >> (8 * i)) & 0xFF);
}
