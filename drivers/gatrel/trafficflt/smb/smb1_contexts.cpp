// The SMB1 contexts: connection, session, tree, open file and request contexts. The shared scheme
// is smb_contexts.h; what is SMB1's own is here: trees under the connection, a file in its
// session's and its tree's lists at once, requests found newest first, and the removals by
// process id. Kernel mode, up to DISPATCH_LEVEL.

#include "smb1_contexts.h"

#include <cstddef>

#include "common/auto_init.h"
#include "common/log.h"
#include "common/string_buffers.h"
#include "km/status.h"
#include "smb_contexts.h"

namespace {

// Declared ahead because the context classes below name these routines before they are defined.
VOID Smb1Ctx_SessionCtx_Destroy(PVOID body);
VOID Smb1Ctx_TreeCtx_Destroy(PVOID body);
VOID Smb1Ctx_FileCtx_Destroy(PVOID body);
VOID Smb1Ctx_ReqCtx_Destroy(PVOID body);

// Each class ties a block allocator, its tag and the routine that runs when a context of that type
// is destroyed. The GVI_FIXED_ALLOC lines further down register the same allocators under the same
// tags.
SMB_CTX_CLASS(gSmb1ConnCtxBlocks, kSmb1ConnCtxClass, Smb1ConnCtx, "tr1c", Smb1Ctx_ConnCtx_Destroy);
SMB_CTX_CLASS(gSmb1SessionCtxBlocks, kSmb1SessionCtxClass, Smb1SessionCtx, "tr1s", Smb1Ctx_SessionCtx_Destroy);
SMB_CTX_CLASS(gSmb1TreeCtxBlocks, kSmb1TreeCtxClass, Smb1TreeCtx, "tr1t", Smb1Ctx_TreeCtx_Destroy);
SMB_CTX_CLASS(gSmb1FileCtxBlocks, kSmb1FileCtxClass, Smb1FileCtx, "tr1f", Smb1Ctx_FileCtx_Destroy);
SMB_CTX_CLASS(gSmb1ReqCtxBlocks, kSmb1ReqCtxClass, Smb1ReqCtx, "tr1r", Smb1Ctx_ReqCtx_Destroy);

// Every list links its items through a member embedded in them. A file has two such members,
// SessionLink and TreeLink, so it can sit in its session's list and its tree's list at the same
// time.
OBJ_LIST_CLASS_EMBEDDED(gSmb1SessionListClass, "SMB1Contexts.Sessions", g_RecursiveSpinLockTable, Smb1SessionCtx,
                        Link);
OBJ_LIST_CLASS_EMBEDDED(gSmb1TreeListClass, "SMB1Contexts.Trees", g_RecursiveSpinLockTable, Smb1TreeCtx, Link);
OBJ_LIST_CLASS_EMBEDDED(gSmb1RequestListClass, "SMB1Contexts.Requests", g_RecursiveSpinLockTable, Smb1ReqCtx, Link);
OBJ_LIST_CLASS_EMBEDDED(gSmb1SessionFileListClass, "SMB1Contexts.SessionFiles", g_RecursiveSpinLockTable,
                        Smb1FileCtx, SessionLink);
OBJ_LIST_CLASS_EMBEDDED(gSmb1TreeFileListClass, "SMB1Contexts.TreeFiles", g_RecursiveSpinLockTable, Smb1FileCtx,
                        TreeLink);

// Given as the session kind's substitution routine. It logs the newer context's Uid and removes
// the older one, together with its open files, through the public Remove routine.
VOID Smb1SubstituteSession(PVOID older, PVOID newer) {
  LOG_DBG("old session=%#p substituted with new session=%#p (uid=%u)", older, newer,
          ULONG{static_cast<Smb1SessionCtx*>(newer)->Uid});
  Smb1Ctx_SessionCtx_Remove(static_cast<Smb1SessionCtx*>(older));
}

// The tree kind's substitution routine: it removes the older tree with its open files.
VOID Smb1SubstituteTree(PVOID older, PVOID newer) {
  LOG_DBG("old tree_ctx=%#p substituted with new tree_ctx=%#p (tid=%u)", older, newer,
          ULONG{static_cast<Smb1TreeCtx*>(newer)->Tid});
  Smb1Ctx_TreeCtx_Remove(static_cast<Smb1TreeCtx*>(older));
}

// The file kind's substitution routine. Removing the older file takes it out of both its tree's
// and its session's lists.
VOID Smb1SubstituteFile(PVOID older, PVOID newer) {
  LOG_DBG("old file_ctx=%#p substituted with new file_ctx=%#p (fid=%u)", older, newer,
          static_cast<Smb1FileCtx*>(newer)->Fid);
  Smb1Ctx_FileCtx_Remove(static_cast<Smb1FileCtx*>(older));
}

// Requests go first, since they hold sessions, trees and files; trees before sessions, so that each
// tree's files leave their sessions' lists as the tree goes.
constexpr SmbCtxKind kSmb1Conn = {&kSmb1ConnCtxClass,
                                  offsetof(Smb1ConnCtx, Self),
                                  {{offsetof(Smb1ConnCtx, Requests), &gSmb1RequestListClass},
                                   {offsetof(Smb1ConnCtx, Trees), &gSmb1TreeListClass},
                                   {offsetof(Smb1ConnCtx, Sessions), &gSmb1SessionListClass}},
                                  kSmbCtxNone,
                                  kSmbCtxNone,
                                  kSmbCtxNone,
                                  0,
                                  0,
                                  nullptr,
                                  nullptr,
                                  nullptr,
                                  nullptr,
                                  nullptr,
                                  nullptr,
                                  nullptr};

// A session hangs under the connection's Sessions list, keyed by its 16-bit Uid. The strings name
// the steps in failure logs, as Smb1FileLeave does with the remove name.
constexpr SmbCtxKind kSmb1Session = {&kSmb1SessionCtxClass,
                                     offsetof(Smb1SessionCtx, Self),
                                     {{offsetof(Smb1SessionCtx, Files), &gSmb1SessionFileListClass}, {}, {}},
                                     offsetof(Smb1SessionCtx, ConnRef),
                                     offsetof(Smb1ConnCtx, Sessions),
                                     offsetof(Smb1SessionCtx, Uid),
                                     sizeof(USHORT),
                                     0,
                                     "Smb1Ctx_ConnCtx_GetWeak",
                                     "Smb1Ctx_SessionCtx_GetConnCtx",
                                     "Smb1Ctx_SessionCtx_Lookup",
                                     "InsertObjListItem",
                                     "Smb1Ctx_SessionCtx_Remove",
                                     "Smb1Ctx_SessionCtx_Remove",
                                     Smb1SubstituteSession};

// A tree hangs under the connection's Trees list, keyed by its 16-bit Tid, and owns its Files
// list.
constexpr SmbCtxKind kSmb1Tree = {&kSmb1TreeCtxClass,
                                  offsetof(Smb1TreeCtx, Self),
                                  {{offsetof(Smb1TreeCtx, Files), &gSmb1TreeFileListClass}, {}, {}},
                                  offsetof(Smb1TreeCtx, ConnRef),
                                  offsetof(Smb1ConnCtx, Trees),
                                  offsetof(Smb1TreeCtx, Tid),
                                  sizeof(USHORT),
                                  0,
                                  "Smb1Ctx_ConnCtx_GetWeak",
                                  "Smb1Ctx_TreeCtx_GetConnCtx",
                                  "Smb1Ctx_TreeCtx_Lookup",
                                  "InsertObjListItem(tree_conn)",
                                  "Smb1Ctx_TreeCtx_GetConnCtx",
                                  "Smb1Ctx_TreeCtx_Remove",
                                  Smb1SubstituteTree};

// A file is keyed in its tree's list; its session's list holds it too (kSmb1FileInSession).
constexpr SmbCtxKind kSmb1FileInTree = {&kSmb1FileCtxClass,
                                        kSmbCtxNone,
                                        {},
                                        offsetof(Smb1FileCtx, TreeRef),
                                        offsetof(Smb1TreeCtx, Files),
                                        offsetof(Smb1FileCtx, Fid),
                                        sizeof(ULONG),
                                        0,
                                        "Smb1Ctx_TreeCtx_GetWeak",
                                        "Smb1Ctx_FileCtx_GetTreeConnCtx",
                                        "Smb1Ctx_FileCtx_Lookup",
                                        "InsertObjListItem(tree->file)",
                                        nullptr,
                                        "RemoveObjListItemsByObj(tree->file)",
                                        Smb1SubstituteFile};

// The same file context seen from its session. It has no lookup name and no substitution routine
// of its own: lookups and substitutions go through kSmb1FileInTree.
constexpr SmbCtxKind kSmb1FileInSession = {&kSmb1FileCtxClass,
                                           kSmbCtxNone,
                                           {},
                                           offsetof(Smb1FileCtx, SessionRef),
                                           offsetof(Smb1SessionCtx, Files),
                                           offsetof(Smb1FileCtx, Fid),
                                           sizeof(ULONG),
                                           0,
                                           "Smb1Ctx_SessionCtx_GetWeak",
                                           "Smb1Ctx_FileCtx_GetSessionCtx",
                                           nullptr,
                                           "InsertObjListItem(session->file)",
                                           nullptr,
                                           "RemoveObjListItemsByObj(session->file)",
                                           nullptr};

// A request hangs under the connection's Requests list, keyed by its 16-bit Mid. It is enlisted
// rather than registered, and it owns no child list.
constexpr SmbCtxKind kSmb1Request = {&kSmb1ReqCtxClass,
                                     kSmbCtxNone,
                                     {},
                                     offsetof(Smb1ReqCtx, ConnRef),
                                     offsetof(Smb1ConnCtx, Requests),
                                     offsetof(Smb1ReqCtx, Mid),
                                     sizeof(USHORT),
                                     0,
                                     "Smb1Ctx_ConnCtx_GetWeak",
                                     "Smb1Ctx_ReqCtx_GetConnCtx",
                                     nullptr,
                                     "InsertObjListItem(request)",
                                     "Smb1Ctx_ReqCtx_Remove",
                                     "Smb1Ctx_ReqCtx_Remove",
                                     nullptr};

// Empties a session's or a tree's Files; a failure is logged.
NTSTATUS Smb1RemoveOpenFiles(ObjList* files) {
  // Returns RemoveAllOpenFiles' status as it is, after logging it if it failed.
  const NTSTATUS status = RemoveAllOpenFiles(files);
  if (!NT_SUCCESS(status)) LOG_FAILED("RemoveAllOpenFiles", status);
  return status;
}

// Open files are removed before the session is dismantled. Each goes through
// Smb1Ctx_FileCtx_Remove, which also takes it out of its tree's list.
VOID Smb1Ctx_SessionCtx_Destroy(PVOID body) {
  auto* session = static_cast<Smb1SessionCtx*>(body);
  Smb1RemoveOpenFiles(session->Files);
  SmbCtx_Dismantle(&kSmb1Session, session);
}

// Same order as for a session: files first, then the dismantle. Only after that is the path buffer
// freed and ShareName cleared.
VOID Smb1Ctx_TreeCtx_Destroy(PVOID body) {
  auto* tree = static_cast<Smb1TreeCtx*>(body);
  Smb1RemoveOpenFiles(tree->Files);
  SmbCtx_Dismantle(&kSmb1Tree, tree);
  ustr_free(&tree->Path);
  tree->ShareName = {};
}

// The file drops its link to both owners: once as a tree's file and once as a session's file.
VOID Smb1Ctx_FileCtx_Destroy(PVOID body) {
  auto* file = static_cast<Smb1FileCtx*>(body);
  ustr_free(&file->Name);
  file->PipeName = {};
  SmbCtx_Dismantle(&kSmb1FileInTree, file);
  SmbCtx_Dismantle(&kSmb1FileInSession, file);
}

// After unlinking, the request gives up its references to its session, tree and file, and each
// pointer is cleared so it is never released twice.
VOID Smb1Ctx_ReqCtx_Destroy(PVOID body) {
  auto* request = static_cast<Smb1ReqCtx*>(body);
  SmbCtx_Dismantle(&kSmb1Request, request);
  obj_release_and_clear(reinterpret_cast<PVOID*>(&request->Session));
  obj_release_and_clear(reinterpret_cast<PVOID*>(&request->Tree));
  obj_release_and_clear(reinterpret_cast<PVOID*>(&request->File));
  // Each link is cut before its context goes, so that a long chain never recurses.
  Smb1ReqCtx* next = request->Next;
  request->Next = nullptr;
  // For a chain A→B→C, destroying A saves C, cuts B's link and releases B. B's own destroy then
  // finds no Next, and the loop goes on to release C.
  while (next != nullptr) {
    Smb1ReqCtx* after = next->Next;
    next->Next = nullptr;
    obj_release(next);
    next = after;
  }
}

// Takes the file out of one of its lists when that list's owner can be reached; a file not in the
// list counts as success. `format` logs the file's FID, the owner and the owner's 16-bit key.
NTSTATUS Smb1FileLeave(const SmbCtxKind* link, const SmbCtxKind* owner_kind, Smb1FileCtx* file, const char* format) {
  PVOID owner = nullptr;
  if (!NT_SUCCESS(SmbCtx_GetParent(link, file, nullptr, &owner))) return STATUS_SUCCESS;
  // The owner's key is read and the line formatted only when DBG2 logging is on.
  if (LOG_ENABLED(LOG_LEVEL_DBG2)) {
    DrvLogLine(LOG_LEVEL_DBG2, __FILE__, __LINE__, format, file, file->Fid, owner,
               ULONG{*SmbCtxField<USHORT>(owner, owner_kind->key)});
  }
  NTSTATUS status = RemoveObjListItemsByObj(SmbCtx_ParentList(link, owner), file);
  // A file already out of this list counts as success. Any other failure is logged under the
  // link's remove name and returned.
  if (status == STATUS_NOT_FOUND) {
    status = STATUS_SUCCESS;
  } else if (!NT_SUCCESS(status)) {
    LOG_ERR("%s failed: 0x%08X", link->remove, static_cast<ULONG>(status));
  }
  obj_release(owner);
  return status;
}

// Removes a session or a tree after its open files.
NTSTATUS Smb1RemoveWithFiles(const SmbCtxKind* kind, PVOID ctx, ObjList* files) {
  if (ctx == nullptr) return STATUS_SUCCESS;
  const NTSTATUS status = Smb1RemoveOpenFiles(files);
  if (!NT_SUCCESS(status)) return status;
  return SmbCtx_Unlink(kind, ctx);
}

// Called for each file of a session, with context pointing at the wanted pid. Files of any other
// pid are left alone with success, so the walk goes on.
NTSTATUS Smb1RemoveFileOfPid(PVOID item, PVOID context) {
  auto* file = static_cast<Smb1FileCtx*>(item);
  if (file->Pid != *static_cast<const ULONG*>(context)) return STATUS_SUCCESS;
  LOG_DBG(" - removing filectx=%#p (fid=%u)", item, file->Fid);
  return Smb1Ctx_FileCtx_Remove(file);
}

NTSTATUS Smb1RemoveSessionFilesOfPid(PVOID item, PVOID context) {
  return ForEachObjListItem(static_cast<Smb1SessionCtx*>(item)->Files, Smb1RemoveFileOfPid, context);
}

// Called for each request of the connection. Only requests whose stored Pid matches are removed.
NTSTATUS Smb1RemoveRequestOfPid(PVOID item, PVOID context) {
  auto* request = static_cast<Smb1ReqCtx*>(item);
  if (request->Pid != *static_cast<const ULONG*>(context)) return STATUS_SUCCESS;
  LOG_DBG("removing reqctx=%#p (mid=%u)", item, ULONG{request->Mid});
  return Smb1Ctx_ReqCtx_Remove(request);
}

}  // namespace

