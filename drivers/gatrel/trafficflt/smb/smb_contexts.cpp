// The work every kind of SMB context shares: creation under a weak parent reference, key look-ups
// over the parent's list, registration with substitution and the unlink through the weak
// reference. Kernel mode, up to DISPATCH_LEVEL.

#include "smb_contexts.h"

#include "common/log.h"
#include "km/rtl.h"
#include "km/status.h"

namespace {

// A kind leaves a text null to keep that failure out of the log.
VOID SmbCtxLogFailure(const char* text, NTSTATUS status) {
  if (text != nullptr) LOG_ERR("%s failed: 0x%08X", text, static_cast<ULONG>(status));
}

struct SmbCtxKeyMatch {
  const SmbCtxKind* kind;
  const void* key;
};

// RtlCompareMemory returns how many leading bytes match, so the key matches only when all key_size
// bytes at the kind's key offset do. The callback always succeeds, so a mismatch just lets the
// search go on.
NTSTATUS SmbCtxMatchesKey(PVOID item, PVOID context, BOOLEAN* found) {
  const auto* match = static_cast<const SmbCtxKeyMatch*>(context);
  *found = RtlCompareMemory(SmbCtxField<UCHAR>(item, match->kind->key), match->key, match->kind->key_size) ==
                   match->kind->key_size
               ? TRUE
               : FALSE;
  return STATUS_SUCCESS;
}

// Links the context into the parent's list of the kind; an object already listed there counts as
// success.
NTSTATUS SmbCtxLink(const SmbCtxKind* kind, PVOID parent, PVOID ctx, BOOLEAN at_tail) {
  NTSTATUS status = InsertObjListItem(SmbCtx_ParentList(kind, parent), at_tail, ctx);
  // A context the list already holds gives STATUS_OBJECT_NAME_EXISTS. That is turned into success,
  // so linking the same context twice is no error.
  if (status == STATUS_OBJECT_NAME_EXISTS) return STATUS_SUCCESS;
  if (!NT_SUCCESS(status)) SmbCtxLogFailure(kind->insert, status);
  return status;
}

}  // namespace

NTSTATUS SmbCtx_Create(const SmbCtxKind* kind, ObjWeakRef* parent_self, PVOID* out) {
  // out is checked before anything is built and cleared at once, so every failure leaves it null.
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  *out = nullptr;
  PVOID ctx = nullptr;
  NTSTATUS status = obj_create(kind->object_class, &ctx);
  if (!NT_SUCCESS(status)) return status;
  // Zeroes everything after the header, since block_size covers the header plus the type. Every
  // weak reference and list pointer thus starts null, which lets SmbCtx_Dismantle, called from the
  // destructor, skip what was never built.
  RtlZeroMemory(ctx, kind->object_class->fixed_alloc->block_size - sizeof(ObjHeader));
  if (kind->self != kSmbCtxNone) status = obj_weak_create(ctx, SmbCtxField<ObjWeakRef*>(ctx, kind->self));
  // Lists are made in the kind's order, stopping at the first null class or after kSmbCtxMaxLists.
  // The first failure ends the loop and skips the parent reference.
  for (ULONG i = 0; NT_SUCCESS(status) && i < kSmbCtxMaxLists && kind->lists[i].list_class != nullptr; ++i) {
    status = CreateObjList(kind->lists[i].list_class, SmbCtxField<ObjList*>(ctx, kind->lists[i].offset));
  }
  if (NT_SUCCESS(status) && kind->parent_ref != kSmbCtxNone) status = SmbCtx_HoldParent(kind, ctx, parent_self);
  if (!NT_SUCCESS(status)) {
    obj_release(ctx);  // the destructor undoes what was built
    return status;
  }
  *out = ctx;
  return STATUS_SUCCESS;
}

NTSTATUS SmbCtx_HoldParent(const SmbCtxKind* kind, PVOID ctx, ObjWeakRef* parent_self) {
  const NTSTATUS status = objex_assign(parent_self, SmbCtxField<PVOID>(ctx, kind->parent_ref));
  if (!NT_SUCCESS(status)) SmbCtxLogFailure(kind->get_weak, status);
  return status;
}

VOID SmbCtx_Dismantle(const SmbCtxKind* kind, PVOID ctx) {
  // Each list is emptied of its items before the context's reference on it is dropped and its slot
  // cleared.
  for (ULONG i = 0; i < kSmbCtxMaxLists && kind->lists[i].list_class != nullptr; ++i) {
    ObjList** list = SmbCtxField<ObjList*>(ctx, kind->lists[i].offset);
    if (*list == nullptr) continue;
    RemoveAllObjListItems(*list);
    obj_release_and_clear(reinterpret_cast<PVOID*>(list));
  }
  // Cuts the context's own weak reference, so SmbCtx_GetParent in its children fails from then on.
  if (kind->self != kSmbCtxNone) obj_weak_detach(SmbCtxField<ObjWeakRef*>(ctx, kind->self));
  if (kind->parent_ref != kSmbCtxNone) obj_release_and_clear(SmbCtxField<PVOID>(ctx, kind->parent_ref));
}

