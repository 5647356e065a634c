// The pipeline's per-frame entry points for what links Gatrel's static library: the installed
// double answers, or, when none is, Gatrel's interim processing.

#include "netpkt/interim/packet_objects.h"
#include "packet_pipeline/pipeline_double.h"

using peers::packet_pipeline::PacketPipelineDouble;

BOOLEAN FastMatch_CheckNetBufferList(PNET_BUFFER_LIST net_buffer_list, UCHAR incoming, ULONG adapter_flags,
                                     NetPktProcessingContext* context, ULONG64* index) {
  if (PacketPipelineDouble* pipeline = PacketPipelineDouble::installed()) {
    return pipeline->check(net_buffer_list, incoming, adapter_flags, context, index);
  }
  return NetPktInterim_FilterEveryFrame(net_buffer_list, index);
}

VOID NetPkt_ProcessPackets(PVOID adapter, NetPktNblRecord* record, UCHAR outgoing, NetPktProcessingContext* context) {
  if (PacketPipelineDouble* pipeline = PacketPipelineDouble::installed()) {
    pipeline->process(adapter, record, outgoing, context);
    return;
  }
  NetPktInterim_ProcessPackets(adapter, record, outgoing, context, &gExternalPacketOps, nullptr, nullptr);
}
