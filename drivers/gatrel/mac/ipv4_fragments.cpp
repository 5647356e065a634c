// The IPv4 fragment plan and headers (see ipv4_fragments.h).
//
// Kernel mode, any IRQL.

#include "ipv4_fragments.h"

#include <algorithm>

#include "common/bytes.h"
#include "common/log.h"
#include "km/rtl.h"
#include "km/status.h"
#include "wfp/ipv4_header_checksum.h"

namespace {

constexpr ULONG kMinimumIhl = 5;
constexpr ULONG kFragmentUnit = 8;
constexpr USHORT kFragmentFlagsMask = 0xE000;
constexpr USHORT kMoreFragments = 0x2000;

}  // namespace

NTSTATUS Ipv4Fragments_Plan(const UCHAR* ipv4_header, ULONG link_mtu, BOOLEAN bare_ip, Ipv4FragmentPlan* plan) {
  const ULONG ihl = ipv4_header[0] & 0x0F;
  const ULONG header_bytes = ihl * 4;
  const ULONG total_length = read_be16(ipv4_header + 2);
  // Without these the plan would divide by zero, loop without end, wrap the payload length or write
  // past the headers' buffer.
  if (ihl < kMinimumIhl || total_length < header_bytes || link_mtu < header_bytes + kFragmentUnit) {
    LOG_WARN("IPv4 packet can't be fragmented (IHL: %u; Total length: %u; MTU: %u)", ihl, total_length, link_mtu);
    return STATUS_INVALID_PARAMETER;
  }
  plan->ip_header_bytes = header_bytes;
  plan->fragment_header_bytes = header_bytes + (bare_ip ? 0 : kEthernetHeaderBytes);
  plan->payload_bytes = total_length - header_bytes;
  plan->data_per_fragment = (link_mtu - header_bytes) & ~(kFragmentUnit - 1);
  // At least the fragments the link MTU asks for, and enough of D bytes for the payload.
  const ULONG64 by_mtu = (ULONG64{total_length} + link_mtu - 1) / link_mtu;
  const ULONG by_data = (plan->payload_bytes + plan->data_per_fragment - 1) / plan->data_per_fragment;
  plan->count = static_cast<ULONG>(std::max<ULONG64>(by_mtu, by_data));
  return STATUS_SUCCESS;
}

ULONG Ipv4Fragments_DataLength(const Ipv4FragmentPlan* plan, ULONG k) {
  return std::min(plan->data_per_fragment, plan->payload_bytes - k * plan->data_per_fragment);
}

// Every offset k x D is a multiple of 8 below P, and every total length at most the packet's own,
// so both fit their fields.
VOID Ipv4Fragments_WriteHeaders(const Ipv4FragmentPlan* plan, const UCHAR* mac_header, const UCHAR* ipv4_header,
                                PUCHAR headers) {
  const USHORT flags = read_be16(ipv4_header + 6) & kFragmentFlagsMask;
  for (ULONG k = 0; k < plan->count; ++k) {
    PUCHAR header = headers + static_cast<SIZE_T>(k) * plan->fragment_header_bytes;
    if (mac_header != nullptr) {
      RtlCopyMemory(header, mac_header, kEthernetHeaderBytes);
      header += kEthernetHeaderBytes;
    }
    RtlCopyMemory(header, ipv4_header, plan->ip_header_bytes);
    const ULONG offset_units = k * plan->data_per_fragment / kFragmentUnit;
    const USHORT fragment_flags = k + 1 == plan->count ? flags & ~kMoreFragments : flags | kMoreFragments;
    write_be16(header + 6, static_cast<USHORT>(fragment_flags | offset_units));
    write_be16(header + 2, static_cast<USHORT>(plan->ip_header_bytes + Ipv4Fragments_DataLength(plan, k)));
    const USHORT checksum = IPv4HeaderChecksum(header);
    RtlCopyMemory(header + 10, &checksum, sizeof checksum);
  }
}
