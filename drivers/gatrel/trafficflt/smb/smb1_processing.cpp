// The SMB1 processor's walk over a message's command blocks (see smb1_processing.h). Kernel mode,
// up to DISPATCH_LEVEL.

#include "smb1_processing.h"

#include <cstring>

#include "common/log.h"
#include "km/status.h"

namespace {

constexpr UCHAR kSmb1Protocol[4] = {0xFF, 'S', 'M', 'B'};

// The eight commands that carry an AndX header when they have at least two words.
constexpr UCHAR kSmb1AndXCommands[] = {0x73, 0x74, 0x75, 0xA2, 0x2E, 0x2F, 0x24, 0x2D};

// Linear search over the eight AndX command codes. The caller also needs WordCount of at least 2
// before it reads an AndX header.
BOOLEAN Smb1IsAndX(UCHAR command) {
  for (const UCHAR andx : kSmb1AndXCommands) {
    if (andx == command) return TRUE;
  }
  return FALSE;
}

// Reads a little-endian 16-bit field at byte `at`. For example, bytes 0x34 0x12 give 0x1234. The
// caller must keep `at + 1` inside the buffer.
USHORT Smb1HdrU16(const UCHAR* header, ULONG at) { return static_cast<USHORT>(header[at] | (header[at + 1] << 8)); }

ULONG Smb1HdrPid(const UCHAR* header) {
  // Joins the two header PID words, with the high word in the upper 16 bits. For example, high
  // 0x0001 and low 0x0203 give 0x00010203.
  return (ULONG{Smb1HdrU16(header, kSmb1HdrPidHigh)} << 16) | Smb1HdrU16(header, kSmb1HdrPidLow);
}

// The context a message takes out of the connection's requests by its MID. A client message
// never takes a context of the proxy's own request, so that its answer is still recognised; a
// server message takes such a context before any other.
struct Smb1MidSearch {
  USHORT mid;
  UCHAR self_created;  // the kind of context looked for
  UCHAR any;           // every kind matches
};

// Match callback for FindObjListItem: the MID must equal, and the SelfCreated kind must equal
// unless `any` is set. It always reports success, so a lookup fails only through the list walk
// itself.
NTSTATUS Smb1MatchMid(PVOID item, PVOID context, BOOLEAN* found) {
  const auto* request = static_cast<const Smb1ReqCtx*>(item);
  const auto* search = static_cast<const Smb1MidSearch*>(context);
  *found = request->Mid == search->mid && (search->any != 0 || request->SelfCreated == search->self_created);
  return STATUS_SUCCESS;
}

NTSTATUS Smb1FindRequest(ObjList* requests, const Smb1MidSearch& search, Smb1ReqCtx** out) {
  PVOID item = nullptr;
  // The context pointer is cast to non-const only to fit the PVOID parameter; Smb1MatchMid only
  // reads it.
  const NTSTATUS status = FindObjListItem(requests, Smb1MatchMid, const_cast<Smb1MidSearch*>(&search), &item);
  *out = static_cast<Smb1ReqCtx*>(item);
  return status;
}

NTSTATUS Smb1TakeRequest(Smb1ConnCtx* conn, UCHAR direction, USHORT mid, Smb1ReqCtx** out) {
  *out = nullptr;
  NTSTATUS status = STATUS_SUCCESS;
  // A client message looks only at contexts with SelfCreated 0. A server message tries SelfCreated
  // 1 first and falls back to any kind, so the proxy's own requests take priority for a shared
  // MID.
  if (direction == kSmb1FromClient) {
    status = Smb1FindRequest(conn->Requests, {mid, 0, 0}, out);
  } else {
    status = Smb1FindRequest(conn->Requests, {mid, 1, 0}, out);
    if (NT_SUCCESS(status) && *out == nullptr) status = Smb1FindRequest(conn->Requests, {mid, 0, 1}, out);
  }
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("Smb1Ctx_ReqCtx_Lookup", status);
    return status;
  }
  // The found context is unlinked from the connection so that a later message with the same MID
  // cannot take it again. The caller then owns `*out` and releases it after the walk.
  if (*out != nullptr) Smb1Ctx_ReqCtx_Remove(*out);
  return STATUS_SUCCESS;
}

