// The SMB2 proxy's command handlers and its two tables (see smb2_handlers.h). Kernel mode, up to
// DISPATCH_LEVEL.

#include "smb2_handlers.h"

#include "common/log.h"
#include "common/string_buffers.h"
#include "km/status.h"
#include "smb_access_check.h"
#include "smb_internal.h"
#include "smb_tools.h"

namespace {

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

constexpr NTSTATUS STATUS_SMB2_MORE_PROCESSING_REQUIRED = NTSTATUS_VALUE(0xC0000016);

// The fixed parts read, and where their fields lie.
constexpr ULONG64 kTreeConnectFixed = 8;
constexpr ULONG kTreeConnectPathOffset = 4;  // u16, from the header's start; PathLength u16 follows
constexpr ULONG64 kCreateFixed = 56;
constexpr ULONG kCreateNameOffset = 44;  // u16, from the header's start; NameLength u16 follows
constexpr USHORT kCreateNameLengthLimit = 0xFFFE;
constexpr ULONG64 kCreateResponseFixed = 88;
constexpr ULONG kCreateResponseFileId = 64;
constexpr ULONG64 kCloseFixed = 24;
constexpr ULONG kCloseFileId = 8;
constexpr ULONG64 kIoctlFixed = 56;
constexpr ULONG kIoctlCtlCode = 4;
constexpr ULONG kIoctlFlags = 48;
constexpr ULONG kIoctlIsFsctl = 0x1;
constexpr ULONG64 kFileIdSize = 16;

constexpr ULONG kFsctlDfsGetReferrals = 0x00060194;
constexpr ULONG kFsctlDfsGetReferralsEx = 0x000601B0;
constexpr ULONG kFsctlValidateNegotiateInfo = 0x00140204;
constexpr ULONG kFsctlQueryNetworkInterfaceInfo = 0x001401FC;

// Statuses met while processing a request that fail only that request, and the status it is failed
// with (0: the same).
struct Smb2NonFatalStatus {
  ULONG Met;
  ULONG Answered;
};
constexpr Smb2NonFatalStatus Smb2NonFatalStatusMap[] = {
    {0xE0010002, 0xC000000D}, {0xE0120003, 0xC000000D}, {0xC0000203, 0}, {0xC00000C9, 0}, {0xC0000128, 0},
    {0xC000000D, 0},
};

ULONG Smb2FlagsOf(const Smb2CmdCtx* cmd) { return SmbGetLe<ULONG>(cmd->Hdr + kSmb2HdrFlags); }
NTSTATUS Smb2StatusOf(const Smb2CmdCtx* cmd) {
  return static_cast<NTSTATUS>(SmbGetLe<ULONG>(cmd->Hdr + kSmb2HdrStatus));
}
BOOLEAN Smb2IsRelated(const Smb2CmdCtx* cmd) { return (Smb2FlagsOf(cmd) & kSmb2FlagRelatedOperations) != 0; }

VOID Smb2LogEntry(const char* name, const Smb2CmdCtx* cmd) {
  LOG_DBG("%s MessageId=%#I64x SessionId=%#I64x TreeId=%#x Command=%#x", name, Smb2MessageId(cmd),
          SmbGetLe<ULONG64>(cmd->Hdr + kSmb2HdrSessionId), SmbGetLe<ULONG>(cmd->Hdr + kSmb2HdrTreeId),
          Smb2Command(cmd));
}

// A failed look-up of a chain's context: not found is the `missing` status when required, else no
// failure.
NTSTATUS Smb2LookupFailure(NTSTATUS status, UCHAR required, NTSTATUS missing, const char* text) {
  if (status == STATUS_NOT_FOUND) return required != 0 ? missing : STATUS_SUCCESS;
  LOG_ERR("%s failed: 0x%08X", text, static_cast<ULONG>(status));
  return status;
}

// The slot's context (may be null) with a new reference.
template <typename Ctx>
NTSTATUS Smb2HandOut(Ctx* ctx, Ctx** out) {
  if (ctx != nullptr) obj_addref(ctx);
  *out = ctx;
  return STATUS_SUCCESS;
}

template <typename Ctx>
NTSTATUS Smb2SetImplicit(Ctx** slot, Ctx* ctx) {
  if (ctx != nullptr) obj_addref(ctx);
  obj_release_and_clear(reinterpret_cast<PVOID*>(slot));
  *slot = ctx;
  return STATUS_SUCCESS;
}

NTSTATUS Smb2CheckBodySize(const Smb2CmdCtx* cmd, ULONG64 size) {
  if (cmd->BodySize >= size) return STATUS_SUCCESS;
  LOG_FAILED("command data size check", STATUS_INVALID_PARAMETER);
  return STATUS_INVALID_PARAMETER;
}

NTSTATUS Smb2ReadBody(const Smb2CmdCtx* cmd, ULONG64 offset, PVOID destination, ULONG64 size) {
  const NTSTATUS status = ff_data_read(cmd->Item, cmd->BodyOffset + offset, destination, size, nullptr);
  if (!NT_SUCCESS(status)) LOG_FAILED("ff_data_read", status);
  return status;
}

NTSTATUS Smb2ReadFileId(const Smb2CmdCtx* cmd, ULONG64 offset, Smb2FileId* file_id) {
  UCHAR bytes[kFileIdSize] = {};
  const NTSTATUS status = Smb2ReadBody(cmd, offset, bytes, sizeof(bytes));
  if (NT_SUCCESS(status)) *file_id = {SmbGetLe<ULONG64>(bytes), SmbGetLe<ULONG64>(bytes + 8)};
  return status;
}

// The u16 offset (from the header's start) and u16 length of a name at `at` in the body.
NTSTATUS Smb2ReadNameField(const Smb2CmdCtx* cmd, ULONG at, USHORT* offset, USHORT* length) {
  UCHAR bytes[4] = {};
  const NTSTATUS status = Smb2ReadBody(cmd, at, bytes, sizeof(bytes));
  *offset = SmbGetLe<USHORT>(bytes);
  *length = SmbGetLe<USHORT>(bytes + 2);
  return status;
}

// The name of `length` bytes at `offset` from the command's header, in a new buffer of length + 2
// bytes; it must lie inside the command. A counted string holds whole characters: an odd last byte
// is read but not counted.
NTSTATUS Smb2ReadName(const Smb2CmdCtx* cmd, USHORT offset, USHORT length, UNICODE_STRING* name) {
  NTSTATUS status = ustr_init_alloc_n(name, SIZE_T{length} + 2);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("ustr_init_alloc_n", status);
    return status;
  }
  if (ULONG64{offset} + length > cmd->CmdSize) {
    LOG_FAILED("name bounds check", STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }
  status = ff_data_read(cmd->Item, cmd->CmdOffset + offset, name->Buffer, length, nullptr);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("ff_data_read", status);
    return status;
  }
  name->Length = static_cast<USHORT>(length & ~1u);
  return STATUS_SUCCESS;
}

