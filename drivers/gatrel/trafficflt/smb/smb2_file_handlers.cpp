// The SMB2 create and close handlers (see smb2_handlers.h): pipes created on IPC$ tracked by their
// FileId, and dropped when closed. Kernel mode, up to DISPATCH_LEVEL.

#include "common/log.h"
#include "km/status.h"
#include "smb2_handlers_internal.h"
#include "smb_internal.h"
#include "smb_tools.h"

namespace {

// The fixed parts read, and where their fields lie.
constexpr ULONG64 kCreateFixed = 56;
constexpr ULONG kCreateNameOffset = 44;  // u16, from the header's start; NameLength u16 follows
// Lengths of 0xFFFE and up are refused, so the length plus the two bytes Smb2ReadName adds still
// fits a USHORT: 0xFFFD + 2 = 0xFFFF.
constexpr USHORT kCreateNameLengthLimit = 0xFFFE;
// A create response's fixed body is 88 bytes, and its FileId is the 16 bytes at body offset 64:
// Persistent, then Volatile, each a little-endian u64.
constexpr ULONG64 kCreateResponseFixed = 88;
constexpr ULONG kCreateResponseFileId = 64;
// A close request's fixed body is 24 bytes, with the FileId at body offset 8.
constexpr ULONG64 kCloseFixed = 24;
constexpr ULONG kCloseFileId = 8;

}  // namespace

// Handles a CREATE request, following only creates on an IPC$ tree. It builds a file context named
// after the requested pipe and answers ACCESS_DENIED when the pipe check denies it. Otherwise it
// saves a request context holding the file, so Smb2SrvProxy_Create_Resp can register the file
// under the FileId the server returns.
NTSTATUS Smb2SrvProxy_Create_Req(Smb2CmdCtx* cmd) {
  Smb2LogEntry(__func__, cmd);
  Smb2TreeCtx* tree = nullptr;
  // The tree is required, so a missing session or tree fails the request. A non-IPC tree passes
  // with success, and no file context is built for it.
  NTSTATUS status = GetTreeConnCtx(cmd, 1, &tree);
  if (!NT_SUCCESS(status) || tree->IsIpc == 0) {
    if (tree != nullptr) obj_release(tree);
    return Smb2SrvProxy_CompleteCommand(cmd, status);
  }
  LOG_DBG(" - pipe access");
  Smb2FileCtx* file = nullptr;
  status = Smb2Ctx_FileCtx_Create(tree, &file);
  // The tree is not needed once the file context exists, so its look-up reference is dropped here.
  obj_release(tree);
  if (!NT_SUCCESS(status)) LOG_FAILED("Smb2Ctx_FileCtx_Create", status);
  // Each step below runs only while status is still a success, so the first failure skips the rest
  // and goes straight to CompleteCommand.
  USHORT name_offset = 0;
  USHORT name_length = 0;
  if (NT_SUCCESS(status)) status = Smb2CheckBodySize(cmd, kCreateFixed);
  if (NT_SUCCESS(status)) status = Smb2ReadNameField(cmd, kCreateNameOffset, &name_offset, &name_length);
  if (NT_SUCCESS(status) && name_length >= kCreateNameLengthLimit) {
    status = STATUS_INVALID_PARAMETER;
    LOG_FAILED("name length check", status);
  }
  // The name is read into the file context's own Name buffer. It is then parsed into PipeName,
  // which Smb2CheckPipe checks against the connection's stream.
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
      // The file becomes the chain's implicit file before the request is saved. That way a related
      // command later in the same compound, whose FileId is not yet known, resolves to this file.
      SetImplicitFileCtx(cmd->Chain, file);
      status = Smb2SaveRequest(cmd, nullptr, nullptr, file);
    }
  }
  // The chain and the saved request keep their own references, so this one, from creation, is
  // dropped on every path.
  if (file != nullptr) obj_release(file);
  if (!NT_SUCCESS(status)) LOG_FAILED("Smb2SrvProxy_Create_Req", status);
  return Smb2SrvProxy_CompleteCommand(cmd, status);
}

// Handles a CLOSE request on an IPC$ tree. It finds the file named by the FileId and clears the
// chain's FileId and implicit file, so later commands in the chain cannot resolve to it. It then
// saves a request context holding the file, for Smb2SrvProxy_Close_Resp to remove.
NTSTATUS Smb2SrvProxy_Close_Req(Smb2CmdCtx* cmd) {
  Smb2LogEntry(__func__, cmd);
  Smb2ChainCtx* chain = cmd->Chain;
  Smb2TreeCtx* tree = nullptr;
  // The tree is not required here: with no session or tree known, the close passes untouched.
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
    // A related close names its file through the chain, so the FileId the chain already holds from
    // an earlier command is kept. An unrelated close puts its own FileId there for the look-up.
    if (Smb2IsRelated(cmd)) {
      LOG_DBG(" - chain fileid=[%#I64x, %#I64x]", chain->FileId.Persistent, chain->FileId.Volatile);
    } else {
      chain->FileId = file_id;
    }
    // The file is not required, so an unknown FileId gives success with file null, and the close
    // passes without a saved request. When the chain already holds an implicit file, that file is
    // returned without a look-up.
    status = GetImplicitFileCtx(cmd, 0, &file);
    if (!NT_SUCCESS(status)) LOG_FAILED("GetImplicitFileCtx", status);
    // The chain is cleared whether or not a file was found. The file context itself stays
    // registered until the response confirms the close.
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

// Handles a CREATE response matched to the request context that Smb2SrvProxy_Create_Req saved. The
// FileId is read only when the server's status is a success; the held file is then registered
// under that FileId and made the chain's implicit file. On a failed create the request context is
// released and the file is never registered.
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
        // Only an unrelated response replaces the chain's FileId with the one just read.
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

// Handles a CLOSE response. A success, or STATUS_SMB2_FILE_CLOSED (the server no longer has the
// file either), clears the chain's implicit file and FileId and removes the held file context. Any
// other status leaves the file registered.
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
