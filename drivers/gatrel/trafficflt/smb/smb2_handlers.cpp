// The SMB2 proxy's two tables and its command handlers but those of trees (smb2_tree_handlers.cpp)
// and of creates and closes (smb2_file_handlers.cpp); see smb2_handlers.h. Kernel mode, up to
// DISPATCH_LEVEL.

#include "common/log.h"
#include "km/status.h"
#include "smb2_handlers_internal.h"
#include "smb_internal.h"

namespace {

// SMB2 command codes as carried in the header's Command field.
constexpr USHORT kSmb2CmdNegotiate = 0x00;
constexpr USHORT kSmb2CmdSessionSetup = 0x01;
constexpr USHORT kSmb2CmdTreeConnect = 0x03;
constexpr USHORT kSmb2CmdCreate = 0x05;
constexpr USHORT kSmb2CmdFlush = 0x07;
constexpr USHORT kSmb2CmdRead = 0x08;
constexpr USHORT kSmb2CmdWrite = 0x09;
constexpr USHORT kSmb2CmdLock = 0x0A;
constexpr USHORT kSmb2CmdIoctl = 0x0B;
constexpr USHORT kSmb2CmdCancel = 0x0C;
constexpr USHORT kSmb2CmdQueryDirectory = 0x0E;
constexpr USHORT kSmb2CmdChangeNotify = 0x0F;
constexpr USHORT kSmb2CmdQueryInfo = 0x10;
constexpr USHORT kSmb2CmdSetInfo = 0x11;
constexpr USHORT kSmb2CmdOplockBreak = 0x12;

// The status a server gives to an unfinished SESSION_SETUP; Smb2SrvProxy_SessionSetup_Resp treats
// it as a session still in progress.
constexpr NTSTATUS STATUS_SMB2_MORE_PROCESSING_REQUIRED = NTSTATUS_VALUE(0xC0000016);

// The fixed parts read, and where their fields lie.
constexpr ULONG64 kIoctlFixed = 56;
// Offsets in the IOCTL request body: CtlCode at 4 and Flags at 48, whose low bit marks the request
// as an FSCTL.
constexpr ULONG kIoctlCtlCode = 4;
constexpr ULONG kIoctlFlags = 48;
constexpr ULONG kIoctlIsFsctl = 0x1;

// FSCTL codes treated specially by Smb2SrvProxy_ProcessSpecialFSCtl_Req; any other code sets
// Continue.
constexpr ULONG kFsctlDfsGetReferrals = 0x00060194;
constexpr ULONG kFsctlDfsGetReferralsEx = 0x000601B0;
constexpr ULONG kFsctlValidateNegotiateInfo = 0x00140204;
constexpr ULONG kFsctlQueryNetworkInterfaceInfo = 0x001401FC;

// Statuses met while processing a request that fail only that request, and the status it is failed
// with (0: the same).
struct Smb2NonFatalStatus {
  // The status a handler met, compared as an unsigned 32-bit value.
  ULONG Met;
  // The status the request is answered with; 0 means answer with Met.
  ULONG Answered;
};
// Searched by Smb2SrvProxy_CompleteCommand. A failure status absent from it is returned as fatal.
constexpr Smb2NonFatalStatus Smb2NonFatalStatusMap[] = {
    {0xE0010002, 0xC000000D}, {0xE0120003, 0xC000000D}, {0xC0000203, 0}, {0xC00000C9, 0}, {0xC0000128, 0},
    {0xC000000D, 0},
};

// A row for one command, without a flag test.
constexpr Smb2CommandHandlerRow Cmd(USHORT command, NTSTATUS (*handler)(Smb2CmdCtx*), ULONG64 param = 0) {
  // Field order: match-by-command flag, command, flag-test flag, the set and clear masks, the
  // handler, and the parameter the handler reads through cmd->Param.
  return {1, command, 0, 0, 0, handler, param};
}
// A row for any command.
constexpr Smb2CommandHandlerRow Any(NTSTATUS (*handler)(Smb2CmdCtx*), ULONG64 param = 0) {
  // With neither the command comparison nor the flag test enabled, this row matches every command.
  return {0, 0, 0, 0, 0, handler, param};
}
// A row for any command whose flags pass the masks.
constexpr Smb2CommandHandlerRow Flags(ULONG set, ULONG clear, NTSTATUS (*handler)(Smb2CmdCtx*), ULONG64 param = 0) {
  return {0, 0, 1, set, clear, handler, param};
}

}  // namespace

