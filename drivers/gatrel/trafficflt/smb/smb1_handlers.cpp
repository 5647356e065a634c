// The SMB1 proxy's three tables and its command handlers but those of trees (smb1_tree_handlers.cpp)
// and of opens and closes (smb1_file_handlers.cpp); see smb1_handlers.h. Kernel mode, up to
// DISPATCH_LEVEL.

#include "common/log.h"
#include "km/status.h"
#include "smb1_handlers_internal.h"
#include "smb_access_check.h"
#include "smb_internal.h"
#include "smb_transports.h"

namespace {

constexpr ULONG kStatusSmbBadTid = 0x00050002;
constexpr ULONG kStatusSmbBadFid = 0x00060001;
constexpr ULONG kStatusInvalidHandle = 0xC0000008;
constexpr ULONG kStatusSmbBadUid = 0x005B0002;
constexpr ULONG kStatusSmbBadCommand = 0x00160002;   // ERRSRV / ERRbadcmd
constexpr ULONG kStatusSmbUseStandard = 0x00FB0002;  // ERRSRV / ERRusestd
constexpr ULONG kStatusUnexpectedServerRequest = 0xE0110008;

// Session states.
constexpr ULONG kSessionSettingUp = 1;
constexpr ULONG kSessionEstablished = 3;

const Smb1CreateDescriptor kNtCreateAndXDescriptor = {0, kSmbLocData << 24, kSmbLocMessage << 24,
                                                      (kSmbLocParams << 24) | 1, (kSmbLocParams << 24) | 1};
const Smb1CreateDescriptor kOpenDescriptor = {0, (kSmbLocData << 24) | 1, kSmbLocMessage << 24, 0, kParamWord0};
const Smb1CreateDescriptor kOpenAndXDescriptor = {0, kSmbLocData << 24, kSmbLocMessage << 24, 0, kParamWord0};

// A row for one command, without conditions.
constexpr Smb1CommandHandlerRow Cmd(UCHAR command, NTSTATUS (*handler)(Smb1CmdCtx*), ULONG64 param = 0) {
  return {1, command, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, handler, param};
}
// A row for any command.
constexpr Smb1CommandHandlerRow Any(NTSTATUS (*handler)(Smb1CmdCtx*), ULONG64 param = 0, ULONG conditions = 0) {
  return {0, 0, conditions != 0 ? UCHAR{1} : UCHAR{0}, conditions, 0, 0, 0, 0, 0, 0, 0, 0, 0, handler, param};
}
// A row for one command under conditions.
constexpr Smb1CommandHandlerRow When(UCHAR command, ULONG conditions, NTSTATUS (*handler)(Smb1CmdCtx*)) {
  return {1, command, 1, conditions, 0, 0, 0, 0, 0, 0, 0, 0, 0, handler, 0};
}
// A row for one command of the given WordCount.
constexpr Smb1CommandHandlerRow Words(UCHAR command, UCHAR word_count, NTSTATUS (*handler)(Smb1CmdCtx*)) {
  return {1, command, 1, 0, 1, word_count, 0, 0, 0, 0, 0, 0, 0, handler, 0};
}

}  // namespace

// ---- The tables