// Takes the first context off a list linked through Next; the caller gets its reference.
Smb1ReqCtx* Smb1PopRequest(Smb1ReqCtx** first) {
  Smb1ReqCtx* request = *first;
  *first = request->Next;
  request->Next = nullptr;
  return request;
}

// The block's saved context goes to the end of the message's list, with the block's reference.
VOID Smb1AppendSaved(Smb1ChainCtx* chain, Smb1CmdCtx* cmd) {
  Smb1ReqCtx* request = cmd->ToSave;
  cmd->ToSave = nullptr;
  // The context is already in the list if it has a successor or is the tail. Linking it again
  // would corrupt the chain, so only the extra reference is dropped.
  if (request->Next != nullptr || request == chain->SavedLast) {
    obj_release(request);  // saved already by an earlier block
    return;
  }
  if (chain->SavedLast != nullptr) {
    chain->SavedLast->Next = request;
  } else {
    chain->SavedFirst = request;
  }
  chain->SavedLast = request;
}

// The WordCount that locates ByteCount.
UCHAR Smb1UsedWordCount(const Smb1CmdCtx* cmd) {
  // The first fixup row whose command, sent word count and reply/status condition all match
  // decides the word count. With no match, the WordCount as sent is used.
  for (const Smb1WordCountFixupRow& row : Smb1WordCountFixup) {
    if (row.Command == cmd->Command && row.SentWordCount == cmd->WordCount &&
        Smb1_CmdCtx_CheckCondition(cmd, row.ConditionBits)) {
      return row.UsedWordCount;
    }
  }
  return cmd->WordCount;
}

// Checks a row in a fixed order: command, then (only when UseConditions is set) the condition
// bits, word count, Disabled, and the Flags/Flags2 must and must-not masks. A row with
// UseConditions 0 skips everything after the command test.
BOOLEAN Smb1RowApplies(const Smb1CommandHandlerRow& row, const Smb1CmdCtx* cmd) {
  if (row.MatchCommand != 0 && row.Command != cmd->Command) return FALSE;
  if (row.UseConditions == 0) return TRUE;
  if (!Smb1_CmdCtx_CheckCondition(cmd, row.ConditionBits)) return FALSE;
  if (row.CheckWordCount != 0 && row.WordCount != cmd->WordCount) return FALSE;
  if (row.Disabled != 0) return FALSE;
  if (row.CheckFlags == 0) return TRUE;
  const UCHAR flags = cmd->Msg->Header[kSmb1HdrFlags];
  const USHORT flags2 = Smb1HdrU16(cmd->Msg->Header, kSmb1HdrFlags2);
  return (flags & row.FlagsMust) == row.FlagsMust && (flags & row.FlagsMustNot) == 0 &&
         (flags2 & row.Flags2Must) == row.Flags2Must && (flags2 & row.Flags2MustNot) == 0;
}

// Reads the block's sizes into the record: WordCount, the parameters and ByteCount.
NTSTATUS Smb1ReadBlock(Smb1CmdCtx* cmd, ULONG64 message_end) {
  UCHAR word_count = 0;
  // Reads the WordCount byte at the block start. A read failure, including a read past the
  // available data, is passed back unchanged.
  NTSTATUS status = ff_data_read(cmd->Msg->Item, cmd->BlockOffset, &word_count, sizeof(word_count), nullptr);
  if (!NT_SUCCESS(status)) return status;
  cmd->WordCount = word_count;
  // The used word count can differ from the WordCount as sent. It is the one that places ByteCount
  // and sizes the parameters.
  const ULONG64 words = Smb1UsedWordCount(cmd);
  cmd->ParamOffset = cmd->BlockOffset + 1;
  cmd->ParamBytes = 2 * words;
  UCHAR byte_count[2] = {};
  status = ff_data_read(cmd->Msg->Item, cmd->ParamOffset + cmd->ParamBytes, byte_count, sizeof(byte_count), nullptr);
  if (!NT_SUCCESS(status)) return status;
  cmd->ByteCount = Smb1HdrU16(byte_count, 0);
  cmd->DataOffset = cmd->ParamOffset + cmd->ParamBytes + 2;
  // The block is 1 WordCount byte, the parameter words and a 2-byte ByteCount, then the data. For
  // example, 2 words with ByteCount 10 give 4 + 3 + 10 = 17 bytes, which must fit between
  // BlockOffset and the message end.
  const ULONG64 size = 2 * words + 3 + cmd->ByteCount;
  if (size > message_end - cmd->BlockOffset) {
    LOG_FAILED("Command size check(2)", STATUS_FF_MALFORMED_DATA);
    return STATUS_FF_MALFORMED_DATA;
  }
  cmd->BlockSize = size;
  return STATUS_SUCCESS;
}

