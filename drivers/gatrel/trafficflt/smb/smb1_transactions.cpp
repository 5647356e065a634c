// The SMB1 proxy's transaction handlers: the transaction header of TRANSACTION, TRANSACTION2 and
// NT_TRANSACT messages, the sub-tables that route each sub-command to the share, pipe and file
// checks of the plain commands, and the request context carried over secondary requests and
// interim responses (see smb1_handlers.h). Kernel mode, up to DISPATCH_LEVEL.

#include <cstring>

#include "common/log.h"
#include "common/string_buffers.h"
#include "km/status.h"
#include "smb1_handlers.h"
#include "smb_tools.h"

namespace {

// Passed as the row status of SET_FS_INFORMATION in the TRANSACTION2 request table.
constexpr ULONG kStatusNotSupported = 0xC00000BB;

// Where a transaction header keeps its fields: byte offsets in the parameter words, kNoField for
// a field the header lacks (read as 0).
constexpr UCHAR kNoField = 0xFF;
// One layout covers each header shape, so a single reader (Smb1FillRecord) serves TRANSACTION,
// TRANSACTION2 and NT_TRANSACT in both directions.
struct Smb1TransLayout {
  const char* name;   // of the header, for the log line of a failed read
  UCHAR size;         // bytes
  UCHAR field_bytes;  // 2 or 4
  UCHAR total_params;
  UCHAR total_data;
  UCHAR param_count;
  UCHAR param_offset;
  UCHAR param_displacement;
  UCHAR data_count;
  UCHAR data_offset;
  UCHAR data_displacement;
  UCHAR setup_count;  // a byte; the setup words follow the header
};
// Used for both TRANSACTION and TRANSACTION2 requests. This header carries no displacements, so
// those fields read as 0.
constexpr Smb1TransLayout kTransRequest = {"trans_req_params", 28, 2, 0, 2, 18, 20, kNoField, 22, 24, kNoField, 26};
// Used for the responses of both TRANSACTION and TRANSACTION2. Its displacements also read as 0.
constexpr Smb1TransLayout kTrans2Response = {"trans_resp_params", 20, 2, 0, 2, 6, 8, kNoField, 12, 14, kNoField, 18};
// NT_TRANSACT fields are 32-bit and begin at odd offsets. Smb1TransU32 builds them from two 16-bit
// reads, so alignment does not matter.
constexpr Smb1TransLayout kNtTransRequest = {
    "nt_trans_req_params", 38, 4, 3, 7, 19, 23, kNoField, 27, 31, kNoField, 35};
// The only layout with displacements; here every count, offset and displacement is a 32-bit field.
constexpr Smb1TransLayout kNtTransResponse = {"nt_trans_resp_params", 36, 4, 3, 7, 11, 15, 19, 23, 27, 31, 35};
// Equal to the largest layout size (kNtTransRequest's 38), so one header buffer fits every layout.
constexpr ULONG64 kTransHeaderMax = 38;
// Lies inside the 38-byte NT request header, right after the setup-count byte at 35. It is read
// from the header buffer once the record is filled.
constexpr ULONG kNtTransFunction = 36;  // NT_TRANSACT request's Function (u16)

// The remote administration pipe, compared as sent.
constexpr WCHAR kRapPipe[] = u"\\PIPE\\LANMAN";
// Twelve characters, compared as exact bytes, so the comparison is case-sensitive.
constexpr ULONG64 kRapPipeChars = 12;

// The low half comes from `at` and the high half from `at + 2`.
ULONG Smb1TransU32(const UCHAR* bytes, ULONG at) {
  return ULONG{Smb1_HeaderU16(bytes, at)} | ULONG{Smb1_HeaderU16(bytes, at + 2)} << 16;
}

// A field the layout lacks reads as 0, so a record's displacements stay 0 for headers without
// them.
ULONG64 Smb1TransField(const UCHAR* header, const Smb1TransLayout& layout, UCHAR at) {
  if (at == kNoField) return 0;
  return layout.field_bytes == 4 ? ULONG64{Smb1TransU32(header, at)} : ULONG64{Smb1_HeaderU16(header, at)};
}

// A block's offset in the item: the header's start plus the wire offset, 0 for an empty block.
ULONG64 Smb1TransBlock(const Smb1CmdCtx* cmd, ULONG64 count, ULONG64 wire_offset) {
  // Wire offsets count from the message start. With Msg->Offset 100 and wire offset 68 the block
  // sits at 168. An empty block gets 0 whatever the wire says.
  return count != 0 ? cmd->Msg->Offset + wire_offset : 0;
}

// Reads the header the layout describes from the parameter words into `header` (kTransHeaderMax
// bytes), fills the record from it and validates the record.
NTSTATUS Smb1FillRecord(Smb1CmdCtx* cmd, Smb1TransRecord* record, const Smb1TransLayout& layout, UCHAR* header) {
  // The size check comes before the read, so the header never extends past the command's parameter
  // words.
  if (cmd->ParamBytes < layout.size) {
    LOG_FAILED("params size validation", STATUS_FF_MALFORMED_DATA);
    return STATUS_FF_MALFORMED_DATA;
  }
  NTSTATUS status = ff_data_read(cmd->Msg->Item, cmd->ParamOffset, header, layout.size, nullptr);
  if (!NT_SUCCESS(status)) {
    LOG_ERR("ff_data_read(%s) failed: 0x%08X", layout.name, static_cast<ULONG>(status));
    return status;
  }
  *record = {};
  record->TotalParamCount = Smb1TransField(header, layout, layout.total_params);
  record->TotalDataCount = Smb1TransField(header, layout, layout.total_data);
  record->ParamCount = Smb1TransField(header, layout, layout.param_count);
  record->ParamOffset = Smb1TransBlock(cmd, record->ParamCount, Smb1TransField(header, layout, layout.param_offset));
  record->ParamDisplacement = Smb1TransField(header, layout, layout.param_displacement);
  record->DataCount = Smb1TransField(header, layout, layout.data_count);
  record->DataOffset = Smb1TransBlock(cmd, record->DataCount, Smb1TransField(header, layout, layout.data_offset));
  record->DataDisplacement = Smb1TransField(header, layout, layout.data_displacement);
  // The setup words follow the fixed header directly inside the parameter words.
  record->SetupOffset = cmd->ParamOffset + layout.size;
  // The header gives setup as a word count in one byte; a count of 3 means 6 bytes.
  record->SetupBytes = 2 * ULONG64{header[layout.setup_count]};
  // Validation runs last, once every offset and count is in the record.
  status = ValidateTransReqProcessingCtx(cmd, record);
  if (!NT_SUCCESS(status)) LOG_FAILED("ValidateTransReqProcessingCtx", status);
  return status;
}

// The block [offset, offset + count) lies inside the command's data bytes.
BOOLEAN Smb1BlockInData(const Smb1CmdCtx* cmd, ULONG64 offset, ULONG64 count) {
  // An empty block always passes, including the 0 offset Smb1TransBlock gives it.
  if (count == 0) return TRUE;
  const ULONG64 data_end = cmd->DataOffset + cmd->ByteCount;
  // Subtracting from the end, instead of adding `offset + count`, cannot overflow. With DataOffset
  // 100 and ByteCount 50 the end is 150, so offset 140 with count 20 fails (20 > 10).
  return offset >= cmd->DataOffset && offset <= data_end && count <= data_end - offset;
}

// The sub-command of a request's first setup word.
NTSTATUS Smb1ReadSubcommand(Smb1CmdCtx* cmd, Smb1TransRecord* record) {
  // Without setup words Subcommand keeps the 0 set by Smb1FillRecord.
  if (record->SetupBytes == 0) return STATUS_SUCCESS;
  UCHAR word[2] = {};
  const NTSTATUS status = ff_data_read(cmd->Msg->Item, record->SetupOffset, word, sizeof(word), nullptr);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("ff_data_get_uint16_le(func)", status);
    return status;
  }
  record->Subcommand = Smb1_HeaderU16(word, 0);
  LOG_DBG2(" - func=%u", ULONG{record->Subcommand});
  return STATUS_SUCCESS;
}

