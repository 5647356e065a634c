// A request's host and URL path brought to their canonical forms in blocks of the header
// allocator (the forms themselves: http_normal_form/http_normal_form.h).

#include <algorithm>

#include "http_internal.h"
#include "km/rtl.h"
#include "km/status.h"
#include "trafficflt/http/http_message.h"

namespace {

// A host's form made by `form` in a block with room for it.
NTSTATUS host_form(SIZE_T (*form)(PCHAR, SIZE_T), PCCH host, SIZE_T length, PCHAR* text, SIZE_T* text_length) {
  PVOID block;
  const NTSTATUS status = mem_alloc_n(&gHttpHeaderAlloc, std::max<SIZE_T>(length, kHttpHostScratchSize), &block);
  if (!NT_SUCCESS(status)) return status;
  auto* copy = static_cast<PCHAR>(block);
  if (length != 0) RtlCopyMemory(copy, host, length);
  *text = copy;
  *text_length = form(copy, length);
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS HttpNormalizeHost(PCCH host, SIZE_T length, PCHAR* text, SIZE_T* text_length) {
  return host_form(HttpNormalHostInPlace, host, length, text, text_length);
}

NTSTATUS HttpServerHost(PCCH host, SIZE_T length, PCHAR* text, SIZE_T* text_length) {
  return host_form(HttpServerHostInPlace, host, length, text, text_length);
}

NTSTATUS HttpNormalizeUrlPath(PCCH target, SIZE_T length, PCHAR* text, SIZE_T* text_length) {
  SIZE_T size;
  if (__builtin_add_overflow(length, SIZE_T{1}, &size)) return STATUS_INSUFFICIENT_RESOURCES;
  PVOID block;
  const NTSTATUS status = mem_alloc_n(&gHttpHeaderAlloc, size, &block);
  if (!NT_SUCCESS(status)) return status;
  auto* copy = static_cast<PCHAR>(block);
  if (length != 0) RtlCopyMemory(copy, target, length);
  *text = copy;
  *text_length = HttpNormalUrlPathInPlace(copy, length);
  return STATUS_SUCCESS;
}
