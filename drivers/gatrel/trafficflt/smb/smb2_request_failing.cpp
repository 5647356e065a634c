// The SMB2 processor's refusal of client requests, its own requests to the server, the hiding of
// their answers and the hand-over of the credits granted in them (see smb2_processing.h). Kernel
// mode, up to DISPATCH_LEVEL.

#include <cstring>

#include "common/log.h"
#include "km/status.h"
#include "smb2_processing.h"
#include "smb_internal.h"
#include "smb_transports.h"

namespace {

// The body of ECHO, LOGOFF and TREE_DISCONNECT: StructureSize 4, Reserved 0.
constexpr UCHAR kSmb2ShortBody[4] = {4, 0, 0, 0};
constexpr ULONG64 kSmb2CloseBodySize = 24;
constexpr USHORT kSmb2CreditLimit = 0x7FFF;
// Credits of an own request that the client was already given.
constexpr USHORT kSmb2OwnRequestCredits = 1;

BOOLEAN Smb2IsNullId(ULONG64 id) { return id == 0 || id == ~0ull; }

// The request that the first MessageId goes to, when `status` names an object the server is to
// drop: 0 none, else the outcome of the own request.
NTSTATUS Smb2SendCleanupRequest(Smb2CmdCtx* cmd, NTSTATUS status, BOOLEAN* sent) {
  const Smb2ChainCtx* chain = cmd->Chain;
  const ULONG64 message_id = Smb2MessageId(cmd);
  *sent = FALSE;
  if (Smb2IsNullId(chain->SessionId)) return STATUS_SUCCESS;
  NTSTATUS generated = STATUS_SUCCESS;
  if (status == STATUS_SMB2_USER_SESSION_DELETED) {
    *sent = TRUE;
    generated = Smb2SrvProxy_GenerateLogoffRequest(cmd, message_id, chain->SessionId);
    if (!NT_SUCCESS(generated)) LOG_FAILED("Smb2SrvProxy_GenerateLogoffRequest", generated);
  } else if (chain->TreeId == 0 || chain->TreeId == 0xFFFFFFFF) {
    return STATUS_SUCCESS;
  } else if (status == STATUS_SMB2_NETWORK_NAME_DELETED) {
    *sent = TRUE;
    generated = Smb2SrvProxy_GenerateTreeDisconnectRequest(cmd, message_id, chain->SessionId, chain->TreeId);
    if (!NT_SUCCESS(generated)) LOG_FAILED("Smb2SrvProxy_GenerateTreeDisconnectRequest", generated);
  } else if (status == STATUS_SMB2_FILE_CLOSED && !Smb2IsNullFileId(chain->FileId)) {
    *sent = TRUE;
    generated =
        Smb2SrvProxy_GenerateCloseFileRequest(cmd, message_id, chain->SessionId, chain->TreeId, &chain->FileId);
    if (!NT_SUCCESS(generated)) LOG_FAILED("Smb2SrvProxy_GenerateCloseFileRequest", generated);
  }
  return generated;
}

}  // namespace

NTSTATUS Smb2SrvProxy_FailRequest(Smb2CmdCtx* cmd, NTSTATUS status) {
  const USHORT charge = SmbGetLe<USHORT>(cmd->Hdr + kSmb2HdrCreditCharge);
  const ULONG used = charge != 0 ? charge : 1;  // the MessageIds and credits the request took
  const ULONG64 message_id = Smb2MessageId(cmd);
  Smb2ChainCtx* chain = cmd->Chain;
  LOG_DBG(
      "Smb2SrvProxy_FailRequest Command=%#x MessageId=%#I64x SessionID=%#I64x TreeID=%#x FileId=[%#I64x, %#I64x] "
      "Status=%#x",
      Smb2Command(cmd), message_id, chain->SessionId, chain->TreeId, chain->FileId.Persistent, chain->FileId.Volatile,
      static_cast<ULONG>(status));
  cmd->Absorbed = 1;
  BOOLEAN cleanup = FALSE;
  NTSTATUS result = Smb2SendCleanupRequest(cmd, status, &cleanup);
  if (!NT_SUCCESS(result)) return result;
  for (ULONG m = cleanup ? 1 : 0; m < used; ++m) {
    result = Smb2SrvProxy_GenerateDummyEcho(cmd, message_id + m);
    if (!NT_SUCCESS(result)) {
      LOG_FAILED("Smb2SrvProxy_GenerateDummyEcho", result);
      return result;
    }
  }
  result = Smb2SrvProxy_SendFailureResponse(cmd, status, static_cast<USHORT>(used));
  if (!NT_SUCCESS(result)) {
    LOG_FAILED("Smb2SrvProxy_SendFailureResponse", result);
    return result;
  }
  chain->ChainStatus = STATUS_INVALID_PARAMETER;
  return STATUS_SUCCESS;
}