using Smb1FillRoutine = NTSTATUS (*)(Smb1CmdCtx* cmd, Smb1TransRecord* record);

// Fills a record with `fill` (`subcommand`, when given, replacing the message's), attaches it to
// the command while the sub-table runs, and runs it.
NTSTATUS Smb1RunSubtable(Smb1CmdCtx* cmd, Smb1FillRoutine fill, const char* fill_name, const USHORT* subcommand) {
  // The record lives on the stack. `cmd->Trans` points to it only during Trans_Execute_Handlers
  // and is cleared before returning, so no handler may keep that pointer.
  Smb1TransRecord record = {};
  NTSTATUS status = fill(cmd, &record);
  if (!NT_SUCCESS(status)) {
    LOG_ERR("%s failed: 0x%08X", fill_name, static_cast<ULONG>(status));
    return status;
  }
  // Responses pass the request's saved sub-command here, since their own header does not supply
  // one.
  if (subcommand != nullptr) record.Subcommand = *subcommand;
  cmd->Trans = &record;
  status = Trans_Execute_Handlers(cmd);
  if (!NT_SUCCESS(status)) LOG_FAILED("Trans_Execute_Handlers", status);
  cmd->Trans = nullptr;
  return status;
}

// A response: an interim one keeps the request's context for the final one, which runs the
// response sub-table under the request's sub-command.
NTSTATUS Smb1RunResponse(Smb1CmdCtx* cmd, const char* name, const char* interim_line, Smb1FillRoutine fill) {
  // A response with no parameter words is interim. It carries the request context forward so the
  // final response can still load it.
  if (cmd->WordCount == 0) {
    LOG_DBG("%s", interim_line);
    return Smb1SrvProxy_CompleteCommand(cmd, Smb1_CmdCtx_ReapplyRequestContext(cmd));
  }
  // When no request context was saved, the response completes without running any sub-table.
  Smb1ReqCtx* request = Smb1_CmdCtx_GetLoadedRequestContext(cmd);
  if (request == nullptr) return Smb1SrvProxy_CompleteCommand(cmd, STATUS_SUCCESS);
  Smb1LogCommand(cmd, name);
  const NTSTATUS status = Smb1RunSubtable(cmd, fill, "FillTransRespProcessingCtx", &request->Subcommand);
  // Drops the reference obtained from Smb1_CmdCtx_GetLoadedRequestContext, once the sub-table has
  // run.
  obj_release(request);
  return Smb1SrvProxy_CompleteCommand(cmd, status);
}