// A new request context holding the contexts given (each may be null), registered under the
// command's MessageId for the response.
NTSTATUS Smb2SaveRequest(Smb2CmdCtx* cmd, Smb2SessionCtx* session, Smb2TreeCtx* tree, Smb2FileCtx* file) {
  Smb2ReqCtx* request = nullptr;
  NTSTATUS status = Smb2Ctx_ReqCtx_Create(cmd->Conn, &request);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("Smb2Ctx_ReqCtx_Create", status);
    return status;
  }
  Smb2HandOut(session, &request->Session);
  Smb2HandOut(tree, &request->Tree);
  Smb2HandOut(file, &request->File);
  status = Smb2Ctx_ReqCtx_Register(request, Smb2MessageId(cmd));
  if (!NT_SUCCESS(status)) LOG_FAILED("Smb2Ctx_ReqCtx_Register", status);
  obj_release(request);
  return status;
}

// The request context registered under the command's MessageId, taken off the connection, with the
// look-up's reference in *out; STATUS_NOT_FOUND when none.
NTSTATUS Smb2TakeRequest(Smb2CmdCtx* cmd, Smb2ReqCtx** out) {
  const NTSTATUS status = Smb2Ctx_ReqCtx_Lookup(cmd->Conn, Smb2MessageId(cmd), out);
  if (!NT_SUCCESS(status)) return status;
  const NTSTATUS removed = Smb2Ctx_ReqCtx_Remove(*out);
  if (!NT_SUCCESS(removed)) LOG_FAILED("Smb2Ctx_ReqCtx_Remove", removed);
  return STATUS_SUCCESS;
}