NTSTATUS Smb2SrvProxy_SendFailureResponse(Smb2CmdCtx* cmd, NTSTATUS status, USHORT credit_response) {
  LOG_DBG2("Smb2SrvProxy_SendFailureResponse: Command=%#x MessageId=%#I64x Status=%#x CreditResponse=%u",
           Smb2Command(cmd), Smb2MessageId(cmd), static_cast<ULONG>(status), ULONG{credit_response});
  FFDataItem* frame = nullptr;
  PUCHAR payload = nullptr;
  NTSTATUS result = SmbTransp_CreateFrame(kSmb2HeaderSize + kSmb2ErrorBodySize, &frame, &payload);
  if (!NT_SUCCESS(result)) {
    LOG_FAILED("SmbTransp_CreateFrame", result);
    return result;
  }
  std::memcpy(payload, cmd->Hdr, kSmb2HeaderSize);
  const ULONG flags = SmbGetLe<ULONG>(cmd->Hdr + kSmb2HdrFlags);
  SmbPutLe<ULONG>(payload + kSmb2HdrFlags, (flags & ~kSmb2FlagRelatedOperations) | kSmb2FlagServerToRedir);
  SmbPutLe<ULONG>(payload + kSmb2HdrStatus, static_cast<ULONG>(status));
  SmbPutLe<ULONG>(payload + kSmb2HdrNextCommand, 0);
  SmbPutLe<USHORT>(payload + kSmb2HdrCredits, credit_response);
  std::memset(payload + kSmb2HdrSignature, 0, kSmb2HeaderSize - kSmb2HdrSignature);
  PUCHAR body = payload + kSmb2HeaderSize;
  std::memset(body, 0, kSmb2ErrorBodySize);
  body[0] = static_cast<UCHAR>(kSmb2ErrorBodySize);
  result = SmbStreamInject(cmd->Conn->Stream, 0, frame);
  frame->ops->release(frame);
  return result;
}

NTSTATUS Smb2SrvProxy_GenerateRequest(Smb2CmdCtx* cmd, ULONG64 message_id, ULONG64 session_id, ULONG tree_id,
                                      USHORT command, const UCHAR* body, ULONG64 body_size) {
  LOG_DBG2(
      "Smb2SrvProxy_GenerateRequest: MessageId=%#I64x nSessionId=%#I64x nTreeId=%#x nCommand=%#x "
      "ExtraCreditsToSave=%u",
      message_id, session_id, tree_id, ULONG{command}, ULONG{kSmb2OwnRequestCredits});
  FFDataItem* frame = nullptr;
  PUCHAR payload = nullptr;
  NTSTATUS status = SmbTransp_CreateFrame(kSmb2HeaderSize + body_size, &frame, &payload);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("SmbTransp_CreateFrame", status);
    return status;
  }
  std::memset(payload, 0, kSmb2HeaderSize);
  payload[0] = 0xFE;
  payload[1] = 'S';
  payload[2] = 'M';
  payload[3] = 'B';
  SmbPutLe<USHORT>(payload + kSmb2HdrStructureSize, static_cast<USHORT>(kSmb2HeaderSize));
  const USHORT charge = SmbGetLe<USHORT>(cmd->Hdr + kSmb2HdrCreditCharge);
  SmbPutLe<USHORT>(payload + kSmb2HdrCreditCharge, charge != 0 ? 1 : 0);
  SmbPutLe<USHORT>(payload + kSmb2HdrCommand, command);
  SmbPutLe<USHORT>(payload + kSmb2HdrCredits, kSmb2OwnRequestCredits);
  SmbPutLe<ULONG64>(payload + kSmb2HdrMessageId, message_id);
  SmbPutLe<ULONG>(payload + kSmb2HdrProcessId, kSmb2OwnProcessId);
  SmbPutLe<ULONG>(payload + kSmb2HdrTreeId, tree_id);
  SmbPutLe<ULONG64>(payload + kSmb2HdrSessionId, session_id);
  if (body_size != 0) std::memcpy(payload + kSmb2HeaderSize, body, body_size);

  Smb2ReqCtx* request = nullptr;
  status = Smb2Ctx_ReqCtx_Create(cmd->Conn, &request);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("Smb2Ctx_ReqCtx_Create", status);
  } else {
    request->SelfCreated = 1;
    request->ExtraCreditsToSave = kSmb2OwnRequestCredits;
    status = SmbStreamInject(cmd->Conn->Stream, 1, frame);
    if (NT_SUCCESS(status)) {
      status = Smb2Ctx_ReqCtx_Register(request, message_id);
      if (!NT_SUCCESS(status)) LOG_FAILED("Smb2Ctx_ReqCtx_Register", status);
    }
    if (!NT_SUCCESS(status)) {
      const NTSTATUS removed = Smb2Ctx_ReqCtx_Remove(request);
      if (!NT_SUCCESS(removed)) LOG_FAILED("Smb2Ctx_ReqCtx_Remove", removed);
    }
    obj_release(request);
  }
  frame->ops->release(frame);
  return status;
}