GVI_FIXED_ALLOC("tr1c", gSmb1ConnCtxBlocks);
GVI_FIXED_ALLOC("tr1s", gSmb1SessionCtxBlocks);
GVI_FIXED_ALLOC("tr1t", gSmb1TreeCtxBlocks);
GVI_FIXED_ALLOC("tr1f", gSmb1FileCtxBlocks);
GVI_FIXED_ALLOC("tr1r", gSmb1ReqCtxBlocks);

// Empties the connection's requests, trees and sessions in the order kSmb1Conn lists them.
VOID Smb1Ctx_ConnCtx_Destroy(PVOID body) { SmbCtx_Dismantle(&kSmb1Conn, body); }

NTSTATUS Smb1Ctx_ConnCtx_Create(FFStream* stream, Smb1ConnCtx** conn) {
  // A null out-pointer is refused. Otherwise *conn receives whatever SmbCtx_Create returned, and
  // the stream is recorded only when the creation succeeded.
  if (conn == nullptr) return STATUS_INVALID_PARAMETER;
  PVOID ctx = nullptr;
  const NTSTATUS status = SmbCtx_Create(&kSmb1Conn, nullptr, &ctx);
  *conn = static_cast<Smb1ConnCtx*>(ctx);
  if (NT_SUCCESS(status)) (*conn)->Stream = stream;
  return status;
}

