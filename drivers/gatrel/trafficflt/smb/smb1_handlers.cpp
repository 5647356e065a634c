// The SMB1 proxy's command handlers and its three tables (see smb1_handlers.h). Kernel mode, up to
// DISPATCH_LEVEL.

#include "smb1_handlers.h"

#include "common/log.h"
#include "km/status.h"
#include "smb_access_check.h"
#include "smb_internal.h"
#include "smb_tools.h"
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
// Tree and file states.
constexpr ULONG kGone = 0;
constexpr ULONG kWaiting = 1;
constexpr ULONG kOpen = 2;

// TREE_CONNECT_ANDX's Flags: disconnect the header's tree.
constexpr USHORT kTreeConnectDisconnectTid = 0x0001;

// The first parameter word after the AndX header.
constexpr SmbLocationSpec kParamWord0 = kSmbLocParams << 24;

BOOLEAN Smb1NoId(USHORT id) { return id == 0 || id == 0xFFFF; }

ULONG Smb1HeaderPid(const Smb1CmdCtx* cmd) {
  const UCHAR* header = cmd->Msg->Header;
  return (ULONG{Smb1_HeaderU16(header, kSmb1HdrPidHigh)} << 16) | Smb1_HeaderU16(header, kSmb1HdrPidLow);
}

// The u16 at the location.
NTSTATUS Smb1ReadU16(const Smb1CmdCtx* cmd, SmbLocationSpec location, USHORT* value) {
  ULONG64 offset = 0;
  ULONG64 available = 0;
  NTSTATUS status = Smb1_CmdCtx_ResolveOffset(cmd, location, 2, &offset, &available);
  if (!NT_SUCCESS(status)) return status;
  UCHAR bytes[2] = {};
  status = ff_data_read(cmd->Msg->Item, offset, bytes, sizeof(bytes), nullptr);
  if (NT_SUCCESS(status)) *value = Smb1_HeaderU16(bytes, 0);
  return status;
}

// The row's parameter as a location.
SmbLocationSpec Smb1RowLocation(const Smb1CmdCtx* cmd) {
  return cmd->RowParam != nullptr ? static_cast<SmbLocationSpec>(*cmd->RowParam) : 0;
}

// Saves a new request context holding the contexts given (each may be null) for the response.
NTSTATUS Smb1SaveHolding(Smb1CmdCtx* cmd, Smb1SessionCtx* session, Smb1TreeCtx* tree, Smb1FileCtx* file,
                         Smb1ReqCtx** saved = nullptr) {
  Smb1ReqCtx* request = nullptr;
  NTSTATUS status = Smb1Ctx_ReqCtx_Create(cmd->Msg->Conn, &request);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("Smb1Ctx_ReqCtx_Create", status);
    return status;
  }
  for (PVOID ctx : {static_cast<PVOID>(session), static_cast<PVOID>(tree), static_cast<PVOID>(file)}) {
    if (ctx != nullptr) obj_addref(ctx);
  }
  request->Session = session;
  request->Tree = tree;
  request->File = file;
  status = Smb1_CmdCtx_SetRequestContextToSave(cmd, request);
  if (saved != nullptr && NT_SUCCESS(status)) *saved = request;
  obj_release(request);
  return status;
}

// The share check of a tree; a denial schedules STATUS_ACCESS_DENIED.
NTSTATUS Smb1CheckShare(Smb1CmdCtx* cmd, const Smb1TreeCtx* tree) {
  UCHAR denied = 1;
  const NTSTATUS status = SMBCheckAccessForShare(cmd->Msg->Conn->Stream, &tree->ShareName, &denied);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("SMBCheckAccessForShare", status);
    return status;
  }
  return denied != 0 ? Smb1_CmdCtx_ScheduleFailureResponse(cmd, kSmb1StatusAccessDenied) : STATUS_SUCCESS;
}

// A tree's open files and the tree itself leave the connection.
NTSTATUS Smb1DropTree(Smb1TreeCtx* tree) {
  tree->State = kGone;
  const NTSTATUS status = RemoveAllOpenFiles(tree->Files);
  if (!NT_SUCCESS(status)) LOG_FAILED("RemoveAllOpenFiles", status);
  return Smb1Ctx_TreeCtx_Remove(tree);
}

