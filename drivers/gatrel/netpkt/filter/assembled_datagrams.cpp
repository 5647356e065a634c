// The defragmentators' completion pair: a reassembled datagram is filtered as one packet
// (preparation, the transform step, the verdict), and its verdict and what the transform step made
// of it reach its fragments. The datagram always carries the chain's MAC header (a synthetic one
// for bare-IP adapters), so it is prepared as a frame.
//
// A changed outbound IPv4 datagram leaves whole in place of its fragments, which are dropped
// whether the send succeeds or not: they would otherwise leave beside it as they came. A fragment
// set that cannot take all of a change (a fragment's translation or write-back fails) is dropped
// whole rather than let go half rewritten.
//
// Kernel mode, up to DISPATCH_LEVEL, under the calling defragmentator's spin lock: nothing here may
// come back into the per-frame processing. The whole send's frames come back only where the host
// classifies them again, as the driver's own injection, which passes without processing.

#include "common/log.h"
#include "km/status.h"
#include "netpkt/adapter_host.h"
#include "netpkt/defrag/defragmentation.h"
#include "netpkt/filter/packet_filter.h"
#include "netpkt/filter/packet_translation.h"
#include "netpkt/filtering.h"
#include "netpkt/payload.h"

namespace {

// ExternalAdaptSendPacketEx's flags for a whole datagram: of these the host reads only 8, which
// lets it fragment a datagram larger than the adapter's MTU.
constexpr ULONG kWholeDatagramSendFlags = 9;

// Preparation, the transform step and the verdict of the datagram. Null once the datagram's verdict
// is given (a failure, a stop, a refusal); else its context, which the caller releases, and in
// *modified whether the transform step changed it.
FilteringContext* filter_datagram(LinearDataBufferPacket* datagram, NetPktProcessingContext* context,
                                  UCHAR* modified) {
  *modified = 0;
  const UCHAR inbound = datagram->private_tag[0] & kPacketTagIncoming;
  auto* packet = reinterpret_cast<ExternalPacket*>(datagram);
  FilteringContext* filtering = nullptr;
  ULONG stop_code = kFilterStopNone;
  // FilterIPPacket's preparation; the datagram's MAC header makes it FilterPrepare's.
  NTSTATUS status = FilterPrepare(packet, inbound != 0 ? 0 : 1, context, &filtering, &stop_code);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("FilterIPPacket", status);
    ExternalPacketSetVerdict(datagram, FALSE);
    FilteringContext_Release(filtering);
    return nullptr;
  }
  if (stop_code == kFilterStopNotInteresting) {
    LOG_DBG("Packet(fragment) %#p is not interested for filter", datagram);
    ExternalPacketSetVerdict(datagram, TRUE);
    FilteringContext_Release(filtering);
    return nullptr;
  }
  status = STATUS_UNSUCCESSFUL;
  if (stop_code == kFilterStopNone && filtering != nullptr) {
    // Nothing happens here to a datagram whose preparation did not reach the association stage.
    status = ProcessPacketTransformStep(filtering, modified);
    const NTSTATUS verdict = FilterFinalize(filtering);
    if (NT_SUCCESS(status)) status = verdict;
  }
  if (!NT_SUCCESS(status)) {
    ExternalPacketSetVerdict(datagram, FALSE);
    FilteringContext_Release(filtering);
    return nullptr;
  }
  return filtering;
}

// The translation of every fragment of a translated datagram (their MAC headers and target
// adapter: their IP headers follow the datagram's), in array order; the first failure ends it.
NTSTATUS translate_fragments(FilteringContext* filtering, const DefragDatagramArea* area) {
  if (filtering->translation_found == 0) return STATUS_SUCCESS;
  for (ULONG64 i = 0; i < area->fragment_count; ++i) {
    const NTSTATUS status = TranslatePacketAddressAndAdapter(area->fragments[i], filtering, TRUE);
    if (!NT_SUCCESS(status)) {
      LOG_FAILED("TranslatePacketAddressAndAdapter(Fragment)", status);
      return status;
    }
  }
  return STATUS_SUCCESS;
}