// ---- The tables

const Smb2CommandHandlerRow gSmb2RequestHandlers[] = {
    Flags(kSmb2FlagServerToRedir, 0, Smb2SrvProxy_FailWithRowStatus, 0xC000000D),
    Flags(kSmb2FlagRelatedOperations, kSmb2FlagAsyncCommand, Smb2SrvProxy_FailChainedRequestIfNeeded),
    Cmd(kSmb2CmdCancel, Smb2SrvProxy_Skip),
    Cmd(kSmb2CmdEcho, Smb2SrvProxy_Skip),
    Cmd(kSmb2CmdNegotiate, Smb2SrvProxy_Skip),
    Cmd(kSmb2CmdSessionSetup, Smb2SrvProxy_SessionSetup_Req),
    Cmd(kSmb2CmdLogoff, Smb2SrvProxy_Skip),
    Cmd(kSmb2CmdTreeConnect, Smb2SrvProxy_TreeConnect_Req),
    Cmd(kSmb2CmdTreeDisconnect, Smb2SrvProxy_Skip),
    Cmd(kSmb2CmdClose, Smb2SrvProxy_Close_Req),
    Cmd(kSmb2CmdOplockBreak, Smb2SrvProxy_Skip),
    Cmd(kSmb2CmdIoctl, Smb2SrvProxy_ProcessSpecialFSCtl_Req),
    Any(Smb2SrvProxy_OpOnTree_Req),
    Cmd(kSmb2CmdCreate, Smb2SrvProxy_Create_Req),
    Cmd(kSmb2CmdFlush, Smb2SrvProxy_OpOnFile_Req, 8),
    Cmd(kSmb2CmdRead, Smb2SrvProxy_OpOnFile_Req, 16),
    Cmd(kSmb2CmdWrite, Smb2SrvProxy_OpOnFile_Req, 16),
    Cmd(kSmb2CmdLock, Smb2SrvProxy_OpOnFile_Req, 8),
    Cmd(kSmb2CmdIoctl, Smb2SrvProxy_OpOnFile_Req, 8),
    Cmd(kSmb2CmdQueryDirectory, Smb2SrvProxy_OpOnFile_Req, 8),
    Cmd(kSmb2CmdChangeNotify, Smb2SrvProxy_OpOnFile_Req, 8),
    Cmd(kSmb2CmdQueryInfo, Smb2SrvProxy_OpOnFile_Req, 24),
    Cmd(kSmb2CmdSetInfo, Smb2SrvProxy_OpOnFile_Req, 16),
    Any(Smb2SrvProxy_FailWithRowStatus, 0xC000000D),
    {},
};