NTSTATUS Smb1DropSession(Smb1SessionCtx* session) {
  session->State = kGone;
  const NTSTATUS status = RemoveAllOpenFiles(session->Files);
  if (!NT_SUCCESS(status)) LOG_FAILED("RemoveAllOpenFiles", status);
  return Smb1Ctx_SessionCtx_Remove(session);
}

// The tree of a tree-connect request, with the path read by `read_path`, saved for the response.
template <typename ReadPath>
NTSTATUS Smb1CreateTree(Smb1CmdCtx* cmd, ReadPath read_path, Smb1ReqCtx** saved) {
  Smb1TreeCtx* tree = nullptr;
  NTSTATUS status = Smb1Ctx_TreeCtx_Create(cmd->Msg->Conn, &tree);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("Smb1Ctx_TreeCtx_Create", status);
    return status;
  }
  status = read_path(&tree->Path);
  if (NT_SUCCESS(status)) {
    status = Smb_ParseShareName(&tree->Path, &tree->ShareName);
    if (!NT_SUCCESS(status)) LOG_FAILED("Smb_ParseShareName", status);
  }
  if (NT_SUCCESS(status)) {
    tree->IsIpc = Smb_IsIpcShare(&tree->ShareName) ? 1 : 0;
    tree->State = kWaiting;
    LOG_DBG(" - creating request context for saving tree_conn=%#p", tree);
    status = Smb1SaveHolding(cmd, nullptr, tree, nullptr, saved);
  }
  if (NT_SUCCESS(status)) status = Smb1_ChainCtx_SetImplicitTreeConnContext(cmd->Chain, tree);
  obj_release(tree);
  return status;
}

// The loaded request context, with a reference, when it holds the context `holds` looks for:
// STATUS_NOT_FOUND without a loaded context, STATUS_SMB1_NO_SAVED_CONTEXT without the one looked for.
NTSTATUS Smb1LoadedHolding(Smb1CmdCtx* cmd, bool (*holds)(const Smb1ReqCtx*), const char* what, Smb1ReqCtx** out) {
  *out = Smb1_CmdCtx_GetLoadedRequestContext(cmd);
  if (*out == nullptr) {
    LOG_FAILED("Smb1_CmdCtx_GetLoadedRequestContext", STATUS_NOT_FOUND);
    return STATUS_NOT_FOUND;
  }
  if (!holds(*out)) {
    LOG_ERR("Saved %s context lookup failed: 0x%08X", what, static_cast<ULONG>(STATUS_SMB1_NO_SAVED_CONTEXT));
    return STATUS_SMB1_NO_SAVED_CONTEXT;
  }
  return STATUS_SUCCESS;
}

// The share check and, on IPC$, the file of the FID at the row's location (the implicit file for
// none): *file is null when there is no such check to make.
NTSTATUS Smb1FileOfRow(Smb1CmdCtx* cmd, Smb1FileCtx** file) {
  *file = nullptr;
  Smb1TreeCtx* tree = nullptr;
  NTSTATUS status = Smb1_ChainCtx_GetTreeConnContext(cmd->Chain, TRUE, &tree);
  if (!NT_SUCCESS(status) || tree->IsIpc == 0) return status;
  USHORT fid = 0;
  status = Smb1ReadU16(cmd, Smb1RowLocation(cmd), &fid);
  if (!NT_SUCCESS(status)) return status;
  const BOOLEAN required = !Smb1NoId(fid);
  if (required) cmd->Chain->Fid = fid;
  status = Smb1_ChainCtx_GetFileContext(cmd->Chain, required, file);
  if (NT_SUCCESS(status) && *file == nullptr) {
    LOG_DBG(" - associated file_ctx not found for fid=%u - skipping", ULONG{fid});
  }
  return status;
}