// Releases what the block holds and starts it afresh for the block at `index`.
VOID Smb1StartBlock(Smb1CmdCtx* cmd, Smb1MsgCtx* msg, Smb1ChainCtx* chain, ULONG index, UCHAR command) {
  // Cleanup runs before the record is zeroed. Otherwise the previous block's Loaded, ToSave and
  // ErrorFrame references would be lost without release.
  Smb1_CmdCtx_Cleanup(cmd);
  *cmd = {};
  cmd->Msg = msg;
  cmd->Chain = chain;
  cmd->ChainIndex = index;
  cmd->Command = command;
  cmd->NextCommand = kSmb1NoCommand;
}

// Runs one block from its sizes to its scheduled error response; *next_command and *next_offset
// give the block after it.
NTSTATUS Smb1ProcessBlock(const Smb1CommandHandlerRow* table, Smb1CmdCtx* cmd, Smb1ReqCtx** loaded, UCHAR* next_command,
                          ULONG64* next_offset) {
  const Smb1MsgCtx* msg = cmd->Msg;
  const ULONG64 message_end = msg->Offset + msg->Length;
  // A block must start after the fixed header and no later than the message end. This also keeps
  // `message_end - BlockOffset` from wrapping below.
  if (cmd->BlockOffset < msg->Offset + kSmb1HeaderSize || cmd->BlockOffset > message_end) {
    LOG_FAILED("Command size check(1)", STATUS_FF_MALFORMED_DATA);
    return STATUS_FF_MALFORMED_DATA;
  }
  // Until Smb1ReadBlock sets the exact size, the block is taken to reach the message end.
  cmd->BlockSize = message_end - cmd->BlockOffset;
  NTSTATUS status = Smb1ReadBlock(cmd, message_end);
  if (!NT_SUCCESS(status)) return status;
  status = Smb1HandleAndXParams(cmd, next_command, next_offset);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("Smb1HandleAndXParams", status);
    return status;
  }
  // NextCommand is set before the handlers run, because Smb1_CmdCtx_IsSuccess and Smb1LogCommand
  // test it.
  cmd->NextCommand = *next_command;
  while (*loaded != nullptr && (*loaded)->ChainIndex < cmd->ChainIndex) obj_release(Smb1PopRequest(loaded));
  if (*loaded != nullptr && (*loaded)->ChainIndex == cmd->ChainIndex) cmd->Loaded = Smb1PopRequest(loaded);
  status = Smb1ExecuteCmdHandler(table, cmd);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("Smb1ExecuteCmdHandler", status);
    return status;
  }
  // What a handler chose to save is queued on the message's list only after every handler
  // succeeded.
  if (cmd->ToSave != nullptr) Smb1AppendSaved(cmd->Chain, cmd);
  status = Smb1ProcessScheduledErrorResponse(cmd);
  if (!NT_SUCCESS(status)) LOG_FAILED("Smb1ProcessScheduledErrorResponse", status);
  return status;
}

