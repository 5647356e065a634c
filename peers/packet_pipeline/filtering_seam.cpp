// The packet filter's seam for what links Gatrel's static library: the installed double answers,
// or, when none is, every packet goes to filtering and is kept. The transform step leaves every
// packet as it is: the double's verdicts say what becomes of it.

#include "netpkt/filtering.h"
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
