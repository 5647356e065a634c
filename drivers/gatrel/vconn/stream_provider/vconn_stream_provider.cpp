// The stream provider "TCPStreamProviderOnVConnData" (module VconnDataInspectorStreamProvider): each
// TCP vconn gets a VconnDataInspector ("tcsi") that offers its stream to the provider's handler (the
// composite of "StreamTraffic" once any handler is registered), hands it every piece of the
// connection's data as a chunk and gives back through the vconn's control exactly what the handler
// lets through. Handlers see the inspector as an FFStream (trafficflt/ff_stream.h).
//
// Over the contract of ff_stream.h the provider keeps to itself: the transport's action is always 2
// (the inspector took the data); "more data" and success for 0 bytes of a non-empty chunk are
// invalid answers here (STATUS_FF_INVALID_ANSWER), as is a count beyond the chunk; any failure
// makes the inspector invalid and disconnects the connection once. A chunk's end flag goes back
// with the part that reaches the chunk's end, or alone after blocked bytes; a handler that absorbs
// bytes passes any end on itself.
//
// While a test or the hosted image attached a factory (vconn/interim/inspector_factory.h), the
// factory makes the inspectors instead.
//
// Kernel mode, up to DISPATCH_LEVEL. The processing lock, a spin lock, is held across every call
// into the handler, so one stream's data is processed in order, one indication at a time; the
// vconn-pointer lock only while the pointer is taken or cleared. The invalid and abandoned flags are
// read without the lock; when both directions fail at once, the one whose interlocked exchange sets
// `invalid` disconnects.

#include "common/ip_addr_text.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/objects.h"
#include "km/interlocked.h"
#include "km/irql.h"
#include "km/rtl.h"
#include "km/spinlock.h"
#include "km/status.h"
#include "trafficflt/ff_stream.h"
#include "trafficflt/ff_traffic.h"
#include "vconn/interim/inspector_factory.h"
#include "vconn/manager/vconn_obj.h"

