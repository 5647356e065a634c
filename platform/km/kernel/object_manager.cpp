// Objects carry a small header in front of their body: the type and the reference count. Handles
// are entries of one kernel handle table; each holds a reference.

#include "object_manager.h"

#include <cstdlib>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "km/bugcheck.h"
#include "km/process.h"
#include "km/status.h"
#include "processes/kprocess.h"
#include "routine_failure.h"

namespace km {
namespace {

constexpr uint32_t kObjectMagic = 0x4F626A21;  // "Obj!"

// alignas(16) rounds the header's size up to a multiple of 16 (24 bytes of members become 32), so
// the body right after it stays 16-byte aligned.
struct alignas(16) ObjectHeader {
  uint32_t magic;
  std::atomic<LONG_PTR> references;
  POBJECT_TYPE type;
};

// The header is found by stepping back sizeof(ObjectHeader) from the body. The magic check stops
// the process for pointers that did not come from allocate_object.
ObjectHeader* header_of(const void* body) {
  auto* header =
      reinterpret_cast<ObjectHeader*>(const_cast<char*>(static_cast<const char*>(body)) - sizeof(ObjectHeader));
  if (header->magic != kObjectMagic) {
    bugcheck(BAD_POOL_CALLER, "object reference on something that is not an object", reinterpret_cast<ULONG_PTR>(body));
  }
  return header;
}

// Each entry owns one reference to its body, taken by insert_handle and dropped by ZwClose.
struct HandleEntry {
  void* body;
  ACCESS_MASK access;
};

// Kernel handles have the top bit set, as on Windows.
constexpr uintptr_t kKernelHandleBase = 0xFFFFFFFF80000000ull;

std::mutex handles_mutex;
std::unordered_map<uintptr_t, HandleEntry> handles;
// Handle values start 4 above the base and grow by 4, and none is reused: the first is base+4, the
// second base+8.
uintptr_t next_handle = kKernelHandleBase + 4;

std::mutex types_mutex;
std::vector<POBJECT_TYPE> known_types;

// Records each type once, so describe_live_objects can walk every type that ever had an object.
void note_type(POBJECT_TYPE type) {
  std::lock_guard lock(types_mutex);
  for (POBJECT_TYPE known : known_types) {
    if (known == type) return;
  }
  known_types.push_back(type);
}

}  // namespace

void* allocate_object(POBJECT_TYPE type, size_t size) {
  note_type(type);
  // The body size is rounded up to a multiple of 16 (20 becomes 32), because aligned_alloc wants a
  // size that is a multiple of the alignment. A failed allocation aborts.
  void* block = std::aligned_alloc(alignof(ObjectHeader), sizeof(ObjectHeader) + ((size + 15) & ~size_t{15}));
  if (block == nullptr) std::abort();
  // The single reference belongs to the caller, and the type's live count goes up with it.
  auto* header = new (block) ObjectHeader{kObjectMagic, {1}, type};
  type->live.fetch_add(1);
  return header + 1;
}

POBJECT_TYPE object_type_of(const void* body) { return header_of(body)->type; }

HANDLE insert_handle(void* body, ACCESS_MASK granted_access) {
  // The handle's own reference is taken before the entry exists.
  ObfReferenceObject(body);
  std::lock_guard lock(handles_mutex);
  uintptr_t value = next_handle;
  next_handle += 4;
  handles.emplace(value, HandleEntry{body, granted_access});
  return reinterpret_cast<HANDLE>(value);
}

NTSTATUS reference_by_handle(HANDLE handle, POBJECT_TYPE type, void** body, ACCESS_MASK* granted_access) {
  // The current-process pseudo-handle is not in the table. It resolves to the thread's process
  // with every right, or to STATUS_INVALID_HANDLE when there is none.
  if (handle == NtCurrentProcess()) {
    KPROCESS* process = current_process();
    if (process == nullptr) return STATUS_INVALID_HANDLE;
    if (type != nullptr && type != *PsProcessType) return STATUS_OBJECT_TYPE_MISMATCH;
    ObfReferenceObject(process);
    *body = process;
    if (granted_access != nullptr) *granted_access = PROCESS_ALL_ACCESS;
    return STATUS_SUCCESS;
  }
  std::lock_guard lock(handles_mutex);
  auto found = handles.find(reinterpret_cast<uintptr_t>(handle));
  if (found == handles.end()) return STATUS_INVALID_HANDLE;
  // The type is checked under the lock, and on a mismatch no reference is taken.
  if (type != nullptr && object_type_of(found->second.body) != type) {
    return STATUS_OBJECT_TYPE_MISMATCH;
  }
  // The reference is taken before the lock is released, so a concurrent ZwClose cannot free the
  // body first.
  ObfReferenceObject(found->second.body);
  *body = found->second.body;
  if (granted_access != nullptr) *granted_access = found->second.access;
  return STATUS_SUCCESS;
}

// Holds only the types lock, so the live counts are read while objects can still be created or
// destroyed.
std::vector<std::string> describe_live_objects(const std::vector<POBJECT_TYPE>& ignored) {
  std::vector<std::string> lines;
  std::lock_guard lock(types_mutex);
  for (POBJECT_TYPE type : known_types) {
    bool skip = false;
    for (POBJECT_TYPE other : ignored) skip = skip || other == type;
    long live = type->live.load();
    if (!skip && live != 0) {
      std::ostringstream line;
      line << live << " " << type->name << " object(s) still referenced";
      lines.push_back(line.str());
    }
  }
  return lines;
}

size_t open_handle_count() {
  std::lock_guard lock(handles_mutex);
  return handles.size();
}

}  // namespace km