// Rows of the sub-tables.
constexpr SmbTransSubcommandRow Sub(USHORT subcommand, NTSTATUS (*handler)(Smb1CmdCtx*), ULONG64 param = 0,
                                    ULONG64 flags = 0) {
  // `param` and `flags` default to 0, so a row without them gives its handler no location and no
  // completeness checks.
  return {subcommand, handler, param, flags};
}

// A location is its kind shifted to bits 24 and up, with a byte offset in the low bits.
// kFidInSetup1 is setup byte 2 (the second setup word), and kNameInParams6 is parameter byte 6.
constexpr ULONG64 kFidInSetup1 = (ULONG64{kSmbLocTransSetup} << 24) | 2;
constexpr ULONG64 kNameInData = ULONG64{kSmbLocData} << 24;
constexpr ULONG64 kNameInParams6 = (ULONG64{kSmbLocTransParams} << 24) | 6;
constexpr ULONG64 kFidInParams0 = ULONG64{kSmbLocTransParams} << 24;
constexpr ULONG64 kFidInSetup2 = (ULONG64{kSmbLocTransSetup} << 24) | 4;

}  // namespace

// Location words in the same kind-and-offset form, passed to the open handlers through the row's
// param.
const Smb1CreateDescriptor gSmb1Trans2Open2Descriptor = {0, (kSmbLocTransParams << 24) | 28, kSmbLocMessage << 24, 0,
                                                         kSmbLocTransParams << 24};
