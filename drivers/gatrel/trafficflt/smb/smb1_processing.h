// The SMB1 processor: the walk over one SMB1 message's AndX chain of command blocks, the handler
// tables each block runs through, the request contexts carried from a request to its response, the
// error responses the proxy answers refused requests with, and the clean-up requests it sends the
// server itself.
//
// Message (wire): a 32-byte header (protocol FF 'S' 'M' 'B', command, status, flags, flags2,
// PIDHigh, security features, reserved, TID, PIDLow, UID, MID; see kSmb1Hdr*), then command
// blocks: WordCount (u8), 2 x WordCount bytes of parameters, ByteCount (u16), ByteCount bytes. The
// eight AndX commands with at least two words begin their parameters with AndXCommand (u8, 0xFF
// for none), a reserved byte and AndXOffset (u16, the next block's offset from the header's start).
//
// Statuses: 0 the message passes, STATUS_FF_ABSORBED the proxy answered it (or hid it), an error
// fails the message and with it the stream.
//
// Kernel mode, up to DISPATCH_LEVEL; one stream's messages are processed one at a time.
#pragma once

#include "km/types.h"
#include "smb1_contexts.h"
#include "trafficflt/ff_data.h"
#include "trafficflt/ff_stream.h"
#include "trafficflt/ff_traffic.h"
#include "trafficflt/smb/smb_processors.h"

// The processor's own statuses.
constexpr NTSTATUS STATUS_SMB1_NOT_SMB1 = NTSTATUS_VALUE(0xE0110001);  // the protocol bytes differ
constexpr NTSTATUS STATUS_SMB1_NO_SAVED_CONTEXT =
    NTSTATUS_VALUE(0xE0110003);                                     // a response without its request's context
constexpr NTSTATUS STATUS_SMB1_FATAL = NTSTATUS_VALUE(0xE0110004);  // a row refuses the message
constexpr NTSTATUS STATUS_SMB1_UNKNOWN_UID = NTSTATUS_VALUE(0xE0110005);
constexpr NTSTATUS STATUS_SMB1_UNKNOWN_TID = NTSTATUS_VALUE(0xE0110006);
constexpr NTSTATUS STATUS_SMB1_UNKNOWN_FID = NTSTATUS_VALUE(0xE0110007);

// The header: its size and field offsets.
constexpr ULONG64 kSmb1HeaderSize = 32;
constexpr ULONG kSmb1HdrCommand = 4;
constexpr ULONG kSmb1HdrStatus = 5;
constexpr ULONG kSmb1HdrFlags = 9;
constexpr ULONG kSmb1HdrFlags2 = 10;
constexpr ULONG kSmb1HdrPidHigh = 12;
constexpr ULONG kSmb1HdrSecurity = 14;  // 8 bytes
constexpr ULONG kSmb1HdrTid = 24;
constexpr ULONG kSmb1HdrPidLow = 26;
constexpr ULONG kSmb1HdrUid = 28;
constexpr ULONG kSmb1HdrMid = 30;

constexpr UCHAR kSmb1FlagsReply = 0x80;
constexpr USHORT kSmb1Flags2NtStatus = 0x4000;
constexpr USHORT kSmb1Flags2Unicode = 0x8000;

constexpr UCHAR kSmb1NoCommand = 0xFF;  // AndXCommand: no further block

// Commands the processor itself knows.
constexpr UCHAR kSmb1CmdClose = 0x04;
constexpr UCHAR kSmb1CmdWriteComplete = 0x20;
constexpr UCHAR kSmb1CmdTreeDisconnect = 0x71;
constexpr UCHAR kSmb1CmdLogoffAndX = 0x74;
constexpr UCHAR kSmb1CmdNtCreateAndX = 0xA2;
constexpr UCHAR kSmb1CmdTransaction = 0x25;
constexpr UCHAR kSmb1CmdTransaction2 = 0x32;
constexpr UCHAR kSmb1CmdNtTransact = 0xA0;

// TRANSACTION2's sub-command asking for a DFS referral.
constexpr USHORT kSmb1Trans2GetDfsReferral = 0x10;