const Smb1CommandHandlerRow gSmb1RequestHandlers[] = {
    Any(Smb1SrvProxy_FailWithRowStatus, kStatusSmbBadCommand, kSmb1CondReply),
    Cmd(0x72, Smb1SrvProxy_Pass),  // NEGOTIATE
    Cmd(0x2B, Smb1SrvProxy_Pass),  // ECHO
    Cmd(0xA4, Smb1SrvProxy_Pass),  // NT_CANCEL
    Cmd(0x73, Smb1SrvProxy_SessionSetup_Req),
    Cmd(0x74, Smb1SrvProxy_Pass),  // LOGOFF_ANDX
    Words(0x70, 0, Smb1SrvProxy_TreeConnect_Req),
    Words(0x75, 4, Smb1SrvProxy_TreeConnectAndX_Req),
    Cmd(0x71, Smb1SrvProxy_Pass),                               // TREE_DISCONNECT
    Cmd(0xD0, Smb1SrvProxy_Pass),                               // SEND_MESSAGE
    Cmd(0x34, Smb1SrvProxy_SomeOpOnTree_Req),                   // FIND_CLOSE2
    Cmd(0x80, Smb1SrvProxy_SomeOpOnTree_Req),                   // QUERY_INFORMATION_DISK
    Cmd(0xC0, Smb1SrvProxy_SomeOpOnTree_Req),                   // OPEN_PRINT_FILE
    Cmd(0xC1, Smb1SrvProxy_SomeOpOnTree_Req),                   // WRITE_PRINT_FILE
    Cmd(0xC2, Smb1SrvProxy_SomeOpOnTree_Req),                   // CLOSE_PRINT_FILE
    Cmd(0xC3, Smb1SrvProxy_SomeOpOnTree_Req),                   // GET_PRINT_QUEUE
    Cmd(0x10, Smb1SrvProxy_SomeOpOnTree_Req),                   // CHECK_DIRECTORY
    Cmd(0x00, Smb1SrvProxy_SomeOpOnTree_Req),                   // CREATE_DIRECTORY
    Cmd(0x01, Smb1SrvProxy_SomeOpOnTree_Req),                   // DELETE_DIRECTORY
    Cmd(0x06, Smb1SrvProxy_SomeOpOnTree_Req),                   // DELETE
    Cmd(0x07, Smb1SrvProxy_SomeOpOnTree_Req),                   // RENAME
    Cmd(0x08, Smb1SrvProxy_SomeOpOnTree_Req),                   // QUERY_INFORMATION
    Cmd(0x09, Smb1SrvProxy_SomeOpOnTree_Req),                   // SET_INFORMATION
    Cmd(0x81, Smb1SrvProxy_SomeOpOnTree_Req),                   // SEARCH
    Cmd(0x82, Smb1SrvProxy_SomeOpOnTree_Req),                   // FIND
    Cmd(0x83, Smb1SrvProxy_SomeOpOnTree_Req),                   // FIND_UNIQUE
    Cmd(0x84, Smb1SrvProxy_SomeOpOnTree_Req),                   // FIND_CLOSE
    Cmd(0x29, Smb1SrvProxy_SomeOpOnTwoTrees_Req, kParamWord0),  // COPY: TID2
    Cmd(0x2A, Smb1SrvProxy_SomeOpOnTwoTrees_Req, kParamWord0),  // MOVE: TID2
    Cmd(0xA5, Smb1SrvProxy_SomeOpOnTree_Req),                   // NT_RENAME
    Cmd(0xA2, Smb1SrvProxy_Open_Req, Smb1RowPointer(&kNtCreateAndXDescriptor)),
    Cmd(0x02, Smb1SrvProxy_Open_Req, Smb1RowPointer(&kOpenDescriptor)),  // OPEN
    Cmd(0x03, Smb1SrvProxy_Open_Req, Smb1RowPointer(&kOpenDescriptor)),  // CREATE
    Cmd(0x0F, Smb1SrvProxy_Open_Req, Smb1RowPointer(&kOpenDescriptor)),  // CREATE_NEW
    Cmd(0x2D, Smb1SrvProxy_Open_Req, Smb1RowPointer(&kOpenAndXDescriptor)),
    Cmd(0x04, Smb1SrvProxy_Close_Req, kParamWord0),
    Cmd(0x31, Smb1SrvProxy_CloseAndTreeDisc_Req, kParamWord0),
    Cmd(0x0E, Smb1SrvProxy_SomeOpOnTree_Req),               // CREATE_TEMPORARY
    Cmd(0x11, Smb1SrvProxy_Pass),                           // PROCESS_EXIT
    Cmd(0x05, Smb1SrvProxy_SomeOpOnFile_Req, kParamWord0),  // FLUSH
    Cmd(0x0A, Smb1SrvProxy_SomeOpOnFile_Req, kParamWord0),  // READ
    Cmd(0x0B, Smb1SrvProxy_SomeOpOnFile_Req, kParamWord0),  // WRITE
    Cmd(0x0C, Smb1SrvProxy_SomeOpOnFile_Req, kParamWord0),  // LOCK_BYTE_RANGE
    Cmd(0x0D, Smb1SrvProxy_SomeOpOnFile_Req, kParamWord0),  // UNLOCK_BYTE_RANGE
    Cmd(0x12, Smb1SrvProxy_SomeOpOnFile_Req, kParamWord0),  // SEEK
    Cmd(0x13, Smb1SrvProxy_SomeOpOnFile_Req, kParamWord0),  // LOCK_AND_READ
    Cmd(0x14, Smb1SrvProxy_SomeOpOnFile_Req, kParamWord0),  // WRITE_AND_UNLOCK
    Cmd(0x1B, Smb1SrvProxy_SomeOpOnFile_Req, kParamWord0),  // READ_MPX
    Cmd(0x1E, Smb1SrvProxy_SomeOpOnFile_Req, kParamWord0),  // WRITE_MPX
    Cmd(0x22, Smb1SrvProxy_SomeOpOnFile_Req, kParamWord0),  // SET_INFORMATION2
    Cmd(0x23, Smb1SrvProxy_SomeOpOnFile_Req, kParamWord0),  // QUERY_INFORMATION2
    Cmd(0x24, Smb1SrvProxy_SomeOpOnFile_Req, kParamWord0),  // LOCKING_ANDX
    Cmd(0x27, Smb1SrvProxy_SomeOpOnFile_Req, kParamWord0),  // IOCTL
    Cmd(0x2E, Smb1SrvProxy_SomeOpOnFile_Req, kParamWord0),  // READ_ANDX
    Cmd(0x2F, Smb1SrvProxy_SomeOpOnFile_Req, kParamWord0),  // WRITE_ANDX
    Cmd(0x2C, Smb1SrvProxy_WriteAndClose_Req, kParamWord0),
    Cmd(0x1A, Smb1SrvProxy_ReadRaw_Req, kParamWord0),
    Cmd(0x1D, Smb1SrvProxy_WriteRaw_Req, kParamWord0),
    Cmd(0x1C, Smb1SrvProxy_FailWithRowStatus, kStatusSmbUseStandard),      // READ_MPX_SECONDARY
    Cmd(0x28, Smb1SrvProxy_FailWithRowStatus, kSmb1StatusNotImplemented),  // IOCTL_SECONDARY
    Cmd(0x25, Smb1SrvProxy_Transact_Req, Smb1RowPointer(gSmb1TransactionSubcommands)),
    Cmd(0x26, Smb1SrvProxy_TransactSecondary_Req, Smb1RowPointer(gSmb1TransactionSubcommands)),
    Cmd(0x32, Smb1SrvProxy_Transact_Req, Smb1RowPointer(gSmb1Trans2RequestSubcommands)),
    Cmd(0x33, Smb1SrvProxy_TransactSecondary_Req, Smb1RowPointer(gSmb1Trans2RequestSubcommands)),
    Cmd(0xA0, Smb1SrvProxy_NtTransact_Req, Smb1RowPointer(gSmb1NtTransactRequestSubcommands)),
    Cmd(0xA1, Smb1SrvProxy_TransactSecondary_Req, Smb1RowPointer(gSmb1NtTransactRequestSubcommands)),
    Any(Smb1SrvProxy_FailWithRowStatus, kStatusSmbBadCommand),
    {},
};