// The walk over the blocks: 0, STATUS_FF_ABSORBED or the failure.
NTSTATUS Smb1WalkBlocks(const Smb1CommandHandlerRow* table, Smb1MsgCtx* msg, Smb1ChainCtx* chain, Smb1ReqCtx** loaded) {
  // One record is reused for every block; Smb1StartBlock releases the previous block's references.
  Smb1CmdCtx cmd = {};
  UCHAR command = msg->Header[kSmb1HdrCommand];
  ULONG64 block = msg->Offset + kSmb1HeaderSize;
  NTSTATUS status = STATUS_SUCCESS;
  for (ULONG index = 0;; ++index) {
    Smb1StartBlock(&cmd, msg, chain, index, command);
    cmd.BlockOffset = block;
    UCHAR next_command = kSmb1NoCommand;
    // Smb1HandleAndXParams requires each next offset to lie at or past the end of the current
    // block, and a block takes at least 3 bytes. So every pass moves forward and the loop ends.
    status = Smb1ProcessBlock(table, &cmd, loaded, &next_command, &block);
    if (!NT_SUCCESS(status)) break;
    // A handler's Stop ends the walk even if another AndX block follows.
    if (cmd.Stop != 0) {
      status = STATUS_FF_ABSORBED;
      break;
    }
    if (next_command == kSmb1NoCommand) break;
    command = next_command;
  }
  Smb1_CmdCtx_Cleanup(&cmd);
  return status;
}

// Replaces an implicit context, referencing the new one.
NTSTATUS Smb1SetImplicit(PVOID* slot, PVOID ctx) {
  // The new context is referenced before the old one is released. When both are the same object,
  // releasing first could free it before it is stored.
  if (ctx != nullptr) obj_addref(ctx);
  obj_release_and_clear(slot);
  *slot = ctx;
  return STATUS_SUCCESS;
}

}  // namespace

// Word-count fixup for successful NT Create AndX replies; the row values decide where
// Smb1ReadBlock looks for ByteCount.
const Smb1WordCountFixupRow Smb1WordCountFixup[1] = {
    {kSmb1CmdNtCreateAndX, kSmb1CondReply | kSmb1CondSuccess, 42, 50},
};

NTSTATUS Smb1ProcessMessage(const Smb1CommandHandlerRow* table, Smb1ConnCtx* conn, UCHAR direction, FFDataItem* item,
                            ULONG64 offset, ULONG64 length, ULONG64* next) {
  // A message shorter than the fixed header can never be valid, so more data would not help.
  if (length < kSmb1HeaderSize) return STATUS_FF_MALFORMED_DATA;
  // Until the whole message is in the item, the caller is asked for more data.
  if (item->ops->size(item) < offset + length) return STATUS_FF_MORE_DATA;
  UCHAR header[kSmb1HeaderSize] = {};
  NTSTATUS status = ff_data_read(item, offset, header, sizeof(header), nullptr);
  if (status == STATUS_FF_END_OF_DATA) return STATUS_FF_MALFORMED_DATA;
  if (!NT_SUCCESS(status)) return status;
  // The first four bytes must be the SMB1 protocol marker.
  if (std::memcmp(header, kSmb1Protocol, sizeof(kSmb1Protocol)) != 0) return STATUS_SMB1_NOT_SMB1;

  Smb1ReqCtx* loaded = nullptr;
  // The context saved by the message's request, or the reverse, is taken out of the connection by
  // the MID before the walk. It returns to the connection only if a block re-saves it.
  status = Smb1TakeRequest(conn, direction, Smb1HdrU16(header, kSmb1HdrMid), &loaded);
  if (!NT_SUCCESS(status)) return status;

  Smb1MsgCtx msg = {direction, item, offset, length, header, conn};
  Smb1ChainCtx chain = {};
  chain.Msg = &msg;
  status = Smb1WalkBlocks(table, &msg, &chain, &loaded);
  // Saved contexts are registered only on a full success. An absorbed or failed message leaves
  // nothing behind for its MID.
  if (status == STATUS_SUCCESS && chain.SavedFirst != nullptr) {
    // The first context is listed; those behind it carry the same keys for their handlers.
    for (Smb1ReqCtx* request = chain.SavedFirst->Next; request != nullptr; request = request->Next) {
      request->Pid = Smb1HdrPid(header);
      request->Mid = Smb1HdrU16(header, kSmb1HdrMid);
    }
    status = Smb1Ctx_ReqCtx_Register(chain.SavedFirst, Smb1HdrPid(header), Smb1HdrU16(header, kSmb1HdrMid));
    if (!NT_SUCCESS(status)) LOG_FAILED("Smb1Ctx_ReqCtx_Register", status);
  }
  // Both full processing and absorption consume the message, so `*next` moves past it. On failure
  // `*next` is left as it was.
  if (status == STATUS_SUCCESS || status == STATUS_FF_ABSORBED) *next = offset + length;

  // Each list goes with its first context (a registered one stays with the connection).
  obj_release_and_clear(reinterpret_cast<PVOID*>(&loaded));
  obj_release_and_clear(reinterpret_cast<PVOID*>(&chain.SavedFirst));
  obj_release_and_clear(reinterpret_cast<PVOID*>(&chain.Session));
  obj_release_and_clear(reinterpret_cast<PVOID*>(&chain.Tree));
  obj_release_and_clear(reinterpret_cast<PVOID*>(&chain.File));
  // The whole message is present: a read past its end is a malformed message.
  return status == STATUS_FF_MORE_DATA ? STATUS_FF_MALFORMED_DATA : status;
}

