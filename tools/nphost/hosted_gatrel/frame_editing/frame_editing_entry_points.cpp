// The packet filter's seam of the images of the capture replay's test of edited packets: every
// frame goes to filtering (FastMatch answers TRUE), so every frame is absorbed and re-injected; the
// transform step changes nothing.
// Built with NP_FRAME_EDITING, every outbound
// IPv4 packet whose identification is odd has its header replaced by a copy with time to live 7 and
// the header checksum to match (read with PayloadBlockAccessEx, put back with
// ExternalPacketReplacePayload, so the packet goes back over its rebuilt MDL chain); every other
// packet is kept as it came.

#include <cstring>

#include "km/status.h"
#include "netpkt/defrag/defragmentation.h"
#include "netpkt/filtering.h"
#include "netpkt/payload.h"
#include "wfp/ipv4_header_checksum.h"

namespace {

constexpr UCHAR kEditedTimeToLive = 7;

NTSTATUS rewrite_odd_identification(ExternalPacket* packet) {
  if (!ExternalPacketIsIPv4(packet)) return STATUS_SUCCESS;
  const ULONG64 offset = ExternalPacketGetMacHeaderSize(packet);
  UCHAR header[60];
  PUCHAR data = nullptr;
  ULONG64 available = 0;
  UCHAR in_place = 0;
  NTSTATUS status =
      PayloadBlockAccessEx(packet, offset, 20, kPacketBlockRead, header, sizeof header, &data, &available, &in_place);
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

BOOLEAN FastMatch(const FastMatchPacketInfo*, PVOID, NetPktProcessingContext*) { return TRUE; }

#ifdef NP_FRAME_EDITING
constexpr bool kEditing = true;
#else
constexpr bool kEditing = false;
#endif

// A packet to edit has itself as its context; any other is not interesting.
NTSTATUS FilterPrepare(ExternalPacket* packet, UCHAR outgoing, NetPktProcessingContext*, FilteringContext** filtering,
                       ULONG* stop_code) {
  const bool edited = kEditing && outgoing != 0;
  *filtering = edited ? reinterpret_cast<FilteringContext*>(packet) : nullptr;
  *stop_code = edited ? kFilterStopNone : kFilterStopNotInteresting;
  return STATUS_SUCCESS;
}

NTSTATUS ProcessPacketTransformStep(FilteringContext*, UCHAR* modified) {
  *modified = 0;
  return STATUS_SUCCESS;
}

NTSTATUS FilterFinalize(FilteringContext* filtering) {
  return rewrite_odd_identification(reinterpret_cast<ExternalPacket*>(filtering));
}

VOID FilteringContext_Release(FilteringContext*) {}

// No packet stops here as a fragment, so no datagram is reassembled; one would pass as it came.
VOID ProcessAssembledIPv4Packet(PVOID, LinearDataBufferPacket* datagram, NetPktProcessingContext*) {
  ExternalPacketSetVerdict(datagram, TRUE);
}

VOID ProcessAssembledIPv6Packet(IPv6Defragmentator*, LinearDataBufferPacket* datagram, NetPktProcessingContext*) {
  ExternalPacketSetVerdict(datagram, TRUE);
}
