// What becomes of a reassembled datagram for now: it is filtered as one packet (preparation and
// verdict) and its verdict reaches every fragment through the datagram's owner table. The datagram
// always carries the chain's MAC header (a synthetic one for bare-IP adapters), so it is prepared as
// a frame.
//
// Kernel mode, up to DISPATCH_LEVEL, under the calling defragmentator's lock.

#include "common/log.h"
#include "defrag_chains.h"
#include "km/status.h"
#include "netpkt/filtering.h"

namespace {

VOID filter_datagram(LinearDataBufferPacket* datagram, NetPktProcessingContext* context) {
  const UCHAR inbound = datagram->private_tag[0] & kPacketTagIncoming;
  FilteringContext* filtering = nullptr;
  ULONG stop_code = kFilterStopNone;
  auto* packet = reinterpret_cast<ExternalPacket*>(datagram);
  NTSTATUS status = FilterPrepare(packet, inbound != 0 ? 0 : 1, context, &filtering, &stop_code);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("FilterIPPacket", status);
    ExternalPacketSetVerdict(datagram, FALSE);
  } else if (stop_code == kFilterStopNotInteresting) {
    LOG_DBG("Packet(fragment) %#p is not interested for filter", datagram);
    ExternalPacketSetVerdict(datagram, TRUE);
  } else {
    status = stop_code == kFilterStopNone ? FilterFinalize(filtering) : STATUS_UNSUCCESSFUL;
    ExternalPacketSetVerdict(datagram, NT_SUCCESS(status) ? TRUE : FALSE);
  }
  FilteringContext_Release(filtering);
}

}  // namespace

const DefragmentatorCompletion gDefragmentatorCompletion = {ProcessAssembledIPv4Packet, ProcessAssembledIPv6Packet};

VOID ProcessAssembledIPv4Packet(PVOID, LinearDataBufferPacket* datagram, NetPktProcessingContext* context) {
  const UCHAR* ip = DefragDatagram_Area(datagram)->ip_header;
  LOG_DBG("Assembled full IP packet (payload size: %u)",
          static_cast<ULONG>(((ip[2] << 8) | ip[3]) - (ip[0] & 0x0Fu) * 4u));
  filter_datagram(datagram, context);
}

VOID ProcessAssembledIPv6Packet(IPv6Defragmentator*, LinearDataBufferPacket* datagram,
                                NetPktProcessingContext* context) {
  const DefragDatagramArea* area = DefragDatagram_Area(datagram);
  const UCHAR* ip = area->ip_header;
  LOG_DBG("Assembled full IPv6 packet (payload size: %Iu)",
          static_cast<SIZE_T>(((ip[4] << 8) | ip[5]) + 40 - area->unfragmentable_length));
  filter_datagram(datagram, context);
}