// Takes off the request context registered under the command's MessageId, if there is one.
NTSTATUS Smb2DropRequest(Smb2CmdCtx* cmd) {
  Smb2ReqCtx* request = nullptr;
  const NTSTATUS status = Smb2TakeRequest(cmd, &request);
  if (status == STATUS_NOT_FOUND) return STATUS_SUCCESS;
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("Smb2Ctx_ReqCtx_Lookup", status);
    return status;
  }
  obj_release(request);
  return STATUS_SUCCESS;
}

// The share check of a tree and the pipe check of a pipe; *denied receives 1 when denied.
NTSTATUS Smb2CheckShare(const Smb2CmdCtx* cmd, const Smb2TreeCtx* tree, UCHAR* denied) {
  const NTSTATUS status = SMBCheckAccessForShare(cmd->Conn->Stream, &tree->ShareName, denied);
  if (!NT_SUCCESS(status)) LOG_FAILED("SMBCheckAccessForShare", status);
  return status;
}
NTSTATUS Smb2CheckPipe(const Smb2CmdCtx* cmd, const Smb2FileCtx* file, UCHAR* denied) {
  const NTSTATUS status = SMBCheckAccessForPipe(cmd->Conn->Stream, &file->PipeName, denied);
  if (!NT_SUCCESS(status)) LOG_FAILED("SMBCheckAccessForPipe", status);
  return status;
}

// The request context of a response, taken off the connection; it must hold the context
// `held` picks. A null *out with success: none registered and `optional`.
template <typename Held>
NTSTATUS Smb2TakeRequestHolding(Smb2CmdCtx* cmd, BOOLEAN optional, Held held, const char* check, Smb2ReqCtx** out) {
  NTSTATUS status = Smb2TakeRequest(cmd, out);
  if (status == STATUS_NOT_FOUND && optional) return STATUS_SUCCESS;
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("Smb2Ctx_ReqCtx_Lookup", status);
    return status;
  }
  if (held(*out) == nullptr) {
    LOG_ERR("'%s' check failed: 0x%08X", check, static_cast<ULONG>(STATUS_SMB2_NO_STORED_CONTEXT));
    obj_release_and_clear(reinterpret_cast<PVOID*>(out));
    return STATUS_SMB2_NO_STORED_CONTEXT;
  }
  return STATUS_SUCCESS;
}

