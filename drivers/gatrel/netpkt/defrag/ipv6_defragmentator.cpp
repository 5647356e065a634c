// IPv6 defragmentation: the fragment header found behind the hop-by-hop, routing and destination
// options headers, the chain key (the fragment header's identification, source and destination),
// the assembly behind the first fragment's unfragmentable part, and the copying of a changed
// datagram back into its fragments.
//
// Kernel mode, up to DISPATCH_LEVEL.

#include <cstring>

#include "common/log.h"
#include "corbel/access_checks.h"
#include "defrag_chains.h"
#include "km/status.h"

namespace {

// Identification (4 bytes) plus source and destination addresses (32 bytes), laid out this way by
// ipv6_create_fragment.
constexpr ULONG kIPv6KeySize = 36;
constexpr ULONG kIPv6HeaderSize = 40;
constexpr ULONG kFragmentHeaderSize = 8;
constexpr ULONG kIPv6MaximumPayload = 65534;
// The 13-bit offset counts 8-byte units in the field's top bits, so masking off the three low bits
// leaves it in bytes: a field of 0x00B9 gives offset 184 with more fragments set.
constexpr USHORT kOffsetMask = 0xFFF8;
constexpr USHORT kMoreFragments = 1;
constexpr ULONG kIPv6DatagramArea = 112;
constexpr UCHAR kNextHopByHop = 0;
constexpr UCHAR kNextRouting = 43;
constexpr UCHAR kNextFragment = 44;
constexpr UCHAR kNextDestinationOptions = 60;

FixedAlloc ipv6_chain_blocks = {NonPagedPool, sizeof(DefragChain), km::pool_tag("tp6f"), kFixedAllocZero};
FixedAlloc ipv6_fragment_blocks = {NonPagedPool, sizeof(DefragFragment), km::pool_tag("tp6c"), kFixedAllocZero};


// These are the extension headers IPv6FindFragmentHeader steps over; any other next-header value
// met before a fragment header ends the search with no header found.
bool ipv6_skippable(UCHAR next) {
  return next == kNextHopByHop || next == kNextRouting || next == kNextDestinationOptions;
}

// What one fragment says of itself.
struct FragmentFacts {
  UCHAR ip[kIPv6HeaderSize];
  UCHAR fragment_header[kFragmentHeaderSize];
  ULONG mac_size;
  ULONG64 fragment_header_offset;  // from the start of the frame
  ULONG data_start;                // from the start of the frame
  // Bytes of fragment data, from data_start to the end given by the IPv6 payload length.
  ULONG length;
  ULONG offset;
  bool more;
};

// Fills facts for one fragment: the IPv6 header, the fragment header that IPv6FindFragmentHeader
// locates, and the data's start, length, offset and more flag. With a 14-byte MAC header, no
// extension headers and payload length 1240, the fragment header sits at 54, data starts at 62 and
// length is 1280 - 48 = 1232.
NTSTATUS ipv6_read_fragment(PVOID packet, FragmentFacts* facts) {
  facts->mac_size = DefragMacHeaderSize(packet);
  if (!ExternalPacketIsIPv6(packet) || ExternalPacketGetIPv6Header(packet) == nullptr ||
      ExternalPacketGetPayloadSize(packet) < ULONG64{facts->mac_size} + kIPv6HeaderSize ||
      !NT_SUCCESS(ExternalPacketCopyPayload(packet, facts->mac_size, kIPv6HeaderSize, facts->ip))) {
    return STATUS_INVALID_PARAMETER;
  }
  ULONG64 length = 0;
  if (!IPv6FindFragmentHeader(packet, &facts->fragment_header_offset, &length)) return STATUS_NOT_SUPPORTED;
  UCHAR buffer[kFragmentHeaderSize];
  PUCHAR data = nullptr;
  ULONG64 available = 0;
  UCHAR in_place = 0;
  NTSTATUS status = PayloadBlockAccessEx(packet, facts->fragment_header_offset, kFragmentHeaderSize, kPacketBlockRead,
                                         buffer, sizeof buffer, &data, &available, &in_place);
  if (!NT_SUCCESS(status)) return STATUS_INVALID_PARAMETER;
  std::memcpy(facts->fragment_header, data, kFragmentHeaderSize);
  const ULONG datagram_end = DefragRead16(facts->ip + 4) + kIPv6HeaderSize;  // from the IPv6 header
  const ULONG64 data_start = facts->fragment_header_offset + kFragmentHeaderSize;
  // Refuses data that starts past the datagram's end, or a frame shorter than the datagram; the
  // first test also keeps the length subtraction below from going negative.
  if (data_start > ULONG64{datagram_end} + facts->mac_size ||
      ExternalPacketGetPayloadSize(packet) < ULONG64{datagram_end} + facts->mac_size) {
    return STATUS_INVALID_PARAMETER;
  }
  facts->data_start = static_cast<ULONG>(data_start);
  facts->length = datagram_end - (facts->data_start - facts->mac_size);
  const USHORT field = DefragRead16(facts->fragment_header + 2);
  facts->offset = field & kOffsetMask;
  facts->more = (field & kMoreFragments) != 0;
  return STATUS_SUCCESS;
}

// The key's 36 bytes match kIPv6KeySize, so fragments sharing identification, source and
// destination meet in one chain.
NTSTATUS ipv6_create_fragment(PVOID packet, UCHAR (&key)[kDefragKeyMaximum], DefragFragment** out) {
  FragmentFacts facts;
  NTSTATUS status = ipv6_read_fragment(packet, &facts);
  if (!NT_SUCCESS(status)) return status;
  DefragFragment* fragment = DefragFragment_Create(&gIPv6DefragFamily, packet);
  if (fragment == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  fragment->data_start = facts.data_start;
  fragment->offset = facts.offset;
  fragment->length = facts.length;
  // A clear more-fragments bit marks the fragment that ends the datagram.
  fragment->last = facts.more ? 0 : 1;
  std::memcpy(key, facts.fragment_header + 4, 4);  // identification
  std::memcpy(key + 4, facts.ip + 8, 32);          // source and destination
  *out = fragment;
  return STATUS_SUCCESS;
}

// The offset (within `headers`, from the IPv6 header) of the next-header byte of the last header of
// the unfragmentable part.
ULONG ipv6_last_next_header(const UCHAR* headers, ULONG64 unfragmentable_length) {
  // Byte 6 is the IPv6 header's own next-header byte, returned when the unfragmentable part holds
  // no extension header.
  ULONG position = 6;
  // Each header's length byte counts 8-byte units beyond its first 8, and two bytes must fit to
  // read it. With a 48-byte part holding one hop-by-hop header of length 0, the walk visits 40,
  // steps to 48 and returns 40.
  for (ULONG64 at = kIPv6HeaderSize; at + 2 <= unfragmentable_length; at += (headers[at + 1] + 1u) * 8u) {
    position = static_cast<ULONG>(at);
  }
  return position;
}

// Rebuilds the datagram from the chain: the lowest-offset fragment supplies everything before its
// fragment header, which is dropped, and DefragDatagram_Fill places the chain's data behind that.
NTSTATUS ipv6_assemble(Defragmentator* defragmentator, DefragChain* chain, LinearDataBufferPacket** out) {
  DefragFragment* first = DefragChain_FirstByOffset(chain);
  if (first == nullptr) return STATUS_NOT_FOUND;
  FragmentFacts facts;
  NTSTATUS status = ipv6_read_fragment(first->packet, &facts);
  if (!NT_SUCCESS(status)) return status;
  const ULONG64 unfragmentable = facts.fragment_header_offset - facts.mac_size;
  // With 40 unfragmentable bytes and data ending at 3000, the datagram is 3040 bytes and its
  // payload length field gets 3000.
  const ULONG64 length = unfragmentable + chain->data_end;
  LinearDataBufferPacket* datagram = nullptr;
  status = DefragDatagram_Create(defragmentator, chain, kIPv6DatagramArea, length, kEtherTypeIPv6, &datagram);
  if (!NT_SUCCESS(status)) return status;
  DefragDatagramArea* area = DefragDatagram_Area(datagram);
  area->unfragmentable_length = unfragmentable;
  PUCHAR ip = area->ip_header;
  status = ExternalPacketCopyPayload(first->packet, facts.mac_size, unfragmentable, ip);
  if (NT_SUCCESS(status)) {
    // The header that named the fragment header now names what the fragment header carried.
    ip[ipv6_last_next_header(ip, unfragmentable)] = facts.fragment_header[0];
    if (length < kIPv6HeaderSize || length - kIPv6HeaderSize > kIPv6MaximumPayload) {
      status = STATUS_INVALID_PARAMETER;
      LOG_FAILED("SetIPv6TotalLength", status);
    } else {
      DefragWrite16(ip + 4, static_cast<ULONG>(length - kIPv6HeaderSize));
      status = DefragDatagram_Fill(datagram, chain, ip + unfragmentable);
    }
  }
  // The datagram goes to DefragDatagram_HandOut together with the status of the copy, length or
  // fill step.
  return DefragDatagram_HandOut(datagram, status, out);
}

// Passes the finished datagram to the settings' IPv6 completion callback when one is set;
// otherwise nothing happens.
VOID ipv6_complete(Defragmentator* defragmentator, LinearDataBufferPacket* datagram, NetPktProcessingContext* context) {
  const DefragmentatorCompletion* completion = defragmentator->settings.completion;
  if (completion != nullptr && completion->ipv6 != nullptr) {
    completion->ipv6(static_cast<IPv6Defragmentator*>(defragmentator), datagram, context);
  }
}

}  // namespace

GVI_FIXED_ALLOC("tp6f", ipv6_chain_blocks);
GVI_FIXED_ALLOC("tp6c", ipv6_fragment_blocks);

const DefragFamily gIPv6DefragFamily = {&ipv6_chain_blocks, &ipv6_fragment_blocks, kIPv6KeySize};

// Offsets are from the start of the frame, and the walk stops at the shorter of the frame and the
// datagram its payload length gives. Any header other than the three skippable ones, or one
// running past that bound, gives FALSE.
BOOLEAN IPv6FindFragmentHeader(PVOID packet, ULONG64* offset, ULONG64* length) {
  if (packet == nullptr || offset == nullptr || length == nullptr) return FALSE;
  const ULONG mac_size = DefragMacHeaderSize(packet);
  UCHAR ip[kIPv6HeaderSize];
  if (!NT_SUCCESS(ExternalPacketCopyPayload(packet, mac_size, kIPv6HeaderSize, ip))) return FALSE;
  const ULONG64 frame_end = ExternalPacketGetPayloadSize(packet);
  const ULONG64 datagram_end = ULONG64{mac_size} + kIPv6HeaderSize + DefragRead16(ip + 4);
  const ULONG64 end = frame_end < datagram_end ? frame_end : datagram_end;
  UCHAR next = ip[6];
  ULONG64 at = ULONG64{mac_size} + kIPv6HeaderSize;
  while (true) {
    if (next == kNextFragment) {
      if (at + kFragmentHeaderSize > end) return FALSE;
      *offset = at;
      *length = kFragmentHeaderSize;
      return TRUE;
    }
    UCHAR extension[2];
    if (!ipv6_skippable(next) || at + sizeof extension > end ||
        !NT_SUCCESS(ExternalPacketCopyPayload(packet, at, sizeof extension, extension))) {
      return FALSE;
    }
    next = extension[0];
    // A length byte of 1 steps 16 bytes.
    at += (extension[1] + 1u) * 8u;
  }
}

// The key and fragment come from the packet; chaining and assembly are left to DefragInputFragment
// with the IPv6 assemble and complete steps.
NTSTATUS IPv6Defragmentator_InputFragment(IPv6Defragmentator* defragmentator, PVOID packet,
                                          NetPktProcessingContext* context) {
  if (defragmentator == nullptr || packet == nullptr) return STATUS_INVALID_PARAMETER;
  UCHAR key[kDefragKeyMaximum];
  DefragFragment* fragment = nullptr;
  const NTSTATUS status = ipv6_create_fragment(packet, key, &fragment);
  if (!NT_SUCCESS(status)) return status;
  return DefragInputFragment(defragmentator, fragment, key, context, ipv6_assemble, ipv6_complete);
}

// Copies a changed datagram back into one of its fragments: the fragment's size, IPv6 header,
// fragment header and data. The datagram's unfragmentable part is unfragmentable_length bytes at
// full_header. Fragments that start past the changed data are dropped.
NTSTATUS SynchronizeFragmentPacketDataWithModifiedFullIPv6Packet(PVOID fragment, const UCHAR* full_header,
                                                                 ULONG64 unfragmentable_length) {
  if (fragment == nullptr || full_header == nullptr) return STATUS_INVALID_PARAMETER;
  FragmentFacts facts;
  if (!NT_SUCCESS(ipv6_read_fragment(fragment, &facts))) {
    LOG_FAILED("Invalid IPv6 fragment", STATUS_INVALID_PARAMETER);
    return DefragDropFragment(fragment);
  }
  const ULONG64 full_end = DefragRead16(full_header + 4) + ULONG64{kIPv6HeaderSize};
  if (full_end < unfragmentable_length) return DefragDropFragment(fragment);
  const ULONG64 full_l = full_end - unfragmentable_length;
  const ULONG o = facts.offset;
  const ULONG n = facts.length;
  if (full_l < o) return DefragDropFragment(fragment);
  // A fragment with more following keeps its n bytes while the data still reaches its end;
  // otherwise it takes the rest. With full_l 3100, a last fragment at 2960 grows from 40 to 140
  // bytes; with full_l 2000, a fragment of 1232 bytes at 1232 shrinks to 768.
  const ULONG f = full_l >= ULONG64{o} + n && facts.more ? n : static_cast<ULONG>(full_l - o);
  // The fragment's payload length counts from behind its IPv6 header.
  const LONG64 payload = LONG64{facts.data_start} - facts.mac_size + f - kIPv6HeaderSize;
  if (f != n && (payload < 0 || payload > kIPv6MaximumPayload)) return DefragDropFragment(fragment);

  // The size changes by f - n bytes, a negative amount when the fragment shrinks.
  NTSTATUS status = ExternalPacketSetNewPayloadSize(fragment, LONG64{f} - n, nullptr);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("ExternalPacketSetNewPayloadSize", status);
    return status;
  }
  UCHAR ip[kIPv6HeaderSize];
  std::memcpy(ip, facts.ip, sizeof ip);
  if (f != n) DefragWrite16(ip + 4, static_cast<ULONG>(payload));
  std::memcpy(ip + 8, full_header + 8, 32);  // source and destination
  // The header is written only when its payload length or addresses changed.
  if (std::memcmp(ip, facts.ip, sizeof ip) != 0) {
    status = ExternalPacketWritePayload(fragment, facts.mac_size, sizeof ip, ip);
    if (!NT_SUCCESS(status)) return status;
  }
  UCHAR updated[kFragmentHeaderSize];
  std::memcpy(updated, facts.fragment_header, sizeof updated);
  // In the changed datagram this byte holds the upper protocol, as ipv6_assemble wrote it, so the
  // fragment header carries that protocol again.
  updated[0] = full_header[ipv6_last_next_header(full_header, unfragmentable_length)];
  // The fragment that now ends the data loses its more-fragments bit, as in the 768-byte case
  // above.
  if (ULONG64{o} + f == full_l && facts.more) DefragWrite16(updated + 2, DefragRead16(updated + 2) & ~kMoreFragments);
  if (std::memcmp(updated, facts.fragment_header, sizeof updated) != 0 &&
      !NT_SUCCESS(ExternalPacketWritePayload(fragment, facts.fragment_header_offset, sizeof updated, updated))) {
    return DefragDropFragment(fragment);
  }
  // The fragment's data comes from offset o of the changed data.
  return ExternalPacketWritePayload(fragment, facts.data_start, f, full_header + unfragmentable_length + o);
}