// Sets the end-of-chain defaults first, so a non-AndX block returns no next command and the
// message end as next offset.
NTSTATUS Smb1HandleAndXParams(Smb1CmdCtx* cmd, UCHAR* next_command, ULONG64* next_offset) {
  const Smb1MsgCtx* msg = cmd->Msg;
  *next_command = kSmb1NoCommand;
  *next_offset = msg->Offset + msg->Length;
  if (cmd->WordCount < 2 || !Smb1IsAndX(cmd->Command)) return STATUS_SUCCESS;
  // The used word count can come from the fixup table, so the four AndX bytes are checked against
  // ParamBytes rather than WordCount.
  if (cmd->ParamBytes < 4) {
    LOG_FAILED("AndX params size check", STATUS_FF_MALFORMED_DATA);
    return STATUS_FF_MALFORMED_DATA;
  }
  UCHAR andx[4] = {};
  const NTSTATUS status = ff_data_read(msg->Item, cmd->ParamOffset, andx, sizeof(andx), nullptr);
  if (!NT_SUCCESS(status)) return status;
  // The AndX header is the next command byte, a reserved byte and a 16-bit next offset from the
  // message start. For example, message offset 1000 and AndX offset 72 give 1072. That is accepted
  // only if the current block ends at or before 1072.
  if (andx[0] != kSmb1NoCommand) {
    const ULONG64 at = msg->Offset + Smb1HdrU16(andx, 2);
    if (at < cmd->BlockOffset + cmd->BlockSize) {
      LOG_FAILED("AndX offset check", STATUS_FF_MALFORMED_DATA);
      return STATUS_FF_MALFORMED_DATA;
    }
    *next_command = andx[0];
    *next_offset = at;
  }
  // The AndX header is removed from the parameters whether or not another block follows, so
  // handlers see only the command's own words.
  cmd->ParamOffset += 4;
  cmd->ParamBytes -= 4;
  return STATUS_SUCCESS;
}

NTSTATUS Smb1ExecuteCmdHandler(const Smb1CommandHandlerRow* table, Smb1CmdCtx* cmd) {
  // The table ends at the first row with no Handler. Each applying row runs in order.
  for (const Smb1CommandHandlerRow* row = table; row->Handler != nullptr; ++row) {
    if (!Smb1RowApplies(*row, cmd)) continue;
    // Continue is cleared before each handler. A handler sets it to let later applying rows run
    // too, and Stop overrides it.
    cmd->Continue = 0;
    cmd->RowParam = &row->Param;
    const NTSTATUS status = row->Handler(cmd);
    if (!NT_SUCCESS(status)) {
      LOG_FAILED("Command handler execution", status);
      return status;
    }
    if (cmd->Continue == 0 || cmd->Stop != 0) return status;
  }
  return STATUS_SUCCESS;
}