// A row for one command, without a flag test.
constexpr Smb2CommandHandlerRow Cmd(USHORT command, NTSTATUS (*handler)(Smb2CmdCtx*), ULONG64 param = 0) {
  return {1, command, 0, 0, 0, handler, param};
}
// A row for any command.
constexpr Smb2CommandHandlerRow Any(NTSTATUS (*handler)(Smb2CmdCtx*), ULONG64 param = 0) {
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

// ---- The chain's contexts

NTSTATUS SetImplicitSessionCtx(Smb2ChainCtx* chain, Smb2SessionCtx* session) {
  return Smb2SetImplicit(&chain->Session, session);
}
NTSTATUS SetImplicitTreeConnCtx(Smb2ChainCtx* chain, Smb2TreeCtx* tree) { return Smb2SetImplicit(&chain->Tree, tree); }
NTSTATUS SetImplicitFileCtx(Smb2ChainCtx* chain, Smb2FileCtx* file) { return Smb2SetImplicit(&chain->File, file); }

NTSTATUS GetSessionCtx(Smb2CmdCtx* cmd, UCHAR required, Smb2SessionCtx** out) {
  *out = nullptr;
  Smb2ChainCtx* chain = cmd->Chain;
  if (chain->Session == nullptr) {
    const NTSTATUS status = Smb2Ctx_SessionCtx_Lookup(cmd->Conn, chain->SessionId, &chain->Session);
    if (!NT_SUCCESS(status)) {
      return Smb2LookupFailure(status, required, STATUS_SMB2_USER_SESSION_DELETED, "Smb2Ctx_SessionCtx_Lookup");
    }
  }
  return Smb2HandOut(chain->Session, out);
}

NTSTATUS GetTreeConnCtx(Smb2CmdCtx* cmd, UCHAR required, Smb2TreeCtx** out) {
  *out = nullptr;
  Smb2ChainCtx* chain = cmd->Chain;
  if (chain->Tree == nullptr) {
    Smb2SessionCtx* session = nullptr;
    NTSTATUS status = GetSessionCtx(cmd, required, &session);
    if (!NT_SUCCESS(status)) {
      LOG_FAILED("GetSessionCtx", status);
      return status;
    }
    if (session == nullptr) return STATUS_SUCCESS;
    status = Smb2Ctx_TreeCtx_Lookup(session, chain->TreeId, &chain->Tree);
    obj_release(session);
    if (!NT_SUCCESS(status)) {
      return Smb2LookupFailure(status, required, STATUS_SMB2_NETWORK_NAME_DELETED, "Smb2Ctx_TreeCtx_Lookup");
    }
  }
  return Smb2HandOut(chain->Tree, out);
}

NTSTATUS GetImplicitFileCtx(Smb2CmdCtx* cmd, UCHAR required, Smb2FileCtx** out) {
  *out = nullptr;
  Smb2ChainCtx* chain = cmd->Chain;
  if (chain->File == nullptr) {
    Smb2TreeCtx* tree = nullptr;
    NTSTATUS status = GetTreeConnCtx(cmd, required, &tree);
    if (!NT_SUCCESS(status)) {
      LOG_FAILED("GetTreeConnCtx", status);
      return status;
    }
    if (tree == nullptr) return STATUS_SUCCESS;
    status = Smb2Ctx_FileCtx_Lookup(tree, &chain->FileId, &chain->File);
    obj_release(tree);
    if (!NT_SUCCESS(status)) {
      return Smb2LookupFailure(status, required, STATUS_SMB2_FILE_CLOSED, "Smb2Ctx_FileCtx_Lookup");
    }
  }
  return Smb2HandOut(chain->File, out);
}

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
  return Smb2SrvProxy_FailRequest(cmd, static_cast<NTSTATUS>(static_cast<ULONG>(*cmd->Param & 0xFFFFFFFF)));
}

NTSTATUS Smb2SrvProxy_Skip(Smb2CmdCtx* cmd) {
  LOG_DBG("Skipping SMB2 %s: Command=%#x MessageId=%#I64x",
          (Smb2FlagsOf(cmd) & kSmb2FlagServerToRedir) != 0 ? "response" : "request", Smb2Command(cmd),
          Smb2MessageId(cmd));
  return STATUS_SUCCESS;
}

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