// Response rows, ended by an empty row like the request table. A message without the
// server-to-redirector flag goes to FailFatal, and asynchronous ones go to SkipInterimResponse.
// Every response then meets the credit and stale-context rows before the per-command handlers.
const Smb2CommandHandlerRow gSmb2ResponseHandlers[] = {
    Flags(0, kSmb2FlagServerToRedir, Smb2SrvProxy_FailFatal),
    Flags(kSmb2FlagAsyncCommand, 0, Smb2SrvProxy_SkipInterimResponse),
    Cmd(kSmb2CmdEcho, Smb2SrvProxy_SkipResponseToSelfCreatedRequest),
    Cmd(kSmb2CmdLogoff, Smb2SrvProxy_SkipResponseToSelfCreatedRequest),
    Cmd(kSmb2CmdTreeDisconnect, Smb2SrvProxy_SkipResponseToSelfCreatedRequest),
    Cmd(kSmb2CmdClose, Smb2SrvProxy_SkipResponseToSelfCreatedRequest),
    Any(Smb2SrvProxy_AdjustCredits),
    Any(Smb2SrvProxy_RemoveContextsUnknownToServer),
    Cmd(kSmb2CmdSessionSetup, Smb2SrvProxy_SessionSetup_Resp),
    Cmd(kSmb2CmdLogoff, Smb2SrvProxy_Logoff_Resp),
    Cmd(kSmb2CmdTreeConnect, Smb2SrvProxy_TreeConnect_Resp),
    Cmd(kSmb2CmdTreeDisconnect, Smb2SrvProxy_TreeDisconnect_Resp),
    Cmd(kSmb2CmdCreate, Smb2SrvProxy_Create_Resp),
    Cmd(kSmb2CmdClose, Smb2SrvProxy_Close_Resp),
    Cmd(kSmb2CmdFlush, Smb2SrvProxy_OpOnFile_Resp),
    Cmd(kSmb2CmdRead, Smb2SrvProxy_OpOnFile_Resp),
    Cmd(kSmb2CmdWrite, Smb2SrvProxy_OpOnFile_Resp),
    Cmd(kSmb2CmdLock, Smb2SrvProxy_OpOnFile_Resp),
    Cmd(kSmb2CmdIoctl, Smb2SrvProxy_OpOnFile_Resp),
    Cmd(kSmb2CmdQueryDirectory, Smb2SrvProxy_OpOnFile_Resp),
    Cmd(kSmb2CmdChangeNotify, Smb2SrvProxy_OpOnFile_Resp),
    Cmd(kSmb2CmdQueryInfo, Smb2SrvProxy_OpOnFile_Resp),
    Cmd(kSmb2CmdSetInfo, Smb2SrvProxy_OpOnFile_Resp),
    Any(Smb2SrvProxy_Skip),
    {},
};

// Turns a handler's failure into either a failed request or a fatal status; success passes
// unchanged. For a request not yet absorbed, a status listed in Smb2NonFatalStatusMap fails only
// that request, answered with the mapped status. Anything else, and any failure on a response, is
// returned as is.
NTSTATUS Smb2SrvProxy_CompleteCommand(Smb2CmdCtx* cmd, NTSTATUS status) {
  if (NT_SUCCESS(status)) return status;
  if (cmd->IsRequest != 0 && cmd->Absorbed == 0) {
    for (const Smb2NonFatalStatus& entry : Smb2NonFatalStatusMap) {
      if (entry.Met != static_cast<ULONG>(status)) continue;
      const NTSTATUS answered = static_cast<NTSTATUS>(entry.Answered != 0 ? entry.Answered : entry.Met);
      LOG_WARN(
          "Non-fatal error (status=0x%08X) occured while processing command %#x - failing the request with "
          "status=0x%08X",
          static_cast<ULONG>(status), Smb2Command(cmd), static_cast<ULONG>(answered));
      // Dropped before answering, so no context this request saved under its MessageId stays
      // behind.
      const NTSTATUS dropped = Smb2DropRequest(cmd);
      if (!NT_SUCCESS(dropped)) return dropped;
      return Smb2SrvProxy_FailRequest(cmd, answered);
    }
  }
  LOG_WARN("Fatal error (status=0x%08X) occured", static_cast<ULONG>(status));
  return status;
}

// ---- Requests

NTSTATUS Smb2SrvProxy_FailWithRowStatus(Smb2CmdCtx* cmd) {
  Smb2LogEntry(__func__, cmd);
  // The row's parameter carries the status in its low 32 bits.
  return Smb2SrvProxy_FailRequest(cmd, static_cast<NTSTATUS>(static_cast<ULONG>(*cmd->Param & 0xFFFFFFFF)));
}