// The open request's name, read as the descriptor says, into the file.
NTSTATUS Smb1ReadOpenName(Smb1CmdCtx* cmd, const Smb1CreateDescriptor* descriptor, Smb1FileCtx* file) {
  ULONG64 length = 0;
  BOOLEAN has_length = FALSE;
  ULONG64 offset = 0;
  ULONG64 available = 0;
  NTSTATUS status = STATUS_SUCCESS;
  if (descriptor->PathLength != 0) {
    USHORT value = 0;
    status = Smb1ReadU16(cmd, descriptor->PathLength, &value);
    if (!NT_SUCCESS(status)) {
      LOG_FAILED("Smb1_CmdCtx_ResolveOffset(path_len)", status);
      return status;
    }
    length = value;
    has_length = TRUE;
  }
  ULONG64 align = 0;
  status = Smb1_CmdCtx_ResolveOffset(cmd, descriptor->AlignBase, 0, &align, &available);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("Smb1_CmdCtx_ResolveOffset(path_align_to)", status);
    return status;
  }
  status = Smb1_CmdCtx_ResolveOffset(cmd, descriptor->Path, 0, &offset, &available);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("Smb1_CmdCtx_ResolveOffset(path)", status);
    return status;
  }
  ULONG64 to_read = available;
  if (has_length) {
    const USHORT flags2 = Smb1_HeaderU16(cmd->Msg->Header, kSmb1HdrFlags2);
    const BOOLEAN unicode = (descriptor->StringFlags & kSmb1StringOem) == 0 && (flags2 & kSmb1Flags2Unicode) != 0;
    to_read = length + (unicode && ((offset - align) & 1) != 0 ? 1 : 0);
    if (to_read > available) to_read = available;
  }
  ULONG64 next = 0;
  status = ParseAnyStringToUnicode(cmd->Msg, offset, to_read, descriptor->StringFlags, static_cast<UCHAR>(align),
                                   &file->Name, &next);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("ParseAnyStringToUnicode", status);
    return status;
  }
  status = Smb_ParsePipeName(&file->Name, &file->PipeName);
  if (!NT_SUCCESS(status)) LOG_FAILED("Smb_ParsePipeName", status);
  return status;
}

const Smb1CreateDescriptor* Smb1RowDescriptor(const Smb1CmdCtx* cmd) {
  return cmd->RowParam != nullptr ? reinterpret_cast<const Smb1CreateDescriptor*>(*cmd->RowParam) : nullptr;
}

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

// ---- Trees

NTSTATUS Smb1SrvProxy_TreeConnect_Req(Smb1CmdCtx* cmd) {
  Smb1LogCommand(cmd, "SMB_COM_TREE_CONNECT");
  // The path follows the buffer-format byte.
  if (cmd->ByteCount == 0) return Smb1SrvProxy_CompleteCommand(cmd, STATUS_FF_MALFORMED_DATA);
  const NTSTATUS status = Smb1CreateTree(
      cmd,
      [cmd](UNICODE_STRING* path) {
        ULONG64 next = 0;
        const NTSTATUS read =
            Smb1_ParseOemStringToUnicode(cmd->Msg->Item, cmd->DataOffset + 1, cmd->ByteCount - 1, path, &next);
        if (!NT_SUCCESS(read)) LOG_FAILED("Smb1_ParseOemStringToUnicode", read);
        return read;
      },
      nullptr);
  return Smb1SrvProxy_CompleteCommand(cmd, status);
}

NTSTATUS Smb1SrvProxy_TreeConnectAndX_Req(Smb1CmdCtx* cmd) {
  Smb1LogCommand(cmd, "SMB_COM_TREE_CONNECT_ANDX");
  USHORT flags = 0;
  USHORT password_length = 0;
  NTSTATUS status = Smb1ReadU16(cmd, kParamWord0, &flags);
  if (NT_SUCCESS(status)) status = Smb1ReadU16(cmd, kParamWord0 | 2, &password_length);
  // The path follows the password inside the data bytes.
  if (NT_SUCCESS(status) && password_length > cmd->ByteCount) status = STATUS_FF_MALFORMED_DATA;
  if (!NT_SUCCESS(status)) return Smb1SrvProxy_CompleteCommand(cmd, status);
  Smb1ReqCtx* saved = nullptr;
  status = Smb1CreateTree(
      cmd,
      [cmd, password_length](UNICODE_STRING* path) {
        ULONG64 next = 0;
        const NTSTATUS read =
            ParseAnyStringToUnicode(cmd->Msg, cmd->DataOffset + password_length, cmd->ByteCount - password_length, 0,
                                    static_cast<UCHAR>(cmd->Msg->Offset), path, &next);
        if (!NT_SUCCESS(read)) LOG_FAILED("ParseAnyStringToUnicode", read);
        return read;
      },
      &saved);
  if (NT_SUCCESS(status) && (flags & kTreeConnectDisconnectTid) != 0) {
    const USHORT tid = Smb1_HeaderU16(cmd->Msg->Header, kSmb1HdrTid);
    LOG_DBG(" - scheduling disconnection of tid=%u", ULONG{tid});
    saved->TidToDisconnect = tid;
  }
  return Smb1SrvProxy_CompleteCommand(cmd, status);
}

