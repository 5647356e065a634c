// The pipeline's per-frame entry points of an image that rewrites frames, for the capture replay's
// test of edited packets: every frame is filtered, as the interim filters it, and every outbound
// IPv4 packet whose identification is odd has its header replaced by a copy with time to live 7 and
// the header checksum to match (read with PayloadBlockAccessEx, put back with
// ExternalPacketReplacePayload, so the packet goes back over its rebuilt MDL chain); every other
// packet is kept as it came.

#include <cstring>

#include "km/status.h"
#include "netpkt/interim/packet_objects.h"
#include "netpkt/payload.h"
#include "wfp/ipv4_header_checksum.h"

namespace {

constexpr UCHAR kEditedTimeToLive = 7;

NTSTATUS rewrite_odd_identifications(PVOID, PVOID, ExternalPacket* packet, UCHAR outgoing,
                                     NetPktProcessingContext*) {
  if (outgoing == 0 || !ExternalPacketIsIPv4(packet)) return STATUS_SUCCESS;
  const ULONG64 offset = ExternalPacketGetMacHeaderSize(packet);
  UCHAR header[60];
  PUCHAR data = nullptr;
  ULONG64 available = 0;
  UCHAR in_place = 0;
  NTSTATUS status = PayloadBlockAccessEx(packet, offset, 20, kPacketBlockRead, header, sizeof header, &data,
                                         &available, &in_place);
  if (!NT_SUCCESS(status)) return status;
  if ((data[5] & 1) == 0) return STATUS_SUCCESS;
  const ULONG64 length = (data[0] & 0x0Fu) * 4u;
  status = ExternalPacketCopyPayload(packet, offset, length, header);
  if (!NT_SUCCESS(status)) return status;
  header[8] = kEditedTimeToLive;
  const USHORT checksum = IPv4HeaderChecksum(header);
  std::memcpy(header + 10, &checksum, sizeof checksum);
  PUCHAR rewritten = nullptr;
  status = ExternalPacketReplacePayload(packet, offset, length, length, &rewritten);
  if (NT_SUCCESS(status)) std::memcpy(rewritten, header, length);
  return status;
}

}  // namespace

BOOLEAN FastMatch_CheckNetBufferList(PNET_BUFFER_LIST net_buffer_list, UCHAR, ULONG, NetPktProcessingContext*,
                                     ULONG64* index) {
  return NetPktInterim_FilterEveryFrame(net_buffer_list, index);
}

VOID NetPkt_ProcessPackets(PVOID adapter, NetPktNblRecord* record, UCHAR outgoing, NetPktProcessingContext* context) {
  NetPktInterim_ProcessPackets(adapter, record, outgoing, context, &gExternalPacketOps, rewrite_odd_identifications,
                               nullptr);
}
