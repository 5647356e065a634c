// The SMB2 contexts: connection, session, tree, pipe and request contexts, their lists and keys.
// The shared scheme is smb_contexts.h; what is SMB2's own is here: trees under sessions, files
// under trees, requests appended so the oldest is found first, and removals that take a context's
// children with it. Kernel mode, up to DISPATCH_LEVEL.

#include "smb2_contexts.h"

#include <cstddef>

#include "common/auto_init.h"
#include "common/log.h"
#include "common/string_buffers.h"
#include "km/status.h"
#include "smb_contexts.h"

namespace {

// The destroy callbacks are declared ahead because the class definitions below name them; each one
// runs when its context's last reference goes.
VOID Smb2Ctx_ConnCtx_Destroy(PVOID body);
VOID Smb2Ctx_SessionCtx_Destroy(PVOID body);
VOID Smb2Ctx_TreeCtx_Destroy(PVOID body);
VOID Smb2Ctx_FileCtx_Destroy(PVOID body);
VOID Smb2Ctx_ReqCtx_Destroy(PVOID body);

// Each line ties a context type to its fixed-block allocator, to the pool tag the tests count live
// contexts by (live("tr2s") and the like), and to its destroy callback.
SMB_CTX_CLASS(gSmb2ConnCtxBlocks, kSmb2ConnCtxClass, Smb2ConnCtx, "tr2c", Smb2Ctx_ConnCtx_Destroy);
SMB_CTX_CLASS(gSmb2SessionCtxBlocks, kSmb2SessionCtxClass, Smb2SessionCtx, "tr2s", Smb2Ctx_SessionCtx_Destroy);
SMB_CTX_CLASS(gSmb2TreeCtxBlocks, kSmb2TreeCtxClass, Smb2TreeCtx, "tr2t", Smb2Ctx_TreeCtx_Destroy);
SMB_CTX_CLASS(gSmb2FileCtxBlocks, kSmb2FileCtxClass, Smb2FileCtx, "tr2f", Smb2Ctx_FileCtx_Destroy);
SMB_CTX_CLASS(gSmb2ReqCtxBlocks, kSmb2ReqCtxClass, Smb2ReqCtx, "tr2r", Smb2Ctx_ReqCtx_Destroy);

// List classes for the four kinds that sit in a parent's list; each links its items through their
// Link field and takes its lock from g_RecursiveSpinLockTable. Connections have no list class
// because nothing lists them.
OBJ_LIST_CLASS_EMBEDDED(gSmb2SessionListClass, "SMB2Contexts.Sessions", g_RecursiveSpinLockTable, Smb2SessionCtx,
                        Link);
OBJ_LIST_CLASS_EMBEDDED(gSmb2RequestListClass, "SMB2Contexts.Requests", g_RecursiveSpinLockTable, Smb2ReqCtx, Link);
OBJ_LIST_CLASS_EMBEDDED(gSmb2TreeListClass, "SMB2Contexts.Trees", g_RecursiveSpinLockTable, Smb2TreeCtx, Link);
OBJ_LIST_CLASS_EMBEDDED(gSmb2FileListClass, "SMB2Contexts.Files", g_RecursiveSpinLockTable, Smb2FileCtx, Link);

// Substitution callback of the session kind: it gets the older context listed under the key and
// the newer one being registered. It logs the newer's SessionId and removes the older with its
// trees, and their files go with them. The tests match the end of this log line, so they rely on
// its format.
VOID Smb2SubstituteSession(PVOID older, PVOID newer) {
  auto* session = static_cast<Smb2SessionCtx*>(newer);
  LOG_DBG("old session=%#p substituted with new session=%#p (SessionId=%#I64x)", older, newer, session->SessionId);
  Smb2Ctx_SessionCtx_Remove(static_cast<Smb2SessionCtx*>(older));
}

// The same one level down: the older tree's Files list is emptied before the unlink, so files held
// only by that list are freed.
VOID Smb2SubstituteTree(PVOID older, PVOID newer) {
  LOG_DBG("old tree_ctx=%#p substituted with new tree_ctx=%#p (TreeId=%#x)", older, newer,
          static_cast<Smb2TreeCtx*>(newer)->TreeId);
  Smb2Ctx_TreeCtx_Remove(static_cast<Smb2TreeCtx*>(older));
}

// Files have no children, so the older file is only unlinked; both halves of the FileId are
// logged, as the tests expect.
VOID Smb2SubstituteFile(PVOID older, PVOID newer) {
  const Smb2FileId& id = static_cast<Smb2FileCtx*>(newer)->FileId;
  LOG_DBG("old file_ctx=%#p substituted with new file_ctx=%#p (fileid=[%#I64x, %#I64x])", older, newer, id.Persistent,
          id.Volatile);
  Smb2Ctx_FileCtx_Remove(static_cast<Smb2FileCtx*>(older));
}

// The connection is the root: it has its own weak reference for children to reach it and two child
// lists, sessions and requests. It has no parent, key or step names, so every field after the
// lists is empty.
constexpr SmbCtxKind kSmb2Conn = {
    &kSmb2ConnCtxClass,
    offsetof(Smb2ConnCtx, Self),
    {{offsetof(Smb2ConnCtx, Sessions), &gSmb2SessionListClass},
     {offsetof(Smb2ConnCtx, Requests), &gSmb2RequestListClass},
     {}},
    kSmbCtxNone, kSmbCtxNone, kSmbCtxNone, 0, 0,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// Session kind: listed in the connection's Sessions, keyed by the 8-byte SessionId, and parent of
// a Trees list. The strings name the steps in failure log lines; a session whose connection is
// gone logs "Smb2Ctx_SessionCtx_GetConnCtx failed: 0xC0000225".
constexpr SmbCtxKind kSmb2Session = {&kSmb2SessionCtxClass,
                                     offsetof(Smb2SessionCtx, Self),
                                     {{offsetof(Smb2SessionCtx, Trees), &gSmb2TreeListClass}, {}, {}},
                                     offsetof(Smb2SessionCtx, ConnRef),
                                     offsetof(Smb2ConnCtx, Sessions),
                                     offsetof(Smb2SessionCtx, SessionId),
                                     sizeof(ULONG64),
                                     0,
                                     "Smb2Ctx_ConnCtx_GetWeak",
                                     "Smb2Ctx_SessionCtx_GetConnCtx",
                                     "Smb2Ctx_SessionCtx_Lookup",
                                     "InsertObjListItem",
                                     "Smb2Ctx_SessionCtx_Remove",
                                     "Smb2Ctx_SessionCtx_Remove",
                                     Smb2SubstituteSession};

// Tree kind: keyed by the 4-byte TreeId, so a look-up compares exactly those bytes. A tree under a
// vanished session logs the GetSessionCtx step name.
constexpr SmbCtxKind kSmb2Tree = {&kSmb2TreeCtxClass,
                                  offsetof(Smb2TreeCtx, Self),
                                  {{offsetof(Smb2TreeCtx, Files), &gSmb2FileListClass}, {}, {}},
                                  offsetof(Smb2TreeCtx, SessionRef),
                                  offsetof(Smb2SessionCtx, Trees),
                                  offsetof(Smb2TreeCtx, TreeId),
                                  sizeof(ULONG),
                                  0,
                                  "Smb2Ctx_SessionCtx_GetWeak",
                                  "Smb2Ctx_TreeCtx_GetSessionCtx",
                                  "Smb2Ctx_TreeCtx_Lookup",
                                  "InsertObjListItem(tree_conn)",
                                  "Smb2Ctx_TreeCtx_Remove",
                                  "Smb2Ctx_TreeCtx_Remove",
                                  Smb2SubstituteTree};

// File kind: it has no weak reference of its own and no child lists, because nothing is listed
// under a file. The key is the whole 16-byte Smb2FileId, so Persistent and Volatile must both
// match.
constexpr SmbCtxKind kSmb2File = {&kSmb2FileCtxClass,
                                  kSmbCtxNone,
                                  {},
                                  offsetof(Smb2FileCtx, TreeRef),
                                  offsetof(Smb2TreeCtx, Files),
                                  offsetof(Smb2FileCtx, FileId),
                                  sizeof(Smb2FileId),
                                  0,
                                  "Smb2Ctx_TreeCtx_GetWeak",
                                  "Smb2Ctx_FileCtx_GetTreeConnCtx",
                                  "Smb2Ctx_FileCtx_Lookup",
                                  "InsertObjListItem(tree->file)",
                                  "Smb2Ctx_FileCtx_Remove",
                                  "Smb2Ctx_FileCtx_Remove",
                                  Smb2SubstituteFile};

// Request kind: keyed by the 8-byte MessageId, with no look-up or insert step names, no
// substitution callback, and 1 where the other kinds have 0. Requests are enlisted, not
// registered, so two requests with one MessageId both stay listed.
constexpr SmbCtxKind kSmb2Request = {&kSmb2ReqCtxClass,
                                     kSmbCtxNone,
                                     {},
                                     offsetof(Smb2ReqCtx, ConnRef),
                                     offsetof(Smb2ConnCtx, Requests),
                                     offsetof(Smb2ReqCtx, MessageId),
                                     sizeof(ULONG64),
                                     1,
                                     "Smb2Ctx_ConnCtx_GetWeak",
                                     "Smb2Ctx_ReqCtx_GetConnCtx",
                                     nullptr,
                                     nullptr,
                                     "Smb2Ctx_ReqCtx_Remove",
                                     "Smb2Ctx_ReqCtx_Remove",
                                     nullptr};

// The connection's last reference ends here; the tests show that its listed sessions and requests
// then go unless something else holds them.
VOID Smb2Ctx_ConnCtx_Destroy(PVOID body) { SmbCtx_Dismantle(&kSmb2Conn, body); }
VOID Smb2Ctx_SessionCtx_Destroy(PVOID body) { SmbCtx_Dismantle(&kSmb2Session, body); }

// The generic dismantling runs first. Then the path buffer, which the tree owns, is freed, and
// ShareName, which points inside that buffer, is cleared so that no view into freed memory
// remains.
VOID Smb2Ctx_TreeCtx_Destroy(PVOID body) {
  auto* tree = static_cast<Smb2TreeCtx*>(body);
  SmbCtx_Dismantle(&kSmb2Tree, tree);
  ustr_free(&tree->Path);
  tree->ShareName = {};
}

// Name's buffer belongs to the file; PipeName points into it and is cleared along with it before
// the generic dismantling.
VOID Smb2Ctx_FileCtx_Destroy(PVOID body) {
  auto* file = static_cast<Smb2FileCtx*>(body);
  ustr_free(&file->Name);
  file->PipeName = {};
  SmbCtx_Dismantle(&kSmb2File, file);
}

// The request holds a reference on each of Session, Tree and File it carries. Releasing them here
// is what frees a file whose tree was removed, once the last request holding it goes. Each pointer
// may be null, for a request that carries none.
VOID Smb2Ctx_ReqCtx_Destroy(PVOID body) {
  auto* request = static_cast<Smb2ReqCtx*>(body);
  obj_release_and_clear(reinterpret_cast<PVOID*>(&request->Session));
  obj_release_and_clear(reinterpret_cast<PVOID*>(&request->Tree));
  obj_release_and_clear(reinterpret_cast<PVOID*>(&request->File));
  SmbCtx_Dismantle(&kSmb2Request, request);
}

// There is no module-wide state to set up or tear down; the allocators and list classes are static
// definitions.
NTSTATUS InitializeSMB2Contexts() { return STATUS_SUCCESS; }
VOID CleanupSMB2Contexts() {}

// Removes a context after emptying the list of its own children.
NTSTATUS Smb2RemoveWithChildren(const SmbCtxKind* kind, PVOID ctx, ObjList* children) {
  // A null context is refused, and no list is touched.
  if (ctx == nullptr) return STATUS_INVALID_PARAMETER;
  // Children are dropped before the unlink is tried. So even when the unlink fails with
  // STATUS_NOT_FOUND because the parent is gone, the list's references on the children are already
  // released.
  if (children != nullptr) RemoveAllObjListItems(children);
  return SmbCtx_Unlink(kind, ctx);
}

}  // namespace

// Registers each context allocator under its tag, and the module's init and cleanup entry points.
GVI_FIXED_ALLOC("tr2c", gSmb2ConnCtxBlocks);
GVI_FIXED_ALLOC("tr2s", gSmb2SessionCtxBlocks);
GVI_FIXED_ALLOC("tr2t", gSmb2TreeCtxBlocks);
GVI_FIXED_ALLOC("tr2f", gSmb2FileCtxBlocks);
GVI_FIXED_ALLOC("tr2r", gSmb2ReqCtxBlocks);
GVI_MODULE("InitializeSMB2Contexts", nullptr, InitializeSMB2Contexts, "CleanupSMB2Contexts", CleanupSMB2Contexts);

NTSTATUS Smb2Ctx_ConnCtx_Create(FFStream* stream, Smb2ConnCtx** conn) {
  // Only a missing out pointer is refused here; the connection has no parent, so nullptr stands
  // for the parent's weak reference.
  if (conn == nullptr) return STATUS_INVALID_PARAMETER;
  PVOID ctx = nullptr;
  const NTSTATUS status = SmbCtx_Create(&kSmb2Conn, nullptr, &ctx);
  *conn = static_cast<Smb2ConnCtx*>(ctx);
  if (NT_SUCCESS(status)) (*conn)->Stream = stream;
  return status;
}

NTSTATUS Smb2Ctx_SessionCtx_Create(Smb2ConnCtx* conn, Smb2SessionCtx** out) {
  // SmbCtxSelf gives the parent's weak reference, which the child keeps to reach the parent later.
  // As the tests check, a null parent is refused with STATUS_INVALID_PARAMETER and the kind's
  // GetWeak step in the log.
  return SmbCtx_Create(&kSmb2Session, SmbCtxSelf(conn), reinterpret_cast<PVOID*>(out));
}
NTSTATUS Smb2Ctx_TreeCtx_Create(Smb2SessionCtx* session, Smb2TreeCtx** out) {
  return SmbCtx_Create(&kSmb2Tree, SmbCtxSelf(session), reinterpret_cast<PVOID*>(out));
}
NTSTATUS Smb2Ctx_FileCtx_Create(Smb2TreeCtx* tree, Smb2FileCtx** out) {
  return SmbCtx_Create(&kSmb2File, SmbCtxSelf(tree), reinterpret_cast<PVOID*>(out));
}
NTSTATUS Smb2Ctx_ReqCtx_Create(Smb2ConnCtx* conn, Smb2ReqCtx** out) {
  return SmbCtx_Create(&kSmb2Request, SmbCtxSelf(conn), reinterpret_cast<PVOID*>(out));
}

NTSTATUS Smb2Ctx_SessionCtx_Register(Smb2SessionCtx* session, ULONG64 session_id) {
  // The key is passed as the address of the local copy and compared over the kind's key size. The
  // parent is reached through the context's weak reference, so a context whose parent is gone gets
  // STATUS_NOT_FOUND.
  return SmbCtx_Register(&kSmb2Session, session, &session_id, nullptr);
}
NTSTATUS Smb2Ctx_TreeCtx_Register(Smb2TreeCtx* tree, ULONG tree_id) {
  return SmbCtx_Register(&kSmb2Tree, tree, &tree_id, nullptr);
}
NTSTATUS Smb2Ctx_FileCtx_Register(Smb2FileCtx* file, const Smb2FileId* file_id) {
  return SmbCtx_Register(&kSmb2File, file, file_id, nullptr);
}
NTSTATUS Smb2Ctx_ReqCtx_Register(Smb2ReqCtx* request, ULONG64 message_id) {
  // Requests go through SmbCtx_Enlist instead of SmbCtx_Register, so nothing is substituted and an
  // older request with this MessageId stays listed ahead of this one.
  return SmbCtx_Enlist(&kSmb2Request, request, &message_id);
}

NTSTATUS Smb2Ctx_SessionCtx_Lookup(Smb2ConnCtx* conn, ULONG64 session_id, Smb2SessionCtx** out) {
  // The whole key is compared: session 0x100000005 does not match 5, and a file needs both halves
  // of its FileId.
  return SmbCtx_Lookup(&kSmb2Session, conn, &session_id, reinterpret_cast<PVOID*>(out));
}
NTSTATUS Smb2Ctx_TreeCtx_Lookup(Smb2SessionCtx* session, ULONG tree_id, Smb2TreeCtx** out) {
  return SmbCtx_Lookup(&kSmb2Tree, session, &tree_id, reinterpret_cast<PVOID*>(out));
}
NTSTATUS Smb2Ctx_FileCtx_Lookup(Smb2TreeCtx* tree, const Smb2FileId* file_id, Smb2FileCtx** out) {
  return SmbCtx_Lookup(&kSmb2File, tree, file_id, reinterpret_cast<PVOID*>(out));
}
NTSTATUS Smb2Ctx_ReqCtx_Lookup(Smb2ConnCtx* conn, ULONG64 message_id, Smb2ReqCtx** out) {
  return SmbCtx_Lookup(&kSmb2Request, conn, &message_id, reinterpret_cast<PVOID*>(out));
}

NTSTATUS Smb2Ctx_SessionCtx_Remove(Smb2SessionCtx* session) {
  // The session's Trees list is emptied first, which releases each tree's list reference; trees
  // that nothing else holds go, and with them their files.
  return Smb2RemoveWithChildren(&kSmb2Session, session, session != nullptr ? session->Trees : nullptr);
}
NTSTATUS Smb2Ctx_TreeCtx_Remove(Smb2TreeCtx* tree) {
  return Smb2RemoveWithChildren(&kSmb2Tree, tree, tree != nullptr ? tree->Files : nullptr);
}
NTSTATUS Smb2Ctx_FileCtx_Remove(Smb2FileCtx* file) {
  // Unlike the other removals, a null file counts as success. A file that is already unlisted, for
  // instance after its tree was removed, still gets STATUS_NOT_FOUND from the unlink.
  if (file == nullptr) return STATUS_SUCCESS;
  return SmbCtx_Unlink(&kSmb2File, file);
}
// Requests have no children, so this is the plain unlink; as the tests check, a null request comes
// back as STATUS_INVALID_PARAMETER.
NTSTATUS Smb2Ctx_ReqCtx_Remove(Smb2ReqCtx* request) { return SmbCtx_Unlink(&kSmb2Request, request); }
