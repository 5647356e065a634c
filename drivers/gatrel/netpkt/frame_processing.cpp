// The per-frame processing: the fast check over a frame's NET_BUFFERs, and the processing of every
// packet of a record through the filter's preparation and verdict (netpkt/filtering.h).
//
// Kernel mode, up to DISPATCH_LEVEL, on the classifying thread.

#include "netpkt/frame_processing.h"

#include "common/log.h"
#include "common/objects.h"
#include "km/status.h"
#include "netpkt/adapter_host.h"
#include "netpkt/defragmenting.h"
#include "netpkt/filtering.h"
#include "netpkt/payload.h"

namespace {

constexpr ULONG kEthernetHeaderSize = 14;
constexpr ULONG kIPv4MinimumHeader = 20;
constexpr ULONG kIPv4MaximumHeader = 60;
constexpr USHORT kIPv4MoreFragments = 0x2000;
constexpr USHORT kIPv4FragmentOffset = 0x1FFF;
constexpr UCHAR kProtocolTcp = 6;
constexpr UCHAR kProtocolUdp = 17;

USHORT read_be16(const UCHAR* bytes) { return static_cast<USHORT>((bytes[0] << 8) | bytes[1]); }
ULONG read_be32(const UCHAR* bytes) {
  return (ULONG{bytes[0]} << 24) | (ULONG{bytes[1]} << 16) | (ULONG{bytes[2]} << 8) | ULONG{bytes[3]};
}

}  // namespace

// Returns FALSE only when the headers cannot be read: null arguments, a frame too short for the
// IPv4 header, or one too short for the ports. Every other frame, non-IPv4 included, returns TRUE,
// and the flags say how far the read got. The info is zeroed first, so any field the read did not
// reach comes back as 0.
BOOLEAN FastMatch_ReadNetBufferHeaders(PNET_BUFFER net_buffer, UCHAR inbound, UCHAR bare_ip,
                                       FastMatchPacketInfo* info) {
  if (net_buffer == nullptr || info == nullptr) return FALSE;
  *info = {};
  info->flags = inbound != 0 ? kFastMatchInbound : 0;
  // A bare-IP adapter hands over frames without an Ethernet header, so the IPv4 header starts at
  // offset 0 rather than 14.
  const ULONG ip_offset = bare_ip != 0 ? 0 : kEthernetHeaderSize;
  // This buffer is large enough for the larger of the two reads: Ethernet (14), the longest IPv4
  // header (60) and the 4 port bytes, 78 bytes in all.
  UCHAR storage[kEthernetHeaderSize + kIPv4MaximumHeader + 4];
  // NdisGetDataBuffer points into the NET_BUFFER when the requested bytes are contiguous, or
  // copies them into storage when they are split across MDLs. It returns null when the buffer
  // holds fewer bytes than requested. An alignment of 1 allows any offset. For an Ethernet frame
  // the request is 14 + 20 = 34 bytes.
  const auto* frame =
      static_cast<const UCHAR*>(NdisGetDataBuffer(net_buffer, ip_offset + kIPv4MinimumHeader, storage, 1, 0));
  if (frame == nullptr) return FALSE;
  // A bare frame is tested on its version nibble; an Ethernet frame is tested on its EtherType in
  // bytes 12–13.
  const bool ipv4 = bare_ip != 0 ? (frame[0] >> 4) == 4 : read_be16(frame + 12) == 0x0800;
  // A frame that is not IPv4 still counts as read, with only the inbound flag set.
  if (!ipv4) return TRUE;
  const UCHAR* ip = frame + ip_offset;
  info->flags |= kFastMatchIPv4;
  info->protocol = ip[9];
  info->source_address = read_be32(ip + 12);
  info->destination_address = read_be32(ip + 16);
  // The More Fragments bit and the 13-bit offset share bytes 6–7. Either one being set marks a
  // fragment: 0x2000 is a first fragment, 0x0003 is a later one. Ports are read only from TCP or
  // UDP packets that are not fragments.
  const bool fragment = (read_be16(ip + 6) & (kIPv4MoreFragments | kIPv4FragmentOffset)) != 0;
  if (fragment || (info->protocol != kProtocolTcp && info->protocol != kProtocolUdp)) return TRUE;
  // The header length comes from IHL × 4. With IHL 5 in an Ethernet frame the ports start at 14 +
  // 20 = 34, so the second read asks for 38 bytes.
  const ULONG ports_offset = ip_offset + (ip[0] & 0x0Fu) * 4u;
  // The second read again starts at the frame's beginning, so the ports are indexed by their full
  // offset. It can return a different pointer than the first read, which is why frame is
  // reassigned.
  frame = static_cast<const UCHAR*>(NdisGetDataBuffer(net_buffer, ports_offset + 4, storage, 1, 0));
  if (frame == nullptr) return FALSE;
  info->source_port = read_be16(frame + ports_offset);
  info->destination_port = read_be16(frame + ports_offset + 2);
  info->flags |= kFastMatchPorts;
  return TRUE;
}

