// The SMB1 processor's error responses to refused client requests and its own clean-up requests
// to the server (see smb1_processing.h). Kernel mode, up to DISPATCH_LEVEL.

#include <cstring>

#include "common/log.h"
#include "km/status.h"
#include "smb1_processing.h"
#include "smb_internal.h"
#include "smb_transports.h"

namespace {

// The failures that refuse only the request, and the status its error response carries.
struct Smb1NonFatalStatus {
  ULONG met;
  ULONG answered;
};
constexpr Smb1NonFatalStatus Smb1NonFatalStatusMap[] = {
    {0xE0010002, 0x00160002},  // malformed: ERRSRV / ERRbadcmd
    {0xE0110003, 0x00010002},  // saved context missing: ERRSRV / ERRerror
    {0xE0110005, 0x005B0002},  // unknown UID: ERRSRV / ERRbaduid
    {0xE0110006, 0x00050002},  // unknown TID: ERRSRV / ERRinvtid
    {0xE0110007, 0xC0000008},  // unknown FID: STATUS_INVALID_HANDLE
    {0xC0000225, 0xC000000D},  // STATUS_NOT_FOUND: STATUS_INVALID_PARAMETER
    {0xC000000D, 0xC000000D},
};

// NT statuses in DOS form, for clients without NT status codes; every other one is ERRSRV/ERRerror.
struct Smb1DosError {
  ULONG nt;
  UCHAR error_class;
  USHORT code;
};
constexpr Smb1DosError Smb1NtToDosErrorMap[] = {
    {0xC00000CA, 2, 4},     // STATUS_NETWORK_ACCESS_DENIED: ERRSRV / ERRaccess
    {0xC0000022, 1, 5},     // STATUS_ACCESS_DENIED: ERRDOS / ERRnoaccess
    {0xC0000002, 1, 1},     // STATUS_NOT_IMPLEMENTED: ERRDOS / ERRbadfunc
    {0xC000000D, 1, 0x57},  // STATUS_INVALID_PARAMETER
    {0xC0000008, 1, 6},     // STATUS_INVALID_HANDLE: ERRDOS / ERRbadfid
};

// WRITE_RAW's refusal: WordCount 1, Count 0, ByteCount 0.
constexpr UCHAR kSmb1WriteCompleteBody[] = {0x01, 0x00, 0x00, 0x00, 0x00};
constexpr UCHAR kSmb1EmptyBody[] = {0x00, 0x00, 0x00};
constexpr UCHAR kSmb1LogoffBody[] = {0x02, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00};

USHORT Smb1GetU16(const UCHAR* at) { return static_cast<USHORT>(at[0] | (at[1] << 8)); }
VOID Smb1PutU16(PUCHAR at, USHORT value) {
  at[0] = static_cast<UCHAR>(value & 0xFF);
  at[1] = static_cast<UCHAR>(value >> 8);
}

BOOLEAN Smb1IsNtForm(ULONG status) {
  const ULONG top = status >> 24;
  return top == 0xC0 || top == 0xE0 || ((status >> 8) & 0xFF) != 0;
}

VOID Smb1SetFlags2Nt(PUCHAR header, BOOLEAN nt) {
  USHORT flags2 = Smb1GetU16(header + kSmb1HdrFlags2);
  flags2 = nt ? static_cast<USHORT>(flags2 | kSmb1Flags2NtStatus) : static_cast<USHORT>(flags2 & ~kSmb1Flags2NtStatus);
  Smb1PutU16(header + kSmb1HdrFlags2, flags2);
}

}  // namespace

NTSTATUS Smb1SrvProxy_CompleteCommand(Smb1CmdCtx* cmd, NTSTATUS status) {
  if (NT_SUCCESS(status)) return status;
  if (cmd->Msg->Direction == kSmb1FromClient && cmd->ErrorStatus == 0) {
    for (const Smb1NonFatalStatus& row : Smb1NonFatalStatusMap) {
      if (row.met != static_cast<ULONG>(status)) continue;
      LOG_WARN(
          "Non-fatal error (status=0x%08X) occured while processing command %#x - failing the request with "
          "status=0x%08X",
          static_cast<ULONG>(status), ULONG{cmd->Command}, row.answered);
      const NTSTATUS sent = Smb1SendCloseObjectRequestIfRequired(cmd, status);
      if (!NT_SUCCESS(sent)) {
        LOG_FAILED("Smb1SendCloseObjectRequestIfRequired", sent);
        return sent;
      }
      return Smb1_CmdCtx_ScheduleFailureResponse(cmd, row.answered);
    }
  }
  LOG_WARN("Fatal error (status=0x%08X) occured while processing command %#x", static_cast<ULONG>(status),
           ULONG{cmd->Command});
  return status;
}

