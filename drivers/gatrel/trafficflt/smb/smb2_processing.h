// The SMB2 processor: the stream handler of SMB2 connections, the walk over the commands of one
// SMB2 message (a single command or a compound chain), the handler tables each command runs
// through, the rebuilt frame that leaves out the commands the handlers absorbed, and the refusal of
// a client request: the proxy's own requests that use up its MessageIds, the error response that
// gives the client its credits back, the hiding of the server's answers to the own requests and the
// hand-over of the credits granted in them.
//
// Message (wire): commands one after another, each a 64-byte header (see kSmb2Hdr*) and its body.
// A command's NextCommand is the distance from its header to the next command's (0 in the last);
// a compound's commands with SMB2_FLAGS_RELATED_OPERATIONS share the session, tree and file of the
// command before them.
//
// Statuses: 0 the frame passes, STATUS_FF_ABSORBED the received frame is blocked (a rebuilt one
// may have been injected in its place), STATUS_FF_MORE_DATA the message is not complete yet, any
// other failure fails the message and with it the stream.
//
// The proxy holds no session key: its own requests and error responses carry a zero signature.
//
// Kernel mode, up to DISPATCH_LEVEL; one stream's messages are processed one at a time.
#pragma once

#include "km/types.h"
#include "smb2_contexts.h"
#include "trafficflt/ff_data.h"
#include "trafficflt/ff_stream.h"
#include "trafficflt/ff_traffic.h"
#include "trafficflt/smb/smb_processors.h"

// The processor's own statuses.
constexpr NTSTATUS STATUS_SMB2_NOT_SMB2 = NTSTATUS_VALUE(0xE0120001);  // the protocol bytes differ

// NT statuses the refusals use.
constexpr NTSTATUS STATUS_SMB2_USER_SESSION_DELETED = NTSTATUS_VALUE(0xC0000203);
constexpr NTSTATUS STATUS_SMB2_NETWORK_NAME_DELETED = NTSTATUS_VALUE(0xC00000C9);
constexpr NTSTATUS STATUS_SMB2_FILE_CLOSED = NTSTATUS_VALUE(0xC0000128);

// The header: its size and field offsets (all fields little-endian).
constexpr ULONG64 kSmb2HeaderSize = 64;
constexpr ULONG kSmb2HdrStructureSize = 4;   // u16, 64
constexpr ULONG kSmb2HdrCreditCharge = 6;    // u16
constexpr ULONG kSmb2HdrStatus = 8;          // u32
constexpr ULONG kSmb2HdrCommand = 12;        // u16
constexpr ULONG kSmb2HdrCredits = 14;        // u16: CreditRequest, in a response CreditResponse
constexpr ULONG kSmb2HdrFlags = 16;          // u32
constexpr ULONG kSmb2HdrNextCommand = 20;    // u32
constexpr ULONG kSmb2HdrMessageId = 24;      // u64
constexpr ULONG kSmb2HdrAsyncId = 32;        // u64, with SMB2_FLAGS_ASYNC_COMMAND
constexpr ULONG kSmb2HdrProcessId = 32;      // u32, without it
constexpr ULONG kSmb2HdrTreeId = 36;         // u32, without it
constexpr ULONG kSmb2HdrSessionId = 40;      // u64
constexpr ULONG kSmb2HdrSignature = 48;      // 16 bytes

constexpr ULONG kSmb2FlagServerToRedir = 0x1;
constexpr ULONG kSmb2FlagAsyncCommand = 0x2;
constexpr ULONG kSmb2FlagRelatedOperations = 0x4;

// Commands the processor itself sends.
constexpr USHORT kSmb2CmdLogoff = 0x02;
constexpr USHORT kSmb2CmdTreeDisconnect = 0x04;
constexpr USHORT kSmb2CmdClose = 0x06;
constexpr USHORT kSmb2CmdEcho = 0x0D;

// The error response's body (StructureSize 9, no error contexts, one ErrorData byte).
constexpr ULONG64 kSmb2ErrorBodySize = 9;
// The process id of the proxy's own requests.
constexpr ULONG kSmb2OwnProcessId = 0xFEFF;

