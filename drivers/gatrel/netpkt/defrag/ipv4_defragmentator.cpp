// IPv4 defragmentation: the fragment record made from a packet, the chain key (identification,
// protocol, source and destination as in the header), the assembly of a ipv4_complete chain into one
// datagram with its own header, and the copying of a changed datagram back into its fragments.
//
// Kernel mode, up to DISPATCH_LEVEL.

#include <cstring>

#include "common/log.h"
#include "corbel/access_checks.h"
#include "defrag_chains.h"
#include "km/status.h"
#include "wfp/ipv4_header_checksum.h"

namespace {

// Identification (2 bytes), protocol (1), a zero byte, then source and destination (8): the key
// layout ipv4_create_fragment builds.
constexpr ULONG kIPv4KeySize = 12;
// The header length field counts 32-bit words, so 5 to 15 words give 20 to 60 bytes.
constexpr ULONG kDefragIPv4MinimumHeader = 20;
constexpr ULONG kDefragIPv4MaximumHeader = 60;
constexpr ULONG kIPv4MaximumLength = 0xFFFF;
constexpr USHORT kIPv4DontFragment = 0x4000;
// The flags-and-offset word holds don't-fragment, more-fragments and a 13-bit offset in 8-byte
// units.
constexpr USHORT kDefragIPv4MoreFragments = 0x2000;
constexpr USHORT kIPv4OffsetMask = 0x1FFF;
constexpr ULONG kIPv4DatagramArea = 104;

FixedAlloc ipv4_chain_blocks = {NonPagedPool, sizeof(DefragChain), km::pool_tag("tpic"), kFixedAllocZero};
FixedAlloc ipv4_fragment_blocks = {NonPagedPool, sizeof(DefragFragment), km::pool_tag("tpif"), kFixedAllocZero};

// The low nibble of the first byte counts 32-bit words: 0x45 gives 5 * 4 = 20, and 0x46 gives 24.
ULONG ipv4_header_length(const UCHAR* header) { return (header[0] & 0x0Fu) * 4u; }

VOID ipv4_set_checksum(UCHAR* header) {
  const USHORT checksum = IPv4HeaderChecksum(header);
  // Bytes 10 and 11 are the IPv4 header checksum field.
  std::memcpy(header + 10, &checksum, sizeof checksum);
}

// The packet's IPv4 header (all of it) copied into `header`; STATUS_INVALID_PARAMETER when the
// packet is not IPv4 or its header is not all there.
NTSTATUS ipv4_read_header(PVOID packet, ULONG mac_size, UCHAR (&header)[kDefragIPv4MaximumHeader]) {
  if (!ExternalPacketIsIPv4(packet)) return STATUS_INVALID_PARAMETER;
  const ULONG64 size = ExternalPacketGetPayloadSize(packet);
  // Read in two steps: the fixed 20 bytes first, to learn the length field, then the whole header.
  if (size < ULONG64{mac_size} + kDefragIPv4MinimumHeader ||
      !NT_SUCCESS(ExternalPacketCopyPayload(packet, mac_size, kDefragIPv4MinimumHeader, header))) {
    return STATUS_INVALID_PARAMETER;
  }
  const ULONG length = ipv4_header_length(header);
  // A length field below 5 words, or a header running past the frame, is refused; at most 60 bytes
  // are copied, so the buffer always suffices.
  if (length < kDefragIPv4MinimumHeader || size < ULONG64{mac_size} + length ||
      !NT_SUCCESS(ExternalPacketCopyPayload(packet, mac_size, length, header))) {
    return STATUS_INVALID_PARAMETER;
  }
  return STATUS_SUCCESS;
}

// The record of one fragment and its chain key.
NTSTATUS ipv4_create_fragment(PVOID packet, UCHAR (&key)[kDefragKeyMaximum], DefragFragment** out) {
  const ULONG mac_size = DefragMacHeaderSize(packet);
  UCHAR header[kDefragIPv4MaximumHeader];
  NTSTATUS status = ipv4_read_header(packet, mac_size, header);
  if (!NT_SUCCESS(status)) return status;
  const USHORT flags = DefragRead16(header + 6);
  // With neither more-fragments nor an offset the packet is a whole datagram, not a fragment.
  if ((flags & (kDefragIPv4MoreFragments | kIPv4OffsetMask)) == 0) return STATUS_NOT_SUPPORTED;
  const ULONG total_length = DefragRead16(header + 2);
  const ULONG length = ipv4_header_length(header);
  // The header must fit within the total length, and the frame must hold that whole length after
  // the MAC header.
  if (total_length < length || ExternalPacketGetPayloadSize(packet) < ULONG64{total_length} + mac_size) {
    return STATUS_INVALID_PARAMETER;
  }
  DefragFragment* fragment = DefragFragment_Create(&gIPv4DefragFamily, packet);
  if (fragment == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  fragment->data_start = mac_size + length;
  // An offset field of 185 gives byte 1480 of the datagram's data.
  fragment->offset = (flags & kIPv4OffsetMask) * 8u;
  // Data only: a total length of 1500 with a 20-byte header gives 1480.
  fragment->length = total_length - length;
  fragment->last = (flags & kDefragIPv4MoreFragments) == 0 ? 1 : 0;
  // Zeroed first, so byte 3 and any bytes beyond the 12 used are equal for every fragment of one
  // datagram.
  std::memset(key, 0, sizeof key);
  std::memcpy(key, header + 4, 2);      // identification
  key[2] = header[9];                   // protocol
  std::memcpy(key + 4, header + 12, 8);  // source and destination
  *out = fragment;
  return STATUS_SUCCESS;
}

NTSTATUS ipv4_assemble(Defragmentator* defragmentator, DefragChain* chain, LinearDataBufferPacket** out) {
  // The header comes from the fragment at the lowest offset.
  DefragFragment* lead = DefragChain_FirstByOffset(chain);
  if (lead == nullptr) return STATUS_NOT_FOUND;
  UCHAR header[kDefragIPv4MaximumHeader];
  NTSTATUS status = ipv4_read_header(lead->packet, DefragMacHeaderSize(lead->packet), header);
  if (!NT_SUCCESS(status)) return status;
  const ULONG lead_header = ipv4_header_length(header);
  // The lead's header plus the chain's data end; for example 20 + 3000 = 3020.
  const ULONG64 length = ULONG64{chain->data_end} + lead_header;
  LinearDataBufferPacket* datagram = nullptr;
  status = DefragDatagram_Create(defragmentator, chain, kIPv4DatagramArea, length, kEtherTypeIPv4, &datagram);
  if (!NT_SUCCESS(status)) return status;
  PUCHAR ip = DefragDatagram_Area(datagram)->ip_header;
  std::memcpy(ip, header, lead_header);
  // Clears more-fragments and the offset; don't-fragment and the reserved bit are kept.
  DefragWrite16(ip + 6, DefragRead16(ip + 6) & ~(kDefragIPv4MoreFragments | kIPv4OffsetMask));
  // A total over 65535 does not fit the 16-bit field; even then the datagram still goes to
  // HandOut, with the failure.
  if (length > kIPv4MaximumLength) {
    status = STATUS_INVALID_PARAMETER;
    LOG_FAILED("SetIPTotalLength", status);
  } else {
    DefragWrite16(ip + 2, static_cast<ULONG>(length));
    ipv4_set_checksum(ip);
    status = DefragDatagram_Fill(datagram, chain, ip + lead_header);
  }
  return DefragDatagram_HandOut(datagram, status, out);
}

VOID ipv4_complete(Defragmentator* defragmentator, LinearDataBufferPacket* datagram, NetPktProcessingContext* context) {
  const DefragmentatorCompletion* completion = defragmentator->settings.completion;
  if (completion != nullptr && completion->ipv4 != nullptr) {
    // The IPv4 routine gets the settings' owner adapter, not the defragmentator; without a
    // routine, nothing is called.
    completion->ipv4(defragmentator->settings.owner_adapter, datagram, context);
  }
}

}  // namespace

GVI_FIXED_ALLOC("tpic", ipv4_chain_blocks);
GVI_FIXED_ALLOC("tpif", ipv4_fragment_blocks);

// Chain allocator, fragment allocator and the 12-byte key size, for the shared chain code.
const DefragFamily gIPv4DefragFamily = {&ipv4_chain_blocks, &ipv4_fragment_blocks, kIPv4KeySize};

NTSTATUS IPv4Defragmentator_InputFragment(IPv4Defragmentator* defragmentator, PVOID packet,
                                          NetPktProcessingContext* context) {
  // Only null arguments are checked here; a bad or unfragmented packet is refused by
  // ipv4_create_fragment before any chain is touched.
  if (defragmentator == nullptr || packet == nullptr) return STATUS_INVALID_PARAMETER;
  UCHAR key[kDefragKeyMaximum];
  DefragFragment* fragment = nullptr;
  const NTSTATUS status = ipv4_create_fragment(packet, key, &fragment);
  if (!NT_SUCCESS(status)) return status;
  return DefragInputFragment(defragmentator, fragment, key, context, ipv4_assemble, ipv4_complete);
}

NTSTATUS SynchronizeFragmentPacketDataWithModifiedFullIPPacket(PVOID fragment, const UCHAR* full_header) {
  if (fragment == nullptr || full_header == nullptr) return STATUS_INVALID_PARAMETER;
  const ULONG mac_size = DefragMacHeaderSize(fragment);
  UCHAR header[kDefragIPv4MaximumHeader];
  NTSTATUS status = ipv4_read_header(fragment, mac_size, header);
  if (!NT_SUCCESS(status)) return status;
  const ULONG h = ipv4_header_length(header);
  // h is this fragment's header length, n its data length and o its data offset; full_h and full_l
  // are the changed datagram's header and data lengths.
  const ULONG n = DefragRead16(header + 2) - h;
  const USHORT flags = DefragRead16(header + 6);
  const ULONG o = (flags & kIPv4OffsetMask) * 8u;
  const ULONG full_h = ipv4_header_length(full_header);
  const ULONG full_l = DefragRead16(full_header + 2) - full_h;
  // The datagram now ends before this fragment's data starts, so the fragment is dropped.
  if (full_l < o) return DefragDropFragment(fragment);
  ULONG f = n;
  // The last fragment always takes the rest, and one crossing the new end is cut to it; with
  // full_l 2000, o 1480 and n 1480, f becomes 520.
  if ((flags & kDefragIPv4MoreFragments) == 0 || full_l < o + n) f = full_l - o;
  if (full_h + f > kIPv4MaximumLength) return DefragDropFragment(fragment);

  // The frame grows or shrinks by the difference: a 24-byte header in place of 20, with f equal to
  // n, adds 4 bytes.
  status = ExternalPacketSetNewPayloadSize(fragment, LONG64{full_h} + f - (LONG64{h} + n), nullptr);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("ExternalPacketSetNewPayloadSize", status);
    return status;
  }
  UCHAR updated[kDefragIPv4MaximumHeader];
  // With the same header length, only the addresses and protocol are taken over; this fragment's
  // identification, flags and other fields stay.
  if (full_h == h) {
    std::memcpy(updated, header, h);
    std::memcpy(updated + 12, full_header + 12, 8);  // source and destination
    updated[9] = full_header[9];
  } else {
    // With a changed header length, the datagram's whole header is used, keeping its
    // don't-fragment bit, with more-fragments set and this fragment's own offset.
    std::memcpy(updated, full_header, full_h);
    DefragWrite16(updated + 6, (DefragRead16(full_header + 6) & kIPv4DontFragment) | kDefragIPv4MoreFragments | (flags & kIPv4OffsetMask));
  }
  DefragWrite16(updated + 2, full_h + f);
  // The fragment in which the datagram ends becomes the last: 1480 + 520 = 2000 clears
  // more-fragments.
  if (o + f == full_l) DefragWrite16(updated + 6, DefragRead16(updated + 6) & ~kDefragIPv4MoreFragments);
  // The checksum is recomputed only when some header byte changed.
  if (full_h != h || std::memcmp(updated, header, h) != 0) ipv4_set_checksum(updated);
  status = ExternalPacketWritePayload(fragment, mac_size, full_h, updated);
  // The share is read at full_header + full_h + o: the data lies behind the header in the same
  // buffer.
  if (NT_SUCCESS(status)) status = ExternalPacketWritePayload(fragment, mac_size + full_h, f, full_header + full_h + o);
  return status;
}
