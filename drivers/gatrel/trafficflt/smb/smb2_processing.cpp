// The SMB2 processor's walk over a message's commands and the frame rebuilt without the commands
// the handlers absorbed (see smb2_processing.h). Kernel mode, up to DISPATCH_LEVEL.

#include "smb2_processing.h"

#include <cstring>

#include "common/log.h"
#include "km/status.h"
#include "smb_internal.h"
#include "smb_transports.h"

namespace {

// The four ProtocolId bytes every SMB2 header must start with. Smb2ReadCommand compares the first
// four bytes of each command's header copy against them and fails with STATUS_SMB2_NOT_SMB2 on any
// difference, so an SMB1 or encrypted header is refused before any handler runs.
constexpr UCHAR kSmb2Protocol[4] = {0xFE, 'S', 'M', 'B'};

// Passes each of the chain's three context pointers to obj_release_and_clear, giving back the
// references handlers took. Smb2StartChain calls it before resetting the chain, and
// Smb2ProcessMessage calls it once after the walk, so no context outlives the message.
VOID Smb2ReleaseChainContexts(Smb2ChainCtx* chain) {
  obj_release_and_clear(reinterpret_cast<PVOID*>(&chain->Session));
  obj_release_and_clear(reinterpret_cast<PVOID*>(&chain->Tree));
  obj_release_and_clear(reinterpret_cast<PVOID*>(&chain->File));
}

// A row with MatchCommand 0 applies to every command, and a row with CheckFlags 0 skips the flag
// test. Example: FlagsSet 0x4, FlagsClear 0x2 and header Flags 0x5 give 0x5 & 0x4 == 0x4 and 0x5 &
// 0x2 == 0, so the row applies; Flags 0x6 fails on the bit that must be clear.
BOOLEAN Smb2RowApplies(const Smb2CommandHandlerRow& row, const Smb2CmdCtx* cmd) {
  if (row.MatchCommand != 0 && row.Command != SmbGetLe<USHORT>(cmd->Hdr + kSmb2HdrCommand)) return FALSE;
  if (row.CheckFlags == 0) return TRUE;
  const ULONG flags = SmbGetLe<ULONG>(cmd->Hdr + kSmb2HdrFlags);
  return (flags & row.FlagsSet) == row.FlagsSet && (flags & row.FlagsClear) == 0;
}

// An unrelated command starts a chain of its own from its header.
VOID Smb2StartChain(Smb2ChainCtx* chain, const UCHAR* header) {
  // The references are given back before the reset, because `*chain = {}` alone would overwrite
  // the pointers and leave their references held.
  Smb2ReleaseChainContexts(chain);
  *chain = {};
  chain->SessionId = SmbGetLe<ULONG64>(header + kSmb2HdrSessionId);
  // An async header holds AsyncId in the bytes a sync header uses for ProcessId and TreeId, so
  // only one of the two is taken; the other stays 0 from the reset.
  if ((SmbGetLe<ULONG>(header + kSmb2HdrFlags) & kSmb2FlagAsyncCommand) != 0) {
    chain->AsyncId = SmbGetLe<ULONG64>(header + kSmb2HdrAsyncId);
  } else {
    chain->TreeId = SmbGetLe<ULONG>(header + kSmb2HdrTreeId);
  }
}

// Reads the command's header at cmd->CmdOffset and works out its extent; *last tells whether it
// ends the message.
NTSTATUS Smb2ReadCommand(Smb2CmdCtx* cmd, ULONG64 message_end, BOOLEAN* last) {
  // CmdSize starts as everything left in the message and is narrowed to NextCommand below.
  // Example: message_end 200 and CmdOffset 150 leave 50 bytes, fewer than a header, so the message
  // is malformed.
  cmd->CmdSize = message_end - cmd->CmdOffset;
  if (cmd->CmdSize < kSmb2HeaderSize) {
    LOG_FAILED("SMB2 command size check(1)", STATUS_FF_MALFORMED_DATA);
    return STATUS_FF_MALFORMED_DATA;
  }
  NTSTATUS status = ff_data_read(cmd->Item, cmd->CmdOffset, cmd->Hdr, kSmb2HeaderSize, nullptr);
  // The caller has already checked that the message lies within its data, so a short read means
  // the lengths disagree with the item, not that more bytes will come.
  if (status == STATUS_FF_END_OF_DATA) status = STATUS_FF_MALFORMED_DATA;
  if (!NT_SUCCESS(status)) return status;
  if (std::memcmp(cmd->Hdr, kSmb2Protocol, sizeof(kSmb2Protocol)) != 0) {
    LOG_FAILED("SMB2 ProtocolId check", STATUS_SMB2_NOT_SMB2);
    return STATUS_SMB2_NOT_SMB2;
  }
  // A command without the related flag resets the chain. A related one keeps the chain of the
  // command before it, and its own SessionId and TreeId are not read.
  if ((SmbGetLe<ULONG>(cmd->Hdr + kSmb2HdrFlags) & kSmb2FlagRelatedOperations) == 0) {
    Smb2StartChain(cmd->Chain, cmd->Hdr);
  }
  const ULONG next_command = SmbGetLe<ULONG>(cmd->Hdr + kSmb2HdrNextCommand);
  *last = next_command == 0 ? TRUE : FALSE;
  // NextCommand must leave room for this command's own header and must not reach past the message.
  // With a 68-byte message, 32 fails the first check and 69 fails the second.
  if (next_command != 0) {
    if (next_command < kSmb2HeaderSize) {
      LOG_FAILED("SMB2 command size check(3)", STATUS_FF_MALFORMED_DATA);
      return STATUS_FF_MALFORMED_DATA;
    }
    if (next_command > cmd->CmdSize) {
      LOG_FAILED("SMB2 command size check(4)", STATUS_FF_MALFORMED_DATA);
      return STATUS_FF_MALFORMED_DATA;
    }
    // Padding between commands counts as part of the command before it, so a copy into a rebuilt
    // frame carries the padding along.
    cmd->CmdSize = next_command;
  }
  cmd->BodyOffset = cmd->CmdOffset + kSmb2HeaderSize;
  // This cannot go below zero, because both paths left CmdSize at least a header's size.
  cmd->BodySize = cmd->CmdSize - kSmb2HeaderSize;
  return STATUS_SUCCESS;
}

// The commands of the message [offset, end), each through the table and the rebuilt frame.
NTSTATUS Smb2WalkCommands(const Smb2CommandHandlerRow* table, Smb2CmdCtx* cmd, ULONG64 offset, ULONG64 end,
                          Smb2FrameUpdate* update) {
  // `previous` starts as the message's absolute offset, so the first command sees PrevCmdOffset
  // equal to CmdOffset. Smb2HandleCmdUpdate relies on that equality to recognise the first
  // command.
  ULONG64 at = offset;
  ULONG64 previous = offset;
  for (;;) {
    cmd->CmdOffset = at;
    cmd->PrevCmdOffset = previous;
    BOOLEAN last = FALSE;
    NTSTATUS status = Smb2ReadCommand(cmd, end, &last);
    if (!NT_SUCCESS(status)) return status;
    // Smb2ProcessCommand moves `at` to CmdOffset + CmdSize, the next header, which Smb2ReadCommand
    // has already kept within `end`.
    status = Smb2ProcessCommand(table, cmd, &at);
    if (!NT_SUCCESS(status)) {
      LOG_FAILED("Smb2ProcessCommand", status);
      return status;
    }
    // This runs for every command, the last one included, because `last` is tested only
    // afterwards.
    status = Smb2HandleCmdUpdate(cmd, offset, end - offset, update);
    if (!NT_SUCCESS(status)) {
      LOG_FAILED("Smb2HandleCmdAbsorbtion", status);
      return status;
    }
    // Later commands get the previous command's offset counted from the message start. That is
    // also its offset in a rebuilt frame, which begins with the message's first byte. It must be
    // read before the next line clears CmdOffset.
    previous = cmd->CmdOffset - offset;
    cmd->CmdOffset = cmd->CmdSize = cmd->BodyOffset = cmd->BodySize = 0;
    // Smb2ReadCommand never sets Absorbed, so without this reset a kept command after an absorbed
    // one would be left out as well.
    cmd->Continue = cmd->Absorbed = 0;
    if (last) return STATUS_SUCCESS;
  }
}

// Creates the rebuilt frame when there is none yet.
NTSTATUS Smb2EnsureFrame(Smb2FrameUpdate* update) {
  // The frame is created at most once per message.
  if (update->Frame != nullptr) return STATUS_SUCCESS;
  LOG_DBG3(" - creating new frame");
  const NTSTATUS status = ff_data_comp_create(&update->Frame);
  if (!NT_SUCCESS(status)) LOG_FAILED("ff_data_comp_create", status);
  return status;
}

// The range of the received item goes into the rebuilt frame by reference; when the received item
// is itself a composite, the frame refers to the items beneath it, which the framework's later
// trimming of its buffer does not move.
NTSTATUS Smb2AppendRange(Smb2FrameUpdate* update, FFDataItem* item, ULONG64 offset, ULONG64 length) {
  const NTSTATUS status = ff_data_comp_push_range(update->Frame, item, offset, length);
  if (!NT_SUCCESS(status)) LOG_FAILED("ff_data_comp_push_back", status);
  return status;
}

NTSTATUS Smb2WriteNextCommand(FFDataItem* frame, ULONG64 header_offset, ULONG value) {
  UCHAR field[4] = {};
  SmbPutLe<ULONG>(field, value);
  const NTSTATUS status = ff_data_write(frame, header_offset + kSmb2HdrNextCommand, field, sizeof(field));
  if (!NT_SUCCESS(status)) LOG_FAILED("ff_data_write", status);
  return status;
}

}  // namespace