// Logs the message and lets it through untouched; the direction comes from the header's
// server-to-redirector flag.
NTSTATUS Smb2SrvProxy_Skip(Smb2CmdCtx* cmd) {
  LOG_DBG("Skipping SMB2 %s: Command=%#x MessageId=%#I64x",
          (Smb2FlagsOf(cmd) & kSmb2FlagServerToRedir) != 0 ? "response" : "request", Smb2Command(cmd),
          Smb2MessageId(cmd));
  return STATUS_SUCCESS;
}

// Handles a SESSION_SETUP request. The session is looked up but not required, and a new session
// context is created when none is known for the header's SessionId. It becomes the chain's
// implicit session and is saved in the request context, so the response can register it under the
// SessionId the server gives.
NTSTATUS Smb2SrvProxy_SessionSetup_Req(Smb2CmdCtx* cmd) {
  Smb2LogEntry(__func__, cmd);
  Smb2SessionCtx* session = nullptr;
  NTSTATUS status = GetSessionCtx(cmd, 0, &session);
  if (NT_SUCCESS(status) && session == nullptr) {
    LOG_DBG(" - creating new session");
    status = Smb2Ctx_SessionCtx_Create(cmd->Conn, &session);
    if (!NT_SUCCESS(status)) LOG_FAILED("Smb2Ctx_SessionCtx_Create", status);
  }
  if (NT_SUCCESS(status)) {
    SetImplicitSessionCtx(cmd->Chain, session);
    status = Smb2SaveRequest(cmd, session, nullptr, nullptr);
  }
  if (session != nullptr) obj_release(session);
  return Smb2SrvProxy_CompleteCommand(cmd, status);
}

// Sorts IOCTL requests. Non-FSCTL requests and unlisted FSCTL codes set Continue. DFS referral and
// VALIDATE_NEGOTIATE_INFO requests end here with success and without Continue.
// QUERY_NETWORK_INTERFACE_INFO is answered with STATUS_NOT_SUPPORTED.
NTSTATUS Smb2SrvProxy_ProcessSpecialFSCtl_Req(Smb2CmdCtx* cmd) {
  Smb2LogEntry(__func__, cmd);
  LOG_DBG3("Smb2SrvProxy_ProcessSpecialFSCtl_Req: Processing SMB2 IOCTL/FSCTL request: Command=%#x MessageId=%#I64x",
           Smb2Command(cmd), Smb2MessageId(cmd));
  UCHAR fixed[kIoctlFixed] = {};
  NTSTATUS status = Smb2CheckBodySize(cmd, kIoctlFixed);
  if (NT_SUCCESS(status)) status = Smb2ReadBody(cmd, 0, fixed, sizeof(fixed));
  if (!NT_SUCCESS(status)) return Smb2SrvProxy_CompleteCommand(cmd, status);
  if ((SmbGetLe<ULONG>(fixed + kIoctlFlags) & kIoctlIsFsctl) == 0) {
    cmd->Continue = 1;
    return STATUS_SUCCESS;
  }
  const ULONG code = SmbGetLe<ULONG>(fixed + kIoctlCtlCode);
  switch (code) {
    case kFsctlDfsGetReferrals:
    case kFsctlDfsGetReferralsEx: {
      Smb2TreeCtx* tree = nullptr;
      // The tree is required, so a missing session or tree fails the request through
      // CompleteCommand. On IPC$ the request is only logged.
      status = GetTreeConnCtx(cmd, 1, &tree);
      if (!NT_SUCCESS(status)) {
        LOG_FAILED("GetTreeConnCtx", status);
      } else if (tree->IsIpc != 0) {
        LOG_DBG("Skipping SMB2 DFS referrals request: Command=%#x MessageId=%#I64x IOCtl=%#x", Smb2Command(cmd),
                Smb2MessageId(cmd), code);
      }
      if (tree != nullptr) obj_release(tree);
      break;
    }
    case kFsctlValidateNegotiateInfo:
      LOG_DBG("Skipping SMB2 FSCTL request: Command=%#x MessageId=%#I64x IOCtl=%#x", Smb2Command(cmd),
              Smb2MessageId(cmd), code);
      break;
    case kFsctlQueryNetworkInterfaceInfo:
      LOG_DBG("Denying SMB2 FSCTL request: Command=%#x MessageId=%#I64x IOCtl=%#x", Smb2Command(cmd),
              Smb2MessageId(cmd), code);
      status = Smb2SrvProxy_FailRequest(cmd, STATUS_NOT_SUPPORTED);
      if (!NT_SUCCESS(status)) LOG_FAILED("Smb2SrvProxy_FailRequest", status);
      break;
    default:
      cmd->Continue = 1;
      break;
  }
  return Smb2SrvProxy_CompleteCommand(cmd, status);
}

