// The SMB2 stream handler: one transport frame per call, its SMB2 message through the processor
// (see smb2_processing.h). Kernel mode, up to DISPATCH_LEVEL.

#include "common/log.h"
#include "km/status.h"
#include "smb2_processing.h"
#include "smb_transports.h"

namespace {

const FFStreamHandlerCallbacks kSmb2Callbacks = {Smb2OnStreamConnect, Smb2OnStreamDisconnect, Smb2_ProcessStreamData};

}  // namespace

// Registered for stream traffic under kFFHandlerOrderKey, with the three callbacks below.
const FFStreamHandler smb2_handler = {"smb2_handler", &kFFStreamTrafficGuid, kFFHandlerOrderKey, &kSmb2Callbacks};

// Gives each new stream its own connection context. The creation reference is stored as the
// stream's handler context and released in Smb2OnStreamDisconnect.
NTSTATUS Smb2OnStreamConnect(const FFStreamHandler* /*handler*/, FFStream* stream, ULONG /*value*/, ULONG* action,
                             ULONG64* context) {
  Smb2ConnCtx* conn = nullptr;
  const NTSTATUS status = Smb2Ctx_ConnCtx_Create(stream, &conn);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("Smb2Ctx_ConnCtx_Create", status);
    return status;
  }
  LOG_INFO("[SMB2] Smb2OnStreamConnect(stream=%#p): created conn_ctx=%#p", stream, conn);
  *action = kFFCreateHandle;
  *context = reinterpret_cast<ULONG64>(conn);
  return STATUS_SUCCESS;
}

// Drops the reference taken at connect; a null context is ignored.
NTSTATUS Smb2OnStreamDisconnect(const FFStreamHandler* /*handler*/, FFStream* stream, ULONG64 context) {
  auto* conn = reinterpret_cast<Smb2ConnCtx*>(context);
  LOG_INFO("[SMB2] Smb2OnStreamDisconnect(stream=%#p): releasing conn_ctx=%#p", stream, conn);
  if (conn != nullptr) obj_release(conn);
  return STATUS_SUCCESS;
}

// Passes one chunk through the SMB2 processor. The transport frame is parsed first, and a frame
// that is not skipped goes to the request table for inbound chunks and to the response table
// otherwise. The bytes reported as handled are how far next moved past the chunk's offset: with
// offset 1000 and next 1068, that is 68 bytes.
NTSTATUS Smb2_ProcessStreamData(const FFStreamHandler* /*handler*/, FFStream* stream, ULONG64 context,
                                const FFDataChunk* chunk, ULONG* action, ULONG64* bytes) {
  auto* conn = reinterpret_cast<Smb2ConnCtx*>(context);
  *action = kFFDataPermit;
  *bytes = 0;
  FFDataItem* item = chunk->item;
  LOG_DBG("Smb2_ProcessStreamData: is_receive=%u size=%Iu (datasize=%Iu offset=%Iu)", ULONG{chunk->in}, chunk->size,
          item != nullptr ? item->ops->size(item) : 0, chunk->offset);
  // A chunk with no data item is permitted with zero bytes handled.
  if (item == nullptr) return STATUS_SUCCESS;

  const ULONG64 chunk_end = chunk->offset + chunk->size;
  ULONG64 next = chunk->offset;
  BOOLEAN skipped = FALSE;
  ULONG64 message_size = 0;
  NTSTATUS status = SmbTransp_ParseFrame(stream, item, chunk->offset, chunk_end, &skipped, &message_size, &next);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("SmbTransp_ParseFrame", status);
    // STATUS_FF_MORE_DATA falls through, so it is returned together with the bytes handled so far.
    if (status != STATUS_FF_MORE_DATA) return status;
  } else {
    LOG_DBG2(" - smb2 frame size=%Iu (is_skipped=%u)", message_size, ULONG{skipped});
    // A skipped frame is permitted whole (`next` lies past it), also one that ends past the chunk:
    // the composite permits the answer's bytes past the chunk as they come.
    if (skipped == FALSE) {
      const UCHAR in = chunk->in == 1 ? 1 : 0;
      status = Smb2ProcessMessage(in != 0 ? gSmb2RequestHandlers : gSmb2ResponseHandlers, conn, in, item, next,
                                  message_size, chunk_end, &next);
      // An absorbed message is blocked from the stream, and the call reports success.
      if (status == STATUS_FF_ABSORBED) {
        status = STATUS_SUCCESS;
        *action = kFFDataBlock;
      } else if (!NT_SUCCESS(status)) {
        LOG_FAILED("Smb2ProcessMessage", status);
        if (status != STATUS_FF_MORE_DATA) return status;
      }
    }
  }
  *bytes = next > chunk->offset ? next - chunk->offset : 0;
  return status;
}
