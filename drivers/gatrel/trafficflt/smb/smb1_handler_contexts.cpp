// The look-ups the SMB1 command handlers share (see smb1_handlers_internal.h). Kernel mode, up to
// DISPATCH_LEVEL.

#include "common/log.h"
#include "smb1_handlers_internal.h"

BOOLEAN Smb1NoId(USHORT id) { return id == 0 || id == 0xFFFF; }

ULONG Smb1HeaderPid(const Smb1CmdCtx* cmd) {
  const UCHAR* header = cmd->Msg->Header;
  return (ULONG{Smb1_HeaderU16(header, kSmb1HdrPidHigh)} << 16) | Smb1_HeaderU16(header, kSmb1HdrPidLow);
}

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

SmbLocationSpec Smb1RowLocation(const Smb1CmdCtx* cmd) {
  return cmd->RowParam != nullptr ? static_cast<SmbLocationSpec>(*cmd->RowParam) : 0;
}

NTSTATUS Smb1SaveHolding(Smb1CmdCtx* cmd, Smb1SessionCtx* session, Smb1TreeCtx* tree, Smb1FileCtx* file,
                         Smb1ReqCtx** saved) {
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