// Checks access to the share for each request reaching this row. An allowed share sets Continue,
// and a denied one is answered with STATUS_ACCESS_DENIED. denied starts at 1, so it becomes 0 only
// through the check itself.
NTSTATUS Smb2SrvProxy_OpOnTree_Req(Smb2CmdCtx* cmd) {
  Smb2LogEntry(__func__, cmd);
  Smb2TreeCtx* tree = nullptr;
  UCHAR denied = 1;
  NTSTATUS status = GetTreeConnCtx(cmd, 1, &tree);
  if (NT_SUCCESS(status)) status = Smb2CheckShare(cmd, tree, &denied);
  if (tree != nullptr) obj_release(tree);
  if (NT_SUCCESS(status)) {
    if (denied == 0) {
      cmd->Continue = 1;
    } else {
      status = Smb2SrvProxy_FailRequest(cmd, STATUS_ACCESS_DENIED);
    }
  }
  if (!NT_SUCCESS(status)) LOG_FAILED("Smb2SrvProxy_OpOnTree_Req", status);
  return Smb2SrvProxy_CompleteCommand(cmd, status);
}

// Handles file operations on IPC$ pipes; requests on other trees pass with success. The row's
// parameter is the FileId's offset in the body: 16 for READ, so the body must hold at least 32
// bytes. A known file that passes the pipe check becomes the chain's implicit file and is saved in
// a request context. A denied file is answered with STATUS_ACCESS_DENIED.
NTSTATUS Smb2SrvProxy_OpOnFile_Req(Smb2CmdCtx* cmd) {
  Smb2LogEntry(__func__, cmd);
  Smb2ChainCtx* chain = cmd->Chain;
  Smb2TreeCtx* tree = nullptr;
  NTSTATUS status = GetTreeConnCtx(cmd, 1, &tree);
  const BOOLEAN on_ipc = tree != nullptr && tree->IsIpc != 0;
  if (tree != nullptr) obj_release(tree);
  if (!NT_SUCCESS(status) || !on_ipc) return Smb2SrvProxy_CompleteCommand(cmd, status);

  LOG_DBG2(" - pipe access");
  const ULONG64 at = *cmd->Param;
  Smb2FileId file_id = {};
  Smb2FileCtx* file = nullptr;
  status = Smb2CheckBodySize(cmd, at + kFileIdSize);
  if (NT_SUCCESS(status)) status = Smb2ReadFileId(cmd, at, &file_id);
  if (NT_SUCCESS(status)) {
    LOG_DBG(" - fileid=[%#I64x, %#I64x]", file_id.Persistent, file_id.Volatile);
    // A related request keeps the FileId the chain already holds, such as the one set by an
    // earlier create in the compound.
    if (Smb2IsRelated(cmd)) {
      LOG_DBG(" - using chain fileid=[%#I64x, %#I64x]", chain->FileId.Persistent, chain->FileId.Volatile);
    } else {
      chain->FileId = file_id;
    }
    // The file is required only for a non-null FileId. A null FileId not found gives success with
    // file null, and the request passes unchecked. An unknown non-null FileId fails with
    // STATUS_SMB2_FILE_CLOSED.
    status = GetImplicitFileCtx(cmd, Smb2IsNullFileId(chain->FileId) ? 0 : 1, &file);
  }
  if (NT_SUCCESS(status) && file == nullptr) LOG_DBG(" - invalid fid that we can skip");
  UCHAR denied = 1;
  if (NT_SUCCESS(status) && file != nullptr) {
    status = Smb2CheckPipe(cmd, file, &denied);
    if (NT_SUCCESS(status) && denied != 0) {
      LOG_DBG(" - access denied");
      status = Smb2SrvProxy_FailRequest(cmd, STATUS_ACCESS_DENIED);
    } else if (NT_SUCCESS(status)) {
      SetImplicitFileCtx(chain, file);
      status = Smb2SaveRequest(cmd, nullptr, nullptr, file);
    }
  }
  if (file != nullptr) obj_release(file);
  if (!NT_SUCCESS(status)) LOG_FAILED("Smb2SrvProxy_OpOnFile_Req", status);
  return Smb2SrvProxy_CompleteCommand(cmd, status);
}

