// The observer of the hosted image's packet filter. See hosted_packet_filter.h.

#include "hosted_gatrel/hosted_packet_filter.h"

#include "netpkt/adapter_host.h"
#include "netpkt/payload.h"

constinit thread_local UCHAR gHostedFilterDeciding [[gnu::tls_model("initial-exec")]] = 0;

namespace {

HostedPacketFilterObserverRoutine gObserver = nullptr;
PVOID gObserverContext = nullptr;
decltype(ExternalAdaptOpsTable::ExternalAdaptSendPacketEx) gAdapterSend = nullptr;

// The adapters' send slot while an observer is installed: a send while the filter decides is a reject,
// whose frame (a LinearDataBufferPacket) is told before it goes.
NTSTATUS told_send(PVOID adapter, UCHAR send, PVOID packet, ULONG flags, PVOID related_packet) {
  if (gHostedFilterDeciding != 0 && packet != nullptr) {
    const auto* linear = static_cast<const LinearDataBufferPacket*>(packet);
    HostedPacketFilterNote note{};
    note.kind = kHostedFilterReject;
    note.bytes = linear->data;
    note.length = static_cast<ULONG>(linear->data_length);
    HostedPacketFilter_Tell(&note);
  }
  return gAdapterSend(adapter, send, packet, flags, related_packet);
}

}  // namespace

VOID HostedPacketFilterObserver(HostedPacketFilterObserverRoutine routine, PVOID context) {
  if (routine != nullptr && gObserver == nullptr) {
    gAdapterSend = gExternalAdaptOps.ExternalAdaptSendPacketEx;
    if (gAdapterSend != nullptr) gExternalAdaptOps.ExternalAdaptSendPacketEx = told_send;
  } else if (routine == nullptr && gObserver != nullptr) {
    if (gAdapterSend != nullptr) gExternalAdaptOps.ExternalAdaptSendPacketEx = gAdapterSend;
    gAdapterSend = nullptr;
  }
  gObserverContext = context;
  gObserver = routine;
}

VOID HostedPacketFilter_Tell(const HostedPacketFilterNote* note) {
  if (gObserver != nullptr) gObserver(gObserverContext, note);
}
