// What the SMB1 processor keeps of a monitored connection: the client's sessions (by UID), tree
// connections (by TID), open pipes and files (by FID) and the requests that wait for their response
// (by MID). The scheme is the SMB2 one (smb2_contexts.h) with these differences: trees belong to
// the connection, not to a session; an open file is in two lists at once, its session's and its
// tree's; keys are the 16-bit identifiers; requests are kept newest first; files and requests can
// be removed by process id.
//
// Kernel mode, up to DISPATCH_LEVEL. The callers run one command at a time per connection.
#pragma once

#include "common/obj_list.h"
#include "common/objects.h"
#include "km/types.h"
#include "trafficflt/ff_stream.h"

struct Smb1ConnCtx {
  FFStream* Stream;  // not referenced
  ObjWeakRef* Self;
  ObjList* Sessions;  // of Smb1SessionCtx
  ObjList* Trees;     // of Smb1TreeCtx
  ObjList* Requests;  // of Smb1ReqCtx, newest first
  UCHAR RawReadPending;
  UCHAR RawWritePending;
};

struct Smb1SessionCtx {
  LIST_ENTRY Link;  // in the connection's Sessions
  ObjWeakRef* Self;
  ULONG State;  // the session-setup state of the handlers; 0 when created
  USHORT Uid;   // the key
  ObjWeakRef* ConnRef;
  ObjList* Files;  // of the session's Smb1FileCtx, through their SessionLink
};

struct Smb1TreeCtx {
  LIST_ENTRY Link;  // in the connection's Trees
  ObjWeakRef* Self;
  ULONG State;  // 1 while the tree connect waits for its response, 2 once connected, 0 after
  ObjWeakRef* ConnRef;
  ObjList* Files;  // of the tree's Smb1FileCtx, through their TreeLink
  USHORT Tid;      // the key
  UNICODE_STRING Path;  // of the tree-connect request; the buffer is the tree's
  UCHAR IsIpc;          // 1 when ShareName is "IPC$" in any letter case
  UNICODE_STRING ShareName;  // inside Path's buffer
};

struct Smb1FileCtx {
  LIST_ENTRY SessionLink;  // in its session's Files
  LIST_ENTRY TreeLink;     // in its tree's Files
  ULONG State;  // 1 while the open waits for its response, 2 once open, 0 after close
  ObjWeakRef* TreeRef;
  ObjWeakRef* SessionRef;
  ULONG Fid;  // the 16-bit FID, the key
  ULONG Pid;  // PIDHigh << 16 | PID of the open request, what Smb1Ctx_FileCtx_RemoveAllByPid compares
  UNICODE_STRING Name;      // of the open request; the buffer is the file's
  UNICODE_STRING PipeName;  // inside Name's buffer
};

struct Smb1ReqCtx {
  LIST_ENTRY Link;  // in the connection's Requests
  ObjWeakRef* ConnRef;
  USHORT Mid;  // the key
  ULONG Pid;   // PIDHigh << 16 | PID of the request
  ULONG64 ChainIndex;  // the position of the command in its AndX chain
  UCHAR Command;
  Smb1SessionCtx* Session;  // referenced: the contexts carried to the response
  Smb1TreeCtx* Tree;
  Smb1FileCtx* File;
  USHORT TidToDisconnect;  // asked for by a tree connect with the disconnect flag
  USHORT Subcommand;       // of a transaction: the sub-command whose row handles the response
  UCHAR SelfCreated;       // 1: the proxy sent the request itself
  // The context saved by a later block of the same message, referenced; the first of a message's
  // contexts is the one registered. Releasing a context cuts the links behind it one by one.
  Smb1ReqCtx* Next;
};

// The connection's context with empty lists, for the caller's only reference; on failure nothing is
// left and *conn is null. Its last release runs Smb1Ctx_ConnCtx_Destroy.
NTSTATUS Smb1Ctx_ConnCtx_Create(FFStream* stream, Smb1ConnCtx** conn);
// The connection's destructor: empties and releases Requests, Trees and Sessions in that order
// and cuts its weak reference.
VOID Smb1Ctx_ConnCtx_Destroy(PVOID body);

// A new context under its parents, in no list yet, for the caller's only reference. A parent being
// destroyed gives STATUS_NOT_FOUND; on any failure nothing is left and *out is null.
NTSTATUS Smb1Ctx_SessionCtx_Create(Smb1ConnCtx* conn, Smb1SessionCtx** out);
NTSTATUS Smb1Ctx_TreeCtx_Create(Smb1ConnCtx* conn, Smb1TreeCtx** out);
NTSTATUS Smb1Ctx_FileCtx_Create(Smb1SessionCtx* session, Smb1TreeCtx* tree, Smb1FileCtx** out);
NTSTATUS Smb1Ctx_ReqCtx_Create(Smb1ConnCtx* conn, Smb1ReqCtx** out);

// Lists the context under its key at the head of its parent's list (a file: its session's and its
// tree's). An older session or tree with the key loses its open files (from their other lists too)
// and is unlinked; an older file with the FID in the tree leaves both its lists. When the insertion
// fails the older context stays.
NTSTATUS Smb1Ctx_SessionCtx_Register(Smb1SessionCtx* session, USHORT uid);
NTSTATUS Smb1Ctx_TreeCtx_Register(Smb1TreeCtx* tree, USHORT tid);
NTSTATUS Smb1Ctx_FileCtx_Register(Smb1FileCtx* file, USHORT fid);
// Stores the process id and lists the request first; an older one with the MID stays behind it.
NTSTATUS Smb1Ctx_ReqCtx_Register(Smb1ReqCtx* request, ULONG pid, USHORT mid);

// The first context in list order with the key, with a new reference; STATUS_NOT_FOUND when none.
NTSTATUS Smb1Ctx_SessionCtx_Lookup(Smb1ConnCtx* conn, USHORT uid, Smb1SessionCtx** out);
NTSTATUS Smb1Ctx_TreeCtx_Lookup(Smb1ConnCtx* conn, USHORT tid, Smb1TreeCtx** out);
NTSTATUS Smb1Ctx_FileCtx_Lookup(Smb1TreeCtx* tree, USHORT fid, Smb1FileCtx** out);
NTSTATUS Smb1Ctx_ReqCtx_Lookup(Smb1ConnCtx* conn, USHORT mid, Smb1ReqCtx** out);

// Unlinks the context from its parent's list; a session or a tree loses its open files first. A
// null context is ignored. A file leaves whichever of its lists can still be reached.
NTSTATUS Smb1Ctx_SessionCtx_Remove(Smb1SessionCtx* session);
NTSTATUS Smb1Ctx_TreeCtx_Remove(Smb1TreeCtx* tree);
NTSTATUS Smb1Ctx_FileCtx_Remove(Smb1FileCtx* file);
NTSTATUS Smb1Ctx_ReqCtx_Remove(Smb1ReqCtx* request);

// Empties a session's or a tree's Files list, taking each file out of its other list too. A null
// list does nothing.
NTSTATUS RemoveAllOpenFiles(ObjList* files);
// Remove the open files (of every session) and the requests whose process id is `pid`, all 32
// bits compared.
NTSTATUS Smb1Ctx_FileCtx_RemoveAllByPid(Smb1ConnCtx* conn, ULONG pid);
NTSTATUS Smb1Ctx_ReqCtx_RemoveAllByPid(Smb1ConnCtx* conn, ULONG pid);