// ---- Responses

NTSTATUS Smb2SrvProxy_FailFatal(Smb2CmdCtx* cmd) {
  // The response table sends here any message lacking the server-to-redirector flag.
  Smb2LogEntry(__func__, cmd);
  LOG_ERR("Fatal processing error!");
  return STATUS_SMB2_FATAL_ERROR;
}

// An asynchronous response carrying STATUS_PENDING is interim. It is skipped without touching the
// saved request context, so the final response still finds that context. Any other asynchronous
// response sets Continue.
NTSTATUS Smb2SrvProxy_SkipInterimResponse(Smb2CmdCtx* cmd) {
  if (Smb2StatusOf(cmd) == STATUS_PENDING) return Smb2SrvProxy_Skip(cmd);
  cmd->Continue = 1;
  return STATUS_SUCCESS;
}

// Handles responses whose status says the server no longer knows the tree, file or session. It
// removes the matching context and the request context, then ends without Continue. Other statuses
// set Continue.
NTSTATUS Smb2SrvProxy_RemoveContextsUnknownToServer(Smb2CmdCtx* cmd) {
  Smb2LogEntry(__func__, cmd);
  NTSTATUS status = STATUS_SUCCESS;
  switch (Smb2StatusOf(cmd)) {
    case STATUS_SMB2_NETWORK_NAME_DELETED: {
      Smb2TreeCtx* tree = nullptr;
      status = GetTreeConnCtx(cmd, 0, &tree);
      if (!NT_SUCCESS(status)) LOG_FAILED("GetTreeConnCtx", status);
      if (tree != nullptr) {
        LOG_DBG("removing treecon_ctx=%#p (TreeId=%#x) as unknown to server", tree, tree->TreeId);
        Smb2Ctx_TreeCtx_Remove(tree);
        obj_release(tree);
      }
      break;
    }
    case STATUS_SMB2_FILE_CLOSED: {
      // The request context is taken off here: it names the file.
      Smb2ReqCtx* request = nullptr;
      status = Smb2TakeRequest(cmd, &request);
      // Finding no request context is no error. Otherwise the context is released after its file
      // is removed, and this path returns without the drop at the end.
      if (status == STATUS_NOT_FOUND) return STATUS_SUCCESS;
      if (!NT_SUCCESS(status)) {
        LOG_FAILED("Smb2Ctx_ReqCtx_Lookup", status);
        return status;
      }
      Smb2FileCtx* file = request->File;
      if (file != nullptr) {
        LOG_DBG("removing file_ctx=%#p fileid=[%#I64x, %#I64x] as unknown to server", file, file->FileId.Persistent,
                file->FileId.Volatile);
        Smb2Ctx_FileCtx_Remove(file);
      }
      obj_release(request);
      return STATUS_SUCCESS;
    }
    case STATUS_SMB2_USER_SESSION_DELETED: {
      Smb2SessionCtx* session = nullptr;
      status = GetSessionCtx(cmd, 0, &session);
      if (!NT_SUCCESS(status)) LOG_FAILED("GetSessionCtx", status);
      if (session != nullptr) {
        LOG_DBG("removing session_ctx=%#p (SessionId=%#I64x) as unknown to server", session, session->SessionId);
        Smb2Ctx_SessionCtx_Remove(session);
        obj_release(session);
      }
      break;
    }
    default:
      cmd->Continue = 1;
      return STATUS_SUCCESS;
  }
  // Only the tree and session cases reach this point; their request context is discarded here.
  if (!NT_SUCCESS(status)) return status;
  return Smb2DropRequest(cmd);
}

