// What the SMB1 and SMB2 contexts share: the scheme of reference-counted contexts kept in their
// parent's ObjList, reaching the parent only through its ObjWeakRef, and registered under a key.
// Each kind of context is described by one SmbCtxKind (where its weak references, lists and key
// lie, and the log texts of its operations); the routines here do the work for every kind, and
// the two modules add what their Parts do differently.
//
// Kernel mode, up to DISPATCH_LEVEL.
#pragma once

#include "common/obj_list.h"
#include "common/objects.h"
#include "km/pool.h"
#include "km/types.h"

// The zero-filled blocks of a kind of context ("tag", registered by the module with
// GVI_FIXED_ALLOC) and its class, whose destructor is `destructor`.
#define SMB_CTX_CLASS(blocks, object_class, type, tag, destructor)                                     \
  FixedAlloc blocks = {NonPagedPool, sizeof(ObjHeader) + sizeof(type), km::pool_tag(tag), 0};           \
  const ObjClass object_class = {kObjClassSignature, nullptr, destructor, obj_free_fixed, &(blocks), nullptr}

// A list a context owns: where its ObjList* lies, and its class.
struct SmbCtxList {
  LONG offset;
  const ObjListClass* list_class;
};

constexpr LONG kSmbCtxNone = -1;  // an offset a kind does not have
constexpr ULONG kSmbCtxMaxLists = 3;

struct SmbCtxKind {
  const ObjClass* object_class;
  LONG self;                            // its own ObjWeakRef*, or kSmbCtxNone
  SmbCtxList lists[kSmbCtxMaxLists];    // the lists it owns, a null class past the last
  LONG parent_ref;                      // its ObjWeakRef* on the parent, or kSmbCtxNone
  LONG parent_list;                     // the parent's ObjList* that holds it
  LONG key;                             // its key, compared byte for byte
  ULONG key_size;
  UCHAR append;                         // registered at the tail (requests kept oldest first)
  // Failure texts, each logged as "<text> failed: 0x%08X"; a null text is not logged.
  const char* get_weak;           // taking the reference on the parent's ObjWeakRef
  const char* get_parent;         // reaching the parent to register
  const char* lookup;             // the look-up of a registration
  const char* insert;             // the insertion into the parent's list
  const char* remove_get_parent;  // reaching the parent to unlink
  const char* remove;             // the unlink
  // Logs that `older` gave its key to `newer` and removes it.
  VOID (*substitute)(PVOID older, PVOID newer);
};

// The field at `offset` of a context.
template <typename T>
T* SmbCtxField(PVOID ctx, LONG offset) {
  return reinterpret_cast<T*>(static_cast<PUCHAR>(ctx) + offset);
}

// The parent's own weak reference, null for no parent (creation then answers
// STATUS_INVALID_PARAMETER).
template <typename Parent>
ObjWeakRef* SmbCtxSelf(Parent* parent) {
  return parent != nullptr ? parent->Self : nullptr;
}

// A zero-filled context of the kind with its own ObjWeakRef and lists, holding a reference on
// `parent_self` when the kind has a parent, for the caller's only reference. On failure the
// half-built object is released and *out is null; STATUS_INVALID_PARAMETER without `out`.
NTSTATUS SmbCtx_Create(const SmbCtxKind* kind, ObjWeakRef* parent_self, PVOID* out);
// Takes a reference on `parent_self` into the kind's parent_ref slot of `ctx`.
NTSTATUS SmbCtx_HoldParent(const SmbCtxKind* kind, PVOID ctx, ObjWeakRef* parent_self);
// What every destructor does: empties and releases the context's own lists in the kind's order,
// cuts its ObjWeakRef and drops its reference on the parent's.
VOID SmbCtx_Dismantle(const SmbCtxKind* kind, PVOID ctx);

// A strong reference to the context's parent; a failure is logged with `text` when one is given.
NTSTATUS SmbCtx_GetParent(const SmbCtxKind* kind, PVOID ctx, const char* text, PVOID* parent);
// The list of `parent` that holds contexts of the kind.
ObjList* SmbCtx_ParentList(const SmbCtxKind* kind, PVOID parent);
// The first context of the kind in the parent's list whose key is `key`, with a new reference;
// STATUS_NOT_FOUND when none, STATUS_INVALID_PARAMETER without a parent, key or out pointer.
NTSTATUS SmbCtx_Lookup(const SmbCtxKind* kind, PVOID parent, const void* key, PVOID* out);

// Registration with substitution: reaches the parent (and the parent of the second kind `also`,
// whose list holds the context as well, when given), looks the key up, stores it, links the
// context at the head of `also`'s list and, unless the context found is this one, at the head of
// its own kind's list; an older context with the key then goes through the kind's substitute.
// Already linked counts as success; when a link fails the older context stays.
// A null context (or key) gives STATUS_INVALID_PARAMETER, here and in SmbCtx_Enlist and
// SmbCtx_Unlink.
NTSTATUS SmbCtx_Register(const SmbCtxKind* kind, PVOID ctx, const void* key, const SmbCtxKind* also);
// Registration without substitution: stores the key and links the context at the head or, for
// kinds that append, the tail of its parent's list.
NTSTATUS SmbCtx_Enlist(const SmbCtxKind* kind, PVOID ctx, const void* key);
// Unlinks the context from its parent's list through its weak reference.
NTSTATUS SmbCtx_Unlink(const SmbCtxKind* kind, PVOID ctx);