namespace {

// The inspector ("tcsi").
struct StreamProvInspector {
  VconnDataInspector inspector;
  KSPIN_LOCK vconn_lock;
  VconnObj* vconn;  // no reference: set by attach, cleared by close
  FFStream stream;
  const FFStreamHandler* handler;
  ULONG64 context;
  KSPIN_LOCK processing_lock;
  UCHAR invalid;
  UCHAR abandoned;
};

FixedAlloc inspector_blocks = {NonPagedPool, sizeof(ObjHeader) + sizeof(StreamProvInspector), km::pool_tag("tcsi"),
                               0};

StreamProvInspector* InspectorOf(VconnDataInspector* inspector) {
  return CONTAINING_RECORD(inspector, StreamProvInspector, inspector);
}
StreamProvInspector* InspectorOfStream(FFStream* stream) {
  return CONTAINING_RECORD(stream, StreamProvInspector, stream);
}

// ---- The vconn and its control

// The attached vconn with a reference (VconnRelease gives it back): STATUS_NOT_FOUND once closed.
NTSTATUS StreamProvGetVconn(StreamProvInspector* self, VconnObj** vconn) {
  *vconn = nullptr;
  KIRQL irql;
  KeAcquireSpinLock(&self->vconn_lock, &irql);
  if (self->vconn != nullptr && obj_addref(self->vconn) >= 2) *vconn = self->vconn;
  KeReleaseSpinLock(&self->vconn_lock, irql);
  return *vconn != nullptr ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}

// The vconn and its control, both referenced; StreamProvPutBack gives them back.
NTSTATUS StreamProvGetControl(StreamProvInspector* self, VconnObj** vconn, VConnControl** control) {
  *control = nullptr;
  NTSTATUS status = StreamProvGetVconn(self, vconn);
  if (NT_SUCCESS(status)) status = VconnObjGetVConnControl(*vconn, control);
  return status;
}

VOID StreamProvPutBack(VconnObj** vconn, VConnControl** control) {
  if (*control != nullptr) (*control)->ops->release(*control);
  *control = nullptr;
  if (*vconn != nullptr) VconnRelease(vconn);
}

NTSTATUS StreamProvInjectPacket(VConnControl* control, VconnAppPacketData* packet) {
  NTSTATUS status = control->ops->inject_data(control, packet, 0);
  if (!NT_SUCCESS(status)) LOG_FAILED("VConnControlInjectData", status);
  return status;
}

// ---- The FFStream operations

NTSTATUS ff_stream_get_param(FFStream* stream, ULONG id, ULONG64 size, PVOID buffer) {
  ULONG64 needed;
  switch (id) {
    case kFFStreamParamIsInbound:
      needed = 1;
      break;
    case kFFStreamParamLocalAddr:
    case kFFStreamParamRemoteAddr:
      needed = sizeof(NetAddr);
      break;
    case kFFStreamParamClientInfo:
      needed = sizeof(ConnClientInfo);
      break;
    default:
      return STATUS_INVALID_PARAMETER;
  }
  if (size < needed) return STATUS_BUFFER_TOO_SMALL;
  if (size > needed) return STATUS_INVALID_BUFFER_SIZE;
  if (buffer == nullptr) return STATUS_INVALID_PARAMETER;
  VconnObj* vconn;
  NTSTATUS status = StreamProvGetVconn(InspectorOfStream(stream), &vconn);
  if (!NT_SUCCESS(status)) return status;
  switch (id) {
    case kFFStreamParamIsInbound:
      *static_cast<UCHAR*>(buffer) = vconn->direction == kVconnInbound ? 1 : 0;
      break;
    case kFFStreamParamLocalAddr:
      RtlCopyMemory(buffer, &vconn->local, sizeof(NetAddr));
      break;
    case kFFStreamParamRemoteAddr:
      RtlCopyMemory(buffer, &vconn->remote, sizeof(NetAddr));
      break;
    default:
      RtlCopyMemory(buffer, &vconn->client, sizeof(ConnClientInfo));
      break;
  }
  VconnRelease(&vconn);
  return STATUS_SUCCESS;
}

// The chunk's bytes as one packet (push and the chunk's direction), then its end as an empty
// packet with the disconnect flag (FIN) or else the abort flag (RST).
NTSTATUS VConnStreamInjectDataSendReceive(FFStream* stream, const FFDataChunk* chunk) {
  LOG_DBG("VConnStreamInjectDataSendReceive: injecting %Iu bytes as %s", chunk->size,
          chunk->in != 0 ? "received" : "sent");
  VconnObj* vconn = nullptr;
  VConnControl* control = nullptr;
  NTSTATUS status = StreamProvGetControl(InspectorOfStream(stream), &vconn, &control);
  if (NT_SUCCESS(status) && chunk->size > 0) {
    VconnAppPacketData* packet = nullptr;
    status = CreatePreallocatedVconnAppPacketData(chunk->size, chunk->in, &packet);
    if (NT_SUCCESS(status)) {
      packet->flags |= kVconnPacketPush;
      PUCHAR data = nullptr;
      ULONG64 available = 0;
      packet->ops->block_at(packet, kVconnAccessWrite, 0, &data, &available);
      status = available == chunk->size ? ff_data_read(chunk->item, chunk->offset, data, chunk->size, nullptr)
                                        : STATUS_UNSUCCESSFUL;
      if (NT_SUCCESS(status)) status = StreamProvInjectPacket(control, packet);
      packet->ops->release(packet);
    }
  }
  if (NT_SUCCESS(status) && (chunk->flags & kFFChunkEndFlags) != 0) {
    VconnAppPacketData* packet = nullptr;
    status = CreatePreallocatedVconnAppPacketData(0, chunk->in, &packet);
    if (NT_SUCCESS(status)) {
      packet->flags |= (chunk->flags & kFFChunkDisconnect) != 0 ? kVconnPacketDisconnect : kVconnPacketAbort;
      status = StreamProvInjectPacket(control, packet);
      packet->ops->release(packet);
    }
  }
  StreamProvPutBack(&vconn, &control);
  return status;
}

const FFStreamOps kStreamOps = {ff_stream_get_param, VConnStreamInjectDataSendReceive};

// ---- The inspector's operations

NTSTATUS StreamProvInjectChunk(StreamProvInspector* self, const FFDataChunk* chunk) {
  NTSTATUS status = VConnStreamInjectDataSendReceive(&self->stream, chunk);
  if (!NT_SUCCESS(status)) LOG_FAILED("ff_stream_inject_data_item", status);
  return status;
}

NTSTATUS StreamProvClose(VconnDataInspector* inspector) {
  StreamProvInspector* self = InspectorOf(inspector);
  NTSTATUS status = STATUS_SUCCESS;
  KIRQL irql;
  KeAcquireSpinLock(&self->processing_lock, &irql);
  if (self->handler != nullptr) {
    const FFStreamHandler* handler = self->handler;
    status = STATUS_NOT_SUPPORTED;
    if (handler->callbacks != nullptr && handler->callbacks->on_stream_close != nullptr) {
      status = handler->callbacks->on_stream_close(handler, &self->stream, self->context);
    }
    if (!NT_SUCCESS(status)) LOG_FAILED("ff_stream_handler_on_stream_close", status);
    self->handler = nullptr;
    self->context = 0;
  }
  KeReleaseSpinLock(&self->processing_lock, irql);
  KeAcquireSpinLock(&self->vconn_lock, &irql);
  self->vconn = nullptr;
  KeReleaseSpinLock(&self->vconn_lock, irql);
  return status;
}

NTSTATUS StreamProvAttach(VconnDataInspector* inspector, VconnObj* vconn) {
  StreamProvInspector* self = InspectorOf(inspector);
  KIRQL irql;
  KeAcquireSpinLock(&self->vconn_lock, &irql);
  self->vconn = vconn;
  KeReleaseSpinLock(&self->vconn_lock, irql);
  return STATUS_SUCCESS;
}

LONG StreamProvRelease(VconnDataInspector* inspector) { return obj_release(InspectorOf(inspector)); }

LONG StreamProvAddRef(VconnDataInspector* inspector) { return obj_addref(InspectorOf(inspector)); }

VOID StreamProvLogInspecting(UCHAR in, ULONG64 length, const VconnObj* vconn) {
  if (!LOG_ENABLED(LOG_LEVEL_DBG)) return;
  const char* direction = in != 0 ? "incoming" : "outgoing";
  const ULONG irql = KeGetCurrentIrql();
  if (vconn->local.family == kNetAddrFamilyUnset) {
    LOG_DBG("Inspecting %s data stream (%Iu bytes; IRQL: %u): local address empty", direction, length, irql);
    return;
  }
  if (vconn->remote.family == kNetAddrFamilyUnset) {
    LOG_DBG("Inspecting %s data stream (%Iu bytes; IRQL: %u): remote address empty", direction, length, irql);
    return;
  }
  char local[kIPAddrTextChars];
  char remote[kIPAddrTextChars];
  LOG_DBG("Inspecting %s data stream (%Iu bytes; IRQL: %u): local: %s:%u; remote: %s:%u", direction, length, irql,
          IPAddrToStringA(vconn->local.address, vconn->local.family, local), vconn->local.port,
          IPAddrToStringA(vconn->remote.address, vconn->remote.family, remote), vconn->remote.port);
}

// The handler's answers to one chunk, under the processing lock.
NTSTATUS StreamProvRunHandler(StreamProvInspector* self, FFDataChunk* chunk) {
  const FFStreamHandler* handler = self->handler;
  if (handler->callbacks == nullptr || handler->callbacks->on_stream_data_item == nullptr) return STATUS_NOT_SUPPORTED;
  const ULONG end_flags = chunk->flags & kFFChunkEndFlags;
  const ULONG data_flags = chunk->flags & ~kFFChunkEndFlags;
  for (bool first = true; first || chunk->size > 0; first = false) {
    ULONG action = kFFDataPermit;
    ULONG64 bytes = 0;
    NTSTATUS status =
        handler->callbacks->on_stream_data_item(handler, &self->stream, self->context, chunk, &action, &bytes);
    if (!NT_SUCCESS(status)) {
      LOG_FAILED("ff_stream_handler_on_stream_data_item", status);
      return status;
    }
    LOG_DBG3(" - handler returned: action=%d for %Iu bytes", action, bytes);
    if (bytes > chunk->size || (bytes == 0 && chunk->size > 0 && action != kFFDataAbandon)) {
      LOG_ERR("processed bytes check failed: 0x%08X", static_cast<ULONG>(STATUS_FF_INVALID_ANSWER));
      return STATUS_FF_INVALID_ANSWER;
    }
    if (action == kFFDataAbandon) {
      LOG_DBG2(" - handler decided to abandon the stream");
      bytes = chunk->size;
      WriteUCharNoFence(&self->abandoned, 1);
    } else if (action != kFFDataPermit && action != kFFDataBlock && action != kFFDataAbsorb) {
      LOG_ERR("action validation failed: 0x%08X", static_cast<ULONG>(STATUS_FF_INVALID_ANSWER));
      return STATUS_FF_INVALID_ANSWER;
    }
    // The end goes with the part that reaches the chunk's end: with the bytes when they pass,
    // alone after blocked ones; an absorbing handler passes it on itself.
    const bool to_end = bytes == chunk->size;
    const bool passes = action == kFFDataPermit || action == kFFDataAbandon;
    const FFDataChunk out = {chunk->in, data_flags | (to_end ? end_flags : 0), chunk->item,
                             passes ? chunk->offset : chunk->offset + bytes, passes ? bytes : 0};
    if ((passes || action == kFFDataBlock) && (out.size > 0 || (out.flags & kFFChunkEndFlags) != 0)) {
      status = StreamProvInjectChunk(self, &out);
      if (!NT_SUCCESS(status)) return status;
    }
    chunk->offset += bytes;
    chunk->size -= bytes;
    if (self->abandoned) break;
  }
  return STATUS_SUCCESS;
}

NTSTATUS StreamProvVconnDataInspector_InspectData(VconnDataInspector* inspector, VconnAppPacketData* packet,
                                                   ULONG* action) {
  StreamProvInspector* self = InspectorOf(inspector);
  const UCHAR in = (packet->flags & kVconnPacketInbound) != 0 ? 1 : 0;
  const ULONG64 length = packet->ops->length(packet);
  *action = kVconnInspectAbsorb;
  VconnObj* vconn = nullptr;
  VConnControl* control = nullptr;
  NTSTATUS status = StreamProvGetControl(self, &vconn, &control);
  if (vconn != nullptr) StreamProvLogInspecting(in, length, vconn);
  FFDataItem* item = nullptr;
  bool processed = false;
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("Getting the connection's control", status);
  } else if (ReadUCharNoFence(&self->invalid) != 0) {
    status = STATUS_UNSUCCESSFUL;
    LOG_FAILED("Stream validity check", status);
  } else if (ReadUCharNoFence(&self->abandoned) != 0) {
    LOG_DBG2("  abandoned connection");
    status = StreamProvInjectPacket(control, packet);
  } else if (length > 0 || (packet->flags & (kVconnPacketDisconnect | kVconnPacketAbort)) != 0) {
    KIRQL irql;
    KeAcquireSpinLock(&self->processing_lock, &irql);
    processed = true;
    if (self->handler == nullptr) {
      status = STATUS_UNSUCCESSFUL;
      LOG_FAILED("Ensuring our conn inspectior instance is alive", status);
    } else {
      PUCHAR data = nullptr;
      ULONG64 available = 0;
      status = packet->ops->block_at == nullptr ? STATUS_NOT_IMPLEMENTED
                                                : packet->ops->block_at(packet, kVconnAccessRead, 0, &data, &available);
      if (NT_SUCCESS(status)) status = ff_data_buf_create(&item);
      PUCHAR copy = nullptr;
      if (NT_SUCCESS(status) && length > 0) status = ff_data_buf_alloc_back(item, length, &copy);
      if (NT_SUCCESS(status)) {
        if (length > 0) RtlCopyMemory(copy, data, length);
        FFDataChunk chunk = {in,
                             ((packet->flags & kVconnPacketDisconnect) != 0 ? kFFChunkDisconnect : 0) |
                                 ((packet->flags & kVconnPacketAbort) != 0 ? kFFChunkAbort : 0) |
                                 ((packet->flags & kVconnPacketExpedited) != 0 ? kFFChunkExpedited : 0),
                             item, 0, length};
        status = StreamProvRunHandler(self, &chunk);
      }
    }
    KeReleaseSpinLock(&self->processing_lock, irql);
  }
  if (item != nullptr) item->ops->release(item);
  if (!NT_SUCCESS(status) && processed &&
      InterlockedExchange8(reinterpret_cast<CHAR volatile*>(&self->invalid), 1) == 0) {
    LOG_WARN("Invalidating the stream (no more data will be transmitted over it)");
    NTSTATUS disconnected = control->ops->disconnect(control);
    if (!NT_SUCCESS(disconnected)) LOG_FAILED("VConnControlDisconnect", disconnected);
  }
  if (!NT_SUCCESS(status)) LOG_FAILED("StreamProvVconnDataInspector_InspectData", status);
  StreamProvPutBack(&vconn, &control);
  return status;
}

