// The SMB2 proxy's command handlers: the rows of the request and response tables
// (smb2_processing.h) and the handlers behind them.
//
// Decisions: a tree connect always reaches the server; every later request on a tree (but NEGOTIATE,
// SESSION_SETUP, ECHO, CANCEL, LOGOFF, TREE_DISCONNECT, CLOSE, OPLOCK_BREAK, DFS referrals and
// FSCTL_VALIDATE_NEGOTIATE_INFO; FSCTL_QUERY_NETWORK_INTERFACE_INFO is refused) is checked against
// the share rules ("SMBFolders"); a pipe created on IPC$ is tracked by its FileId
// and every request on it is checked against the pipe rules ("Pipes"); a denied request is answered
// with STATUS_ACCESS_DENIED and never reaches the server. Files on disk shares are not tracked.
// Responses complete the picture: sessions, trees and pipes are registered under the keys the
// server gives them and dropped when it reports them gone.
//
// A request naming a session, tree or pipe handle the proxy does not know is failed with
// STATUS_USER_SESSION_DELETED, STATUS_NETWORK_NAME_DELETED or STATUS_FILE_CLOSED, and the server gets
// a LOGOFF, TREE_DISCONNECT or CLOSE for it. A TREE_CONNECT path or CREATE name must lie inside its
// command. Response handlers' failures fail the message.
//
// Asynchronous responses: an interim one (STATUS_PENDING) passes untouched; a final one goes
// through the rows like any response, the request context being found by MessageId alone.
//
// Kernel mode, up to DISPATCH_LEVEL; one connection's commands run one at a time.
#pragma once

#include "km/types.h"
#include "smb2_processing.h"

// The handlers' own statuses.
constexpr NTSTATUS STATUS_SMB2_NO_STORED_CONTEXT = NTSTATUS_VALUE(0xE0120003);  // the request context lacks it
constexpr NTSTATUS STATUS_SMB2_FATAL_ERROR = NTSTATUS_VALUE(0xE0120004);

// ---- The chain's implicit contexts
// Each takes a reference on the new context (may be null) and releases the old one.
NTSTATUS SetImplicitSessionCtx(Smb2ChainCtx* chain, Smb2SessionCtx* session);
NTSTATUS SetImplicitTreeConnCtx(Smb2ChainCtx* chain, Smb2TreeCtx* tree);
NTSTATUS SetImplicitFileCtx(Smb2ChainCtx* chain, Smb2FileCtx* file);

// The chain's context, looked up by the chain's key on first use (a tree under the chain's session,
// a file under its tree), with a new reference in *out. Not found: STATUS_USER_SESSION_DELETED,
// STATUS_NETWORK_NAME_DELETED or STATUS_FILE_CLOSED when `required`, else success with null.
NTSTATUS GetSessionCtx(Smb2CmdCtx* cmd, UCHAR required, Smb2SessionCtx** out);
NTSTATUS GetTreeConnCtx(Smb2CmdCtx* cmd, UCHAR required, Smb2TreeCtx** out);
NTSTATUS GetImplicitFileCtx(Smb2CmdCtx* cmd, UCHAR required, Smb2FileCtx** out);

// The end of a handler: success as it is; for a request not yet absorbed, a status of the
// non-fatal map fails the request with its mapped status (the request's own context goes); any
// other failure is returned and fails the message.
NTSTATUS Smb2SrvProxy_CompleteCommand(Smb2CmdCtx* cmd, NTSTATUS status);

// ---- Requests
NTSTATUS Smb2SrvProxy_FailWithRowStatus(Smb2CmdCtx* cmd);  // the row's parameter: the status
NTSTATUS Smb2SrvProxy_Skip(Smb2CmdCtx* cmd);               // passes unchecked
NTSTATUS Smb2SrvProxy_SessionSetup_Req(Smb2CmdCtx* cmd);
NTSTATUS Smb2SrvProxy_TreeConnect_Req(Smb2CmdCtx* cmd);
NTSTATUS Smb2SrvProxy_Close_Req(Smb2CmdCtx* cmd);
NTSTATUS Smb2SrvProxy_ProcessSpecialFSCtl_Req(Smb2CmdCtx* cmd);
NTSTATUS Smb2SrvProxy_OpOnTree_Req(Smb2CmdCtx* cmd);
NTSTATUS Smb2SrvProxy_Create_Req(Smb2CmdCtx* cmd);
NTSTATUS Smb2SrvProxy_OpOnFile_Req(Smb2CmdCtx* cmd);  // the row's parameter: the FileId's offset in the body

// ---- Responses
NTSTATUS Smb2SrvProxy_FailFatal(Smb2CmdCtx* cmd);
// An interim response passes; a final asynchronous one goes on to the next rows.
NTSTATUS Smb2SrvProxy_SkipInterimResponse(Smb2CmdCtx* cmd);
NTSTATUS Smb2SrvProxy_RemoveContextsUnknownToServer(Smb2CmdCtx* cmd);
NTSTATUS Smb2SrvProxy_SessionSetup_Resp(Smb2CmdCtx* cmd);
NTSTATUS Smb2SrvProxy_Logoff_Resp(Smb2CmdCtx* cmd);
NTSTATUS Smb2SrvProxy_TreeConnect_Resp(Smb2CmdCtx* cmd);
NTSTATUS Smb2SrvProxy_TreeDisconnect_Resp(Smb2CmdCtx* cmd);
NTSTATUS Smb2SrvProxy_Create_Resp(Smb2CmdCtx* cmd);
NTSTATUS Smb2SrvProxy_Close_Resp(Smb2CmdCtx* cmd);
NTSTATUS Smb2SrvProxy_OpOnFile_Resp(Smb2CmdCtx* cmd);