NTSTATUS Smb2ProcessMessage(const Smb2CommandHandlerRow* table, Smb2ConnCtx* conn, UCHAR is_request, FFDataItem* item,
                            ULONG64 offset, ULONG64 size, ULONG64 data_end, ULONG64* next) {
  // `end` is the message's end in item offsets. Every successful outcome sets *next to it, so the
  // caller moves past the whole message.
  const ULONG64 end = offset + size;
  // The bytes past the chunk are not the handler's to read, even where the item holds them.
  if (data_end < end) {
    *next = end;
    return STATUS_FF_MORE_DATA;
  }
  // The header buffer, chain and rebuilt frame live on this stack frame and are shared by every
  // command of the walk through cmd.
  UCHAR header[kSmb2HeaderSize] = {};
  Smb2ChainCtx chain = {};
  Smb2FrameUpdate update = {};
  Smb2CmdCtx cmd = {};
  cmd.IsRequest = is_request;
  cmd.Item = item;
  cmd.Conn = conn;
  cmd.Hdr = header;
  cmd.Chain = &chain;
  NTSTATUS status = Smb2WalkCommands(table, &cmd, offset, end, &update);
  if (NT_SUCCESS(status)) {
    // The rebuilt frame is injected only after a walk that completed. A failed walk injects
    // nothing here, though whatever handlers injected along the way stays.
    status = Smb2FinalizeUpdatedMessageProcessing(conn, is_request, &update);
    if (!NT_SUCCESS(status)) LOG_FAILED("Smb2FinalizeUpdatedMessageProcessing", status);
  }
  // On failure *next keeps the caller's value, so no byte of the message counts as consumed.
  if (NT_SUCCESS(status)) *next = end;
  Smb2ReleaseChainContexts(&chain);
  // The rebuilt frame is released here whether it was injected or the walk failed midway.
  if (update.Frame != nullptr) update.Frame->ops->release(update.Frame);
  // The whole message is present: a read past its end is a malformed message, never a request for
  // more data, which would have the same message walked (and answered) again.
  return status == STATUS_FF_MORE_DATA ? STATUS_FF_MALFORMED_DATA : status;
}