const VconnDataInspectorOps kInspectorOps = {StreamProvRelease, StreamProvAddRef, StreamProvAttach, StreamProvClose,
                                             StreamProvVconnDataInspector_InspectData};

VOID DestroyInspector(PVOID body) { StreamProvClose(&static_cast<StreamProvInspector*>(body)->inspector); }

const ObjClass inspector_class = {kObjClassSignature, nullptr, DestroyInspector, obj_free_fixed, &inspector_blocks,
                                  nullptr};

NTSTATUS VconnDataInspectorInitialize(VconnObj* vconn, StreamProvInspector** created) {
  PVOID body;
  NTSTATUS status = obj_create(&inspector_class, &body);
  if (!NT_SUCCESS(status)) return status;
  RtlZeroMemory(body, sizeof(StreamProvInspector));
  auto* self = static_cast<StreamProvInspector*>(body);
  self->inspector.ops = &kInspectorOps;
  self->stream.ops = &kStreamOps;
  KeInitializeSpinLock(&self->vconn_lock);
  KeInitializeSpinLock(&self->processing_lock);
  *created = self;
  return self->inspector.ops->attach(&self->inspector, vconn);
}

// Disconnects the vconn through its control; the disconnect's status.
NTSTATUS StreamProvDisconnectVconn(VconnObj* vconn) {
  VConnControl* control = nullptr;
  NTSTATUS status = VconnObjGetVConnControl(vconn, &control);
  if (!NT_SUCCESS(status)) return status;
  status = control->ops->disconnect(control);
  control->ops->release(control);
  return status;
}

}  // namespace