BOOLEAN Smb1_CmdCtx_CheckCondition(const Smb1CmdCtx* cmd, ULONG bits) {
  // The reply bit selects between the NotReply and Reply conditions. The Success and Failure bits
  // are tested only when one of them is set, which avoids reading the status otherwise.
  const BOOLEAN reply = (cmd->Msg->Header[kSmb1HdrFlags] & kSmb1FlagsReply) != 0;
  if ((bits & kSmb1CondNotReply) != 0 && reply) return FALSE;
  if ((bits & kSmb1CondReply) != 0 && !reply) return FALSE;
  if ((bits & (kSmb1CondSuccess | kSmb1CondFailure)) == 0) return TRUE;
  const BOOLEAN success = Smb1_CmdCtx_IsSuccess(cmd);
  if ((bits & kSmb1CondSuccess) != 0 && !success) return FALSE;
  // When both Success and Failure are set, no status satisfies them both, so the result is FALSE.
  return (bits & kSmb1CondFailure) == 0 || !success;
}

BOOLEAN Smb1_CmdCtx_IsSuccess(const Smb1CmdCtx* cmd) {
  // A block followed by another AndX block counts as successful, because the header status is
  // taken to describe the chain's last block.
  if (cmd->NextCommand != kSmb1NoCommand) return TRUE;
  const UCHAR* header = cmd->Msg->Header;
  // With the NT-status flag, all four status bytes must be zero. Otherwise only the first byte is
  // tested.
  if ((Smb1HdrU16(header, kSmb1HdrFlags2) & kSmb1Flags2NtStatus) != 0) {
    return (header[kSmb1HdrStatus] | header[kSmb1HdrStatus + 1] | header[kSmb1HdrStatus + 2] |
            header[kSmb1HdrStatus + 3]) == 0;
  }
  return header[kSmb1HdrStatus] == 0;  // ErrorClass
}

NTSTATUS Smb1_CmdCtx_ResolveOffset(const Smb1CmdCtx* cmd, SmbLocationSpec location, ULONG64 minimum, ULONG64* offset,
                                   ULONG64* available) {
  const Smb1MsgCtx* msg = cmd->Msg;
  const Smb1TransRecord* trans = cmd->Trans;
  ULONG64 base = 0;
  ULONG64 size = 0;
  // The location's top byte selects the region and its low 16 bits give the offset.
  ULONG64 at = location & 0xFFFF;
  ULONG64 displacement = 0;
  switch (location >> 24) {
    case kSmbLocMessage:
      base = msg->Offset;
      size = msg->Length;
      break;
    case kSmbLocParams:
      base = cmd->ParamOffset;
      size = cmd->ParamBytes;
      break;
    case kSmbLocData:
      base = cmd->DataOffset;
      size = cmd->ByteCount;
      break;
    case kSmbLocTransSetup:
      if (trans != nullptr) {
        base = trans->SetupOffset;
        size = trans->SetupBytes;
      }
      break;
    case kSmbLocTransParams:
      if (trans != nullptr) {
        base = trans->ParamOffset;
        size = trans->ParamCount;
        displacement = trans->ParamDisplacement;
      }
      break;
    case kSmbLocTransData:
      if (trans != nullptr) {
        base = trans->DataOffset;
        size = trans->DataCount;
        displacement = trans->DataDisplacement;
      }
      break;
    default:
      break;
  }
  // The transaction blocks count their offsets from the whole transaction's start.
  if (at < displacement) return STATUS_FF_MALFORMED_DATA;
  at -= displacement;
  // No region reaches outside the message; an empty region (a transaction region without a
  // record, or a block of count 0) lies at its end.
  const ULONG64 message_end = msg->Offset + msg->Length;
  // A region whose base lies outside the message becomes empty at the message end.
  if (base < msg->Offset || base > message_end) {
    base = message_end;
    size = 0;
  }
  if (size > message_end - base) size = message_end - base;
  // The remainder after `at` must hold `minimum` bytes. For example, size 8, `at` 6 and minimum 4
  // leave 2, so the result is malformed.
  if (at > size || size - at < minimum) return STATUS_FF_MALFORMED_DATA;
  *offset = base + at;
  *available = size - at;
  return STATUS_SUCCESS;
}

