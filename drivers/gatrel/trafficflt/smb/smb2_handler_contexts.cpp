// The look-ups the SMB2 command handlers share (see smb2_handlers_internal.h) and the chain's
// implicit contexts (see smb2_handlers.h). Kernel mode, up to DISPATCH_LEVEL.

#include "common/log.h"
#include "common/string_buffers.h"
#include "km/status.h"
#include "smb2_handlers_internal.h"
#include "smb_access_check.h"
#include "smb_internal.h"

namespace {

// A failed look-up of a chain's context: not found is the `missing` status when required, else no
// failure.
NTSTATUS Smb2LookupFailure(NTSTATUS status, UCHAR required, NTSTATUS missing, const char* text) {
  // With required 0, a missing context is no error and the caller's out stays null. With required
  // 1 it becomes the caller's missing status, such as STATUS_SMB2_USER_SESSION_DELETED for a
  // session.
  if (status == STATUS_NOT_FOUND) return required != 0 ? missing : STATUS_SUCCESS;
  LOG_ERR("%s failed: 0x%08X", text, static_cast<ULONG>(status));
  return status;
}

// The slot's context (may be null) with a new reference.
template <typename Ctx>
NTSTATUS Smb2HandOut(Ctx* ctx, Ctx** out) {
  // The caller owns the added reference and must release it; a null context is handed out as null.
  if (ctx != nullptr) obj_addref(ctx);
  *out = ctx;
  return STATUS_SUCCESS;
}

// Replaces a chain slot's context. The new context gains its reference before the old one is
// released, so setting a slot to the context it already holds never drops that context's count to
// zero in between. Passing null empties the slot.
template <typename Ctx>
NTSTATUS Smb2SetImplicit(Ctx** slot, Ctx* ctx) {
  if (ctx != nullptr) obj_addref(ctx);
  obj_release_and_clear(reinterpret_cast<PVOID*>(slot));
  *slot = ctx;
  return STATUS_SUCCESS;
}

}  // namespace

// Header fields are read little-endian from the header bytes at cmd->Hdr.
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

// Fails with STATUS_INVALID_PARAMETER when the body is shorter than the fixed part a handler
// reads; a body of exactly that size passes.
NTSTATUS Smb2CheckBodySize(const Smb2CmdCtx* cmd, ULONG64 size) {
  if (cmd->BodySize >= size) return STATUS_SUCCESS;
  LOG_FAILED("command data size check", STATUS_INVALID_PARAMETER);
  return STATUS_INVALID_PARAMETER;
}

// Offsets here count from the start of the body, unlike those of Smb2ReadName, which count from
// the header.
NTSTATUS Smb2ReadBody(const Smb2CmdCtx* cmd, ULONG64 offset, PVOID destination, ULONG64 size) {
  const NTSTATUS status = ff_data_read(cmd->Item, cmd->BodyOffset + offset, destination, size, nullptr);
  if (!NT_SUCCESS(status)) LOG_FAILED("ff_data_read", status);
  return status;
}

// A FileId is two little-endian u64s, Persistent then Volatile. The output is written only after a
// successful read.
NTSTATUS Smb2ReadFileId(const Smb2CmdCtx* cmd, ULONG64 offset, Smb2FileId* file_id) {
  UCHAR bytes[kFileIdSize] = {};
  const NTSTATUS status = Smb2ReadBody(cmd, offset, bytes, sizeof(bytes));
  if (NT_SUCCESS(status)) *file_id = {SmbGetLe<ULONG64>(bytes), SmbGetLe<ULONG64>(bytes + 8)};
  return status;
}

// Reads the u16 offset and u16 length pair at body offset at. Both outputs are set even when the
// read fails, so callers test the status first.
NTSTATUS Smb2ReadNameField(const Smb2CmdCtx* cmd, ULONG at, USHORT* offset, USHORT* length) {
  UCHAR bytes[4] = {};
  const NTSTATUS status = Smb2ReadBody(cmd, at, bytes, sizeof(bytes));
  *offset = SmbGetLe<USHORT>(bytes);
  *length = SmbGetLe<USHORT>(bytes + 2);
  return status;
}

// Reads a name of length bytes at offset from the header into a buffer allocated with two extra
// bytes. The range must lie inside the command: offset 120 with length 20 in a 130-byte command
// ends at 140 and is refused.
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
  // An odd length is rounded down to whole UTF-16 units, so 5 bytes give a Length of 4.
  name->Length = static_cast<USHORT>(length & ~1u);
  return STATUS_SUCCESS;
}

// Saves a request context keyed by the command's MessageId, so the matching response can find it.
// The context holds its own references to whichever of session, tree and file are given. The
// creation reference is dropped whether or not registration succeeds.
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

// Looks the request context up by MessageId, takes it out of the registry and hands the look-up's
// reference to the caller. A failed removal is only logged, and STATUS_NOT_FOUND is returned
// unchanged for callers to judge.
NTSTATUS Smb2TakeRequest(Smb2CmdCtx* cmd, Smb2ReqCtx** out) {
  const NTSTATUS status = Smb2Ctx_ReqCtx_Lookup(cmd->Conn, Smb2MessageId(cmd), out);
  if (!NT_SUCCESS(status)) return status;
  const NTSTATUS removed = Smb2Ctx_ReqCtx_Remove(*out);
  if (!NT_SUCCESS(removed)) LOG_FAILED("Smb2Ctx_ReqCtx_Remove", removed);
  return STATUS_SUCCESS;
}

// Discards the request context saved for this MessageId, if any; finding none is no error.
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

// Both checks go by the connection's stream and a name: the tree's share name here, and the file's
// pipe name in Smb2CheckPipe.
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

// ---- The chain's contexts

NTSTATUS SetImplicitSessionCtx(Smb2ChainCtx* chain, Smb2SessionCtx* session) {
  return Smb2SetImplicit(&chain->Session, session);
}
NTSTATUS SetImplicitTreeConnCtx(Smb2ChainCtx* chain, Smb2TreeCtx* tree) { return Smb2SetImplicit(&chain->Tree, tree); }
NTSTATUS SetImplicitFileCtx(Smb2ChainCtx* chain, Smb2FileCtx* file) { return Smb2SetImplicit(&chain->File, file); }

// The chain caches what it looks up. The first call finds the session by the chain's SessionId and
// keeps that reference in the chain, and each call hands out one more reference.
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

// Resolves through the session. When not required, either a missing session or a missing tree
// yields success with out null.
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

// Resolves through tree and session by the chain's FileId, so callers must set chain->FileId
// first. A file the chain already holds is returned as is, whatever the FileId.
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