NTSTATUS Smb1_CmdCtx_ScheduleFailureResponse(Smb1CmdCtx* cmd, ULONG status) {
  LOG_DBG("Scheduling error response (command=%#x status=0x%08X)", ULONG{cmd->Command}, status);
  if (cmd->ErrorFrame != nullptr) {
    cmd->ErrorFrame->ops->release(cmd->ErrorFrame);
    cmd->ErrorFrame = nullptr;
  }
  cmd->ErrorStatus = status;
  return STATUS_SUCCESS;
}

NTSTATUS Smb1_CmdCtx_ScheduleFailureResponseWithBody(Smb1CmdCtx* cmd, ULONG status) {
  LOG_DBG("Scheduling error response (command=%#x status=0x%08X bodysize=%Iu)", ULONG{kSmb1CmdWriteComplete}, status,
          sizeof(kSmb1WriteCompleteBody));
  FFDataItem* frame = nullptr;
  const NTSTATUS built = Smb1CreateFailureResponse(cmd->Msg->Header, status, kSmb1CmdWriteComplete,
                                                   kSmb1WriteCompleteBody, sizeof(kSmb1WriteCompleteBody), &frame);
  if (!NT_SUCCESS(built)) {
    LOG_FAILED("Smb1CreateFailureResponse", built);
    return built;
  }
  if (cmd->ErrorFrame != nullptr) cmd->ErrorFrame->ops->release(cmd->ErrorFrame);
  cmd->ErrorFrame = frame;
  cmd->ErrorStatus = status;
  return STATUS_SUCCESS;
}

NTSTATUS Smb1CreateFailureResponse(const UCHAR* request_header, ULONG status, UCHAR command, const UCHAR* body,
                                   ULONG64 body_size, FFDataItem** out) {
  *out = nullptr;
  LOG_DBG("Creating error response (command=%#x status=0x%08X)", ULONG{command}, status);
  FFDataItem* frame = nullptr;
  PUCHAR payload = nullptr;
  const NTSTATUS created = SmbTransp_CreateFrame(kSmb1HeaderSize + body_size, &frame, &payload);
  if (!NT_SUCCESS(created)) {
    LOG_FAILED("SmbTransp_CreateFrame", created);
    return created;
  }
  std::memcpy(payload, request_header, kSmb1HeaderSize);
  payload[kSmb1HdrCommand] = command;
  payload[kSmb1HdrFlags] |= kSmb1FlagsReply;
  std::memset(payload + kSmb1HdrSecurity, 0, 8);
  Smb1_SetHeaderStatus(payload, (Smb1GetU16(payload + kSmb1HdrFlags2) & kSmb1Flags2NtStatus) != 0, status);
  std::memcpy(payload + kSmb1HeaderSize, body, body_size);
  *out = frame;
  return STATUS_SUCCESS;
}

NTSTATUS Smb1_SetHeaderStatus(PUCHAR header, BOOLEAN nt, ULONG status) {
  PUCHAR field = header + kSmb1HdrStatus;
  if (status == 0) {
    Smb1SetFlags2Nt(header, nt);
    return STATUS_SUCCESS;
  }
  if (nt && Smb1IsNtForm(status)) {
    std::memcpy(field, &status, sizeof(status));
    return STATUS_SUCCESS;
  }
  if (!nt && Smb1IsNtForm(status)) {
    UCHAR error_class = 2;
    USHORT code = 1;
    for (const Smb1DosError& row : Smb1NtToDosErrorMap) {
      if (row.nt == status) {
        error_class = row.error_class;
        code = row.code;
        break;
      }
    }
    field[0] = error_class;
    field[1] = 0;
    Smb1PutU16(field + 2, code);
  } else {
    // A DOS status (class in the low byte, code in the high half) reads the same either way.
    std::memcpy(field, &status, sizeof(status));
  }
  Smb1SetFlags2Nt(header, FALSE);
  return STATUS_SUCCESS;
}