const Smb1CreateDescriptor gSmb1NtTransactCreateDescriptor = {0, (kSmbLocTransParams << 24) | 53, kSmbLocMessage << 24,
                                                              (kSmbLocTransParams << 24) | 44,
                                                              (kSmbLocTransParams << 24) | 2};

// Trans_Execute_Handlers takes the first matching row and stops at the empty row. The
// kSmbTransAnySubcommand catch-all therefore must stay last, just before `{}`.
const SmbTransSubcommandRow gSmb1TransactionSubcommands[] = {
    Sub(0x01, Smb1SrvProxy_SomeOpOnFile_Req, kFidInSetup1),  // SET_NMPIPE_STATE
    Sub(0x11, Smb1SrvProxy_SomeOpOnFile_Req, kFidInSetup1),  // RAW_READ_NMPIPE
    Sub(0x21, Smb1SrvProxy_SomeOpOnFile_Req, kFidInSetup1),  // QUERY_NMPIPE_STATE
    Sub(0x22, Smb1SrvProxy_SomeOpOnFile_Req, kFidInSetup1),  // QUERY_NMPIPE_INFO
    Sub(0x23, Smb1SrvProxy_SomeOpOnFile_Req, kFidInSetup1),  // PEEK_NMPIPE
    Sub(0x26, Smb1SrvProxy_SomeOpOnFile_Req, kFidInSetup1),  // TRANSACT_NMPIPE
    Sub(0x31, Smb1SrvProxy_SomeOpOnFile_Req, kFidInSetup1),  // RAW_WRITE_NMPIPE
    Sub(0x36, Smb1SrvProxy_SomeOpOnFile_Req, kFidInSetup1),  // READ_NMPIPE
    Sub(0x37, Smb1SrvProxy_SomeOpOnFile_Req, kFidInSetup1),  // WRITE_NMPIPE
    Sub(0x53, Smb1SrvProxy_SomeOpOnName_Req, kNameInData),   // WAIT_NMPIPE
    Sub(0x54, Smb1SrvProxy_SomeOpOnName_Req, kNameInData),   // CALL_NMPIPE
    Sub(kSmbTransAnySubcommand, Smb1SrvProxy_SomeOpOnTree_Req), {},
};

const SmbTransSubcommandRow gSmb1Trans2RequestSubcommands[] = {
    Sub(0x00, Smb1SrvProxy_Open_Req, Smb1RowPointer(&gSmb1Trans2Open2Descriptor), kSmbTransHaveAllParams),  // OPEN2
    Sub(0x01, Smb1SrvProxy_SomeOpOnTree_Req),                                          // FIND_FIRST2
    Sub(0x02, Smb1SrvProxy_SomeOpOnTree_Req),                                          // FIND_NEXT2
    Sub(0x03, Smb1SrvProxy_SomeOpOnTree_Req),                                          // QUERY_FS_INFORMATION
    Sub(0x04, Smb1SrvProxy_FailWithRowStatus, kStatusNotSupported),                    // SET_FS_INFORMATION
    Sub(0x05, Smb1SrvProxy_SomeOpOnName_Req, kNameInParams6, kSmbTransHaveAllParams),  // QUERY_PATH_INFORMATION
    Sub(0x06, Smb1SrvProxy_SomeOpOnName_Req, kNameInParams6, kSmbTransHaveAllParams),  // SET_PATH_INFORMATION
    Sub(0x07, Smb1SrvProxy_SomeOpOnFile_Req, kFidInParams0),                           // QUERY_FILE_INFORMATION
    Sub(0x08, Smb1SrvProxy_SomeOpOnFile_Req, kFidInParams0),                           // SET_FILE_INFORMATION
    Sub(0x09, Smb1SrvProxy_FailWithRowStatus, kSmb1StatusNotImplemented),              // FSCTL
    Sub(0x0A, Smb1SrvProxy_FailWithRowStatus, kSmb1StatusNotImplemented),              // IOCTL2
    Sub(0x0B, Smb1SrvProxy_FailWithRowStatus, kSmb1StatusNotImplemented),              // FIND_NOTIFY_FIRST
    Sub(0x0C, Smb1SrvProxy_FailWithRowStatus, kSmb1StatusNotImplemented),              // FIND_NOTIFY_NEXT
    Sub(0x0D, Smb1SrvProxy_SomeOpOnTree_Req),                                          // CREATE_DIRECTORY
    Sub(0x0E, Smb1SrvProxy_FailWithRowStatus, kSmb1StatusNotImplemented),              // SESSION_SETUP
    Sub(0x0F, Smb1SrvProxy_FailWithRowStatus, kSmb1StatusNotImplemented),
    Sub(0x10, Smb1SrvProxy_SomeOpOnTree_Req),                              // GET_DFS_REFERRAL
    Sub(0x11, Smb1SrvProxy_FailWithRowStatus, kSmb1StatusNotImplemented),  // REPORT_DFS_INCONSISTENCY
    Sub(kSmbTransAnySubcommand, Smb1SrvProxy_SomeOpOnTree_Req),
    {},
};