// The implicit contexts the commands of one compound chain share; cleared with every unrelated
// command. The three contexts are referenced while set.
struct Smb2ChainCtx {
  ULONG TreeId;
  ULONG64 AsyncId;
  ULONG64 SessionId;
  Smb2FileId FileId;
  Smb2SessionCtx* Session;
  Smb2TreeCtx* Tree;
  Smb2FileCtx* File;
  NTSTATUS ChainStatus;  // 0, or the status the later related commands of the chain are failed with
};

// Both halves 0, or both with every bit set: no file.
inline BOOLEAN Smb2IsNullFileId(const Smb2FileId& id) {
  return (id.Persistent == 0 && id.Volatile == 0) || (id.Persistent == ~0ull && id.Volatile == ~0ull);
}

// One command, on the stack of Smb2ProcessMessage. Offsets are counted in Item.
struct Smb2CmdCtx {
  UCHAR IsRequest;  // 1 from the client, 0 from the server
  FFDataItem* Item;
  Smb2ConnCtx* Conn;
  PUCHAR Hdr;  // a copy of the command's 64 header bytes
  ULONG64 CmdOffset;
  ULONG64 CmdSize;  // NextCommand, or up to the message's end for the last command
  ULONG64 BodyOffset;
  ULONG64 BodySize;
  // The first command: the message's offset (equal to CmdOffset); a later one: the offset of the
  // command before it, counted from the message's start.
  ULONG64 PrevCmdOffset;
  Smb2ChainCtx* Chain;
  const ULONG64* Param;  // of the row whose handler runs
  UCHAR Continue;        // the handler lets the next matching row run
  UCHAR Absorbed;        // the command is taken out of the frame
};

// Fields of the command's header copy.
inline ULONG64 Smb2MessageId(const Smb2CmdCtx* cmd) {
  ULONG64 value = 0;
  for (ULONG i = 8; i-- > 0;) value = (value << 8) | cmd->Hdr[kSmb2HdrMessageId + i];
  return value;
}
inline ULONG Smb2Command(const Smb2CmdCtx* cmd) {
  return static_cast<ULONG>(cmd->Hdr[kSmb2HdrCommand]) | static_cast<ULONG>(cmd->Hdr[kSmb2HdrCommand + 1]) << 8;
}

// The frame rebuilt for one message once a command of it is absorbed.
struct Smb2FrameUpdate {
  UCHAR Updated;       // a command was absorbed: the received frame is blocked
  FFDataItem* Frame;   // a composite item over ranges of the received one, or null
  ULONG64 LastHdrOffset;  // in Frame, of the header of the last command copied
};

// One row of a handler table; a row with a null handler ends the table.
struct Smb2CommandHandlerRow {
  UCHAR MatchCommand;  // 1: only Command
  USHORT Command;
  UCHAR CheckFlags;  // 1: FlagsSet must all be set in the header's Flags, FlagsClear none of them
  ULONG FlagsSet;
  ULONG FlagsClear;
  NTSTATUS (*Handler)(Smb2CmdCtx* cmd);
  ULONG64 Param;  // a status (its low 32 bits) or an offset, as the handler reads it
};

// The tables of client requests and server responses; their rows and handlers are smb2_handlers.h's.
extern const Smb2CommandHandlerRow gSmb2RequestHandlers[];
extern const Smb2CommandHandlerRow gSmb2ResponseHandlers[];

// ---- The stream handler's callbacks (smb2_handler, smb_processors.h)
NTSTATUS Smb2OnStreamConnect(const FFStreamHandler* handler, FFStream* stream, ULONG value, ULONG* action,
                             ULONG64* context);
NTSTATUS Smb2OnStreamDisconnect(const FFStreamHandler* handler, FFStream* stream, ULONG64 context);
// One transport frame per call from the chunk's offset: success with kFFDataPermit or kFFDataBlock
// for *bytes bytes; STATUS_FF_MORE_DATA with *bytes the bytes up to the frame's end (0 while its
// header is cut); any other failure is the stream's.
NTSTATUS Smb2_ProcessStreamData(const FFStreamHandler* handler, FFStream* stream, ULONG64 context,
                                const FFDataChunk* chunk, ULONG* action, ULONG64* bytes);

