// The stream-inspection callout: every chunk of a TCP stream whose connection has a data inspector
// goes to the inspector as a VconnAppPacketData, and its answer becomes the stream's: accepted data
// passes, blocked data is dropped, absorbed data is taken over (the inspector gives back what it
// lets through with VConnControl's inject operation). Incoming data is deferred while the incoming
// stream is paused; a connection marked for disconnection is dropped.
//
// Any failure drops the connection, except for a FIN or RST without data, which passes. A FIN
// without data still reaches the inspector, as an empty packet flagged disconnect, so that an
// inspector that absorbs it keeps it behind the bytes it still holds, until it injects its own
// end-of-stream marker. A connection found marked at the end of a classification is dropped by
// it, whatever else it would have answered.
//
// The NBL leak guard (the driver setting UseWFPStreamInspectionNBLLeakFix): when the data runs from
// the chain's first list into the next, the link between them is remembered and, if the first list
// has lost it by the end of the classification, put back.
//
// Kernel mode, up to DISPATCH_LEVEL.

#include "common/log.h"
#include "common/obj_list.h"
#include "common/objects.h"
#include "connections/connection_internal.h"
#include "connections/connection_lists.h"
#include "connections/flow_layers.h"
#include "km/interlocked.h"
#include "km/status.h"
#include "settings/wfp_driver_settings.h"
#include "wfp/ale_classification.h"

