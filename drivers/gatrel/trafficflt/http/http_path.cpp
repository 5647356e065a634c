// URL path normalisation.

#include "http_internal.h"
#include "km/rtl.h"
#include "km/status.h"
#include "support/ansi_text.h"
#include "trafficflt/http/http_message.h"

namespace {

// Percent escapes of two hex digits decoded in place; any other '%' stays. The new length.
SIZE_T percent_decode(PCHAR path, SIZE_T length) {
  SIZE_T out = 0;
  for (SIZE_T in = 0; in < length; ++out) {
    if (path[in] == '%' && length - in >= 3 && http_is_hex_digit(path[in + 1]) && http_is_hex_digit(path[in + 2])) {
      path[out] = static_cast<CHAR>(http_hex_value(path[in + 1]) * 16 + http_hex_value(path[in + 2]));
      in += 3;
    } else {
      path[out] = path[in++];
    }
  }
  return out;
}

// Resolves the segments of a path that begins with '/' in place: '\' as '/', runs of '/' as one,
// "." segments removed, ".." segments taking the segment before them (never above the root); a
// trailing "." or ".." leaves a trailing '/'. The new length.
SIZE_T resolve_segments(PCHAR path, SIZE_T length) {
  for (SIZE_T i = 0; i < length; ++i) {
    if (path[i] == '\\') path[i] = '/';
  }
  SIZE_T out = 0;  // path[0, out) is the resolved path, always beginning with '/'
  SIZE_T in = 0;
  while (in < length) {
    // Here path[in] is '/': skip the run, take the segment after it.
    while (in < length && path[in] == '/') ++in;
    SIZE_T end = in;
    while (end < length && path[end] != '/') ++end;
    const SIZE_T segment = end - in;
    if (segment == 1 && path[in] == '.') {
      if (out == 0 || path[out - 1] != '/') path[out++] = '/';
      in = end;
      continue;
    }
    if (segment == 2 && path[in] == '.' && path[in + 1] == '.') {
      // Back to the '/' in front of the segment before (the root stays).
      while (out > 0 && path[out - 1] == '/') --out;
      while (out > 0 && path[out - 1] != '/') --out;
      if (out == 0) path[out++] = '/';
      in = end;
      continue;
    }
    if (out == 0 || path[out - 1] != '/') path[out++] = '/';
    RtlMoveMemory(path + out, path + in, segment);
    out += segment;
    in = end;
  }
  if (out == 0) path[out++] = '/';
  return out;
}

}  // namespace

NTSTATUS HttpNormalizeUrlPath(PCCH target, SIZE_T length, PCHAR* text, SIZE_T* text_length) {
  const bool prefix = length == 0 || target[0] != '/';
  SIZE_T size;
  if (__builtin_add_overflow(length, SIZE_T{1}, &size)) return STATUS_INSUFFICIENT_RESOURCES;
  PVOID block;
  const NTSTATUS status = mem_alloc_n(&gHttpHeaderAlloc, size, &block);
  if (!NT_SUCCESS(status)) return status;
  auto* copy = static_cast<PCHAR>(block);
  size = 0;
  if (prefix) copy[size++] = '/';
  if (length != 0) RtlCopyMemory(copy + size, target, length);
  size += length;

  // The fragment goes; the query is from the first '?' before it.
  SIZE_T end = 0;
  while (end < size && copy[end] != '#') ++end;
  size = end;
  SIZE_T query = 0;
  while (query < size && copy[query] != '?') ++query;
  const SIZE_T query_length = size - query;

  SIZE_T path = percent_decode(copy, query);
  str_lower_a(copy, path);
  path = resolve_segments(copy, path);
  if (query_length == 0) {
    while (path > 1 && copy[path - 1] == '/') --path;
  } else {
    str_lower_a(copy + query, query_length);
    RtlMoveMemory(copy + path, copy + query, query_length);
  }
  *text = copy;
  *text_length = path + query_length;
  return STATUS_SUCCESS;
}
