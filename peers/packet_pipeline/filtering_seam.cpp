// The packet filter's seam for what links Gatrel's static library: the installed double answers,
// or, when none is, every packet goes to filtering and is kept. The transform step leaves every
// packet as it is: the double's verdicts say what becomes of it. A reassembled datagram is
// prepared and given its verdict as one packet, and the verdict reaches every fragment.

#include "netpkt/defragmentation.h"
#include "netpkt/filtering.h"
#include "netpkt/payload.h"
#include "packet_pipeline/pipeline_double.h"

using peers::packet_pipeline::PacketPipelineDouble;

BOOLEAN FastMatch(const FastMatchPacketInfo* info, PVOID subject, NetPktProcessingContext* context) {
  if (PacketPipelineDouble* pipeline = PacketPipelineDouble::installed()) {
    return pipeline->fast_match(info, subject, context);
  }
  return TRUE;
}

NTSTATUS FilterPrepare(ExternalPacket* packet, UCHAR outgoing, NetPktProcessingContext* context,
                       FilteringContext** filtering, ULONG* stop_code) {
  if (PacketPipelineDouble* pipeline = PacketPipelineDouble::installed()) {
    return pipeline->prepare(packet, outgoing, context, filtering, stop_code);
  }
  *filtering = nullptr;
  *stop_code = kFilterStopNone;
  return STATUS_SUCCESS;
}

NTSTATUS ProcessPacketTransformStep(FilteringContext*, UCHAR* modified) {
  *modified = 0;
  return STATUS_SUCCESS;
}

NTSTATUS FilterFinalize(FilteringContext* filtering) {
  PacketPipelineDouble* pipeline = PacketPipelineDouble::installed();
  return pipeline != nullptr && filtering != nullptr ? pipeline->finalize(filtering) : STATUS_SUCCESS;
}

VOID FilteringContext_Release(FilteringContext* filtering) { delete filtering; }

namespace {

VOID filter_datagram(LinearDataBufferPacket* datagram, NetPktProcessingContext* context) {
  FilteringContext* filtering = nullptr;
  ULONG stop_code = kFilterStopNone;
  const UCHAR outgoing = (datagram->private_tag[0] & kPacketTagIncoming) != 0 ? 0 : 1;
  NTSTATUS status = FilterPrepare(reinterpret_cast<ExternalPacket*>(datagram), outgoing, context, &filtering, &stop_code);
  if (NT_SUCCESS(status) && stop_code != kFilterStopNotInteresting) {
    status = stop_code == kFilterStopNone ? FilterFinalize(filtering) : STATUS_UNSUCCESSFUL;
  }
  ExternalPacketSetVerdict(datagram, NT_SUCCESS(status) ? TRUE : FALSE);
  FilteringContext_Release(filtering);
}

}  // namespace

VOID ProcessAssembledIPv4Packet(PVOID, LinearDataBufferPacket* datagram, NetPktProcessingContext* context) {
  filter_datagram(datagram, context);
}

VOID ProcessAssembledIPv6Packet(IPv6Defragmentator*, LinearDataBufferPacket* datagram,
                                NetPktProcessingContext* context) {
  filter_datagram(datagram, context);
}