NTSTATUS Smb2ProcessCommand(const Smb2CommandHandlerRow* table, Smb2CmdCtx* cmd, ULONG64* next) {
  // Matching rows run in table order up to the null handler. Example: rows A (sets Continue), B
  // and C all match; A runs, then B, and B leaves Continue 0, so C never runs.
  for (const Smb2CommandHandlerRow* row = table; row->Handler != nullptr; ++row) {
    if (!Smb2RowApplies(*row, cmd)) continue;
    // Continue is cleared before each handler, so only the handler that just ran decides whether
    // the next matching row runs.
    cmd->Continue = 0;
    cmd->Param = &row->Param;
    const NTSTATUS status = row->Handler(cmd);
    if (!NT_SUCCESS(status)) {
      LOG_FAILED("SMB2 command handler execution", status);
      return status;
    }
    if (cmd->Continue == 0) break;
  }
  // This clears a Continue left by the last row, so it does not carry over to the next command.
  cmd->Continue = 0;
  *next = cmd->CmdOffset + cmd->CmdSize;
  return STATUS_SUCCESS;
}

NTSTATUS Smb2HandleCmdUpdate(Smb2CmdCtx* cmd, ULONG64 message_offset, ULONG64 /*message_size*/,
                             Smb2FrameUpdate* update) {
  const ULONG command = SmbGetLe<USHORT>(cmd->Hdr + kSmb2HdrCommand);
  NTSTATUS status = STATUS_SUCCESS;
  // An absorbed command is left out of the frame. The first one also copies everything before it
  // as one range. Example: commands of 128 and 120 bytes at message offset 5, with the second
  // absorbed: processed = 133 - 5 = 128, the range [5, 133) goes into the frame, and LastHdrOffset
  // becomes 0, the first command's header.
  if (cmd->Absorbed != 0) {
    LOG_DBG("Smb2HandleCmdUpdate: absorbing command %#x", command);
    if (update->Updated != 0) return STATUS_SUCCESS;
    // The two are equal only for the first command. When that command is absorbed there is nothing
    // before it to copy.
    if (cmd->CmdOffset != cmd->PrevCmdOffset) {
      const ULONG64 processed = cmd->CmdOffset - message_offset;
      LOG_DBG3(" - copying processed commands to updated frame (%Iu bytes)", processed);
      status = Smb2EnsureFrame(update);
      if (NT_SUCCESS(status)) status = Smb2AppendRange(update, cmd->Item, message_offset, processed);
      if (!NT_SUCCESS(status)) return status;
      update->LastHdrOffset = cmd->PrevCmdOffset;
    }
    // Updated is set even when no frame exists yet, so kept commands that follow an absorbed first
    // command still start a frame.
    update->Updated = 1;
    return STATUS_SUCCESS;
  }
  // Until a command is absorbed, kept commands stay in the received frame and nothing is copied.
  if (update->Updated == 0) return STATUS_SUCCESS;
  LOG_DBG3("Smb2HandleCmdUpdate: copying command %#x to updated frame (%Iu bytes)", command, cmd->CmdSize);
  if (update->Frame != nullptr) {
    // The previous copied command's NextCommand is pointed at the frame's current end, where this
    // command is about to go. Example: a frame holding one 128-byte command with LastHdrOffset 0
    // gets NextCommand 128.
    const ULONG64 frame_size = update->Frame->ops->size(update->Frame);
    status = Smb2WriteNextCommand(update->Frame, update->LastHdrOffset,
                                  static_cast<ULONG>(frame_size - update->LastHdrOffset));
  } else {
    status = Smb2EnsureFrame(update);
  }
  if (!NT_SUCCESS(status)) return status;
  // The frame's size before the append is this command's header offset within the frame.
  update->LastHdrOffset = update->Frame->ops->size(update->Frame);
  return Smb2AppendRange(update, cmd->Item, cmd->CmdOffset, cmd->CmdSize);
}