NTSTATUS Smb1SrvProxy_TreeConnect_Resp(Smb1CmdCtx* cmd) {
  Smb1LogCommand(cmd, "SMB_COM_TREE_CONNECT(_ANDX)");
  Smb1ReqCtx* request = nullptr;
  NTSTATUS status = Smb1LoadedHolding(
      cmd, [](const Smb1ReqCtx* loaded) { return loaded->Tree != nullptr; }, "tree connect", &request);
  if (NT_SUCCESS(status)) {
    if (!Smb1NoId(request->TidToDisconnect)) {
      LOG_DBG(" - disconnecting tid=%u (scheduled)", ULONG{request->TidToDisconnect});
      const NTSTATUS dropped = DisconnectTid(cmd, request->TidToDisconnect);
      if (!NT_SUCCESS(dropped)) LOG_FAILED("DisconnectTid", dropped);
    }
    Smb1TreeCtx* tree = request->Tree;
    tree->State = kOpen;
    status = Smb1Ctx_TreeCtx_Register(tree, Smb1_HeaderU16(cmd->Msg->Header, kSmb1HdrTid));
    if (!NT_SUCCESS(status)) {
      LOG_FAILED("Smb1Ctx_TreeCtx_Register", status);
    } else {
      status = Smb1_ChainCtx_SetImplicitTreeConnContext(cmd->Chain, tree);
    }
  }
  if (request != nullptr) obj_release(request);
  return Smb1SrvProxy_CompleteCommand(cmd, status);
}

NTSTATUS Smb1SrvProxy_TreeDisconnect_Resp(Smb1CmdCtx* cmd) {
  Smb1LogCommand(cmd, "SMB_COM_TREE_DISCONNECT");
  Smb1TreeCtx* tree = nullptr;
  NTSTATUS status = Smb1_ChainCtx_GetTreeConnContext(cmd->Chain, FALSE, &tree);
  if (NT_SUCCESS(status) && tree != nullptr) {
    status = Smb1DropTree(tree);
  } else if (NT_SUCCESS(status)) {
    LOG_WARN("Tree connection context not found (tid=%u)", ULONG{Smb1_HeaderU16(cmd->Msg->Header, kSmb1HdrTid)});
  }
  return Smb1SrvProxy_CompleteCommand(cmd, status);
}

NTSTATUS DisconnectTid(Smb1CmdCtx* cmd, USHORT tid) {
  Smb1TreeCtx* tree = nullptr;
  NTSTATUS status = Smb1Ctx_TreeCtx_Lookup(cmd->Msg->Conn, tid, &tree);
  if (!NT_SUCCESS(status)) return status;
  status = Smb1DropTree(tree);
  obj_release(tree);
  return status;
}

NTSTATUS Smb1SrvProxy_SomeOpOnTree_Req(Smb1CmdCtx* cmd) {
  Smb1LogCommand(cmd, "TreeOp");
  Smb1TreeCtx* tree = nullptr;
  NTSTATUS status = Smb1_ChainCtx_GetTreeConnContext(cmd->Chain, TRUE, &tree);
  if (!NT_SUCCESS(status)) return Smb1SrvProxy_CompleteCommand(cmd, status);
  // DFS referrals are asked for on IPC$ before any share is known.
  if (tree->IsIpc != 0 && cmd->Command == kSmb1CmdTransaction2 && cmd->Trans != nullptr &&
      cmd->Trans->Subcommand == kSmb1Trans2GetDfsReferral) {
    LOG_DBG("allowed dgs referral request on IPC$ share");
    return Smb1SrvProxy_CompleteCommand(cmd, STATUS_SUCCESS);
  }
  status = Smb1CheckShare(cmd, tree);
  return Smb1SrvProxy_CompleteCommand(cmd, status);
}