// A little-endian u16 of a header copy (or any bytes).
inline USHORT Smb1_HeaderU16(const UCHAR* bytes, ULONG at) {
  return static_cast<USHORT>(bytes[at] | (bytes[at + 1] << 8));
}

// Message directions (Smb1MsgCtx.Direction).
constexpr UCHAR kSmb1FromServer = 0;
constexpr UCHAR kSmb1FromClient = 1;

// A message being processed.
struct Smb1MsgCtx {
  UCHAR Direction;  // kSmb1FromClient or kSmb1FromServer
  FFDataItem* Item;
  ULONG64 Offset;  // of the header's first byte in Item
  ULONG64 Length;
  PUCHAR Header;  // a copy of the 32 header bytes
  Smb1ConnCtx* Conn;
};

// What the blocks of one message share.
struct Smb1ChainCtx {
  Smb1MsgCtx* Msg;
  USHORT Fid;               // set by the handlers that read one
  USHORT UnknownTid;        // the unknown tree a failure names when not the header's (0: the header's)
  Smb1SessionCtx* Session;  // the implicit contexts, referenced
  Smb1TreeCtx* Tree;
  Smb1FileCtx* File;
  Smb1ReqCtx* SavedFirst;  // the contexts saved by the blocks, linked through Next, in chain order
  Smb1ReqCtx* SavedLast;
};

// The transaction header of one TRANSACTION, TRANSACTION2 or NT_TRANSACT message, read by the
// transaction handlers. Offsets are in the item; a block of count 0 has offset 0. Displacements
// place the message's blocks in the whole transaction's.
struct Smb1TransRecord {
  USHORT Subcommand;  // the first setup word, NT_TRANSACT's Function, or the request's for a response
  ULONG64 SetupOffset;
  ULONG64 SetupBytes;
  ULONG64 ParamOffset;
  ULONG64 ParamCount;
  ULONG64 TotalParamCount;
  ULONG64 ParamDisplacement;
  ULONG64 DataOffset;
  ULONG64 DataCount;
  ULONG64 TotalDataCount;
  ULONG64 DataDisplacement;
};

// One command block; cleared between blocks.
struct Smb1CmdCtx {
  Smb1MsgCtx* Msg;
  Smb1ChainCtx* Chain;
  ULONG ChainIndex;
  UCHAR Command;
  ULONG64 BlockOffset;  // of WordCount
  ULONG64 BlockSize;
  UCHAR WordCount;      // as sent
  ULONG64 ParamOffset;  // past the AndX header for AndX commands
  ULONG64 ParamBytes;
  ULONG64 DataOffset;  // after ByteCount
  ULONG64 ByteCount;
  UCHAR NextCommand;        // kSmb1NoCommand for none
  Smb1TransRecord* Trans;   // the transaction record of the transaction handlers; null elsewhere
  const ULONG64* RowParam;  // the parameter of the table row being run
  UCHAR Continue;           // the handler asks for the next matching row
  UCHAR Stop;               // the message is finished and absorbed
  Smb1ReqCtx* Loaded;       // saved by the request's block of this chain index, referenced
  Smb1ReqCtx* ToSave;       // referenced
  FFDataItem* ErrorFrame;   // a scheduled error response already built, or null
  ULONG ErrorStatus;        // the scheduled error status, 0 for none
};

// Smb1CommandHandlerRow.ConditionBits.
constexpr ULONG kSmb1CondNotReply = 1;
constexpr ULONG kSmb1CondReply = 2;
constexpr ULONG kSmb1CondSuccess = 4;
constexpr ULONG kSmb1CondFailure = 8;

// One row of a handler table; a row with a null handler ends the table.
struct Smb1CommandHandlerRow {
  UCHAR MatchCommand;  // nonzero: only Command
  UCHAR Command;
  UCHAR UseConditions;  // nonzero: the condition bits, word count, disabled and flag tests apply
  ULONG ConditionBits;
  UCHAR CheckWordCount;
  UCHAR WordCount;
  UCHAR CheckFlags;
  UCHAR FlagsMust;
  UCHAR FlagsMustNot;
  USHORT Flags2Must;
  USHORT Flags2MustNot;
  UCHAR Disabled;
  ULONG64 Reserved;
  NTSTATUS (*Handler)(Smb1CmdCtx* cmd);
  ULONG64 Param;  // a status, an SmbLocationSpec or a pointer, as the handler reads it
};

