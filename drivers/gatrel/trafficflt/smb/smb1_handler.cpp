// The SMB1 stream handler: one transport frame per call, its SMB1 message through the processor,
// and the raw reads and writes whose data frames carry no SMB message (see smb1_processing.h).
// Kernel mode, up to DISPATCH_LEVEL.

#include "common/log.h"
#include "km/status.h"
#include "smb1_processing.h"
#include "smb_transports.h"

namespace {

const FFStreamHandlerCallbacks kSmb1Callbacks = {Smb1OnStreamConnect, Smb1OnStreamDisconnect, Smb1OnStreamDataItem};

// A server message while a raw read is pending: an oplock break in place of the raw data is
// processed and the read stays pending; anything else is the raw data, passed on whole.
NTSTATUS Smb1ProcessRawReadFrame(Smb1ConnCtx* conn, const FFDataChunk* chunk, ULONG64 message_length, ULONG64* next) {
  ULONG64 message_end = *next;
  const NTSTATUS status =
      Smb1ProcessMessage(gSmb1RawModeHandlers, conn, kSmb1FromServer, chunk->item, *next, message_length, &message_end);
  if (!NT_SUCCESS(status)) {
    LOG_DBG(" - skipping raw read frame (size=%Iu)", message_length);
    *next += message_length;
    conn->RawReadPending = 0;
    return STATUS_SUCCESS;
  }
  LOG_DBG(" - oplock break received instead of raw data - waiting for next frame");
  *next = message_end;
  return status;
}

}  // namespace

const FFStreamHandler smb1_handler = {"SMB1", nullptr, kFFHandlerOrderKey, &kSmb1Callbacks};

NTSTATUS Smb1OnStreamConnect(const FFStreamHandler* /*handler*/, FFStream* stream, ULONG /*value*/, ULONG* action,
                             ULONG64* context) {
  Smb1ConnCtx* conn = nullptr;
  const NTSTATUS status = Smb1Ctx_ConnCtx_Create(stream, &conn);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("Smb1Ctx_ConnCtx_Create", status);
    return status;
  }
  LOG_INFO("[SMB1] Smb1OnStreamConnect(stream=%#p): created conn_ctx=%#p", stream, conn);
  *action = kFFCreateHandle;
  *context = reinterpret_cast<ULONG64>(conn);
  return STATUS_SUCCESS;
}

NTSTATUS Smb1OnStreamDisconnect(const FFStreamHandler* /*handler*/, FFStream* stream, ULONG64 context) {
  auto* conn = reinterpret_cast<Smb1ConnCtx*>(context);
  LOG_INFO("[SMB1] Smb1OnStreamDisconnect(stream=%#p): releasing conn_ctx=%#p", stream, conn);
  if (conn != nullptr) obj_release(conn);
  return STATUS_SUCCESS;
}

NTSTATUS Smb1OnStreamDataItem(const FFStreamHandler* /*handler*/, FFStream* stream, ULONG64 context,
                              const FFDataChunk* chunk, ULONG* action, ULONG64* bytes) {
  auto* conn = reinterpret_cast<Smb1ConnCtx*>(context);
  *action = kFFDataPermit;
  *bytes = 0;
  ULONG64 next = 0;
  LOG_DBG2("Smb1OnStreamDataItem: is_receive=%u size=%Iu (datasize=%Iu offset=%Iu)", ULONG{chunk->in}, chunk->size,
           chunk->item->ops->size(chunk->item), chunk->offset);
  BOOLEAN non_session = FALSE;
  ULONG64 message_length = 0;
  const BOOLEAN from_client = chunk->in == 1;
  NTSTATUS status = SmbTransp_ParseFrame(stream, chunk->item, chunk->offset, chunk->offset + chunk->size, &non_session,
                                         &message_length, &next);
  if (!NT_SUCCESS(status)) {
    if (status != STATUS_FF_MORE_DATA) LOG_FAILED("SmbTransp_ParseFrame", status);
  } else {
    LOG_DBG2(" - smb1 frame size=%Iu", message_length);
    // A frame is passed or processed whole: one that ends past the chunk waits for the rest,
    // touching nothing yet.
    const ULONG64 frame_end = non_session ? next : next + message_length;
    if (frame_end > chunk->offset + chunk->size) {
      status = STATUS_FF_MORE_DATA;
      next = chunk->offset + kSmbFrameHeaderSize;
    } else if (non_session) {
      LOG_DBG2(" - nonsession frame skipped");
    } else if (conn->RawWritePending != 0 && from_client) {
      LOG_DBG(" - skipping raw write frame (size=%Iu)", message_length);
      next += message_length;
      conn->RawWritePending = 0;
    } else if (conn->RawReadPending == 0 || from_client) {
      status =
          Smb1ProcessMessage(from_client ? gSmb1RequestHandlers : gSmb1ResponseHandlers, conn,
                             from_client ? kSmb1FromClient : kSmb1FromServer, chunk->item, next, message_length, &next);
      if (!NT_SUCCESS(status)) LOG_FAILED("Smb1ProcessMessage", status);
    } else {
      status = Smb1ProcessRawReadFrame(conn, chunk, message_length, &next);
    }
  }
  if (status == STATUS_FF_ABSORBED) {
    *action = kFFDataAbsorb;
    status = STATUS_SUCCESS;
  }
  *bytes = next > chunk->offset ? next - chunk->offset : 0;
  if (!NT_SUCCESS(status)) LOG_FAILED("Smb1OnStreamDataItem", status);
  return status;
}