NTSTATUS SmbCtx_GetParent(const SmbCtxKind* kind, PVOID ctx, const char* text, PVOID* parent) {
  // The parent is reached only through the weak reference. Once the parent has cut it, this fails
  // and `text` is logged.
  const NTSTATUS status = obj_weak_get_strong(*SmbCtxField<ObjWeakRef*>(ctx, kind->parent_ref), parent);
  if (!NT_SUCCESS(status)) SmbCtxLogFailure(text, status);
  return status;
}

ObjList* SmbCtx_ParentList(const SmbCtxKind* kind, PVOID parent) { return *SmbCtxField<ObjList*>(parent, kind->parent_list); }

NTSTATUS SmbCtx_Lookup(const SmbCtxKind* kind, PVOID parent, const void* key, PVOID* out) {
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  *out = nullptr;
  if (parent == nullptr || key == nullptr) return STATUS_INVALID_PARAMETER;
  SmbCtxKeyMatch match = {kind, key};
  const NTSTATUS status = FindObjListItem(SmbCtx_ParentList(kind, parent), SmbCtxMatchesKey, &match, out);
  if (!NT_SUCCESS(status)) return status;
  // FindObjListItem succeeds with a null result when no item matches; that becomes
  // STATUS_NOT_FOUND.
  return *out == nullptr ? STATUS_NOT_FOUND : STATUS_SUCCESS;
}

NTSTATUS SmbCtx_Register(const SmbCtxKind* kind, PVOID ctx, const void* key, const SmbCtxKind* also) {
  if (ctx == nullptr || key == nullptr) return STATUS_INVALID_PARAMETER;
  PVOID parent = nullptr;
  PVOID also_parent = nullptr;
  PVOID older = nullptr;
  // Each step runs only if all before it succeeded: reach both parents, look the key up, store the
  // key, link into also's list, then into the kind's own.
  NTSTATUS status = SmbCtx_GetParent(kind, ctx, kind->get_parent, &parent);
  if (NT_SUCCESS(status) && also != nullptr) status = SmbCtx_GetParent(also, ctx, also->get_parent, &also_parent);
  if (NT_SUCCESS(status)) {
    status = SmbCtx_Lookup(kind, parent, key, &older);
    // No context with the key is the usual case of a first registration, not a failure.
    if (status == STATUS_NOT_FOUND) {
      status = STATUS_SUCCESS;
    } else if (!NT_SUCCESS(status)) {
      SmbCtxLogFailure(kind->lookup, status);
    }
  }
  if (NT_SUCCESS(status)) {
    RtlCopyMemory(SmbCtxField<UCHAR>(ctx, kind->key), key, kind->key_size);
    if (also != nullptr) status = SmbCtxLink(also, also_parent, ctx, FALSE);
  }
  // older == ctx means this context is already registered under the key, so it is neither linked
  // again nor substituted.
  if (NT_SUCCESS(status) && older != ctx) {
    status = SmbCtxLink(kind, parent, ctx, FALSE);
    // The older context is substituted only after the new one is linked, so a failed link leaves
    // the older one registered.
    if (NT_SUCCESS(status) && older != nullptr) kind->substitute(older, ctx);
  }
  // The references taken by the look-ups are given back on every path.
  obj_release(older);
  obj_release(also_parent);
  obj_release(parent);
  return status;
}

NTSTATUS SmbCtx_Enlist(const SmbCtxKind* kind, PVOID ctx, const void* key) {
  if (ctx == nullptr) return STATUS_INVALID_PARAMETER;
  // The key is stored before the parent is reached, so it stays in the context even when the
  // parent is gone and linking fails.
  RtlCopyMemory(SmbCtxField<UCHAR>(ctx, kind->key), key, kind->key_size);
  PVOID parent = nullptr;
  NTSTATUS status = SmbCtx_GetParent(kind, ctx, kind->get_parent, &parent);
  if (NT_SUCCESS(status)) status = SmbCtxLink(kind, parent, ctx, kind->append);
  obj_release(parent);
  return status;
}

NTSTATUS SmbCtx_Unlink(const SmbCtxKind* kind, PVOID ctx) {
  if (ctx == nullptr) return STATUS_INVALID_PARAMETER;
  PVOID parent = nullptr;
  // The unlink logs under its own texts, remove_get_parent and remove, apart from registration's
  // texts.
  NTSTATUS status = SmbCtx_GetParent(kind, ctx, kind->remove_get_parent, &parent);
  if (!NT_SUCCESS(status)) return status;
  status = RemoveObjListItemsByObj(SmbCtx_ParentList(kind, parent), ctx);
  if (!NT_SUCCESS(status)) SmbCtxLogFailure(kind->remove, status);
  obj_release(parent);
  return status;
}