namespace {

constexpr char kStreamInspectionRoutine[] = "HvStreamInspectionCalloutClassify";

constexpr UINT32 kAbortFlags = FWPS_STREAM_FLAG_RECEIVE_ABORT | FWPS_STREAM_FLAG_SEND_ABORT;
constexpr UINT32 kEndFlags = kAbortFlags | FWPS_STREAM_FLAG_RECEIVE_DISCONNECT | FWPS_STREAM_FLAG_SEND_DISCONNECT;

const char* ResultText(ULONG result) {
  switch (result) {
    case kVconnInspectAccept:
      return "ACCEPT";
    case kVconnInspectBlock:
      return "BLOCK";
    case kVconnInspectAbsorb:
      return "ABSORB";
    case kVconnInspectNotAccepted:
      return "NOT_ACCEPTED";
    default:
      return "?";
  }
}

// One classification on its way through the steps.
struct Inspection {
  FWPS_STREAM_CALLOUT_IO_PACKET0* io;
  const FWPS_STREAM_DATA0* data;  // null when the classification carries none
  FWPS_CLASSIFY_OUT0* out;
  BOOLEAN drops_on_failure;       // the default answer drops the connection
  NET_BUFFER_LIST* watched_next;  // the leak guard's remembered link, or null
  ConnObj* connection;            // referenced, counted in inspections_in_progress
  VconnDataInspector* inspector;  // referenced
  VconnAppPacketData* packet;     // referenced
  NTSTATUS status;
};

VOID TraceEntry(const FWPS_INCOMING_VALUES0* values, const FWPS_STREAM_DATA0* data, UINT64 flow_context) {
  if (!LOG_ENABLED(LOG_LEVEL_DBG)) return;
  AleClassification c{};
  c.values = values;
  GetLayerFieldMap(values->layerId, &c.map);
  AleEndpointTexts texts;
  DescribeAleEndpoints(&c, &texts);
  ULONG direction = kPacketOutbound;
  GetPacketDirectionForLayer(values->layerId, values, &direction);
  const FWPS_STREAM_DATA0 none{};
  const FWPS_STREAM_DATA0& d = data != nullptr ? *data : none;
  LOG_DBG(
      "Entering function (%s) %s connection: %s %Iu bytes; Local: %s:%u; Remote: %s:%u; flags: %#x; dataOffset: "
      "{NBL: %#p; NB: %#p; MDL: %#p; mdlOffset: %Iu; nbOffset: %Iu; streamDataOffset: %Iu}; NBL chain: %#p; "
      "flowContext: %#I64x",
      kStreamInspectionRoutine, direction == kPacketInbound ? "Incoming" : "Outgoing",
      (d.flags & FWPS_STREAM_FLAG_RECEIVE) != 0 ? "received" : "sent", d.dataLength, texts.local, texts.local_port,
      texts.remote, texts.remote_port, d.flags, static_cast<PVOID>(d.dataOffset.netBufferList),
      static_cast<PVOID>(d.dataOffset.netBuffer), static_cast<PVOID>(d.dataOffset.mdl), d.dataOffset.mdlOffset,
      d.dataOffset.netBufferOffset, d.dataOffset.streamDataOffset, static_cast<PVOID>(d.netBufferListChain),
      flow_context);
}

// ---- The leak guard

// The data's bytes in the net buffers of the data offset's list, from the offset on.
SIZE_T BytesInOffsetList(const FWPS_STREAM_DATA0* data) {
  SIZE_T bytes = 0;
  for (const NET_BUFFER* buffer = data->dataOffset.netBuffer; buffer != nullptr; buffer = NET_BUFFER_NEXT_NB(buffer)) {
    bytes += NET_BUFFER_DATA_LENGTH(buffer);
  }
  const SIZE_T offset = data->dataOffset.netBufferOffset;
  return bytes > offset ? bytes - offset : 0;
}

// The first list's next link when the data runs on into it; null when there is none to watch.
NET_BUFFER_LIST* LinkToWatch(const FWPS_STREAM_DATA0* data) {
  if (ReadUCharNoFence(&WFPSettings.UseWFPStreamInspectionNBLLeakFix) == 0) return nullptr;
  const NET_BUFFER_LIST* first = data->netBufferListChain;
  if (first == nullptr || NET_BUFFER_LIST_NEXT_NBL(first) == nullptr) return nullptr;
  NET_BUFFER_LIST* next = NET_BUFFER_LIST_NEXT_NBL(first);
  if (BytesInOffsetList(data) < data->dataLength) return next;
  LOG_DBG("WFPLeakTest: This NBL %p can be leaked, we don't know that for sure", static_cast<PVOID>(next));
  return nullptr;
}

VOID MendWatchedLink(const Inspection* s) {
  if (s->watched_next == nullptr) return;
  NET_BUFFER_LIST* first = s->data->netBufferListChain;
  NET_BUFFER_LIST* current = NET_BUFFER_LIST_NEXT_NBL(first);
  if (current == nullptr) {
    LOG_WARN("Fixing leak: %#p", static_cast<PVOID>(s->watched_next));
    NET_BUFFER_LIST_NEXT_NBL(first) = s->watched_next;
  } else if (current != s->watched_next) {
    LOG_WARN("Maybe leak? (Prev NextNBL: %#p; Cur NextNBL: %#p)", static_cast<PVOID>(s->watched_next),
             static_cast<PVOID>(current));
  }
}

// ---- Answers

VOID DropConnection(Inspection* s) {
  if (s->io != nullptr) s->io->streamAction = FWPS_STREAM_ACTION_DROP_CONNECTION;
  s->out->actionType = FWP_ACTION_NONE;
}

VOID Defer(Inspection* s) {
  s->io->streamAction = FWPS_STREAM_ACTION_DEFER;
  s->out->actionType = FWP_ACTION_NONE;
}

// Whether the classification ends at the default: a RST without data.
BOOLEAN SetDefaultAnswer(Inspection* s) {
  const UINT32 flags = s->data->flags;
  if ((flags & kEndFlags) == 0 || s->data->dataLength != 0) {
    s->drops_on_failure = TRUE;
    DropConnection(s);
    return FALSE;
  }
  s->drops_on_failure = FALSE;
  s->io->streamAction = FWPS_STREAM_ACTION_NONE;
  s->out->actionType = FWP_ACTION_PERMIT;
  return (flags & kAbortFlags) != 0;
}

VOID ApplyResult(Inspection* s, ULONG result) {
  switch (result) {
    case kVconnInspectAccept:
      s->io->streamAction = FWPS_STREAM_ACTION_NONE;
      s->out->actionType = FWP_ACTION_PERMIT;
      break;
    case kVconnInspectAbsorb:
      s->out->flags |= FWPS_CLASSIFY_OUT_FLAG_ABSORB;
      [[fallthrough]];
    case kVconnInspectBlock:
      s->io->streamAction = FWPS_STREAM_ACTION_NONE;
      s->io->countBytesEnforced = s->data->dataLength;
      s->out->actionType = FWP_ACTION_BLOCK;
      break;
    default:
      LOG_ERR("Not supported inspection result (%d)", static_cast<LONG>(result));
      break;
  }
}

// ---- Steps

BOOLEAN DisconnectMarked(const ConnObj* connection) { return connection->disconnect_marked.load() != 0; }

// Incoming data while the stream is paused or about to be: whether it is deferred. The classification
// that completes the pause preallocates the continue item, so that completions never allocate. An
// ACTIVE stream, the usual case, is seen without the lock: there is nothing to change then.
BOOLEAN DefersIncoming(Inspection* s) {
  ConnObj* connection = s->connection;
  if (IncomingState(connection) == INCOMING_STREAM_ACTIVE) return FALSE;
  BOOLEAN defer = FALSE;
  recursive_spinlock_acquire(&connection->lock);
  switch (connection->incoming_state) {
    case INCOMING_STREAM_SWITCHING_TO_ACTIVE:
      SetIncomingState(connection, INCOMING_STREAM_ACTIVE);
      LOG_DBG("[SW] Switched incoming stream for connection %#p to ACTIVE state", static_cast<PVOID>(connection));
      break;
    case INCOMING_STREAM_SWITCHING_TO_PAUSED: {
      SetIncomingState(connection, INCOMING_STREAM_PAUSED);
      LOG_DBG("[SW] Switched incoming stream for connection %p to PAUSED state", static_cast<PVOID>(connection));
      if (connection->continue_item != nullptr) {
        LOG_WARN("Previos PreallocatedContinueStreamWorkItem found: %#p",
                 static_cast<PVOID>(connection->continue_item));
        obj_release(connection->continue_item);
        connection->continue_item = nullptr;
      }
      ThreadPoolWorkItem* item = nullptr;
      s->status = AllocateContinueStreamWorkItem(s->data->flags, &item);
      if (!NT_SUCCESS(s->status)) {
        LOG_FAILED("AllocateThreadPoolWorkItemWithContext", s->status);
      } else {
        connection->continue_item = item;
        LOG_DBG("Allocated and initialized workitem %#p to continue stream (ConnObj: %#p)", static_cast<PVOID>(item),
                static_cast<PVOID>(connection));
      }
      defer = NT_SUCCESS(s->status);
      break;
    }
    case INCOMING_STREAM_PAUSED:
      LOG_DBG("[SW] Incoming stream for connection %p is already in PAUSED state", static_cast<PVOID>(connection));
      defer = TRUE;
      break;
    default:
      break;
  }
  recursive_spinlock_release(&connection->lock);
  return defer;
}

// The data as a packet for the inspector. Only data is copied: a FIN without data is an empty
// packet. A block of another length than the data's is refused before anything is copied into it.
NTSTATUS MakePacket(Inspection* s) {
  const SIZE_T length = s->data->dataLength;
  const BOOLEAN incoming = (s->data->flags & FWPS_STREAM_FLAG_RECEIVE) != 0;
  NTSTATUS status = CreatePreallocatedVconnAppPacketData(length, incoming, &s->packet);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("CreatePreallocatedVconnAppPacketData", status);
    return status;
  }
  if (length != 0) {
    PUCHAR buffer = nullptr;
    ULONG64 available = 0;
    s->packet->ops->block_at(s->packet, kVconnAccessWrite, 0, &buffer, &available);
    if (buffer == nullptr) return STATUS_NOT_IMPLEMENTED;
    if (available != length) return STATUS_UNSUCCESSFUL;
    SIZE_T copied = 0;
    FwpsCopyStreamDataToBuffer0(s->data, buffer, length, &copied);
    if (copied != length) return STATUS_UNSUCCESSFUL;
  }
  *s->packet->ops->flags(s->packet) = PacketFlagsFromStreamFlags(s->data->flags);
  return STATUS_SUCCESS;
}