Smb1ReqCtx* Smb1_CmdCtx_GetLoadedRequestContext(const Smb1CmdCtx* cmd) {
  // The caller gets its own reference and must release it; the block keeps its own until cleanup.
  if (cmd->Loaded != nullptr) obj_addref(cmd->Loaded);
  return cmd->Loaded;
}

NTSTATUS Smb1_CmdCtx_SetRequestContextToSave(Smb1CmdCtx* cmd, Smb1ReqCtx* request) {
  if (request == nullptr) return STATUS_INVALID_PARAMETER;
  // The context is stamped with this block's ChainIndex and Command. When the matching message is
  // walked, Smb1ProcessBlock hands it to the block with the same index.
  request->ChainIndex = cmd->ChainIndex;
  request->Command = cmd->Command;
  // The new context is referenced before the old ToSave is released, so passing the current ToSave
  // again does not free it.
  obj_addref(request);
  obj_release_and_clear(reinterpret_cast<PVOID*>(&cmd->ToSave));
  cmd->ToSave = request;
  return STATUS_SUCCESS;
}

NTSTATUS Smb1_CmdCtx_ReapplyRequestContext(Smb1CmdCtx* cmd) {
  if (cmd->Loaded == nullptr) return STATUS_SUCCESS;
  LOG_DBG("Reapplying request context pid=%u mid=%u", cmd->Loaded->Pid, ULONG{cmd->Loaded->Mid});
  // The loaded context is saved again, so that after a successful walk it is registered under this
  // message's PID and MID.
  return Smb1_CmdCtx_SetRequestContextToSave(cmd, cmd->Loaded);
}

VOID Smb1_CmdCtx_Cleanup(Smb1CmdCtx* cmd) {
  obj_release_and_clear(reinterpret_cast<PVOID*>(&cmd->Loaded));
  obj_release_and_clear(reinterpret_cast<PVOID*>(&cmd->ToSave));
  // The error frame is released through its own ops rather than obj_release.
  if (cmd->ErrorFrame != nullptr) {
    cmd->ErrorFrame->ops->release(cmd->ErrorFrame);
    cmd->ErrorFrame = nullptr;
  }
  // ErrorStatus is reset so the next block does not inherit a scheduled error.
  cmd->ErrorStatus = 0;
}

NTSTATUS Smb1_ChainCtx_GetSessionContext(Smb1ChainCtx* chain, BOOLEAN required, Smb1SessionCtx** out) {
  *out = nullptr;
  // The lookup by the header UID runs only once per message and fills chain->Session directly. The
  // returned pointer belongs to the chain and is released when the message ends.
  if (chain->Session == nullptr) {
    const NTSTATUS status =
        Smb1Ctx_SessionCtx_Lookup(chain->Msg->Conn, Smb1HdrU16(chain->Msg->Header, kSmb1HdrUid), &chain->Session);
    // Not-found is not an error here; `required` decides the outcome below.
    if (!NT_SUCCESS(status) && status != STATUS_NOT_FOUND) return status;
  }
  if (chain->Session == nullptr) return required ? STATUS_SMB1_UNKNOWN_UID : STATUS_SUCCESS;
  *out = chain->Session;
  return STATUS_SUCCESS;
}

NTSTATUS Smb1_ChainCtx_GetTreeConnContext(Smb1ChainCtx* chain, BOOLEAN required, Smb1TreeCtx** out) {
  *out = nullptr;
  // Like the session, the tree is found by the header TID once per message and cached in the
  // chain.
  if (chain->Tree == nullptr) {
    const NTSTATUS status =
        Smb1Ctx_TreeCtx_Lookup(chain->Msg->Conn, Smb1HdrU16(chain->Msg->Header, kSmb1HdrTid), &chain->Tree);
    if (!NT_SUCCESS(status) && status != STATUS_NOT_FOUND) return status;
  }
  if (chain->Tree == nullptr) return required ? STATUS_SMB1_UNKNOWN_TID : STATUS_SUCCESS;
  *out = chain->Tree;
  return STATUS_SUCCESS;
}