NTSTATUS Smb1Ctx_SessionCtx_Create(Smb1ConnCtx* conn, Smb1SessionCtx** out) {
  return SmbCtx_Create(&kSmb1Session, SmbCtxSelf(conn), reinterpret_cast<PVOID*>(out));
}
NTSTATUS Smb1Ctx_TreeCtx_Create(Smb1ConnCtx* conn, Smb1TreeCtx** out) {
  return SmbCtx_Create(&kSmb1Tree, SmbCtxSelf(conn), reinterpret_cast<PVOID*>(out));
}
// The file is created under its session and then made to hold its tree as well. If either step
// fails, the file is released and *out is set to null.
NTSTATUS Smb1Ctx_FileCtx_Create(Smb1SessionCtx* session, Smb1TreeCtx* tree, Smb1FileCtx** out) {
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  PVOID file = nullptr;
  NTSTATUS status = SmbCtx_Create(&kSmb1FileInSession, SmbCtxSelf(session), &file);
  if (NT_SUCCESS(status)) status = SmbCtx_HoldParent(&kSmb1FileInTree, file, SmbCtxSelf(tree));
  if (!NT_SUCCESS(status)) {
    obj_release(file);
    file = nullptr;
  }
  *out = static_cast<Smb1FileCtx*>(file);
  return status;
}
NTSTATUS Smb1Ctx_ReqCtx_Create(Smb1ConnCtx* conn, Smb1ReqCtx** out) {
  return SmbCtx_Create(&kSmb1Request, SmbCtxSelf(conn), reinterpret_cast<PVOID*>(out));
}