NTSTATUS Smb2SrvProxy_GenerateDummyEcho(Smb2CmdCtx* cmd, ULONG64 message_id) {
  LOG_DBG2("Smb2SrvProxy_GenerateDummyEcho: MessageId=%#I64x ExtraCreditsToSave=%u", message_id,
           ULONG{kSmb2OwnRequestCredits});
  const NTSTATUS status =
      Smb2SrvProxy_GenerateRequest(cmd, message_id, 0, 0, kSmb2CmdEcho, kSmb2ShortBody, sizeof(kSmb2ShortBody));
  if (!NT_SUCCESS(status)) LOG_FAILED("Smb2SrvProxy_GenerateRequest", status);
  return status;
}

NTSTATUS Smb2SrvProxy_GenerateLogoffRequest(Smb2CmdCtx* cmd, ULONG64 message_id, ULONG64 session_id) {
  LOG_DBG2("Smb2SrvProxy_GenerateLogoffRequest: MessageId=%#I64x SessionID=%#I64x ExtraCreditsToSave=%u", message_id,
           session_id, ULONG{kSmb2OwnRequestCredits});
  const NTSTATUS status = Smb2SrvProxy_GenerateRequest(cmd, message_id, session_id, 0, kSmb2CmdLogoff, kSmb2ShortBody,
                                                       sizeof(kSmb2ShortBody));
  if (!NT_SUCCESS(status)) LOG_FAILED("Smb2SrvProxy_GenerateRequest", status);
  return status;
}

NTSTATUS Smb2SrvProxy_GenerateTreeDisconnectRequest(Smb2CmdCtx* cmd, ULONG64 message_id, ULONG64 session_id,
                                                    ULONG tree_id) {
  LOG_DBG2(
      "Smb2SrvProxy_GenerateTreeDisconnectRequest: MessageId=%#I64x SessionID=%#I64x TreeID=%#x ExtraCreditsToSave=%u",
      message_id, session_id, tree_id, ULONG{kSmb2OwnRequestCredits});
  const NTSTATUS status = Smb2SrvProxy_GenerateRequest(cmd, message_id, session_id, tree_id, kSmb2CmdTreeDisconnect,
                                                       kSmb2ShortBody, sizeof(kSmb2ShortBody));
  if (!NT_SUCCESS(status)) LOG_FAILED("Smb2SrvProxy_GenerateRequest", status);
  return status;
}

NTSTATUS Smb2SrvProxy_GenerateCloseFileRequest(Smb2CmdCtx* cmd, ULONG64 message_id, ULONG64 session_id, ULONG tree_id,
                                               const Smb2FileId* file_id) {
  LOG_DBG2(
      "Smb2SrvProxy_GenerateCloseFileRequest: MessageId=%#I64x SessionID=%#I64x TreeID=%#x FileId=[%#I64x, %#I64x] "
      "ExtraCreditsToSave=%u",
      message_id, session_id, tree_id, file_id->Persistent, file_id->Volatile, ULONG{kSmb2OwnRequestCredits});
  UCHAR body[kSmb2CloseBodySize] = {};
  SmbPutLe<USHORT>(body, static_cast<USHORT>(kSmb2CloseBodySize));
  SmbPutLe<ULONG64>(body + 8, file_id->Persistent);
  SmbPutLe<ULONG64>(body + 16, file_id->Volatile);
  const NTSTATUS status =
      Smb2SrvProxy_GenerateRequest(cmd, message_id, session_id, tree_id, kSmb2CmdClose, body, sizeof(body));
  if (!NT_SUCCESS(status)) LOG_FAILED("Smb2SrvProxy_GenerateRequest", status);
  return status;
}