NTSTATUS Smb1_ChainCtx_GetFileContext(Smb1ChainCtx* chain, BOOLEAN required, Smb1FileCtx** out) {
  *out = nullptr;
  // A Fid of 0 or 0xFFFF means no file is named, so the file set implicitly by an earlier block,
  // if any, is returned as it stands.
  const BOOLEAN no_fid = chain->Fid == 0 || chain->Fid == 0xFFFF;
  if (no_fid || (chain->File != nullptr && chain->File->Fid == chain->Fid)) {
    *out = chain->File;
  } else {
    Smb1TreeCtx* tree = nullptr;
    NTSTATUS status = Smb1_ChainCtx_GetTreeConnContext(chain, required, &tree);
    // With no tree and `required` clear, the result is success with no file. With `required` set,
    // the tree lookup has already returned STATUS_SMB1_UNKNOWN_TID.
    if (!NT_SUCCESS(status) || tree == nullptr) return status;
    Smb1FileCtx* file = nullptr;
    status = Smb1Ctx_FileCtx_Lookup(tree, chain->Fid, &file);
    if (!NT_SUCCESS(status) && status != STATUS_NOT_FOUND) return status;
    if (file != nullptr) {
      // The chain takes its own reference before the lookup's reference is released. `*out` is
      // then borrowed from the chain.
      Smb1SetImplicit(reinterpret_cast<PVOID*>(&chain->File), file);
      obj_release(file);
      *out = chain->File;
    }
  }
  if (*out == nullptr && required) return STATUS_SMB1_UNKNOWN_FID;
  return STATUS_SUCCESS;
}

NTSTATUS Smb1_ChainCtx_SetImplicitSessionContext(Smb1ChainCtx* chain, Smb1SessionCtx* session) {
  return Smb1SetImplicit(reinterpret_cast<PVOID*>(&chain->Session), session);
}
NTSTATUS Smb1_ChainCtx_SetImplicitTreeConnContext(Smb1ChainCtx* chain, Smb1TreeCtx* tree) {
  return Smb1SetImplicit(reinterpret_cast<PVOID*>(&chain->Tree), tree);
}
NTSTATUS Smb1_ChainCtx_SetImplicitFileContext(Smb1ChainCtx* chain, Smb1FileCtx* file) {
  return Smb1SetImplicit(reinterpret_cast<PVOID*>(&chain->File), file);
}

VOID Smb1LogCommand(const Smb1CmdCtx* cmd, const char* name) {
  if (!LOG_ENABLED(LOG_LEVEL_DBG)) return;
  const UCHAR* header = cmd->Msg->Header;
  const char* text = name != nullptr ? name : "command";
  const ULONG uid = Smb1HdrU16(header, kSmb1HdrUid);
  const ULONG tid = Smb1HdrU16(header, kSmb1HdrTid);
  const ULONG mid = Smb1HdrU16(header, kSmb1HdrMid);
  const ULONG pid = Smb1HdrPid(header);
  // Requests are logged without a status.
  if ((header[kSmb1HdrFlags] & kSmb1FlagsReply) == 0) {
    LOG_DBG("Processing %s(%#x) request (uid=%u tid=%u mid=%u pid=%u chainidx=%u)", text, ULONG{cmd->Command}, uid, tid,
            mid, pid, cmd->ChainIndex);
    return;
  }
  ULONG status = 0;
  // A reply status is shown only for a block that ends the chain, matching the rule in
  // Smb1_CmdCtx_IsSuccess; earlier blocks show 0.
  if (cmd->NextCommand == kSmb1NoCommand) std::memcpy(&status, header + kSmb1HdrStatus, sizeof(status));
  LOG_DBG("Processing %s(%#x) response (uid=%u tid=%u mid=%u pid=%u chainidx=%u status=%#08x)", text,
          ULONG{cmd->Command}, uid, tid, mid, pid, cmd->ChainIndex, status);
}