using km::header_of;

extern "C" {

LONG_PTR ObfReferenceObject(PVOID object) { return header_of(object)->references.fetch_add(1) + 1; }

LONG_PTR ObfDereferenceObject(PVOID object) {
  km::ObjectHeader* header = header_of(object);
  // `left` is the count after this release. Going below zero means more releases than references
  // and stops the process.
  LONG_PTR left = header->references.fetch_sub(1) - 1;
  if (left < 0) km::bugcheck(BAD_POOL_CALLER, "object dereferenced more often than referenced");
  // At zero the type's destructor runs, the magic is cleared, the memory is freed, and the live
  // count drops last.
  if (left == 0) {
    POBJECT_TYPE type = header->type;
    type->destroy(object);
    header->magic = 0;
    header->~ObjectHeader();
    std::free(header);
    type->live.fetch_sub(1);
  }
  return left;
}

VOID ObReferenceObject(PVOID object) { ObfReferenceObject(object); }

VOID ObDereferenceObject(PVOID object) { ObfDereferenceObject(object); }

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desired_access, POBJECT_TYPE object_type,
                                   KPROCESSOR_MODE mode, PVOID* object, POBJECT_HANDLE_INFORMATION handle_information) {
  // The output is cleared first, so that every failure below leaves it null.
  if (object == nullptr) return STATUS_INVALID_PARAMETER;
  *object = nullptr;
  // A failure configured for this routine is returned before any reference is taken.
  if (NTSTATUS failure = km::routine_failure("ObReferenceObjectByHandle"); failure != STATUS_SUCCESS) return failure;
  ACCESS_MASK granted = 0;
  NTSTATUS status = km::reference_by_handle(handle, object_type, object, &granted);
  if (!NT_SUCCESS(status)) return status;
  // Kernel-mode callers are not checked, as on Windows; generic rights count as granted.
  ACCESS_MASK specific = desired_access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
  // Only UserMode callers are checked, and every specific bit asked for must be granted: granted
  // 0x1 against desired 0x3 is denied, and the new reference is released.
  if (mode == UserMode && (granted & specific) != specific) {
    ObfDereferenceObject(*object);
    *object = nullptr;
    return STATUS_ACCESS_DENIED;
  }
  // The handle attributes are reported as 0, with the granted access.
  if (handle_information != nullptr) *handle_information = {0, granted};
  return STATUS_SUCCESS;
}

// The access and mode go unused; only the type is checked.
NTSTATUS ObReferenceObjectByPointer(PVOID object, ACCESS_MASK, POBJECT_TYPE object_type, KPROCESSOR_MODE) {
  if (object_type != nullptr && km::object_type_of(object) != object_type) {
    return STATUS_OBJECT_TYPE_MISMATCH;
  }
  ObfReferenceObject(object);
  return STATUS_SUCCESS;
}

NTSTATUS ZwClose(HANDLE handle) {
  void* body = nullptr;
  {
    // The entry is removed under the lock, but the dereference comes after the lock is released.
    // That way a destructor it runs could take handles_mutex without deadlocking.
    std::lock_guard lock(km::handles_mutex);
    auto found = km::handles.find(reinterpret_cast<uintptr_t>(handle));
    if (found == km::handles.end()) return STATUS_INVALID_HANDLE;
    body = found->second.body;
    km::handles.erase(found);
  }
  ObfDereferenceObject(body);
  return STATUS_SUCCESS;
}

}  // extern "C"