NTSTATUS Smb1Ctx_SessionCtx_Register(Smb1SessionCtx* session, USHORT uid) {
  return SmbCtx_Register(&kSmb1Session, session, &uid, nullptr);
}
NTSTATUS Smb1Ctx_TreeCtx_Register(Smb1TreeCtx* tree, USHORT tid) {
  return SmbCtx_Register(&kSmb1Tree, tree, &tid, nullptr);
}
NTSTATUS Smb1Ctx_FileCtx_Register(Smb1FileCtx* file, USHORT fid) {
  // The 16-bit fid is widened to the ULONG key size both file kinds declare: fid 0x0012 becomes
  // key 0x00000012. Passing kSmb1FileInSession registers the file in its session's list too.
  const ULONG key = fid;
  return SmbCtx_Register(&kSmb1FileInTree, file, &key, &kSmb1FileInSession);
}
NTSTATUS Smb1Ctx_ReqCtx_Register(Smb1ReqCtx* request, ULONG pid, USHORT mid) {
  if (request == nullptr) return STATUS_INVALID_PARAMETER;
  // Pid is stored before the request is enlisted, so Smb1Ctx_ReqCtx_RemoveAllByPid can match it.
  request->Pid = pid;
  return SmbCtx_Enlist(&kSmb1Request, request, &mid);
}

