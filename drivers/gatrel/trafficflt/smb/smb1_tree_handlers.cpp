// The SMB1 tree handlers (see smb1_handlers.h): tree connects and disconnects, and the share and
// pipe checks of requests on trees and names. Kernel mode, up to DISPATCH_LEVEL.

#include "common/log.h"
#include "common/string_buffers.h"
#include "km/status.h"
#include "smb1_handlers_internal.h"
#include "smb_access_check.h"
#include "smb_tools.h"

namespace {

// TREE_CONNECT_ANDX's Flags: disconnect the header's tree.
constexpr USHORT kTreeConnectDisconnectTid = 0x0001;

// The share check of a tree; a denial schedules STATUS_ACCESS_DENIED.
NTSTATUS Smb1CheckShare(Smb1CmdCtx* cmd, const Smb1TreeCtx* tree) {
  // Starts as denied. A denial schedules an access-denied response and returns success, so the
  // caller still completes the command normally.
  UCHAR denied = 1;
  const NTSTATUS status = SMBCheckAccessForShare(cmd->Msg->Conn->Stream, &tree->ShareName, &denied);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("SMBCheckAccessForShare", status);
    return status;
  }
  return denied != 0 ? Smb1_CmdCtx_ScheduleFailureResponse(cmd, kSmb1StatusAccessDenied) : STATUS_SUCCESS;
}

// The tree of a tree-connect request, with the path read by `read_path`, saved for the response.
template <typename ReadPath>
NTSTATUS Smb1CreateTree(Smb1CmdCtx* cmd, ReadPath read_path, Smb1ReqCtx** saved) {
  // The tree stays kWaiting until the response registers it under the server's TID. This function
  // drops its own creation reference on every path.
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
    // `saved` may be nullptr, as TREE_CONNECT passes it; the tree is still saved for the response.
    status = Smb1SaveHolding(cmd, nullptr, tree, nullptr, saved);
  }
  // Makes the new tree the chain's implicit tree so that later commands in the same chain find it.
  if (NT_SUCCESS(status)) status = Smb1_ChainCtx_SetImplicitTreeConnContext(cmd->Chain, tree);
  obj_release(tree);
  return status;
}

}  // namespace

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
  // Flags is parameter word 0 and the password length is the next word (byte 2).
  NTSTATUS status = Smb1ReadU16(cmd, kParamWord0, &flags);
  if (NT_SUCCESS(status)) status = Smb1ReadU16(cmd, kParamWord0 | 2, &password_length);
  // The path follows the password inside the data bytes.
  if (NT_SUCCESS(status) && password_length > cmd->ByteCount) status = STATUS_FF_MALFORMED_DATA;
  if (!NT_SUCCESS(status)) return Smb1SrvProxy_CompleteCommand(cmd, status);
  Smb1ReqCtx* saved = nullptr;
  // With ByteCount 40 and a 24-byte password, the path starts at DataOffset + 24 with at most 16
  // bytes.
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
  // `saved` is set only when the tree was created, so it is read only on success. The response
  // disconnects this TID before registering the new tree.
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
  // Loads the saved request context and requires that it carries a tree.
  NTSTATUS status = Smb1LoadedHolding(
      cmd, [](const Smb1ReqCtx* loaded) { return loaded->Tree != nullptr; }, "tree connect", &request);
  if (NT_SUCCESS(status)) {
    // Disconnect failure is only logged, so the new tree is still registered.
    if (!Smb1NoId(request->TidToDisconnect)) {
      LOG_DBG(" - disconnecting tid=%u (scheduled)", ULONG{request->TidToDisconnect});
      const NTSTATUS dropped = DisconnectTid(cmd, request->TidToDisconnect);
      if (!NT_SUCCESS(dropped)) LOG_FAILED("DisconnectTid", dropped);
    }
    Smb1TreeCtx* tree = request->Tree;
    tree->State = kOpen;
    // The TID comes from the response header, since the server assigns it only in its reply.
    status = Smb1Ctx_TreeCtx_Register(tree, Smb1_HeaderU16(cmd->Msg->Header, kSmb1HdrTid));
    if (!NT_SUCCESS(status)) {
      LOG_FAILED("Smb1Ctx_TreeCtx_Register", status);
    } else {
      status = Smb1_ChainCtx_SetImplicitTreeConnContext(cmd->Chain, tree);
    }
  }
  // `request` may be nullptr when loading failed, hence the check before releasing.
  if (request != nullptr) obj_release(request);
  return Smb1SrvProxy_CompleteCommand(cmd, status);
}

NTSTATUS Smb1SrvProxy_TreeDisconnect_Resp(Smb1CmdCtx* cmd) {
  Smb1LogCommand(cmd, "SMB_COM_TREE_DISCONNECT");
  Smb1TreeCtx* tree = nullptr;
  // A missing tree is only warned about and the response still completes with success.
  NTSTATUS status = Smb1_ChainCtx_GetTreeConnContext(cmd->Chain, FALSE, &tree);
  if (NT_SUCCESS(status) && tree != nullptr) {
    status = Smb1DropTree(tree);
  } else if (NT_SUCCESS(status)) {
    LOG_WARN("Tree connection context not found (tid=%u)", ULONG{Smb1_HeaderU16(cmd->Msg->Header, kSmb1HdrTid)});
  }
  return Smb1SrvProxy_CompleteCommand(cmd, status);
}

// Looks the tree up by TID and drops it, releasing the lookup's reference. Lookup failures, such
// as an unknown TID, are returned unchanged.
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
  // A nonzero ErrorStatus means a failure response is already scheduled, so the second tree is not
  // checked.
  if (!NT_SUCCESS(status) || cmd->ErrorStatus != 0) return status;
  USHORT tid2 = 0;
  // The second TID sits at the matched row's location.
  status = Smb1ReadU16(cmd, Smb1RowLocation(cmd), &tid2);
  if (NT_SUCCESS(status) && !Smb1NoId(tid2)) {
    Smb1TreeCtx* tree2 = nullptr;
    status = Smb1Ctx_TreeCtx_Lookup(cmd->Msg->Conn, tid2, &tree2);
    // The TID is recorded for the chain only while this command completes, and cleared right
    // after.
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
  // Only IPC$ names are pipe names. On other trees the share check already done is all that is
  // needed.
  if (!NT_SUCCESS(status) || tree->IsIpc == 0) return Smb1SrvProxy_CompleteCommand(cmd, status);
  ULONG64 offset = 0;
  ULONG64 available = 0;
  // Turns the row's location into an absolute offset and the bytes available from it.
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
  // The parsed name is freed whether or not the pipe check ran.
  ustr_free(&name);
  return Smb1SrvProxy_CompleteCommand(cmd, status);
}