// Steps 8 to 10: the inspector's answer, after the injections it buffered meanwhile.
NTSTATUS Inspect(Inspection* s) {
  NTSTATUS status =
      VconnGetConnectionDataInspector(static_cast<ULONG64>(ReadNoFence64(&s->connection->conn_cookie)), &s->inspector);
  if (!NT_SUCCESS(status)) {
    s->inspector = nullptr;
    LOG_FAILED("VconnGetConnectionDataInspector", status);
    return status;
  }
  status = MakePacket(s);
  if (!NT_SUCCESS(status)) return status;

  ULONG result = kVconnInspectBlock;
  status = s->inspector->ops->inspect_data(s->inspector, s->packet, &result);
  if (!NT_SUCCESS(status)) result = kVconnInspectBlock;
  LOG_DBG("Data packet %#p PktId(%u) (size: %Iu; direction: %s) inspection result: [%s] (status: %#x)",
          static_cast<PVOID>(s->packet), s->packet->serial, s->data->dataLength,
          (s->data->flags & FWPS_STREAM_FLAG_RECEIVE) != 0 ? "IN" : "OUT", ResultText(result),
          static_cast<ULONG>(status));
  if (!NT_SUCCESS(status)) return status;

  if (!IsObjListEmpty(s->connection->inject_list)) {
    const NTSTATUS flushed = WFPExecuteDeferredInjects(s->connection);
    if (!NT_SUCCESS(flushed)) LOG_FAILED("WFPExecuteDeferredInjects", flushed);
  }
  ApplyResult(s, result);
  return STATUS_SUCCESS;
}

