// The transform step the per-frame processing runs between a packet's preparation and its verdict,
// in four steps: an incoming packet of an association that applies loses its transform; an
// incoming ICMP "fragmentation needed" message announces a next-hop MTU with room for the
// transforms; a translated packet gets its new addresses and adapter; an outgoing packet of an
// association gets its transform.
//
// Kernel mode, up to DISPATCH_LEVEL, on the classifying thread.

#include "common/log.h"
#include "km/status.h"
#include "netpkt/filter/icmp_mtu.h"
#include "netpkt/filter/packet_filter.h"
#include "netpkt/filter/packet_transform.h"
#include "netpkt/filter/packet_translation.h"
#include "netpkt/filtering.h"
#include "netpkt/packet_marking.h"
#include "packet_filter_internal.h"

namespace {

constexpr UCHAR kIcmpFragmentationNeeded = 4;

bool transform_applies(const FilteringContext* filtering) {
  return (filtering->association_applies != 0 && filtering->association != nullptr) ||
         (filtering->protection_flags & kProtectionFromConnection) != 0;
}

bool fragmentation_needed(FilteringContext* filtering) {
  if (filtering->incoming == 0 || filtering->ipv4_header == nullptr || filtering->ip_protocol != kIpProtocolIcmp) {
    return false;
  }
  const UCHAR* icmp = FilteringContext_GetIcmpHeader(filtering);
  return icmp != nullptr && icmp[0] == kIcmpDestinationUnreachable && icmp[1] == kIcmpFragmentationNeeded;
}

}  // namespace

NTSTATUS ProcessPacketTransformStep(FilteringContext* filtering, UCHAR* modified) {
  *modified = 0;
  if (filtering == nullptr || filtering->association_stage_done == 0) return STATUS_SUCCESS;
  ExternalPacket* packet = filtering->packet;
  if (filtering->incoming != 0 && transform_applies(filtering)) {
    const NTSTATUS status = RestoreTransformedPacket(packet, filtering);
    if (!NT_SUCCESS(status)) {
      LOG_FAILED("RestoreTransformedPacket", status);
      return status;
    }
    if (status != kGostMarkNothingRestored) *modified = 1;
  }
  if (fragmentation_needed(filtering)) {
    const NTSTATUS status = UpdateICMPMtuOfNextHop(packet);
    // The rewrite linearises the packet: the context's headers moved with its bytes.
    FilteringContext_RereadHeaders(filtering);
    if (!NT_SUCCESS(status)) {
      LOG_FAILED("UpdateICMPMtuOfNextHop", status);
      return status;
    }
    *modified = 1;
  }
  if (filtering->translation_found != 0) {
    const NTSTATUS status = TranslatePacketAddressAndAdapter(packet, filtering, FALSE);
    if (!NT_SUCCESS(status)) {
      LOG_FAILED("TranslatePacketAddressAndAdapter", status);
      return status;
    }
    *modified = 1;
  }
  if (filtering->incoming == 0 && transform_applies(filtering)) {
    const NTSTATUS status = TransformPacket(packet, filtering);
    if (!NT_SUCCESS(status)) {
      LOG_FAILED("TransformPacket", status);
      return status;
    }
    *modified = 1;
  }
  return STATUS_SUCCESS;
}