NTSTATUS Smb1Ctx_SessionCtx_Lookup(Smb1ConnCtx* conn, USHORT uid, Smb1SessionCtx** out) {
  return SmbCtx_Lookup(&kSmb1Session, conn, &uid, reinterpret_cast<PVOID*>(out));
}
NTSTATUS Smb1Ctx_TreeCtx_Lookup(Smb1ConnCtx* conn, USHORT tid, Smb1TreeCtx** out) {
  return SmbCtx_Lookup(&kSmb1Tree, conn, &tid, reinterpret_cast<PVOID*>(out));
}
NTSTATUS Smb1Ctx_FileCtx_Lookup(Smb1TreeCtx* tree, USHORT fid, Smb1FileCtx** out) {
  // Widened the same way as at registration, so a lookup compares four-byte keys.
  const ULONG key = fid;
  return SmbCtx_Lookup(&kSmb1FileInTree, tree, &key, reinterpret_cast<PVOID*>(out));
}
NTSTATUS Smb1Ctx_ReqCtx_Lookup(Smb1ConnCtx* conn, USHORT mid, Smb1ReqCtx** out) {
  return SmbCtx_Lookup(&kSmb1Request, conn, &mid, reinterpret_cast<PVOID*>(out));
}

NTSTATUS Smb1Ctx_SessionCtx_Remove(Smb1SessionCtx* session) {
  // For a null session the files are null too, and Smb1RemoveWithFiles succeeds without doing
  // anything.
  return Smb1RemoveWithFiles(&kSmb1Session, session, session != nullptr ? session->Files : nullptr);
}
NTSTATUS Smb1Ctx_TreeCtx_Remove(Smb1TreeCtx* tree) {
  return Smb1RemoveWithFiles(&kSmb1Tree, tree, tree != nullptr ? tree->Files : nullptr);
}