// ---- The walk
// The message [offset, offset + size) of `item`, of which the caller holds the bytes up to
// `data_end` (its chunk's end): 0, STATUS_FF_ABSORBED (a rebuilt frame, if any, injected),
// STATUS_FF_MORE_DATA while the message ends past `data_end` (*next its end) or a failure. Inside
// a whole message no failure is "more data".
NTSTATUS Smb2ProcessMessage(const Smb2CommandHandlerRow* table, Smb2ConnCtx* conn, UCHAR is_request, FFDataItem* item,
                            ULONG64 offset, ULONG64 size, ULONG64 data_end, ULONG64* next);
// The rows of the table that match the command, in order, while their handlers ask to go on.
NTSTATUS Smb2ProcessCommand(const Smb2CommandHandlerRow* table, Smb2CmdCtx* cmd, ULONG64* next);
// After each command: an absorbed one starts the rebuilt frame with what preceded it; a kept one
// after an absorbed one is appended to it.
NTSTATUS Smb2HandleCmdUpdate(Smb2CmdCtx* cmd, ULONG64 message_offset, ULONG64 message_size, Smb2FrameUpdate* update);
// After the last command: injects the rebuilt frame; STATUS_FF_ABSORBED when the received frame is
// to be blocked.
NTSTATUS Smb2FinalizeUpdatedMessageProcessing(Smb2ConnCtx* conn, UCHAR is_request, Smb2FrameUpdate* update);

// ---- Refusing requests and the proxy's own requests
// Refuses the current request: it is absorbed, the server gets own requests for each of its
// MessageIds (a LOGOFF, TREE_DISCONNECT or CLOSE first when `status` names an object the server is
// to drop, ECHOs for the rest), the client an error response with `status` that gives its credits
// back, and the later related commands of the chain are refused with STATUS_INVALID_PARAMETER.
// What was injected before a failure stays.
NTSTATUS Smb2SrvProxy_FailRequest(Smb2CmdCtx* cmd, NTSTATUS status);
// The 73-byte error response to the current request, toward the client.
NTSTATUS Smb2SrvProxy_SendFailureResponse(Smb2CmdCtx* cmd, NTSTATUS status, USHORT credit_response);
// A request of the proxy toward the server, registered so that its answer is hidden.
NTSTATUS Smb2SrvProxy_GenerateRequest(Smb2CmdCtx* cmd, ULONG64 message_id, ULONG64 session_id, ULONG tree_id,
                                      USHORT command, const UCHAR* body, ULONG64 body_size);
NTSTATUS Smb2SrvProxy_GenerateDummyEcho(Smb2CmdCtx* cmd, ULONG64 message_id);
NTSTATUS Smb2SrvProxy_GenerateLogoffRequest(Smb2CmdCtx* cmd, ULONG64 message_id, ULONG64 session_id);
NTSTATUS Smb2SrvProxy_GenerateTreeDisconnectRequest(Smb2CmdCtx* cmd, ULONG64 message_id, ULONG64 session_id,
                                                    ULONG tree_id);
NTSTATUS Smb2SrvProxy_GenerateCloseFileRequest(Smb2CmdCtx* cmd, ULONG64 message_id, ULONG64 session_id, ULONG tree_id,
                                               const Smb2FileId* file_id);

// Table handlers. Requests: a related request after a refused one is refused too.
NTSTATUS Smb2SrvProxy_FailChainedRequestIfNeeded(Smb2CmdCtx* cmd);
// Responses: the answer to an own request is hidden and its credits booked on the connection.
NTSTATUS Smb2SrvProxy_SkipResponseToSelfCreatedRequest(Smb2CmdCtx* cmd);
// Responses: the booked credits are handed on, CreditResponse staying within 0x7FFF.
NTSTATUS Smb2SrvProxy_AdjustCredits(Smb2CmdCtx* cmd);