// Response tables list only the open sub-commands. Any other response matches no row and passes
// with success.
const SmbTransSubcommandRow gSmb1Trans2ResponseSubcommands[] = {
    Sub(0x00, Smb1SrvProxy_Open_Resp, Smb1RowPointer(&gSmb1Trans2Open2Descriptor)),
    {},
};

const SmbTransSubcommandRow gSmb1NtTransactRequestSubcommands[] = {
    Sub(0x01, Smb1SrvProxy_Open_Req, Smb1RowPointer(&gSmb1NtTransactCreateDescriptor),
        kSmbTransHaveAllParams),                                           // CREATE
    Sub(0x02, Smb1SrvProxy_SomeOpOnFile_Req, kFidInSetup2),                // IOCTL
    Sub(0x03, Smb1SrvProxy_SomeOpOnFile_Req, kFidInParams0),               // SET_SECURITY_DESC
    Sub(0x04, Smb1SrvProxy_SomeOpOnTree_Req),                              // NOTIFY_CHANGE
    Sub(0x05, Smb1SrvProxy_FailWithRowStatus, kSmb1StatusNotImplemented),  // RENAME
    Sub(0x06, Smb1SrvProxy_SomeOpOnFile_Req, kFidInParams0),               // QUERY_SECURITY_DESC
    Sub(0x07, Smb1SrvProxy_SomeOpOnFile_Req, kFidInParams0),               // QUERY_QUOTA
    Sub(0x08, Smb1SrvProxy_SomeOpOnFile_Req, kFidInParams0),               // SET_QUOTA
    Sub(kSmbTransAnySubcommand, Smb1SrvProxy_SomeOpOnTree_Req),
    {},
};

const SmbTransSubcommandRow gSmb1NtTransactResponseSubcommands[] = {
    Sub(0x01, Smb1SrvProxy_Open_Resp, Smb1RowPointer(&gSmb1NtTransactCreateDescriptor)),
    {},
};

// The setup words must end inside the parameter words, and the parameter and data blocks must lie
// inside the data bytes.
NTSTATUS ValidateTransReqProcessingCtx(Smb1CmdCtx* cmd, Smb1TransRecord* record) {
  const ULONG64 params_end = cmd->ParamOffset + cmd->ParamBytes;
  // The offset is compared to the end before subtracting, so `params_end - SetupOffset` cannot
  // wrap.
  if (record->SetupBytes != 0 &&
      (record->SetupOffset > params_end || record->SetupBytes > params_end - record->SetupOffset)) {
    LOG_FAILED("setup validation", STATUS_FF_MALFORMED_DATA);
    return STATUS_FF_MALFORMED_DATA;
  }
  if (!Smb1BlockInData(cmd, record->ParamOffset, record->ParamCount)) {
    LOG_FAILED("tr_params validation", STATUS_FF_MALFORMED_DATA);
    return STATUS_FF_MALFORMED_DATA;
  }
  if (!Smb1BlockInData(cmd, record->DataOffset, record->DataCount)) {
    LOG_FAILED("tr_data validation", STATUS_FF_MALFORMED_DATA);
    return STATUS_FF_MALFORMED_DATA;
  }
  return STATUS_SUCCESS;
}