const Smb1CommandHandlerRow gSmb1ResponseHandlers[] = {
    When(0x24, kSmb1CondNotReply, Smb1SrvProxy_Pass),  // LOCKING_ANDX: an oplock break
    When(0xD0, kSmb1CondNotReply, Smb1SrvProxy_Pass),  // SEND_MESSAGE
    Any(Smb1SrvProxy_FailFatal, kStatusUnexpectedServerRequest, kSmb1CondNotReply),
    Any(Smb1SrvProxy_SkipResponseToSelfCreatedRequest),
    Any(Smb1SrvProxy_RemoveContextsUnknownToServer, 0, kSmb1CondFailure),
    Cmd(0x73, Smb1SrvProxy_SessionSetup_Resp),
    Cmd(0x74, Smb1SrvProxy_Logoff_Resp),
    Cmd(0x75, Smb1SrvProxy_TreeConnect_Resp),
    Cmd(0x70, Smb1SrvProxy_TreeConnect_Resp),
    Cmd(0x71, Smb1SrvProxy_TreeDisconnect_Resp),
    When(0x11, kSmb1CondSuccess, Smb1SrvProxy_ProcessExit_Resp),
    Cmd(0xA2, Smb1SrvProxy_Open_Resp, Smb1RowPointer(&kNtCreateAndXDescriptor)),
    Cmd(0x02, Smb1SrvProxy_Open_Resp, Smb1RowPointer(&kOpenDescriptor)),
    Cmd(0x03, Smb1SrvProxy_Open_Resp, Smb1RowPointer(&kOpenDescriptor)),
    Cmd(0x0F, Smb1SrvProxy_Open_Resp, Smb1RowPointer(&kOpenDescriptor)),
    Cmd(0x2D, Smb1SrvProxy_Open_Resp, Smb1RowPointer(&kOpenAndXDescriptor)),
    Cmd(0x04, Smb1SrvProxy_Close_Resp),
    Cmd(0x31, Smb1SrvProxy_CloseAndTreeDisc_Resp),
    Cmd(0x2C, Smb1SrvProxy_Close_Resp),  // WRITE_AND_CLOSE
    Cmd(0x1D, Smb1SrvProxy_WriteRaw_Resp),
    Cmd(0x32, Smb1SrvProxy_Transact_Resp, Smb1RowPointer(gSmb1Trans2ResponseSubcommands)),
    Cmd(0xA0, Smb1SrvProxy_NtTransact_Resp, Smb1RowPointer(gSmb1NtTransactResponseSubcommands)),
    Any(Smb1SrvProxy_Pass),
    {},
};

