// The pipeline's per-frame entry points in the shipped library until the pipeline is built: every
// frame is filtered, every packet kept unchanged with its verdict made during the call. Tests link
// the double of peers/packet_pipeline under these names instead.

#include "netpkt/interim/packet_objects.h"

BOOLEAN FastMatch_CheckNetBufferList(PNET_BUFFER_LIST net_buffer_list, UCHAR, ULONG, NetPktProcessingContext*,
                                     ULONG64* index) {
  return NetPktInterim_FilterEveryFrame(net_buffer_list, index);
}

VOID NetPkt_ProcessPackets(PVOID adapter, NetPktNblRecord* record, UCHAR outgoing, NetPktProcessingContext* context) {
  NetPktInterim_ProcessPackets(adapter, record, outgoing, context, &gExternalPacketOps, nullptr, nullptr);
}
