// What the packet transforms share: the outgoing sequence numbers, the header parse, the ICV text
// and comparison, the IPv4 header checksum and the start and end of a header's removal.
//
// Kernel mode, up to DISPATCH_LEVEL.

#include "netpkt/transform_support.h"

#include "common/log.h"
#include "km/interlocked.h"
#include "km/rtl.h"
#include "km/status.h"
#include "netpkt/filter/packet_filter.h"
#include "netpkt/payload.h"
#include "wfp/ipv4_header_checksum.h"

namespace {

// The fixed IPv4 header without options, enough for the length nibble at byte 0 and the protocol
// at byte 9.
constexpr ULONG kIPv4MinHeader = 20;

}  // namespace

NTSTATUS PacketTransform_NextSequence(SecurityAssociation* association, ULONG* sequence) {
  // The counter is exchanged as a LONG; the compare-exchange works on the bits, so values above
  // 0x7FFFFFFF pass through the casts unchanged.
  auto* counter = reinterpret_cast<LONG volatile*>(&association->sequence);
  // A compare-exchange of 0 with 0 reads the counter atomically; it writes only when the counter
  // is 0, and then writes the same 0.
  LONG seen = InterlockedCompareExchange(counter, 0, 0);
  for (;;) {
    const ULONG current = static_cast<ULONG>(seen);
    // Example: a counter at 0xFFFFFFF7 hands out 0xFFFFFFF8, and the next call fails here without
    // writing.
    if (current >= kTransformLastSequence) return STATUS_UNSUCCESSFUL;
    const LONG found = InterlockedCompareExchange(counter, static_cast<LONG>(current + 1), seen);
    if (found == seen) {
      *sequence = current + 1;
      return STATUS_SUCCESS;
    }
    // Another processor took current + 1 first, so retry from the value it left. Each caller ends
    // with a different number.
    seen = found;
  }
}

TransformHexText TransformHexOf(const UCHAR* bytes, ULONG length) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  // Zero-filled, so the text stays terminated after at most 40 digits, and a length of 0 gives the
  // empty string.
  TransformHexText hex = {};
  if (length > kTransformLoggedIcvBytes) length = kTransformLoggedIcvBytes;
  for (ULONG i = 0; i < length; ++i) {
    hex.text[2 * i] = kDigits[bytes[i] >> 4];
    hex.text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return hex;
}

bool TransformEqualInConstantTime(const UCHAR* first, const UCHAR* second, ULONG length) {
  UCHAR difference = 0;
  // Every byte is folded in with no early exit, so the loop always runs length times. A length of
  // 0 counts as equal.
  for (ULONG i = 0; i < length; ++i) difference = static_cast<UCHAR>(difference | (first[i] ^ second[i]));
  return difference == 0;
}

VOID TransformStoreIPv4Checksum(UCHAR* ip_header) {
  const USHORT checksum = IPv4HeaderChecksum(ip_header);
  RtlCopyMemory(ip_header + 10, &checksum, sizeof checksum);
}

NTSTATUS PacketTransform_ParseHeader(FilteringContext* filtering, const TransformHeaderShape& shape, ULONG* stop_code) {
  // Checked before any access, so a short transport never reaches PayloadBlockAccessEx.
  if (filtering->transport_length < shape.minimum) {
    LOG_WARN("%s: Received malformed packet: too short %u, expected at least %Iu", shape.name,
             filtering->transport_length, static_cast<SIZE_T>(shape.minimum));
    *stop_code = kFilterStopMalformedHeader;
    return STATUS_NOT_IMPLEMENTED;
  }
  PUCHAR data = nullptr;
  ULONG64 available = 0;
  UCHAR in_place = 0;
  // data points into the packet or into the context's scratch buffer, and the SPI and sequence
  // pointers below are offsets from it.
  const NTSTATUS status =
      PayloadBlockAccessEx(filtering->packet, filtering->transport_offset, shape.read, kPacketBlockRead,
                           filtering->scratch_buffer, sizeof filtering->scratch_buffer, &data, &available, &in_place);
  if (!NT_SUCCESS(status)) return status;
  filtering->transform_protocol = shape.protocol;
  filtering->transform_header = data;
  filtering->transform_spi = data + shape.spi_offset;
  filtering->transform_sequence = data + shape.sequence_offset;
  return STATUS_SUCCESS;
}

NTSTATUS PacketTransform_ReadOuterHeader(PVOID packet, const FilteringContext* filtering, UCHAR protocol,
                                         TransformOuterHeader* outer) {
  // Checked first, so a missing association leaves outer untouched.
  if (filtering->association == nullptr) return STATUS_UNSUCCESSFUL;
  outer->mac = ExternalPacketGetMacHeaderSize(packet);
  UCHAR fixed[kIPv4MinHeader];
  const NTSTATUS status = ExternalPacketCopyPayload(packet, outer->mac, sizeof fixed, fixed);
  if (!NT_SUCCESS(status)) return status;
  // The low nibble counts 32-bit words: a first byte of 0x45 gives 20 bytes.
  outer->header_length = (fixed[0] & 0x0Fu) * 4;
  outer->carried = fixed[9] == protocol;
  return STATUS_SUCCESS;
}

VOID PacketTransform_FinishRemoval(FilteringContext* filtering, UCHAR* ip_header, UCHAR next_protocol,
                                   ULONG total_length, ULONG removed) {
  // Both fields are written before the checksum is recomputed, since the checksum covers them.
  ip_header[9] = next_protocol;
  TransformWriteBe16(ip_header + 2, total_length);
  TransformStoreIPv4Checksum(ip_header);
  // Both offsets move back by the same count: with removed 24, a transport offset of 58 becomes
  // 34.
  filtering->transport_offset -= removed;
  filtering->payload_offset -= removed;
}