// TRANSACTION and TRANSACTION2 requests take their sub-command from the first setup word.
NTSTATUS FillTransReqProcessingCtx(Smb1CmdCtx* cmd, Smb1TransRecord* record) {
  UCHAR header[kTransHeaderMax] = {};
  NTSTATUS status = Smb1FillRecord(cmd, record, kTransRequest, header);
  if (NT_SUCCESS(status)) status = Smb1ReadSubcommand(cmd, record);
  return status;
}

NTSTATUS FillTransRespProcessingCtx(Smb1CmdCtx* cmd, Smb1TransRecord* record) {
  UCHAR header[kTransHeaderMax] = {};
  return Smb1FillRecord(cmd, record, kTrans2Response, header);
}

// NT_TRANSACT requests take their sub-command from the header's Function field, not from the setup
// words.
NTSTATUS FillNtTransReqProcessingCtx(Smb1CmdCtx* cmd, Smb1TransRecord* record) {
  UCHAR header[kTransHeaderMax] = {};
  const NTSTATUS status = Smb1FillRecord(cmd, record, kNtTransRequest, header);
  if (NT_SUCCESS(status)) record->Subcommand = Smb1_HeaderU16(header, kNtTransFunction);
  return status;
}

NTSTATUS FillNtTransRespProcessingCtx(Smb1CmdCtx* cmd, Smb1TransRecord* record) {
  UCHAR header[kTransHeaderMax] = {};
  return Smb1FillRecord(cmd, record, kNtTransResponse, header);
}

// The command row's param holds the sub-table address as a ULONG64. With no table or no attached
// record, the command passes unchecked.
NTSTATUS Trans_Execute_Handlers(Smb1CmdCtx* cmd) {
  const ULONG64* command_param = cmd->RowParam;
  const auto* table =
      command_param != nullptr ? reinterpret_cast<const SmbTransSubcommandRow*>(*command_param) : nullptr;
  const Smb1TransRecord* record = cmd->Trans;
  if (table == nullptr || record == nullptr) return STATUS_SUCCESS;
  for (const SmbTransSubcommandRow* row = table; row->Handler != nullptr; ++row) {
    if (row->Subcommand != record->Subcommand && row->Subcommand != kSmbTransAnySubcommand) continue;
    // A row with kSmbTransHaveAllParams needs every parameter byte in this message. For example,
    // ParamCount 10 of TotalParamCount 30 fails with STATUS_INVALID_PARAMETER.
    if ((row->Flags & kSmbTransHaveAllParams) != 0 && record->ParamCount != record->TotalParamCount) {
      LOG_FAILED("'have all tr_params' check", STATUS_INVALID_PARAMETER);
      return STATUS_INVALID_PARAMETER;
    }
    if ((row->Flags & kSmbTransHaveAllData) != 0 && record->DataCount != record->TotalDataCount) {
      LOG_FAILED("'have all tr_data' check", STATUS_INVALID_PARAMETER);
      return STATUS_INVALID_PARAMETER;
    }
    // The handler sees the matched row's param, read through helpers such as Smb1RowLocation. The
    // command's own param is restored afterwards, so the table lookup stays valid.
    cmd->RowParam = &row->Param;
    const NTSTATUS status = row->Handler(cmd);
    cmd->RowParam = command_param;
    // The response finds its row by the request's sub-command.
    if (cmd->ToSave != nullptr) cmd->ToSave->Subcommand = record->Subcommand;
    return status;
  }
  return STATUS_SUCCESS;
}

