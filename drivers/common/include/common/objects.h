// Reference-counted objects described by static class records. A 16-byte header sits right before
// every object body; callers only ever hold the body pointer. The header layout is shared by both
// drivers' copies of the library, and an object is always freed through its own class record, so
// either copy may release an object the other created.
//
// Kernel mode. Creation and release up to DISPATCH_LEVEL for classes whose allocators allow it
// (paged allocators and destructors that need PASSIVE_LEVEL narrow that).
#pragma once

#include "common/auto_init.h"
#include "common/memory.h"
#include "km/pool.h"
#include "km/spinlock.h"
#include "km/types.h"

// The four characters every class record starts with.
constexpr ULONG kObjClassSignature = km::pool_tag("TOgm");

// One static record per object type.
struct ObjClass {
  ULONG signature;                      // kObjClassSignature
  NTSTATUS (*constructor)(PVOID body);  // may be null
  VOID (*destructor)(PVOID body);       // may be null
  VOID (*free_routine)(PVOID body);     // obj_free_fixed or obj_free_variable
  FixedAlloc* fixed_alloc;              // of fixed-size classes (block size includes the header)
  const VarAlloc* var_alloc;            // of variable-size classes
};

// Header flags, kept in the low two bits of the class word.
constexpr ULONG_PTR kObjPlainCounting = 1;  // only ever used by one thread at a time
constexpr ULONG_PTR kObjNoRevival = 2;      // reachable through a weak reference
constexpr ULONG_PTR kObjFlagMask = kObjPlainCounting | kObjNoRevival;

struct ObjHeader {
  ULONG_PTR class_word;  // the ObjClass, ORed with the flags
  LONG count;
  ULONG reserved;
};
static_assert(sizeof(ObjHeader) == 16);

inline ObjHeader* obj_header(PVOID body) { return static_cast<ObjHeader*>(body) - 1; }
inline const ObjClass* obj_class(const ObjHeader* header) {
  return reinterpret_cast<const ObjClass*>(header->class_word & ~kObjFlagMask);
}

// Flags are set by the owner right after creation, before the object is shared; plain counting
// only on an object without flags (an object that a weak reference reaches is never
// single-threaded).
inline VOID obj_set_plain_counting(PVOID body) {
  ObjHeader* header = obj_header(body);
  if ((header->class_word & kObjFlagMask) == 0) header->class_word |= kObjPlainCounting;
}
inline VOID obj_set_no_revival(PVOID body) { obj_header(body)->class_word |= kObjNoRevival; }

// A fixed-size object of the class: count 1, constructor run. On failure the constructor's status
// (the block is returned without running the destructor) or STATUS_INSUFFICIENT_RESOURCES; the out
// pointer is then not written.
NTSTATUS obj_create(const ObjClass* object_class, PVOID* body);
// The same for a variable-size object from the class's VarAlloc (body size + 16 bytes).
NTSTATUS obj_create_n(const ObjClass* object_class, SIZE_T body_size, PVOID* body);

// The new count (2 or more) when a reference was taken; 0 or 1 when the object is dying and none
// was: callers treat any result below 2 as a dying object.
LONG obj_addref(PVOID body);
// The new count; a null body or one whose count is already 0 or less is ignored (result 0).
LONG obj_release(PVOID body);
// The destruction tail of a release that brought the count to 0: destructor, then free unless
// the destructor raised the count again (it keeps the memory) or lowered it below 0 (the free
// waits for one more call).
VOID obj_destroy(PVOID body);

// Adds n references (n at least 1): the new count, or 0 when none was taken (a count of 0 or less,
// a no-revival object whose count fell below 1 meanwhile, or n below 1).
LONG obj_addref_n(PVOID body, LONG n);
// Drops n references (n at least 1): the new count; a null body, a count of 0 or less, or n below 1
// give 0 and change nothing. The release that brings the count to exactly 0 destroys the object.
LONG obj_release_n(PVOID body, LONG n);
// Takes the body out of *pointer, clears *pointer and releases the body: obj_release's result.
LONG obj_release_and_clear(PVOID* pointer);

// Takes a new reference into *out: 0 on success; STATUS_INVALID_PARAMETER for a null out pointer,
// or for a null body (out cleared); STATUS_UNSUCCESSFUL for a dying object (out cleared).
NTSTATUS objex_assign(PVOID body, PVOID* out);

// The class free routines.
VOID obj_free_fixed(PVOID body);
VOID obj_free_variable(PVOID body);

// ---- Weak references ("tbWp" objects, 32-byte blocks)
//
// The owner of an object that others may reach without holding it creates the weak reference
// right after the object (obj_weak_create), keeps one reference on it, and in the object's
// destructor calls obj_weak_detach. Holders keep a reference on the ObjWeakRef and reach the
// object only through obj_weak_get_strong, releasing the strong reference they get. Both drivers
// register the class's allocator ("tbWp"). Up to DISPATCH_LEVEL.
struct ObjWeakRef {
  KSPIN_LOCK lock;  // orders obj_weak_get_strong against the target's destructor
  PVOID target;     // the object's body, null once its destructor has run
};

// Creates the weak reference of `target` (count 1, held by the caller for the target) into *weak
// and makes the target refuse new references once its count has fallen below 1 (clearing plain
// counting). *weak is cleared first; STATUS_INVALID_PARAMETER for a null target or out pointer;
// a creation failure is returned.
NTSTATUS obj_weak_create(PVOID target, ObjWeakRef** weak);
// A strong reference to the target into *target: STATUS_SUCCESS; STATUS_NOT_FOUND (target
// cleared) once the target's count has reached 0 or its destructor has detached it;
// STATUS_INVALID_PARAMETER for a null out pointer or weak reference.
NTSTATUS obj_weak_get_strong(ObjWeakRef* weak, PVOID* target);
// The target's destructor side: clears the target of *weak under its lock, then releases the weak
// reference and clears *weak. A null *weak (the creation failed) changes nothing.
VOID obj_weak_detach(ObjWeakRef** weak);