NTSTATUS Smb2SrvProxy_FailChainedRequestIfNeeded(Smb2CmdCtx* cmd) {
  const NTSTATUS chain_status = cmd->Chain->ChainStatus;
  if (NT_SUCCESS(chain_status)) {
    cmd->Continue = 1;
    return STATUS_SUCCESS;
  }
  LOG_DBG("Smb2SrvProxy_FailChainedRequestIfNeeded: MessageId=%#I64x", Smb2MessageId(cmd));
  const NTSTATUS status = Smb2SrvProxy_FailRequest(cmd, chain_status);
  if (!NT_SUCCESS(status)) LOG_FAILED("Smb2SrvProxy_FailRequest", status);
  return status;
}

NTSTATUS Smb2SrvProxy_SkipResponseToSelfCreatedRequest(Smb2CmdCtx* cmd) {
  const ULONG64 message_id = Smb2MessageId(cmd);
  Smb2ReqCtx* request = nullptr;
  const NTSTATUS status = Smb2Ctx_ReqCtx_Lookup(cmd->Conn, message_id, &request);
  if (status == STATUS_NOT_FOUND) {
    cmd->Continue = 1;
    return STATUS_SUCCESS;
  }
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("Smb2Ctx_ReqCtx_Lookup", status);
    return STATUS_SUCCESS;
  }
  if (request->SelfCreated != 0) {
    const USHORT credits = SmbGetLe<USHORT>(cmd->Hdr + kSmb2HdrCredits);
    LOG_DBG(
        "Smb2SrvProxy_SkipResponseToSelfCreatedRequest: MessageId=%#I64x SessionId=%#I64x TreeId=%#x Command=%#x "
        "Status=0x%08X",
        message_id, SmbGetLe<ULONG64>(cmd->Hdr + kSmb2HdrSessionId), SmbGetLe<ULONG>(cmd->Hdr + kSmb2HdrTreeId),
        Smb2Command(cmd), SmbGetLe<ULONG>(cmd->Hdr + kSmb2HdrStatus));
    cmd->Absorbed = 1;
    const LONG granted = LONG{credits} - LONG{request->ExtraCreditsToSave};
    const LONG total = Smb2Ctx_ConnCtx_AddCredits(cmd->Conn, granted) + granted;
    LOG_DBG(" - credits granted: %u  total to adjust: %d", ULONG{credits}, total);
    Smb2Ctx_ReqCtx_Remove(request);
  } else {
    cmd->Continue = 1;
  }
  obj_release(request);
  return STATUS_SUCCESS;
}

NTSTATUS Smb2SrvProxy_AdjustCredits(Smb2CmdCtx* cmd) {
  const LONG booked = Smb2Ctx_ConnCtx_ExchangeCredits(cmd->Conn, 0);
  const USHORT credits = SmbGetLe<USHORT>(cmd->Hdr + kSmb2HdrCredits);
  LONG64 change = 0;
  if (booked < 0 && credits > 0) {
    change = -(LONG64{-LONG64{booked}} < credits ? -LONG64{booked} : LONG64{credits});
  } else if (booked > 0 && credits < kSmb2CreditLimit) {
    const LONG64 room = kSmb2CreditLimit - credits;
    change = booked < room ? booked : room;
  }
  LONG kept = booked;
  NTSTATUS status = STATUS_SUCCESS;
  if (change != 0) {
    LOG_DBG("Adjusting credits: CreditResponse=%u adjust_value=%d left_to_adjust=%d", ULONG{credits},
            static_cast<LONG>(change), static_cast<LONG>(booked - change));
    SmbPutLe<USHORT>(cmd->Hdr + kSmb2HdrCredits, static_cast<USHORT>(credits + change));
    status = ff_data_write(cmd->Item, cmd->CmdOffset, cmd->Hdr, kSmb2HeaderSize);
    if (NT_SUCCESS(status)) {
      kept = static_cast<LONG>(booked - change);
      cmd->Continue = 1;
    } else {
      LOG_FAILED("ff_data_write", status);
      SmbPutLe<USHORT>(cmd->Hdr + kSmb2HdrCredits, credits);
    }
  } else {
    cmd->Continue = 1;
  }
  Smb2Ctx_ConnCtx_AddCredits(cmd->Conn, kept);
  return status;
}