NTSTATUS Smb1ProcessScheduledErrorResponse(Smb1CmdCtx* cmd) {
  if (cmd->ErrorStatus == 0) return STATUS_SUCCESS;
  const UCHAR* header = cmd->Msg->Header;
  if (cmd->ErrorFrame == nullptr) {
    const NTSTATUS built = Smb1CreateFailureResponse(header, cmd->ErrorStatus, header[kSmb1HdrCommand], kSmb1EmptyBody,
                                                     sizeof(kSmb1EmptyBody), &cmd->ErrorFrame);
    if (!NT_SUCCESS(built)) {
      LOG_FAILED("Smb1CreateFailureResponse", built);
      return built;
    }
  }
  LOG_DBG("Sending error response to command %#x", ULONG{header[kSmb1HdrCommand]});
  const NTSTATUS status = SmbStreamInject(cmd->Msg->Conn->Stream, 0, cmd->ErrorFrame);
  if (!NT_SUCCESS(status)) return status;
  cmd->ErrorFrame->ops->release(cmd->ErrorFrame);
  cmd->ErrorFrame = nullptr;
  cmd->ErrorStatus = 0;
  cmd->Stop = 1;
  return STATUS_SUCCESS;
}

NTSTATUS Smb1SendCloseObjectRequestIfRequired(Smb1CmdCtx* cmd, NTSTATUS status) {
  const UCHAR* header = cmd->Msg->Header;
  const USHORT uid = Smb1GetU16(header + kSmb1HdrUid);
  // A failure about a second tree of the command names that tree.
  const USHORT tid = cmd->Chain->UnknownTid != 0 ? cmd->Chain->UnknownTid : Smb1GetU16(header + kSmb1HdrTid);
  const USHORT mid = Smb1GetU16(header + kSmb1HdrMid);
  const ULONG pid = (ULONG{Smb1GetU16(header + kSmb1HdrPidHigh)} << 16) | Smb1GetU16(header + kSmb1HdrPidLow);
  if (uid == 0 || uid == 0xFFFF) return STATUS_SUCCESS;
  NTSTATUS generated = STATUS_SUCCESS;
  if (status == STATUS_SMB1_UNKNOWN_UID) {
    LOG_WARN("Unknown uid=%u received - generating logoff request", ULONG{uid});
    generated = Smb1SrvProxy_GenerateRequest(cmd, mid, pid, uid, 0, kSmb1CmdLogoffAndX, kSmb1LogoffBody,
                                             sizeof(kSmb1LogoffBody));
  } else if (tid == 0 || tid == 0xFFFF) {
    return STATUS_SUCCESS;
  } else if (status == STATUS_SMB1_UNKNOWN_TID) {
    LOG_WARN("Unknown tid=%u received - generating tree_disconnect request", ULONG{tid});
    generated = Smb1SrvProxy_GenerateRequest(cmd, mid, pid, uid, tid, kSmb1CmdTreeDisconnect, kSmb1EmptyBody,
                                             sizeof(kSmb1EmptyBody));
  } else if (status == STATUS_SMB1_UNKNOWN_FID) {
    const USHORT fid = cmd->Chain->Fid;
    if (fid == 0 || fid == 0xFFFF) return STATUS_SUCCESS;
    LOG_WARN("Unknown fid=%u received (uid=%u tid=%u)- generating close request", ULONG{fid}, ULONG{uid}, ULONG{tid});
    UCHAR body[9] = {0x03};
    Smb1PutU16(body + 1, fid);
    generated = Smb1SrvProxy_GenerateRequest(cmd, mid, pid, uid, tid, kSmb1CmdClose, body, sizeof(body));
  }
  if (!NT_SUCCESS(generated)) LOG_FAILED("Smb1SrvProxy_GenerateRequest", generated);
  return generated;
}

