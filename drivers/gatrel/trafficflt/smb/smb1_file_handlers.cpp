// The SMB1 open and close handlers (see smb1_handlers.h): pipes opened on IPC$ tracked by their
// FID, and the pipe checks of requests on them. Kernel mode, up to DISPATCH_LEVEL.

#include "common/log.h"
#include "km/status.h"
#include "smb1_handlers_internal.h"
#include "smb_tools.h"

namespace {

const Smb1CreateDescriptor* Smb1RowDescriptor(const Smb1CmdCtx* cmd) {
  return cmd->RowParam != nullptr ? reinterpret_cast<const Smb1CreateDescriptor*>(*cmd->RowParam) : nullptr;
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

}  // namespace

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