NTSTATUS Smb2FinalizeUpdatedMessageProcessing(Smb2ConnCtx* conn, UCHAR is_request, Smb2FrameUpdate* update) {
  if (update->Frame != nullptr) {
    FFDataItem* frame = update->Frame;
    const ULONG64 size = frame->ops->size(frame);
    LOG_DBG3("Smb2FinalizeUpdatedMessageProcessing: injecting updated smb2 frame (size=%Iu)", size);
    // The last copied command still carries its NextCommand from the received message, which may
    // point at a command that was left out; 0 makes it the last. Example: a kept ECHO padded to 72
    // bytes before an absorbed READ gives a 72-byte frame whose NextCommand becomes 0.
    NTSTATUS status = Smb2WriteNextCommand(frame, update->LastHdrOffset, 0);
    if (!NT_SUCCESS(status)) return status;
    FFDataItem* header = nullptr;
    // The transport header carries the frame's size and is injected before the frame. It is
    // released after its own injection, whether or not that injection succeeded.
    status = SmbTransp_CreateFrameHdr(static_cast<ULONG>(size), &header, nullptr);
    if (!NT_SUCCESS(status)) {
      LOG_FAILED("SmbTransp_CreateFrameHdr", status);
      return status;
    }
    status = SmbStreamInject(conn->Stream, is_request, header);
    header->ops->release(header);
    if (NT_SUCCESS(status)) status = SmbStreamInject(conn->Stream, is_request, frame);
    if (!NT_SUCCESS(status)) return status;
    update->Updated = 1;
  }
  // Updated stays 0 only when no command was absorbed. When every command was absorbed there is no
  // frame, yet the received frame is still blocked.
  if (update->Updated == 0) return STATUS_SUCCESS;
  LOG_DBG3("Smb2FinalizeUpdatedMessageProcessing: absorbing original smb2 frame");
  return STATUS_FF_ABSORBED;
}