NTSTATUS Smb1SrvProxy_GenerateRequest(Smb1CmdCtx* cmd, USHORT mid, ULONG pid, USHORT uid, USHORT tid, UCHAR command,
                                      const UCHAR* body, ULONG64 body_size) {
  LOG_DBG2("Smb1SrvProxy_GenerateRequest: nMid=%#x nPid=%#x nUid=%#x nTid=%#x nCommand=%#x", ULONG{mid}, pid,
           ULONG{uid}, ULONG{tid}, ULONG{command});
  FFDataItem* frame = nullptr;
  PUCHAR payload = nullptr;
  NTSTATUS status = SmbTransp_CreateFrame(kSmb1HeaderSize + body_size, &frame, &payload);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("SmbTransp_CreateFrame", status);
    return status;
  }
  const UCHAR* current = cmd->Msg->Header;
  std::memset(payload, 0, kSmb1HeaderSize);
  payload[0] = 0xFF;
  payload[1] = 'S';
  payload[2] = 'M';
  payload[3] = 'B';
  payload[kSmb1HdrCommand] = command;
  payload[kSmb1HdrFlags] = static_cast<UCHAR>(current[kSmb1HdrFlags] & ~kSmb1FlagsReply);
  std::memcpy(payload + kSmb1HdrFlags2, current + kSmb1HdrFlags2, 2);
  Smb1PutU16(payload + kSmb1HdrPidHigh, static_cast<USHORT>(pid >> 16));
  Smb1PutU16(payload + kSmb1HdrPidLow, static_cast<USHORT>(pid & 0xFFFF));
  Smb1PutU16(payload + kSmb1HdrTid, tid);
  Smb1PutU16(payload + kSmb1HdrUid, uid);
  Smb1PutU16(payload + kSmb1HdrMid, mid);
  std::memcpy(payload + kSmb1HeaderSize, body, body_size);

  Smb1ReqCtx* request = nullptr;
  status = Smb1Ctx_ReqCtx_Create(cmd->Msg->Conn, &request);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("Smb1Ctx_ReqCtx_Create", status);
  } else {
    request->SelfCreated = 1;
    status = SmbStreamInject(cmd->Msg->Conn->Stream, 1, frame);
    if (NT_SUCCESS(status)) {
      status = Smb1Ctx_ReqCtx_Register(request, pid, mid);
      if (!NT_SUCCESS(status)) LOG_FAILED("Smb1Ctx_ReqCtx_Register", status);
    }
    if (!NT_SUCCESS(status)) Smb1Ctx_ReqCtx_Remove(request);
    obj_release(request);
  }
  frame->ops->release(frame);
  return status;
}

NTSTATUS Smb1SrvProxy_FailWithRowStatus(Smb1CmdCtx* cmd) {
  const ULONG status = cmd->RowParam != nullptr ? static_cast<ULONG>(*cmd->RowParam) : 0;
  LOG_WARN("Failing command %#x request with status=0x%08X", ULONG{cmd->Command}, status);
  return Smb1_CmdCtx_ScheduleFailureResponse(cmd, status);
}

NTSTATUS Smb1SrvProxy_FailFatal(Smb1CmdCtx* cmd) {
  const ULONG status = cmd->RowParam != nullptr && *cmd->RowParam != 0 ? static_cast<ULONG>(*cmd->RowParam)
                                                                       : static_cast<ULONG>(STATUS_SMB1_FATAL);
  LOG_ERR("Fatal processing error (cmd=%#x status=0x%08X)", ULONG{cmd->Command}, status);
  return STATUS_SMB1_FATAL;
}

NTSTATUS Smb1SrvProxy_SkipResponseToSelfCreatedRequest(Smb1CmdCtx* cmd) {
  Smb1ReqCtx* request = Smb1_CmdCtx_GetLoadedRequestContext(cmd);
  if (request != nullptr && request->SelfCreated != 0) {
    LOG_DBG("Skipping response to self-created request");
    cmd->Continue = 0;
    cmd->Stop = 1;
  } else {
    cmd->Continue = 1;
  }
  if (request != nullptr) obj_release(request);
  return STATUS_SUCCESS;
}
