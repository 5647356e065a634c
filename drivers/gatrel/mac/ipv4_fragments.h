// The IPv4 fragments of the custom send: how many, how much data each carries, and their headers.
// Each fragment is its own header (the packet's Ethernet header unless the adapter carries bare IP,
// then its IPv4 header with the options) followed by its share of the packet's data.
//
// Kernel mode, any IRQL.
#pragma once

#include "km/types.h"

constexpr ULONG kEthernetHeaderBytes = 14;

struct Ipv4FragmentPlan {
  ULONG ip_header_bytes;        // IHL x 4
  ULONG fragment_header_bytes;  // H: the IPv4 header, plus the Ethernet header unless bare IP
  ULONG payload_bytes;          // P: total length - IHL x 4
  ULONG data_per_fragment;      // D: (link MTU - IHL x 4) rounded down to a multiple of 8
  ULONG count;                  // N: the fewest fragments of D bytes that carry P (at least one)
};

// Plans the fragments of the packet whose IPv4 header (IHL x 4 contiguous bytes) is given.
// STATUS_INVALID_PARAMETER, logged, when the header cannot be cut: IHL below 5, a total length below
// IHL x 4, or a link MTU without room for 8 data bytes behind the header.
NTSTATUS Ipv4Fragments_Plan(const UCHAR* ipv4_header, ULONG link_mtu, BOOLEAN bare_ip, Ipv4FragmentPlan* plan);

// The data bytes of fragment k.
ULONG Ipv4Fragments_DataLength(const Ipv4FragmentPlan* plan, ULONG k);

// Writes the N fragment headers one after another into `headers` (N x H bytes): the Ethernet header
// (unless `mac_header` is null, for bare IP), then the IPv4 header with its own fragment offset, total
// length, more-fragments flag (set on all but the last) and checksum; every other field the packet's.
VOID Ipv4Fragments_WriteHeaders(const Ipv4FragmentPlan* plan, const UCHAR* mac_header, const UCHAR* ipv4_header,
                                PUCHAR headers);