NTSTATUS Smb2SrvProxy_TreeConnect_Req(Smb2CmdCtx* cmd) {
  Smb2LogEntry(__func__, cmd);
  Smb2SessionCtx* session = nullptr;
  Smb2TreeCtx* tree = nullptr;
  NTSTATUS status = GetSessionCtx(cmd, 1, &session);
  if (NT_SUCCESS(status)) {
    status = Smb2Ctx_TreeCtx_Create(session, &tree);
    if (!NT_SUCCESS(status)) LOG_FAILED("Smb2Ctx_TreeCtx_Create", status);
    obj_release(session);
  }
  USHORT path_offset = 0;
  USHORT path_length = 0;
  if (NT_SUCCESS(status)) status = Smb2CheckBodySize(cmd, kTreeConnectFixed);
  if (NT_SUCCESS(status)) status = Smb2ReadNameField(cmd, kTreeConnectPathOffset, &path_offset, &path_length);
  if (NT_SUCCESS(status)) status = Smb2ReadName(cmd, path_offset, path_length, &tree->Path);
  if (NT_SUCCESS(status)) {
    status = Smb_ParseShareName(&tree->Path, &tree->ShareName);
    if (!NT_SUCCESS(status)) LOG_FAILED("Smb_ParseShareName", status);
  }
  if (NT_SUCCESS(status)) {
    tree->IsIpc = Smb_IsIpcShare(&tree->ShareName) ? 1 : 0;
    SetImplicitTreeConnCtx(cmd->Chain, tree);
    status = Smb2SaveRequest(cmd, nullptr, tree, nullptr);
  }
  if (tree != nullptr) obj_release(tree);
  if (!NT_SUCCESS(status)) LOG_FAILED("Smb2SrvProxy_TreeConnect_Req", status);
  return Smb2SrvProxy_CompleteCommand(cmd, status);
}

NTSTATUS Smb2SrvProxy_Close_Req(Smb2CmdCtx* cmd) {
  Smb2LogEntry(__func__, cmd);
  Smb2ChainCtx* chain = cmd->Chain;
  Smb2TreeCtx* tree = nullptr;
  NTSTATUS status = GetTreeConnCtx(cmd, 0, &tree);
  const BOOLEAN on_ipc = tree != nullptr && tree->IsIpc != 0;
  if (tree != nullptr) obj_release(tree);
  if (!NT_SUCCESS(status) || !on_ipc) return Smb2SrvProxy_CompleteCommand(cmd, status);

  LOG_DBG(" - pipe is being closed");
  Smb2FileId file_id = {};
  Smb2FileCtx* file = nullptr;
  status = Smb2CheckBodySize(cmd, kCloseFixed);
  if (NT_SUCCESS(status)) status = Smb2ReadFileId(cmd, kCloseFileId, &file_id);
  if (NT_SUCCESS(status)) {
    if (Smb2IsRelated(cmd)) {
      LOG_DBG(" - chain fileid=[%#I64x, %#I64x]", chain->FileId.Persistent, chain->FileId.Volatile);
    } else {
      chain->FileId = file_id;
    }
    status = GetImplicitFileCtx(cmd, 0, &file);
    if (!NT_SUCCESS(status)) LOG_FAILED("GetImplicitFileCtx", status);
    chain->FileId = {};
    obj_release_and_clear(reinterpret_cast<PVOID*>(&chain->File));
  }
  if (NT_SUCCESS(status) && file == nullptr) LOG_DBG(" - filectx not found");
  if (NT_SUCCESS(status) && file != nullptr) {
    LOG_DBG(" - filectx=%#p", file);
    status = Smb2SaveRequest(cmd, nullptr, nullptr, file);
  }
  if (file != nullptr) obj_release(file);
  if (!NT_SUCCESS(status)) LOG_FAILED("Smb2SrvProxy_Close_Req", status);
  return Smb2SrvProxy_CompleteCommand(cmd, status);
}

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