NTSTATUS Smb1SrvProxy_SomeOpOnTwoTrees_Req(Smb1CmdCtx* cmd) {
  Smb1LogCommand(cmd, "SomeOpOnTwoTrees");
  NTSTATUS status = Smb1SrvProxy_SomeOpOnTree_Req(cmd);
  if (!NT_SUCCESS(status) || cmd->ErrorStatus != 0) return status;
  USHORT tid2 = 0;
  status = Smb1ReadU16(cmd, Smb1RowLocation(cmd), &tid2);
  if (NT_SUCCESS(status) && !Smb1NoId(tid2)) {
    Smb1TreeCtx* tree2 = nullptr;
    status = Smb1Ctx_TreeCtx_Lookup(cmd->Msg->Conn, tid2, &tree2);
    if (status == STATUS_NOT_FOUND) {
      // The server is told to drop the second tree, the one the proxy does not know.
      cmd->Chain->UnknownTid = tid2;
      status = STATUS_SMB1_UNKNOWN_TID;
    }
    if (tree2 != nullptr) {
      status = Smb1CheckShare(cmd, tree2);
      obj_release(tree2);
    }
  }
  status = Smb1SrvProxy_CompleteCommand(cmd, status);
  cmd->Chain->UnknownTid = 0;
  return status;
}

NTSTATUS Smb1SrvProxy_SomeOpOnName_Req(Smb1CmdCtx* cmd) {
  Smb1LogCommand(cmd, "SomeOpOnName");
  NTSTATUS status = Smb1SrvProxy_SomeOpOnTree_Req(cmd);
  if (!NT_SUCCESS(status) || cmd->ErrorStatus != 0) return status;
  Smb1TreeCtx* tree = nullptr;
  status = Smb1_ChainCtx_GetTreeConnContext(cmd->Chain, TRUE, &tree);
  if (!NT_SUCCESS(status) || tree->IsIpc == 0) return Smb1SrvProxy_CompleteCommand(cmd, status);
  ULONG64 offset = 0;
  ULONG64 available = 0;
  status = Smb1_CmdCtx_ResolveOffset(cmd, Smb1RowLocation(cmd), 0, &offset, &available);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("Smb1_CmdCtx_ResolveOffset(name)", status);
    return Smb1SrvProxy_CompleteCommand(cmd, status);
  }
  UNICODE_STRING name = {};
  ULONG64 next = 0;
  status = ParseAnyStringToUnicode(cmd->Msg, offset, available, 0, static_cast<UCHAR>(cmd->Msg->Offset), &name, &next);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("ParseAnyStringToUnicode", status);
    return Smb1SrvProxy_CompleteCommand(cmd, status);
  }
  UNICODE_STRING pipe = {};
  status = Smb_ParsePipeName(&name, &pipe);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("Smb_ParsePipeName", status);
  } else {
    LOG_DBG(" - pipe access");
    BOOLEAN denied = FALSE;
    status = Smb1_CheckPipeAccess(cmd, &pipe, &denied);
  }
  ustr_free(&name);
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

// ---- Files and pipes