const Smb1CommandHandlerRow gSmb1RawModeHandlers[] = {
    When(0x24, kSmb1CondNotReply, Smb1SrvProxy_Pass),  // an oplock break in place of the raw data
    Any(Smb1SrvProxy_FailFatal),                       // the raw data itself
    {},
};

NTSTATUS Smb1_CheckPipeAccess(Smb1CmdCtx* cmd, const UNICODE_STRING* pipe, BOOLEAN* denied) {
  UCHAR verdict = 1;
  const NTSTATUS status = SMBCheckAccessForPipe(cmd->Msg->Conn->Stream, pipe, &verdict);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("SMBCheckAccessForPipe", status);
    return status;
  }
  *denied = verdict != 0 ? TRUE : FALSE;
  return *denied ? Smb1_CmdCtx_ScheduleFailureResponse(cmd, kSmb1StatusAccessDenied) : STATUS_SUCCESS;
}

// ---- Sessions

NTSTATUS Smb1SrvProxy_Pass(Smb1CmdCtx* /*cmd*/) { return STATUS_SUCCESS; }

NTSTATUS Smb1SrvProxy_SessionSetup_Req(Smb1CmdCtx* cmd) {
  Smb1LogCommand(cmd, "SMB_COM_SESSION_SETUP_ANDX");
  const USHORT uid = Smb1_HeaderU16(cmd->Msg->Header, kSmb1HdrUid);
  Smb1SessionCtx* session = nullptr;
  NTSTATUS status = STATUS_SUCCESS;
  if (uid != 0) {
    status = Smb1Ctx_SessionCtx_Lookup(cmd->Msg->Conn, uid, &session);
    if (session != nullptr) {
      LOG_DBG(" - found existing session=%#p (state=%d)", session, session->State);
      if (session->State == kSessionEstablished) {
        LOG_DBG(" - session re-authentication request");
        session->State = kSessionSettingUp;
      } else {
        LOG_DBG(" - previous session is in invalid state");
        Smb1DropSession(session);
        obj_release_and_clear(reinterpret_cast<PVOID*>(&session));
      }
    } else if (status == STATUS_NOT_FOUND) {
      LOG_DBG(" - uid specified, but no matching session context exists - ignoring uid");
    } else {
      return Smb1SrvProxy_CompleteCommand(cmd, status);
    }
  }
  if (session == nullptr) {
    LOG_DBG(" - creating session context for %u", ULONG{uid});
    status = Smb1Ctx_SessionCtx_Create(cmd->Msg->Conn, &session);
    if (!NT_SUCCESS(status)) {
      LOG_FAILED("Smb1Ctx_SessionCtx_Create", status);
      return Smb1SrvProxy_CompleteCommand(cmd, status);
    }
    session->State = kSessionSettingUp;
  }
  LOG_DBG(" - creating request context for saving session %#p", session);
  status = Smb1SaveHolding(cmd, session, nullptr, nullptr);
  if (NT_SUCCESS(status)) {
    status = Smb1_ChainCtx_SetImplicitSessionContext(cmd->Chain, session);
    if (!NT_SUCCESS(status)) LOG_FAILED("Smb1_ChainCtx_SetImplicitSessionContext", status);
  }
  obj_release(session);
  return Smb1SrvProxy_CompleteCommand(cmd, status);
}

