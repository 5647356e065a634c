// What the SMB2 command handlers' files (smb2_handlers.cpp, smb2_tree_handlers.cpp,
// smb2_file_handlers.cpp) share: the header fields they read, the reads of a command's body, and
// the request contexts saved for a response and taken back from it (smb2_handler_contexts.cpp).
//
// Kernel mode, up to DISPATCH_LEVEL.
#pragma once

#include "common/log.h"
#include "common/objects.h"
#include "km/types.h"
#include "smb2_handlers.h"

constexpr ULONG64 kFileIdSize = 16;

ULONG Smb2FlagsOf(const Smb2CmdCtx* cmd);
NTSTATUS Smb2StatusOf(const Smb2CmdCtx* cmd);
BOOLEAN Smb2IsRelated(const Smb2CmdCtx* cmd);
// The debug line a handler starts with.
VOID Smb2LogEntry(const char* name, const Smb2CmdCtx* cmd);

// The body holds at least `size` bytes (else STATUS_INVALID_PARAMETER).
NTSTATUS Smb2CheckBodySize(const Smb2CmdCtx* cmd, ULONG64 size);
NTSTATUS Smb2ReadBody(const Smb2CmdCtx* cmd, ULONG64 offset, PVOID destination, ULONG64 size);
NTSTATUS Smb2ReadFileId(const Smb2CmdCtx* cmd, ULONG64 offset, Smb2FileId* file_id);
// The u16 offset (from the header's start) and u16 length of a name at `at` in the body.
NTSTATUS Smb2ReadNameField(const Smb2CmdCtx* cmd, ULONG at, USHORT* offset, USHORT* length);
// The name of `length` bytes at `offset` from the command's header, in a new buffer of length + 2
// bytes; it must lie inside the command. A counted string holds whole characters: an odd last byte
// is read but not counted.
NTSTATUS Smb2ReadName(const Smb2CmdCtx* cmd, USHORT offset, USHORT length, UNICODE_STRING* name);

// A new request context holding the contexts given (each may be null), registered under the
// command's MessageId for the response.
NTSTATUS Smb2SaveRequest(Smb2CmdCtx* cmd, Smb2SessionCtx* session, Smb2TreeCtx* tree, Smb2FileCtx* file);
// The request context registered under the command's MessageId, taken off the connection, with the
// look-up's reference in *out; STATUS_NOT_FOUND when none.
NTSTATUS Smb2TakeRequest(Smb2CmdCtx* cmd, Smb2ReqCtx** out);
// Takes off the request context registered under the command's MessageId, if there is one.
NTSTATUS Smb2DropRequest(Smb2CmdCtx* cmd);

// The share check of a tree and the pipe check of a pipe; *denied receives 1 when denied.
NTSTATUS Smb2CheckShare(const Smb2CmdCtx* cmd, const Smb2TreeCtx* tree, UCHAR* denied);
NTSTATUS Smb2CheckPipe(const Smb2CmdCtx* cmd, const Smb2FileCtx* file, UCHAR* denied);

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