NTSTATUS Smb1SrvProxy_Open_Req(Smb1CmdCtx* cmd) {
  Smb1LogCommand(cmd, "Open");
  const Smb1CreateDescriptor* descriptor = Smb1RowDescriptor(cmd);
  if (descriptor == nullptr) return Smb1SrvProxy_CompleteCommand(cmd, STATUS_INVALID_PARAMETER);
  NTSTATUS status = Smb1SrvProxy_SomeOpOnTree_Req(cmd);
  if (!NT_SUCCESS(status) || cmd->ErrorStatus != 0) return status;
  Smb1TreeCtx* tree = nullptr;
  status = Smb1_ChainCtx_GetTreeConnContext(cmd->Chain, TRUE, &tree);
  if (!NT_SUCCESS(status) || tree->IsIpc == 0) return Smb1SrvProxy_CompleteCommand(cmd, status);
  Smb1SessionCtx* session = nullptr;
  status = Smb1_ChainCtx_GetSessionContext(cmd->Chain, TRUE, &session);
  if (!NT_SUCCESS(status)) return Smb1SrvProxy_CompleteCommand(cmd, status);
  Smb1FileCtx* file = nullptr;
  status = Smb1Ctx_FileCtx_Create(session, tree, &file);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("Smb1Ctx_FileCtx_Create", status);
    return Smb1SrvProxy_CompleteCommand(cmd, status);
  }
  status = Smb1ReadOpenName(cmd, descriptor, file);
  if (NT_SUCCESS(status)) {
    LOG_DBG(" - pipe access");
    BOOLEAN denied = FALSE;
    status = Smb1_CheckPipeAccess(cmd, &file->PipeName, &denied);
    if (NT_SUCCESS(status) && !denied) {
      file->State = kWaiting;
      file->Pid = Smb1HeaderPid(cmd);
      status = Smb1_ChainCtx_SetImplicitFileContext(cmd->Chain, file);
      LOG_DBG(" - saving file_ctx=%#p", file);
      if (NT_SUCCESS(status)) status = Smb1SaveHolding(cmd, nullptr, nullptr, file);
    }
  }
  obj_release(file);
  return Smb1SrvProxy_CompleteCommand(cmd, status);
}

NTSTATUS Smb1SrvProxy_Open_Resp(Smb1CmdCtx* cmd) {
  Smb1LogCommand(cmd, "Open");
  const Smb1CreateDescriptor* descriptor = Smb1RowDescriptor(cmd);
  if (descriptor == nullptr) return Smb1SrvProxy_CompleteCommand(cmd, STATUS_INVALID_PARAMETER);
  Smb1ReqCtx* request = Smb1_CmdCtx_GetLoadedRequestContext(cmd);
  NTSTATUS status = STATUS_SUCCESS;
  if (request != nullptr && request->File != nullptr) {
    Smb1FileCtx* file = request->File;
    LOG_DBG(" - loaded file_ctx=%#p", file);
    USHORT fid = 0;
    status = Smb1ReadU16(cmd, descriptor->ResponseFid, &fid);
    if (!NT_SUCCESS(status)) {
      LOG_FAILED("Smb1_CmdCtx_ResolveOffset(fid)", status);
    } else {
      status = Smb1_ChainCtx_SetImplicitFileContext(cmd->Chain, file);
      LOG_DBG(" - associating fid=%u with file_ctx=%#p", ULONG{fid}, file);
      file->State = kOpen;
      if (NT_SUCCESS(status)) status = Smb1Ctx_FileCtx_Register(file, fid);
      if (!NT_SUCCESS(status)) LOG_FAILED("Smb1Ctx_FileCtx_Register", status);
    }
  }
  if (request != nullptr) obj_release(request);
  return Smb1SrvProxy_CompleteCommand(cmd, status);
}

NTSTATUS Smb1SrvProxy_SomeOpOnFile_Req(Smb1CmdCtx* cmd) {
  Smb1LogCommand(cmd, "SomeOpOnFile");
  NTSTATUS status = Smb1SrvProxy_SomeOpOnTree_Req(cmd);
  if (!NT_SUCCESS(status) || cmd->ErrorStatus != 0) return status;
  Smb1FileCtx* file = nullptr;
  status = Smb1FileOfRow(cmd, &file);
  if (NT_SUCCESS(status) && file != nullptr) {
    LOG_DBG(" - found associated file_ctx=%#p - checking access (pipe)", file);
    BOOLEAN denied = FALSE;
    status = Smb1_CheckPipeAccess(cmd, &file->PipeName, &denied);
    // The response may drop the file (a failure) or close it (WRITE_AND_CLOSE).
    if (NT_SUCCESS(status) && !denied) status = Smb1SaveHolding(cmd, nullptr, nullptr, file);
  }
  return Smb1SrvProxy_CompleteCommand(cmd, status);
}