NTSTATUS Smb1SrvProxy_SessionSetup_Resp(Smb1CmdCtx* cmd) {
  Smb1LogCommand(cmd, "SMB_COM_SESSION_SETUP_ANDX");
  Smb1ReqCtx* request = nullptr;
  NTSTATUS status = Smb1LoadedHolding(
      cmd, [](const Smb1ReqCtx* loaded) { return loaded->Session != nullptr; }, "session", &request);
  if (NT_SUCCESS(status)) {
    Smb1SessionCtx* session = request->Session;
    LOG_DBG(" - session result: %s (session=%#p)", "established", session);
    session->State = kSessionEstablished;
    status = Smb1_ChainCtx_SetImplicitSessionContext(cmd->Chain, session);
    if (NT_SUCCESS(status)) {
      status = Smb1Ctx_SessionCtx_Register(session, Smb1_HeaderU16(cmd->Msg->Header, kSmb1HdrUid));
      if (!NT_SUCCESS(status)) LOG_FAILED("Smb1Ctx_SessionCtx_Register", status);
    }
  }
  if (request != nullptr) obj_release(request);
  return Smb1SrvProxy_CompleteCommand(cmd, status);
}

NTSTATUS Smb1SrvProxy_Logoff_Resp(Smb1CmdCtx* cmd) {
  Smb1LogCommand(cmd, "SMB_COM_LOGOFF_ANDX");
  Smb1SessionCtx* session = nullptr;
  NTSTATUS status = Smb1_ChainCtx_GetSessionContext(cmd->Chain, FALSE, &session);
  if (NT_SUCCESS(status) && session != nullptr) {
    Smb1DropSession(session);
    status = Smb1_ChainCtx_SetImplicitSessionContext(cmd->Chain, nullptr);
  } else if (NT_SUCCESS(status)) {
    LOG_WARN(" - session context couldn't be found (uid=%u)", ULONG{Smb1_HeaderU16(cmd->Msg->Header, kSmb1HdrUid)});
  }
  return Smb1SrvProxy_CompleteCommand(cmd, status);
}

NTSTATUS Smb1SrvProxy_ProcessExit_Resp(Smb1CmdCtx* cmd) {
  Smb1LogCommand(cmd, "ProcessExit");
  const ULONG pid = Smb1HeaderPid(cmd);
  NTSTATUS status = Smb1Ctx_FileCtx_RemoveAllByPid(cmd->Msg->Conn, pid);
  if (!NT_SUCCESS(status)) LOG_FAILED("Smb1Ctx_FileCtx_RemoveAllByPid", status);
  status = Smb1Ctx_ReqCtx_RemoveAllByPid(cmd->Msg->Conn, pid);
  if (!NT_SUCCESS(status)) LOG_FAILED("Smb1Ctx_ReqCtx_RemoveAllByPid", status);
  return STATUS_SUCCESS;
}

// ---- Raw mode