// The datagram goes out whole through its owner adapter, the first fragment as the related packet.
VOID send_whole(PVOID owner_adapter, LinearDataBufferPacket* datagram, const DefragDatagramArea* area) {
  PVOID related = area->fragment_count != 0 ? area->fragments[0] : nullptr;
  const NTSTATUS status =
      gExternalAdaptOps.ExternalAdaptSendPacketEx != nullptr
          ? gExternalAdaptOps.ExternalAdaptSendPacketEx(owner_adapter, 1, datagram, kWholeDatagramSendFlags, related)
          : STATUS_NOT_IMPLEMENTED;
  if (!NT_SUCCESS(status)) LOG_FAILED("ExternalAdaptSendPacketEx", status);
}

}  // namespace

VOID ProcessAssembledIPv4Packet(PVOID owner_adapter, LinearDataBufferPacket* datagram,
                                NetPktProcessingContext* context) {
  const DefragDatagramArea* area = DefragDatagram_Area(datagram);
  const UCHAR* ip = area->ip_header;
  LOG_DBG("Assembled full IP packet (payload size: %u)",
          static_cast<ULONG>(((ip[2] << 8) | ip[3]) - (ip[0] & 0x0Fu) * 4u));
  UCHAR modified = 0;
  FilteringContext* filtering = filter_datagram(datagram, context, &modified);
  if (filtering == nullptr) return;
  if (!NT_SUCCESS(translate_fragments(filtering, area))) {
    ExternalPacketSetVerdict(datagram, FALSE);
  } else if (modified == 0) {
    ExternalPacketSetVerdict(datagram, TRUE);
  } else if ((datagram->private_tag[0] & kPacketTagIncoming) != 0) {
    ExternalPacketSetVerdict(datagram, TRUE);
    const UCHAR* header = ExternalPacketGetIPv4Header(datagram);
    for (ULONG64 i = 0; i < area->fragment_count; ++i) {
      const NTSTATUS status = SynchronizeFragmentPacketDataWithModifiedFullIPPacket(area->fragments[i], header);
      if (!NT_SUCCESS(status)) {
        LOG_FAILED("SynchronizeFragmentPacketDataWithModifiedFullIPPacket", status);
        ExternalPacketSetVerdict(datagram, FALSE);
        break;
      }
    }
  } else {
    send_whole(owner_adapter, datagram, area);
    ExternalPacketSetVerdict(datagram, FALSE);
  }
  FilteringContext_Release(filtering);
}

VOID ProcessAssembledIPv6Packet(IPv6Defragmentator*, LinearDataBufferPacket* datagram,
                                NetPktProcessingContext* context) {
  const DefragDatagramArea* area = DefragDatagram_Area(datagram);
  const UCHAR* ip = area->ip_header;
  LOG_DBG("Assembled full IPv6 packet (payload size: %Iu)",
          static_cast<SIZE_T>(((ip[4] << 8) | ip[5]) + 40 - area->unfragmentable_length));
  UCHAR modified = 0;
  FilteringContext* filtering = filter_datagram(datagram, context, &modified);
  if (filtering == nullptr) return;
  ExternalPacketSetVerdict(datagram, TRUE);
  if (modified != 0) {
    const UCHAR* header = ExternalPacketGetIPv6Header(datagram);
    for (ULONG64 i = 0; i < area->fragment_count; ++i) {
      const NTSTATUS status = SynchronizeFragmentPacketDataWithModifiedFullIPv6Packet(area->fragments[i], header,
                                                                                     area->unfragmentable_length);
      if (!NT_SUCCESS(status)) {
        LOG_FAILED("SynchronizeFragmentPacketDataWithModifiedFullIPv6Packet", status);
        ExternalPacketSetVerdict(datagram, FALSE);
        break;
      }
    }
  }
  FilteringContext_Release(filtering);
}