// Both lists are always left, even if leaving the tree fails. A tree-side failure wins; otherwise
// the session side's status is returned.
NTSTATUS Smb1Ctx_FileCtx_Remove(Smb1FileCtx* file) {
  if (file == nullptr) return STATUS_SUCCESS;
  const NTSTATUS from_tree =
      Smb1FileLeave(&kSmb1FileInTree, &kSmb1Tree, file, " - removing file_ctx=%#p (fid=%u) from treeconn_ctx=%#p (tid=%u)");
  const NTSTATUS from_session = Smb1FileLeave(&kSmb1FileInSession, &kSmb1Session, file,
                                              " - removing file_ctx=%#p (fid=%u) from session_ctx=%#p (uid=%u)");
  return NT_SUCCESS(from_tree) ? from_session : from_tree;
}

NTSTATUS Smb1Ctx_ReqCtx_Remove(Smb1ReqCtx* request) {
  if (request == nullptr) return STATUS_SUCCESS;
  return SmbCtx_Unlink(&kSmb1Request, request);
}

// Pops files one at a time until the list reports STATUS_NO_MORE_ENTRIES, which counts as success.
// Each popped file is removed from both of its lists and then the reference the pop returned is
// released.
NTSTATUS RemoveAllOpenFiles(ObjList* files) {
  if (files == nullptr) return STATUS_SUCCESS;
  for (;;) {
    PVOID file = nullptr;
    const NTSTATUS status = RemoveObjListItem(files, TRUE, &file);
    if (status == STATUS_NO_MORE_ENTRIES) return STATUS_SUCCESS;
    if (!NT_SUCCESS(status)) {
      LOG_FAILED("RemoveObjListItem", status);
      return status;
    }
    Smb1Ctx_FileCtx_Remove(static_cast<Smb1FileCtx*>(file));
    obj_release(file);
  }
}

// Files are reached only through the connection's sessions: each session's Files list is walked
// for the pid.
NTSTATUS Smb1Ctx_FileCtx_RemoveAllByPid(Smb1ConnCtx* conn, ULONG pid) {
  if (conn == nullptr) return STATUS_INVALID_PARAMETER;
  return ForEachObjListItem(conn->Sessions, Smb1RemoveSessionFilesOfPid, &pid);
}

// Walks the connection's Requests list once, removing the requests of the pid.
NTSTATUS Smb1Ctx_ReqCtx_RemoveAllByPid(Smb1ConnCtx* conn, ULONG pid) {
  if (conn == nullptr) return STATUS_INVALID_PARAMETER;
  return ForEachObjListItem(conn->Requests, Smb1RemoveRequestOfPid, &pid);
}