NTSTATUS Smb2SrvProxy_Create_Req(Smb2CmdCtx* cmd) {
  Smb2LogEntry(__func__, cmd);
  Smb2TreeCtx* tree = nullptr;
  NTSTATUS status = GetTreeConnCtx(cmd, 1, &tree);
  if (!NT_SUCCESS(status) || tree->IsIpc == 0) {
    if (tree != nullptr) obj_release(tree);
    return Smb2SrvProxy_CompleteCommand(cmd, status);
  }
  LOG_DBG(" - pipe access");
  Smb2FileCtx* file = nullptr;
  status = Smb2Ctx_FileCtx_Create(tree, &file);
  obj_release(tree);
  if (!NT_SUCCESS(status)) LOG_FAILED("Smb2Ctx_FileCtx_Create", status);
  USHORT name_offset = 0;
  USHORT name_length = 0;
  if (NT_SUCCESS(status)) status = Smb2CheckBodySize(cmd, kCreateFixed);
  if (NT_SUCCESS(status)) status = Smb2ReadNameField(cmd, kCreateNameOffset, &name_offset, &name_length);
  if (NT_SUCCESS(status) && name_length >= kCreateNameLengthLimit) {
    status = STATUS_INVALID_PARAMETER;
    LOG_FAILED("name length check", status);
  }
  if (NT_SUCCESS(status)) status = Smb2ReadName(cmd, name_offset, name_length, &file->Name);
  if (NT_SUCCESS(status)) {
    status = Smb_ParsePipeName(&file->Name, &file->PipeName);
    if (!NT_SUCCESS(status)) LOG_FAILED("Smb_ParsePipeName", status);
  }
  UCHAR denied = 1;
  if (NT_SUCCESS(status)) status = Smb2CheckPipe(cmd, file, &denied);
  if (NT_SUCCESS(status)) {
    if (denied != 0) {
      status = Smb2SrvProxy_FailRequest(cmd, STATUS_ACCESS_DENIED);
    } else {
      SetImplicitFileCtx(cmd->Chain, file);
      status = Smb2SaveRequest(cmd, nullptr, nullptr, file);
    }
  }
  if (file != nullptr) obj_release(file);
  if (!NT_SUCCESS(status)) LOG_FAILED("Smb2SrvProxy_Create_Req", status);
  return Smb2SrvProxy_CompleteCommand(cmd, status);
}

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
    if (Smb2IsRelated(cmd)) {
      LOG_DBG(" - using chain fileid=[%#I64x, %#I64x]", chain->FileId.Persistent, chain->FileId.Volatile);
    } else {
      chain->FileId = file_id;
    }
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
  Smb2LogEntry(__func__, cmd);
  LOG_ERR("Fatal processing error!");
  return STATUS_SMB2_FATAL_ERROR;
}

NTSTATUS Smb2SrvProxy_SkipInterimResponse(Smb2CmdCtx* cmd) {
  if (Smb2StatusOf(cmd) == STATUS_PENDING) return Smb2SrvProxy_Skip(cmd);
  cmd->Continue = 1;
  return STATUS_SUCCESS;
}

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
  if (!NT_SUCCESS(status)) return status;
  return Smb2DropRequest(cmd);
}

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

NTSTATUS Smb2SrvProxy_TreeConnect_Resp(Smb2CmdCtx* cmd) {
  Smb2LogEntry(__func__, cmd);
  Smb2ReqCtx* request = nullptr;
  NTSTATUS status = Smb2TakeRequestHolding(
      cmd, FALSE, [](Smb2ReqCtx* r) -> PVOID { return r->Tree; },
      "Request context has stored tree connection context", &request);
  if (NT_SUCCESS(status) && NT_SUCCESS(Smb2StatusOf(cmd))) {
    Smb2TreeCtx* tree = request->Tree;
    status = SetImplicitTreeConnCtx(cmd->Chain, tree);
    if (!NT_SUCCESS(status)) LOG_FAILED("SetImplicitTreeConnCtx", status);
    if (NT_SUCCESS(status)) {
      status = Smb2Ctx_TreeCtx_Register(tree, SmbGetLe<ULONG>(cmd->Hdr + kSmb2HdrTreeId));
      if (!NT_SUCCESS(status)) LOG_FAILED("Smb2Ctx_TreeCtx_Register", status);
    }
  }
  if (request != nullptr) obj_release(request);
  if (!NT_SUCCESS(status)) LOG_FAILED("Smb2SrvProxy_TreeConnect_Resp", status);
  return Smb2SrvProxy_CompleteCommand(cmd, status);
}