GVI_FIXED_ALLOC("tcsi", inspector_blocks);

NTSTATUS CreateVconnDataInspectorForStreamProvider(VconnObj* vconn, VconnDataInspector** inspector) {
  if (vconn == nullptr || inspector == nullptr) return STATUS_INVALID_PARAMETER;
  *inspector = nullptr;
  VconnInspectorFactory factory = VconnAttachedInspectorFactory();
  if (factory != nullptr) return vconn->protocol == kIpProtocolTcp ? factory(vconn, inspector) : STATUS_SUCCESS;
  if (vconn->remote.protocol != kIpProtocolTcp) return STATUS_SUCCESS;

  StreamProvInspector* self = nullptr;
  NTSTATUS status = VconnDataInspectorInitialize(vconn, &self);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("VconnDataInspectorInitialize", status);
    obj_release(self);
    return status;
  }
  const FFStreamHandler* handler = nullptr;
  gTCPStreamProviderOnVConnData.ops->get_handler(&gTCPStreamProviderOnVConnData, &handler);
  if (handler == nullptr) {
    obj_release(self);  // its destructor closes it
    return STATUS_SUCCESS;
  }
  ULONG action = kFFCreateNotInterested;
  ULONG64 context = 0;
  status = STATUS_NOT_SUPPORTED;
  if (handler->callbacks != nullptr && handler->callbacks->on_stream_create != nullptr) {
    status = handler->callbacks->on_stream_create(handler, &self->stream, 0, &action, &context);
  }
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("ff_stream_handler_on_stream_create", status);
    obj_release(self);
    return status;
  }
  if (action == kFFCreateHandle) {
    KIRQL irql;
    KeAcquireSpinLock(&self->processing_lock, &irql);
    self->handler = handler;
    self->context = context;
    KeReleaseSpinLock(&self->processing_lock, irql);
    *inspector = &self->inspector;
    return STATUS_SUCCESS;
  }
  if (action == kFFCreateDisconnect || action == kFFCreateDisconnectOnly) {
    status = StreamProvDisconnectVconn(vconn);
  } else if (action != kFFCreateNotInterested) {
    LOG_ERR("Handler returned unsupported action: %d", action);
    status = STATUS_NOT_SUPPORTED;
  }
  if (action != kFFCreateNotInterested && handler->callbacks->on_stream_close != nullptr) {
    NTSTATUS closed = handler->callbacks->on_stream_close(handler, &self->stream, context);
    if (!NT_SUCCESS(closed)) LOG_FAILED("ff_stream_handler_on_stream_close", closed);
  }
  obj_release(self);
  return status;
}