// Returns TRUE as soon as any NET_BUFFER must be filtered, or as soon as one cannot be read. The
// zero-based position of the buffer where the walk stopped goes to index. When nothing stops the
// walk, index holds the last buffer's position. For an empty or null list, position is never
// incremented and stays at all ones.
BOOLEAN FastMatch_CheckNetBufferList(PNET_BUFFER_LIST net_buffer_list, UCHAR incoming, ULONG adapter_flags,
                                     NetPktProcessingContext* context, ULONG64* index) {
  ULONG64 position = ~ULONG64{0};
  BOOLEAN filter = TRUE;
  PNET_BUFFER net_buffer = net_buffer_list != nullptr ? NET_BUFFER_LIST_FIRST_NB(net_buffer_list) : nullptr;
  for (; net_buffer != nullptr; net_buffer = NET_BUFFER_NEXT_NB(net_buffer)) {
    ++position;
    FastMatchPacketInfo info;
    if (!FastMatch_ReadNetBufferHeaders(net_buffer, incoming, (adapter_flags & kAdapterBareIp) != 0 ? 1 : 0, &info)) {
      // A NET_BUFFER whose headers cannot be read is sent on to filtering rather than let through.
      filter = TRUE;
      break;
    }
    filter = FastMatch(&info, net_buffer, context);
    if (filter) break;
  }
  if (index != nullptr) *index = position;
  return filter;
}

NTSTATUS NetPkt_ProcessPacket(ExternalPacket* packet, const NetPktDefragmentators* defragmentators,
                              NetPktProcessingContext* context) {
  // The verdict starts as "pass", so a packet the preparation stops early goes on unless some step
  // below fails.
  packet->ops->SetVerdict(packet, TRUE);
  // The first byte of the packet's private context carries its tag flags. The direction argument
  // is 0 for an incoming packet and 1 otherwise.
  const UCHAR private_flags = static_cast<const UCHAR*>(packet->ops->GetPrivateContext(packet))[0];
  FilteringContext* filtering = nullptr;
  ULONG stop_code = kFilterStopNone;
  NTSTATUS status =
      FilterPrepare(packet, (private_flags & kPacketTagIncoming) != 0 ? 0 : 1, context, &filtering, &stop_code);
  if (NT_SUCCESS(status)) {
    switch (stop_code) {
      case kFilterStopNone: {
        UCHAR modified = 0;
        // FilterFinalize runs even when the transform step fails. Its status is used only if the
        // transform step succeeded.
        status = ProcessPacketTransformStep(filtering, &modified);
        const NTSTATUS verdict = FilterFinalize(filtering);
        if (NT_SUCCESS(status)) status = verdict;
        break;
      }
      case kFilterStopIPv4Fragment:
        // The fragment is switched to shared references before it is handed to a defragmentator.
        // Without a defragmentator for its IP version, the status is STATUS_NOT_IMPLEMENTED and
        // the packet is dropped.
        ExternalPacketEnableSharedReferences(packet);
        status = defragmentators != nullptr && defragmentators->ipv4 != nullptr
                     ? IPv4Defragmentator_InputFragment(defragmentators->ipv4, packet, context)
                     : STATUS_NOT_IMPLEMENTED;
        break;
      case kFilterStopIPv6Fragment:
        ExternalPacketEnableSharedReferences(packet);
        status = defragmentators != nullptr && defragmentators->ipv6 != nullptr
                     ? IPv6Defragmentator_InputFragment(defragmentators->ipv6, packet, context)
                     : STATUS_NOT_IMPLEMENTED;
        break;
      case kFilterStopNotInteresting:
        LOG_DBG("Packet %#p is not interested for filter", packet);
        break;
      default:
        break;
    }
  }
  // Any failing status, from preparation, transform, finalize or defragmentation, turns the
  // verdict into a drop.
  if (!NT_SUCCESS(status)) packet->ops->SetVerdict(packet, FALSE);
  // This release is reached on every path, and filtering is still null if FilterPrepare never set
  // it.
  FilteringContext_Release(filtering);
  return status;
}

VOID NetPkt_ProcessPackets(PVOID, NetPktNblRecord* record, UCHAR outgoing, NetPktProcessingContext* context,
                           const NetPktDefragmentators* defragmentators) {
  if (record == nullptr) return;
  if (record->packet_count > 1) {
    LOG_DBG("Processing %s packet (%Iu fragments)", outgoing != 0 ? "outgoing" : "incoming", record->packet_count);
  }
  for (ULONG64 i = 0; i < record->packet_count; ++i) {
    ExternalPacket* packet = record->packets[i];
    if (packet == nullptr) continue;
    // A packet that arrives without an operations table gets the default one.
    if (packet->ops == nullptr) packet->ops = &gExternalPacketOps;
    packet->ops->AddRef(packet);
    // Each packet takes one reference on the record, which becomes its completion owner below.
    obj_addref(record);
    // An earlier completion routine is cleared before it is called, so it runs once. After that
    // the packet completes only through NetPkt_OnPacketReleased, with the record as owner.
    if (packet->completion_routine != nullptr) {
      const ExternalPacketCompletion earlier = packet->completion_routine;
      PVOID earlier_owner = packet->completion_owner;
      packet->completion_routine = nullptr;
      packet->completion_owner = nullptr;
      earlier(packet, earlier_owner, 0, 0);
    }
    packet->completion_owner = record;
    packet->completion_routine = NetPkt_OnPacketReleased;
    const NTSTATUS status = NetPkt_ProcessPacket(packet, defragmentators, context);
    // A failing status is kept on the packet as drop_status. The tests read it from there.
    if (!NT_SUCCESS(status)) packet->drop_status = status;
    // This releases the reference taken by AddRef at the top of the loop.
    packet->ops->Release(packet, 0, 0, 0);
  }
}
