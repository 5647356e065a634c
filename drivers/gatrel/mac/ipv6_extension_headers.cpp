// The walk over a packet's IPv6 extension headers (see mac/custom_send.h).
//
// Kernel mode, any IRQL.

#include <algorithm>

#include "km/status.h"
#include "mac/custom_send.h"
#include "packet_access.h"

namespace {

// The fragment header is a fixed 8 bytes; the other walked headers give their own length in units
// of 8 bytes beyond the first 8.
constexpr ULONG64 kIpv6HeaderBytes = 40;
constexpr UCHAR kHopByHop = 0;
constexpr UCHAR kRouting = 43;
constexpr UCHAR kFragment = 44;
constexpr UCHAR kDestinationOptions = 60;
// This is only a starting value for the previous header. It is not kFragment, so the loop may make
// its first pass.
constexpr UCHAR kIpv6InIpv6 = 41;
constexpr ULONG64 kFragmentHeaderBytes = 8;

bool is_walked(UCHAR protocol) {
  return protocol == kHopByHop || protocol == kRouting || protocol == kFragment || protocol == kDestinationOptions;
}

}  // namespace

NTSTATUS IPv6SkipExtensionHeaders(PVOID packet, ULONG64* offset, UCHAR* protocol) {
  const ExternalPacketOps* ops = packet_ops(packet);
  const UCHAR* header = ops->GetIPv6Header != nullptr ? ops->GetIPv6Header(packet) : nullptr;
  if (header == nullptr) return STATUS_INVALID_PARAMETER;
  if (ops->CopyPayload == nullptr) return STATUS_NOT_IMPLEMENTED;
  // Positions count from the packet's start, with the MAC header included, and the offset written
  // at the end takes the MAC header off again.
  const ULONG64 mac_bytes = ops->GetMacHeaderSize(packet);
  const ULONG64 payload_length = (ULONG64{header[4]} << 8) | header[5];
  // The walk stops at the end of the packet's data or the end of the IPv6 payload, whichever comes
  // first. With a 14-byte MAC header and a payload length of 8, the limit is 62.
  const ULONG64 limit = std::min(ops->GetPayloadSize(packet), mac_bytes + kIpv6HeaderBytes + payload_length);
  ULONG64 position = mac_bytes + kIpv6HeaderBytes;
  UCHAR current = header[6];
  UCHAR previous = kIpv6InIpv6;
  while (is_walked(current) && position < limit && previous != kFragment) {
    UCHAR next[2];
    // Only the next-header and length bytes are read. When fewer than two bytes remain, the copy's
    // failure returns and neither output is written.
    NTSTATUS status = ops->CopyPayload(packet, position, sizeof next, next);
    if (!NT_SUCCESS(status)) return status;
    // Example: hop-by-hop at 54 with length byte 0 is 8 bytes, giving 62. A fragment header adds 8
    // more, and the loop then ends at offset 56.
    const ULONG64 length = current == kFragment ? kFragmentHeaderBytes : (ULONG64{next[1]} + 1) * 8;
    previous = current;
    current = next[0];
    position += length;
  }
  if (offset != nullptr) *offset = position - mac_bytes;
  if (protocol != nullptr) *protocol = current;
  return STATUS_SUCCESS;
}
