// What the SMB2 processor keeps of a monitored connection: its sessions, each session's tree
// connections, the pipes open on a tree, and the requests that wait for their response. Each is a
// reference-counted object; a parent's ObjList holds a reference on each child, and a child reaches
// its parent only through the parent's ObjWeakRef, so nothing forms a cycle. A request context
// holds the contexts it carries to the response.
//
// Kernel mode, up to DISPATCH_LEVEL: every list has its own recursive spin lock and nothing waits.
#pragma once

#include "common/obj_list.h"
#include "common/objects.h"
#include "km/interlocked.h"
#include "km/types.h"
#include "trafficflt/ff_stream.h"

// One per stream; the stream framework holds it.
struct Smb2ConnCtx {
  ObjWeakRef* Self;
  FFStream* Stream;  // not referenced: the stream outlives the context
  ObjList* Sessions;  // of Smb2SessionCtx
  ObjList* Requests;  // of Smb2ReqCtx, in registration order
  // Credits still to be added to (negative: taken from) the responses to the client; changed only
  // through Smb2Ctx_ConnCtx_AddCredits and Smb2Ctx_ConnCtx_ExchangeCredits.
  volatile LONG CreditsToAdjust;
};

struct Smb2SessionCtx {
  LIST_ENTRY Link;  // in the connection's Sessions
  ObjWeakRef* Self;
  ObjWeakRef* ConnRef;
  ULONG64 SessionId;  // the key; 0 until registered
  ObjList* Trees;     // of Smb2TreeCtx
};

struct Smb2TreeCtx {
  LIST_ENTRY Link;  // in the session's Trees
  ObjWeakRef* Self;
  ObjWeakRef* SessionRef;
  ULONG TreeId;   // the key
  ObjList* Files;  // of Smb2FileCtx
  UNICODE_STRING Path;  // the share path of the tree connect; the buffer is the tree's (ustr_init_alloc_n)
  UCHAR IsIpc;          // 1 when ShareName is "IPC$" in any letter case
  UNICODE_STRING ShareName;  // inside Path's buffer
};

struct Smb2FileId {
  ULONG64 Persistent;
  ULONG64 Volatile;
};

// Kept only for pipes on the IPC$ tree.
struct Smb2FileCtx {
  LIST_ENTRY Link;  // in the tree's Files
  ObjWeakRef* TreeRef;
  Smb2FileId FileId;        // the key: both halves
  UNICODE_STRING Name;      // of the CREATE request; the buffer is the file's
  UNICODE_STRING PipeName;  // inside Name's buffer
};

struct Smb2ReqCtx {
  LIST_ENTRY Link;  // in the connection's Requests
  ObjWeakRef* ConnRef;
  ULONG64 MessageId;  // the key
  Smb2SessionCtx* Session;  // referenced: of a SESSION_SETUP request
  Smb2TreeCtx* Tree;        // referenced: of a TREE_CONNECT request
  Smb2FileCtx* File;        // referenced: of a CREATE, CLOSE or pipe request
  UCHAR SelfCreated;        // 1: the proxy sent the request itself
  USHORT ExtraCreditsToSave;  // credits of such a request that the client was already given
};

// The connection's context with empty lists, for the caller's only reference; on failure nothing is
// left and *conn is null.
NTSTATUS Smb2Ctx_ConnCtx_Create(FFStream* stream, Smb2ConnCtx** conn);

// The previous value, for the interlocked updates of CreditsToAdjust.
inline LONG Smb2Ctx_ConnCtx_AddCredits(Smb2ConnCtx* conn, LONG delta) {
  return InterlockedExchangeAdd(&conn->CreditsToAdjust, delta);
}
inline LONG Smb2Ctx_ConnCtx_ExchangeCredits(Smb2ConnCtx* conn, LONG value) {
  return InterlockedExchange(&conn->CreditsToAdjust, value);
}

// A new context under its parent, in no list yet, for the caller's only reference. A parent being
// destroyed gives STATUS_NOT_FOUND; on any failure nothing is left and *out is null.
NTSTATUS Smb2Ctx_SessionCtx_Create(Smb2ConnCtx* conn, Smb2SessionCtx** out);
NTSTATUS Smb2Ctx_TreeCtx_Create(Smb2SessionCtx* session, Smb2TreeCtx** out);
NTSTATUS Smb2Ctx_FileCtx_Create(Smb2TreeCtx* tree, Smb2FileCtx** out);
NTSTATUS Smb2Ctx_ReqCtx_Create(Smb2ConnCtx* conn, Smb2ReqCtx** out);

// Lists the context under its key at the head of its parent's list. An older context with the key
// is removed with its children; registering a listed context under its own key changes nothing;
// when the insertion fails the older context stays.
NTSTATUS Smb2Ctx_SessionCtx_Register(Smb2SessionCtx* session, ULONG64 session_id);
NTSTATUS Smb2Ctx_TreeCtx_Register(Smb2TreeCtx* tree, ULONG tree_id);
NTSTATUS Smb2Ctx_FileCtx_Register(Smb2FileCtx* file, const Smb2FileId* file_id);
// Appends the request; an older one with the same MessageId stays and is found first.
NTSTATUS Smb2Ctx_ReqCtx_Register(Smb2ReqCtx* request, ULONG64 message_id);

// The first context in list order with the key, with a new reference; STATUS_NOT_FOUND when none.
NTSTATUS Smb2Ctx_SessionCtx_Lookup(Smb2ConnCtx* conn, ULONG64 session_id, Smb2SessionCtx** out);
NTSTATUS Smb2Ctx_TreeCtx_Lookup(Smb2SessionCtx* session, ULONG tree_id, Smb2TreeCtx** out);
NTSTATUS Smb2Ctx_FileCtx_Lookup(Smb2TreeCtx* tree, const Smb2FileId* file_id, Smb2FileCtx** out);
NTSTATUS Smb2Ctx_ReqCtx_Lookup(Smb2ConnCtx* conn, ULONG64 message_id, Smb2ReqCtx** out);

// Unlinks the context from its parent's list, emptying its own list first. A context whose parent
// is being destroyed cannot be unlinked (STATUS_NOT_FOUND); it goes with its last reference.
NTSTATUS Smb2Ctx_SessionCtx_Remove(Smb2SessionCtx* session);
NTSTATUS Smb2Ctx_TreeCtx_Remove(Smb2TreeCtx* tree);
NTSTATUS Smb2Ctx_FileCtx_Remove(Smb2FileCtx* file);  // a null file is ignored
NTSTATUS Smb2Ctx_ReqCtx_Remove(Smb2ReqCtx* request);