// Steps 5 to 11, with the connection of the flow context.
VOID InspectConnection(Inspection* s, UINT64 flow_context) {
  s->status = FindConnectionInConnectedListByCookie(flow_context, &s->connection);
  if (!NT_SUCCESS(s->status)) {
    s->connection = nullptr;
    LOG_FAILED("FindConnectionInConnectedListByCookie", s->status);
    return;
  }
  ConnObj* connection = s->connection;
  // Counted before the mark is read: a forced disconnection either is seen here or sees this
  // inspection and leaves the drop to it (no filter).
  InterlockedIncrement(&connection->inspections_in_progress);
  if (DisconnectMarked(connection)) {
    DropConnection(s);
    LOG_DBG("Connection %p is DISCONNECTED state (Action: DROP_CONNECTION)", static_cast<PVOID>(connection));
  } else if ((s->data->flags & FWPS_STREAM_FLAG_RECEIVE) != 0 && DefersIncoming(s)) {
    Defer(s);
  } else if (NT_SUCCESS(s->status)) {
    s->status = Inspect(s);
  }
  InterlockedDecrement(&connection->inspections_in_progress);
  // Marked meanwhile (by the inspector itself, say): this classification drops the connection, a
  // FIN's too, since no filter was installed for it.
  if (DisconnectMarked(connection)) {
    if (NT_SUCCESS(s->status)) s->status = STATUS_CONNECTION_DISCONNECTED;
    s->drops_on_failure = TRUE;
  }
}

VOID Release(Inspection* s) {
  obj_release(s->connection);
  if (s->inspector != nullptr) s->inspector->ops->release(s->inspector);
  if (s->packet != nullptr) s->packet->ops->release(s->packet);
}

}  // namespace

void HvStreamInspectionCalloutClassify(const FWPS_INCOMING_VALUES0* inFixedValues,
                                       const FWPS_INCOMING_METADATA_VALUES0*, void* layerData, const FWPS_FILTER0*,
                                       UINT64 flowContext, FWPS_CLASSIFY_OUT0* classifyOut) {
  Inspection s{};
  s.io = static_cast<FWPS_STREAM_CALLOUT_IO_PACKET0*>(layerData);
  s.data = s.io != nullptr ? s.io->streamData : nullptr;
  s.out = classifyOut;
  s.drops_on_failure = TRUE;
  TraceEntry(inFixedValues, s.data, flowContext);

  if (s.data == nullptr) {
    s.status = STATUS_INVALID_PARAMETER;
  } else {
    s.watched_next = LinkToWatch(s.data);
    if (!SetDefaultAnswer(&s)) InspectConnection(&s, flowContext);
    Release(&s);
  }

  if (!NT_SUCCESS(s.status) && s.drops_on_failure) DropConnection(&s);
  if (s.data != nullptr) MendWatchedLink(&s);
  if (!NT_SUCCESS(s.status)) LOG_ERR("%s failed: 0x%08X", kStreamInspectionRoutine, static_cast<ULONG>(s.status));
  LOG_DBG("Leaving function  (%s status:%#X) StreamAction: %d (bytes: %Iu); actionType: %x; flags: %x",
          kStreamInspectionRoutine, static_cast<ULONG>(s.status),
          s.io != nullptr ? static_cast<int>(s.io->streamAction) : 0, s.io != nullptr ? s.io->countBytesEnforced : 0,
          static_cast<ULONG>(classifyOut->actionType), static_cast<ULONG>(classifyOut->flags));
}