// Handles SESSION_SETUP responses, returning the status without CompleteCommand. Both success and
// STATUS_SMB2_MORE_PROCESSING_REQUIRED register the held session under the header's SessionId, so
// the next leg, which carries that id, finds it instead of creating another. Only success makes it
// the chain's implicit session. Any other status leaves it unregistered.
NTSTATUS Smb2SrvProxy_SessionSetup_Resp(Smb2CmdCtx* cmd) {
  Smb2LogEntry(__func__, cmd);
  Smb2ReqCtx* request = nullptr;
  NTSTATUS status = Smb2TakeRequestHolding(
      cmd, FALSE, [](Smb2ReqCtx* r) -> PVOID { return r->Session; }, "Request context has stored session context",
      &request);
  if (!NT_SUCCESS(status)) return status;
  Smb2SessionCtx* session = request->Session;
  const NTSTATUS answered = Smb2StatusOf(cmd);
  const ULONG64 session_id = SmbGetLe<ULONG64>(cmd->Hdr + kSmb2HdrSessionId);
  if (answered == STATUS_SMB2_MORE_PROCESSING_REQUIRED || answered == STATUS_SUCCESS) {
    if (answered == STATUS_SUCCESS) {
      LOG_DBG(" - session successfully established");
    } else {
      LOG_DBG(" - session establishing is in progress");
    }
    status = Smb2Ctx_SessionCtx_Register(session, session_id);
    if (!NT_SUCCESS(status)) LOG_FAILED("Smb2Ctx_SessionCtx_Register", status);
    if (NT_SUCCESS(status) && answered == STATUS_SUCCESS) {
      status = SetImplicitSessionCtx(cmd->Chain, session);
      if (!NT_SUCCESS(status)) LOG_FAILED("SetImplicitSessionCtx", status);
    }
  } else {
    LOG_DBG(" - session establishing failed");
  }
  obj_release(request);
  return status;
}

// After a successful LOGOFF the session is removed if it is known. The chain's implicit session is
// cleared whatever the status, so later commands in the chain look the session up again.
NTSTATUS Smb2SrvProxy_Logoff_Resp(Smb2CmdCtx* cmd) {
  Smb2LogEntry(__func__, cmd);
  if (NT_SUCCESS(Smb2StatusOf(cmd))) {
    Smb2SessionCtx* session = nullptr;
    const NTSTATUS status = GetSessionCtx(cmd, 0, &session);
    if (!NT_SUCCESS(status)) return status;
    if (session != nullptr) {
      LOG_DBG2(" - removing session=%#p", session);
      const NTSTATUS removed = Smb2Ctx_SessionCtx_Remove(session);
      if (!NT_SUCCESS(removed)) LOG_FAILED("Smb2Ctx_SessionCtx_Remove", removed);
      obj_release(session);
    } else {
      LOG_DBG2(" - session not found");
    }
  }
  SetImplicitSessionCtx(cmd->Chain, nullptr);
  return STATUS_SUCCESS;
}

// The request context goes whatever the tree: a final asynchronous response carries no TreeId, and
// only pipe requests register one.
NTSTATUS Smb2SrvProxy_OpOnFile_Resp(Smb2CmdCtx* cmd) {
  Smb2LogEntry(__func__, cmd);
  // Finding no request context counts as success, so responses to requests that saved none pass
  // through.
  const NTSTATUS status = Smb2DropRequest(cmd);
  if (!NT_SUCCESS(status)) LOG_FAILED("Smb2SrvProxy_OpOnFile_Resp", status);
  return Smb2SrvProxy_CompleteCommand(cmd, status);
}