NTSTATUS Smb1SrvProxy_ReadRaw_Req(Smb1CmdCtx* cmd) {
  Smb1LogCommand(cmd, "ReadRaw");
  const NTSTATUS status = Smb1SrvProxy_SomeOpOnFile_Req(cmd);
  if (!NT_SUCCESS(status)) return status;
  Smb1ConnCtx* conn = cmd->Msg->Conn;
  if (cmd->ErrorStatus == 0) {
    LOG_DBG(" - setting raw_read_pending for conn=%#p", conn);
    conn->RawReadPending = 1;
    return STATUS_SUCCESS;
  }
  // The client reads a raw frame of no bytes and retries with an ordinary read.
  LOG_DBG(" - failing raw_read request (status=0x%08X will be lost)", cmd->ErrorStatus);
  cmd->ErrorStatus = 0;
  if (cmd->ErrorFrame != nullptr) {
    cmd->ErrorFrame->ops->release(cmd->ErrorFrame);
    cmd->ErrorFrame = nullptr;
  }
  FFDataItem* frame = nullptr;
  PUCHAR payload = nullptr;
  NTSTATUS sent = SmbTransp_CreateFrame(0, &frame, &payload);
  if (!NT_SUCCESS(sent)) {
    LOG_FAILED("SmbTransp_CreateFrame", sent);
    return sent;
  }
  sent = SmbStreamInject(conn->Stream, kSmb1FromServer, frame);
  frame->ops->release(frame);
  if (NT_SUCCESS(sent)) cmd->Stop = 1;
  return sent;
}

NTSTATUS Smb1SrvProxy_WriteRaw_Req(Smb1CmdCtx* cmd) {
  Smb1LogCommand(cmd, "WriteRaw");
  const NTSTATUS status = Smb1SrvProxy_SomeOpOnFile_Req(cmd);
  if (!NT_SUCCESS(status) || cmd->ErrorStatus == 0) return status;
  LOG_DBG(" - failing raw_write request (status=0x%08X)", cmd->ErrorStatus);
  return Smb1_CmdCtx_ScheduleFailureResponseWithBody(cmd, cmd->ErrorStatus);
}

NTSTATUS Smb1SrvProxy_WriteRaw_Resp(Smb1CmdCtx* cmd) {
  Smb1LogCommand(cmd, "WriteRaw");
  LOG_DBG(" - setting raw_write_pending for conn=%#p", cmd->Msg->Conn);
  cmd->Msg->Conn->RawWritePending = 1;
  return STATUS_SUCCESS;
}

// ---- Contexts the server no longer knows

NTSTATUS Smb1SrvProxy_RemoveContextsUnknownToServer(Smb1CmdCtx* cmd) {
  const UCHAR* header = cmd->Msg->Header;
  const ULONG status = ULONG{Smb1_HeaderU16(header, kSmb1HdrStatus)} | ULONG{Smb1_HeaderU16(header, kSmb1HdrStatus + 2)}
                                                                           << 16;
  if (status == kStatusSmbBadTid) {
    Smb1TreeCtx* tree = nullptr;
    if (NT_SUCCESS(Smb1_ChainCtx_GetTreeConnContext(cmd->Chain, FALSE, &tree)) && tree != nullptr) {
      LOG_DBG("removing treecon_ctx=%#p (tid=%u) as unknown to server", tree, ULONG{tree->Tid});
      Smb1DropTree(tree);
    }
  } else if (status == kStatusSmbBadFid || status == kStatusInvalidHandle) {
    Smb1ReqCtx* request = Smb1_CmdCtx_GetLoadedRequestContext(cmd);
    if (request != nullptr && request->File != nullptr) {
      LOG_DBG("removing file_ctx=%#p (fid=%u) as unknown to server", request->File, request->File->Fid);
      Smb1Ctx_FileCtx_Remove(request->File);
    }
    if (request != nullptr) obj_release(request);
  } else if (status == kStatusSmbBadUid) {
    Smb1SessionCtx* session = nullptr;
    if (NT_SUCCESS(Smb1_ChainCtx_GetSessionContext(cmd->Chain, FALSE, &session)) && session != nullptr) {
      LOG_DBG("removing session_ctx=%#p (uid=%u) as unknown to server", session, ULONG{session->Uid});
      Smb1DropSession(session);
    }
  }
  return STATUS_SUCCESS;
}
