// The SMB2 tree handlers (see smb2_handlers.h): a tree connect's share and the trees registered
// and dropped as the server answers. Kernel mode, up to DISPATCH_LEVEL.

#include "common/log.h"
#include "km/status.h"
#include "smb2_handlers_internal.h"
#include "smb_internal.h"
#include "smb_tools.h"

namespace {

// The fixed part read, and where its fields lie.
constexpr ULONG64 kTreeConnectFixed = 8;
constexpr ULONG kTreeConnectPathOffset = 4;  // u16, from the header's start; PathLength u16 follows

}  // namespace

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