NTSTATUS Smb1SrvProxy_Close_Req(Smb1CmdCtx* cmd) {
  Smb1LogCommand(cmd, "Close");
  Smb1TreeCtx* tree = nullptr;
  NTSTATUS status = Smb1_ChainCtx_GetTreeConnContext(cmd->Chain, FALSE, &tree);
  if (NT_SUCCESS(status) && tree == nullptr) {
    LOG_DBG(" - cannot find related tree_conn (tid=%u) - skipping",
            ULONG{Smb1_HeaderU16(cmd->Msg->Header, kSmb1HdrTid)});
  }
  if (!NT_SUCCESS(status) || tree == nullptr || tree->IsIpc == 0) return Smb1SrvProxy_CompleteCommand(cmd, status);
  USHORT fid = 0;
  status = Smb1ReadU16(cmd, Smb1RowLocation(cmd), &fid);
  if (!NT_SUCCESS(status)) return Smb1SrvProxy_CompleteCommand(cmd, status);
  if (!Smb1NoId(fid)) cmd->Chain->Fid = fid;
  Smb1FileCtx* file = nullptr;
  status = Smb1_ChainCtx_GetFileContext(cmd->Chain, FALSE, &file);
  if (NT_SUCCESS(status) && file != nullptr) {
    LOG_DBG(" - found associated file_ctx=%#p - scheduling close", file);
    obj_addref(file);
    status = Smb1_ChainCtx_SetImplicitFileContext(cmd->Chain, nullptr);
    if (NT_SUCCESS(status)) status = Smb1SaveHolding(cmd, nullptr, nullptr, file);
    obj_release(file);
  } else if (NT_SUCCESS(status)) {
    LOG_DBG(" - associated file_ctx not found for fid=%u - skipping", ULONG{fid});
  }
  return Smb1SrvProxy_CompleteCommand(cmd, status);
}

NTSTATUS Smb1SrvProxy_Close_Resp(Smb1CmdCtx* cmd) {
  Smb1LogCommand(cmd, "Close");
  Smb1ReqCtx* request = Smb1_CmdCtx_GetLoadedRequestContext(cmd);
  NTSTATUS status = STATUS_SUCCESS;
  if (request != nullptr && request->File != nullptr) {
    LOG_DBG(" - removing file_ctx=%#p", request->File);
    request->File->State = kGone;
    status = Smb1Ctx_FileCtx_Remove(request->File);
  }
  if (request != nullptr) obj_release(request);
  return status;
}

NTSTATUS Smb1SrvProxy_WriteAndClose_Req(Smb1CmdCtx* cmd) {
  Smb1LogCommand(cmd, "WriteAndClose");
  const NTSTATUS status = Smb1SrvProxy_SomeOpOnFile_Req(cmd);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("Smb1SrvProxy_SomeOpOnFile_Req", status);
    return status;
  }
  if (cmd->ErrorStatus != 0) return status;
  return Smb1SrvProxy_Close_Req(cmd);
}

NTSTATUS Smb1SrvProxy_CloseAndTreeDisc_Req(Smb1CmdCtx* cmd) {
  Smb1LogCommand(cmd, "CloseAndTreeDisc");
  const NTSTATUS status = Smb1SrvProxy_Close_Req(cmd);
  if (!NT_SUCCESS(status)) LOG_FAILED("Smb1SrvProxy_Close_Req", status);
  return status;
}

NTSTATUS Smb1SrvProxy_CloseAndTreeDisc_Resp(Smb1CmdCtx* cmd) {
  Smb1LogCommand(cmd, "CloseAndTreeDisc");
  NTSTATUS status = Smb1SrvProxy_Close_Resp(cmd);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("Smb1SrvProxy_Close_Resp", status);
    return status;
  }
  status = Smb1SrvProxy_TreeDisconnect_Resp(cmd);
  if (!NT_SUCCESS(status)) LOG_FAILED("Smb1SrvProxy_TreeDisconnect_Resp", status);
  return status;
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