// Where a field lies: the top byte a region (kSmbLoc*), the low 16 bits an offset in it.
using SmbLocationSpec = ULONG;
constexpr ULONG kSmbLocMessage = 0x01;
constexpr ULONG kSmbLocParams = 0x02;
constexpr ULONG kSmbLocData = 0x04;
constexpr ULONG kSmbLocTransSetup = 0x10;
constexpr ULONG kSmbLocTransParams = 0x20;
constexpr ULONG kSmbLocTransData = 0x40;

// The three tables: client requests, server responses, and server messages while a raw read is
// pending. Each ends with a row whose handler is null.
extern const Smb1CommandHandlerRow gSmb1RequestHandlers[];
extern const Smb1CommandHandlerRow gSmb1ResponseHandlers[];
extern const Smb1CommandHandlerRow gSmb1RawModeHandlers[];

// The word-count fix-up: a successful NT_CREATE_ANDX response announcing 42 words carries 50.
struct Smb1WordCountFixupRow {
  UCHAR Command;
  ULONG ConditionBits;
  UCHAR SentWordCount;
  UCHAR UsedWordCount;
};
extern const Smb1WordCountFixupRow Smb1WordCountFixup[1];

// ---- The stream handler's callbacks (smb1_handler, smb_processors.h)
NTSTATUS Smb1OnStreamConnect(const FFStreamHandler* handler, FFStream* stream, ULONG value, ULONG* action,
                             ULONG64* context);
NTSTATUS Smb1OnStreamDisconnect(const FFStreamHandler* handler, FFStream* stream, ULONG64 context);
// One transport frame per call; see the module.
NTSTATUS Smb1OnStreamDataItem(const FFStreamHandler* handler, FFStream* stream, ULONG64 context,
                              const FFDataChunk* chunk, ULONG* action, ULONG64* bytes);

// ---- The walk
// The message [offset, offset + length) of `item`: 0 it passes, STATUS_FF_ABSORBED, or an error;
// *next the message's end when it passed or was absorbed.
NTSTATUS Smb1ProcessMessage(const Smb1CommandHandlerRow* table, Smb1ConnCtx* conn, UCHAR direction, FFDataItem* item,
                            ULONG64 offset, ULONG64 length, ULONG64* next);
NTSTATUS Smb1HandleAndXParams(Smb1CmdCtx* cmd, UCHAR* next_command, ULONG64* next_offset);
NTSTATUS Smb1ExecuteCmdHandler(const Smb1CommandHandlerRow* table, Smb1CmdCtx* cmd);

BOOLEAN Smb1_CmdCtx_CheckCondition(const Smb1CmdCtx* cmd, ULONG bits);
// An AndX command follows, or the header's status is success (either form).
BOOLEAN Smb1_CmdCtx_IsSuccess(const Smb1CmdCtx* cmd);
// Where the field lies in the item and the bytes available from it, at least `minimum`, else
// STATUS_FF_MALFORMED_DATA with nothing written. Every region ends with the message.
NTSTATUS Smb1_CmdCtx_ResolveOffset(const Smb1CmdCtx* cmd, SmbLocationSpec location, ULONG64 minimum, ULONG64* offset,
                                   ULONG64* available);
// The loaded request context with a new reference, or null.
Smb1ReqCtx* Smb1_CmdCtx_GetLoadedRequestContext(const Smb1CmdCtx* cmd);
NTSTATUS Smb1_CmdCtx_SetRequestContextToSave(Smb1CmdCtx* cmd, Smb1ReqCtx* request);
NTSTATUS Smb1_CmdCtx_ReapplyRequestContext(Smb1CmdCtx* cmd);
VOID Smb1_CmdCtx_Cleanup(Smb1CmdCtx* cmd);