// Parses the pipe part of the name and returns the status of Smb1_CheckPipeAccess.
NTSTATUS HandleRapTransRequest(Smb1CmdCtx* cmd, UNICODE_STRING* name) {
  LOG_DBG2(" - pipe access to \\PIPE\\LANMAN (RAP)");
  UNICODE_STRING pipe = {};
  const NTSTATUS status = Smb_ParsePipeName(name, &pipe);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("Smb_ParsePipeName", status);
    return status;
  }
  BOOLEAN denied = FALSE;
  return Smb1_CheckPipeAccess(cmd, &pipe, &denied);
}

NTSTATUS Smb1SrvProxy_Transact_Req(Smb1CmdCtx* cmd) {
  Smb1LogCommand(cmd, "Transact/Transact2");
  UNICODE_STRING name = {};
  NTSTATUS status = STATUS_SUCCESS;
  BOOLEAN rap = FALSE;
  // Only TRANSACTION carries a name at the start of its data bytes. Flags 0 leaves the encoding to
  // Flags2, and the pad is aligned to the low byte of the message offset.
  if (cmd->Command == kSmb1CmdTransaction) {
    ULONG64 next = 0;
    status = ParseAnyStringToUnicode(cmd->Msg, cmd->DataOffset, cmd->ByteCount, 0, static_cast<UCHAR>(cmd->Msg->Offset),
                                     &name, &next);
    if (!NT_SUCCESS(status)) {
      LOG_FAILED("ParseAnyStringToUnicode", status);
      return Smb1SrvProxy_CompleteCommand(cmd, status);
    }
    // Exact byte match of 24 bytes against the RAP pipe name. Any other name goes through the
    // sub-table.
    rap = name.Length == kRapPipeChars * sizeof(WCHAR) && std::memcmp(name.Buffer, kRapPipe, name.Length) == 0;
  }
  if (rap) {
    status = HandleRapTransRequest(cmd, &name);
    if (!NT_SUCCESS(status)) LOG_FAILED("HandleRapTransRequest", status);
  } else {
    status = Smb1RunSubtable(cmd, FillTransReqProcessingCtx, "FillTransReqProcessingCtx", nullptr);
  }
  // Releases the name on both paths; for TRANSACTION2 the string is still the zeroed one set
  // above.
  ustr_free(&name);
  return Smb1SrvProxy_CompleteCommand(cmd, status);
}

// NT_TRANSACT requests skip the name step and go straight to the sub-table keyed by Function.
NTSTATUS Smb1SrvProxy_NtTransact_Req(Smb1CmdCtx* cmd) {
  Smb1LogCommand(cmd, "NtTransact");
  const NTSTATUS status = Smb1RunSubtable(cmd, FillNtTransReqProcessingCtx, "FillTransReqProcessingCtx", nullptr);
  return Smb1SrvProxy_CompleteCommand(cmd, status);
}

NTSTATUS Smb1SrvProxy_TransactSecondary_Req(Smb1CmdCtx* cmd) {
  // No check: the primary request's context goes on to the final response.
  return Smb1SrvProxy_CompleteCommand(cmd, Smb1_CmdCtx_ReapplyRequestContext(cmd));
}

// Both TRANSACTION and TRANSACTION2 responses go through the TRANSACTION2 response layout and the
// response sub-table set on the command.
NTSTATUS Smb1SrvProxy_Transact_Resp(Smb1CmdCtx* cmd) {
  return Smb1RunResponse(cmd, "Transact/Transact2", "Trans/Trans2: skipping interim response",
                         FillTransRespProcessingCtx);
}

NTSTATUS Smb1SrvProxy_NtTransact_Resp(Smb1CmdCtx* cmd) {
  return Smb1RunResponse(cmd, "NtTransact", "NtTransact: skipping interim response", FillNtTransRespProcessingCtx);
}