NTSTATUS Smb2SrvProxy_TreeDisconnect_Resp(Smb2CmdCtx* cmd) {
  Smb2LogEntry(__func__, cmd);
  const NTSTATUS answered = Smb2StatusOf(cmd);
  if (!NT_SUCCESS(answered) && answered != STATUS_SMB2_NETWORK_NAME_DELETED) return STATUS_SUCCESS;
  Smb2TreeCtx* tree = nullptr;
  const NTSTATUS status = GetTreeConnCtx(cmd, 0, &tree);
  if (tree != nullptr) {
    LOG_DBG2(" - removing treecon_ctx=%#p (TreeId=%#x)", tree, tree->TreeId);
    Smb2Ctx_TreeCtx_Remove(tree);
    obj_release(tree);
  }
  return status;
}

NTSTATUS Smb2SrvProxy_Create_Resp(Smb2CmdCtx* cmd) {
  Smb2LogEntry(__func__, cmd);
  Smb2ReqCtx* request = nullptr;
  NTSTATUS status = Smb2TakeRequestHolding(
      cmd, TRUE, [](Smb2ReqCtx* r) -> PVOID { return r->File; }, "Request context has stored file context", &request);
  if (NT_SUCCESS(status) && request != nullptr) {
    Smb2FileCtx* file = request->File;
    LOG_DBG(" - filectx=%#p", file);
    if (NT_SUCCESS(Smb2StatusOf(cmd))) {
      UCHAR fixed[kCreateResponseFixed] = {};
      status = Smb2CheckBodySize(cmd, kCreateResponseFixed);
      if (NT_SUCCESS(status)) status = Smb2ReadBody(cmd, 0, fixed, sizeof(fixed));
      if (NT_SUCCESS(status)) {
        const Smb2FileId file_id = {SmbGetLe<ULONG64>(fixed + kCreateResponseFileId),
                                    SmbGetLe<ULONG64>(fixed + kCreateResponseFileId + 8)};
        LOG_DBG(" - fileid=[%#I64x, %#I64x]", file_id.Persistent, file_id.Volatile);
        if (!Smb2IsRelated(cmd)) cmd->Chain->FileId = file_id;
        SetImplicitFileCtx(cmd->Chain, file);
        status = Smb2Ctx_FileCtx_Register(file, &file_id);
        if (!NT_SUCCESS(status)) LOG_FAILED("Smb2Ctx_FileCtx_Register", status);
      }
    }
  }
  if (request != nullptr) obj_release(request);
  if (!NT_SUCCESS(status)) LOG_FAILED("Smb2SrvProxy_Create_Resp", status);
  return Smb2SrvProxy_CompleteCommand(cmd, status);
}

NTSTATUS Smb2SrvProxy_Close_Resp(Smb2CmdCtx* cmd) {
  Smb2LogEntry(__func__, cmd);
  Smb2ReqCtx* request = nullptr;
  NTSTATUS status = Smb2TakeRequestHolding(
      cmd, TRUE, [](Smb2ReqCtx* r) -> PVOID { return r->File; }, "Request context has stored file context", &request);
  if (NT_SUCCESS(status) && request != nullptr) {
    LOG_DBG(" - filectx=%#p", request->File);
    const NTSTATUS answered = Smb2StatusOf(cmd);
    if (NT_SUCCESS(answered) || answered == STATUS_SMB2_FILE_CLOSED) {
      SetImplicitFileCtx(cmd->Chain, nullptr);
      cmd->Chain->FileId = {};
      Smb2Ctx_FileCtx_Remove(request->File);
    }
  }
  if (request != nullptr) obj_release(request);
  if (!NT_SUCCESS(status)) LOG_FAILED("Smb2SrvProxy_Close_Resp", status);
  return Smb2SrvProxy_CompleteCommand(cmd, status);
}

// The request context goes whatever the tree: a final asynchronous response carries no TreeId, and
// only pipe requests register one.
NTSTATUS Smb2SrvProxy_OpOnFile_Resp(Smb2CmdCtx* cmd) {
  Smb2LogEntry(__func__, cmd);
  const NTSTATUS status = Smb2DropRequest(cmd);
  if (!NT_SUCCESS(status)) LOG_FAILED("Smb2SrvProxy_OpOnFile_Resp", status);
  return Smb2SrvProxy_CompleteCommand(cmd, status);
}