NTSTATUS Smb1_ChainCtx_GetSessionContext(Smb1ChainCtx* chain, BOOLEAN required, Smb1SessionCtx** out);
NTSTATUS Smb1_ChainCtx_GetTreeConnContext(Smb1ChainCtx* chain, BOOLEAN required, Smb1TreeCtx** out);
NTSTATUS Smb1_ChainCtx_GetFileContext(Smb1ChainCtx* chain, BOOLEAN required, Smb1FileCtx** out);
NTSTATUS Smb1_ChainCtx_SetImplicitSessionContext(Smb1ChainCtx* chain, Smb1SessionCtx* session);
NTSTATUS Smb1_ChainCtx_SetImplicitTreeConnContext(Smb1ChainCtx* chain, Smb1TreeCtx* tree);
NTSTATUS Smb1_ChainCtx_SetImplicitFileContext(Smb1ChainCtx* chain, Smb1FileCtx* file);

VOID Smb1LogCommand(const Smb1CmdCtx* cmd, const char* name);

// ---- Strings
// ParseAnyStringToUnicode's flags.
constexpr ULONG kSmb1StringOem = 1;         // OEM whatever Flags2 says
constexpr ULONG kSmb1StringTerminated = 2;  // a string without its terminator is malformed

// The string at `offset`, read up to `maximum` bytes and never past the message's end: OEM when
// asked or when Flags2 has no Unicode bit, else UTF-16 behind a pad byte when `offset` lies at an
// odd distance from `align_base` (the low byte of the offset strings align to, normally the
// message's). *out is a new string the caller frees (ustr_free); *next lies past the terminator,
// or past the text when there is none. A text too long for a counted string gives
// STATUS_NAME_TOO_LONG.
NTSTATUS ParseAnyStringToUnicode(const Smb1MsgCtx* msg, ULONG64 offset, ULONG64 maximum, ULONG flags, UCHAR align_base,
                                 UNICODE_STRING* out, ULONG64* next);
// The readers below it, bounded by `maximum` and the item's end. The OEM text is a new
// zero-terminated buffer of gAnsiStringAlloc (*length without the zero).
NTSTATUS Smb1_ParseStringOem(FFDataItem* item, ULONG64 offset, ULONG64 maximum, UCHAR** text, ULONG64* length,
                             ULONG64* next);
NTSTATUS Smb1_ParseStringUnicode(FFDataItem* item, ULONG64 offset, ULONG64 maximum, UNICODE_STRING* out, ULONG64* next);
NTSTATUS Smb1_ParseOemStringToUnicode(FFDataItem* item, ULONG64 offset, ULONG64 maximum, UNICODE_STRING* out,
                                      ULONG64* next);

// ---- Error responses and own requests
// The last call of every command handler: known non-fatal failures of client requests become a
// scheduled error response (after the clean-up request an unknown UID, TID or FID asks for).
NTSTATUS Smb1SrvProxy_CompleteCommand(Smb1CmdCtx* cmd, NTSTATUS status);
NTSTATUS Smb1_CmdCtx_ScheduleFailureResponse(Smb1CmdCtx* cmd, ULONG status);
// WRITE_RAW's refusal: a WRITE_COMPLETE response with Count 0.
NTSTATUS Smb1_CmdCtx_ScheduleFailureResponseWithBody(Smb1CmdCtx* cmd, ULONG status);
NTSTATUS Smb1CreateFailureResponse(const UCHAR* request_header, ULONG status, UCHAR command, const UCHAR* body,
                                   ULONG64 body_size, FFDataItem** out);
NTSTATUS Smb1ProcessScheduledErrorResponse(Smb1CmdCtx* cmd);
NTSTATUS Smb1_SetHeaderStatus(PUCHAR header, BOOLEAN nt, ULONG status);
NTSTATUS Smb1SendCloseObjectRequestIfRequired(Smb1CmdCtx* cmd, NTSTATUS status);
NTSTATUS Smb1SrvProxy_GenerateRequest(Smb1CmdCtx* cmd, USHORT mid, ULONG pid, USHORT uid, USHORT tid, UCHAR command,
                                      const UCHAR* body, ULONG64 body_size);
NTSTATUS Smb1SrvProxy_FailWithRowStatus(Smb1CmdCtx* cmd);
NTSTATUS Smb1SrvProxy_FailFatal(Smb1CmdCtx* cmd);
NTSTATUS Smb1SrvProxy_SkipResponseToSelfCreatedRequest(Smb1CmdCtx* cmd);
