// Reference-counted objects. Kernel mode; any IRQL at which the class's allocator, constructor
// and destructor may run.
//
// Counts change atomically unless the object is single-threaded (plain counting). An object
// reachable through a weak reference (no revival) is taken a reference to only while its count is
// at least 1, so a weak holder racing with the last release never brings a dying object back.

#include "common/objects.h"

#include <cstdint>

#include "km/interlocked.h"
#include "km/status.h"
#include "objects_internal.h"

namespace {

bool plain_counting(const ObjHeader* header) { return (header->class_word & kObjPlainCounting) != 0; }

// Writes the header into a fresh block and runs the constructor; on its failure the block goes
// back through `return_block` and the out pointer stays as it was.
template <typename ReturnBlock>
NTSTATUS construct(const ObjClass* object_class, PVOID block, PVOID* body, ReturnBlock return_block) {
  auto* header = static_cast<ObjHeader*>(block);
  header->class_word = reinterpret_cast<ULONG_PTR>(object_class);
  header->count = 1;
  PVOID new_body = header + 1;
  NTSTATUS status = STATUS_SUCCESS;
  if (object_class->constructor != nullptr) {
    status = object_class->constructor(new_body);
    if (!NT_SUCCESS(status)) {
      return_block();
      return status;
    }
  }
  *body = new_body;
  return status;
}

}  // namespace

NTSTATUS obj_create(const ObjClass* object_class, PVOID* body) {
  PVOID block = fixed_alloc(object_class->fixed_alloc);
  if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  return construct(object_class, block, body, [&] { fixed_free(object_class->fixed_alloc, block); });
}

NTSTATUS obj_create_n(const ObjClass* object_class, SIZE_T body_size, PVOID* body) {
  // A body size whose header would wrap the count is no size at all.
  if (body_size > SIZE_MAX - sizeof(ObjHeader)) return STATUS_INSUFFICIENT_RESOURCES;
  PVOID block;
  NTSTATUS status = mem_alloc_n(object_class->var_alloc, body_size + sizeof(ObjHeader), &block);
  if (!NT_SUCCESS(status)) return status;
  return construct(object_class, block, body, [&] { mem_free_n(object_class->var_alloc, block); });
}

LONG obj_addref_no_revival(ObjHeader* header, LONG seen, LONG n) {
  while (seen >= 1) {
    LONG found = InterlockedCompareExchange(&header->count, seen + n, seen);
    if (found == seen) return seen + n;
    seen = found;
  }
  return 1;
}

namespace {

// Adds n (at least 1) references: the new count, 0 for a count below 1, 1 when a no-revival
// object's count fell below 1 before the exchange.
LONG add_references(PVOID body, LONG n) {
  ObjHeader* header = obj_header(body);
  LONG seen = ReadNoFence(&header->count);
  if (seen < 1) return 0;
  if (plain_counting(header)) return header->count += n;
  if ((header->class_word & kObjNoRevival) != 0) return obj_addref_no_revival(header, seen, n);
  return InterlockedAdd(&header->count, n);
}

}  // namespace

LONG obj_addref(PVOID body) { return add_references(body, 1); }

LONG obj_addref_n(PVOID body, LONG n) {
  if (n < 1) return 0;
  // No count taken is 1 or less: a dying object here answers 0.
  LONG count = add_references(body, n);
  return count > 1 ? count : 0;
}

LONG obj_release_n(PVOID body, LONG n) {
  if (body == nullptr || n < 1) return 0;
  ObjHeader* header = obj_header(body);
  if (ReadNoFence(&header->count) <= 0) return 0;
  LONG count = plain_counting(header) ? header->count -= n : InterlockedAdd(&header->count, -n);
  if (count != 0) return count;
  obj_destroy(body);
  return 0;
}

LONG obj_release(PVOID body) { return obj_release_n(body, 1); }

LONG obj_release_and_clear(PVOID* pointer) {
  PVOID body = *pointer;
  *pointer = nullptr;
  return obj_release(body);
}

VOID obj_destroy(PVOID body) {
  ObjHeader* header = obj_header(body);
  const ObjClass* object_class = obj_class(header);
  if (object_class->destructor != nullptr) object_class->destructor(body);
  // The destructor may have kept the object (count above 0) or asked for one more step (below 0).
  LONG count = ReadNoFence(&header->count);
  if (count < 0) count = plain_counting(header) ? ++header->count : InterlockedIncrement(&header->count);
  if (count == 0) object_class->free_routine(body);
}

NTSTATUS objex_assign(PVOID body, PVOID* out) {
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  if (body == nullptr) {
    *out = nullptr;
    return STATUS_INVALID_PARAMETER;
  }
  if (obj_addref(body) < 2) {
    *out = nullptr;
    return STATUS_UNSUCCESSFUL;
  }
  *out = body;
  return STATUS_SUCCESS;
}

VOID obj_free_fixed(PVOID body) {
  ObjHeader* header = obj_header(body);
  fixed_free(obj_class(header)->fixed_alloc, header);
}

VOID obj_free_variable(PVOID body) {
  ObjHeader* header = obj_header(body);
  mem_free_n(obj_class(header)->var_alloc, header);
}
