// Header signing: insert, check, remove and parse the authentication header.
//
// Kernel mode, up to DISPATCH_LEVEL.

#include "netpkt/packet_signing.h"

#include "common/log.h"
#include "crypto/packet_crypto.h"
#include "km/rtl.h"
#include "km/status.h"
#include "netpkt/filter/packet_filter.h"
#include "netpkt/packet_pieces.h"
#include "netpkt/payload.h"
#include "netpkt/transform_support.h"

namespace {

constexpr ULONG kIPv4MinHeader = 20;
constexpr ULONG kIPv4MaxHeader = 60;
constexpr ULONG kIPv4MaxTotalLength = 0xFFFF;
constexpr ULONG kIcvFieldOffset = 12;  // the ICV length, its reserved word, then the ICV
constexpr ULONG kIcvOffset = 16;
constexpr ULONG kMaxIcv = 20;
// Pieces held on the stack before a list must grow.
constexpr ULONG kPiecesOnStack = 8;
constexpr TransformHeaderShape kAHShape = {"AH", kIpProtocolAH, kAHHeaderFixedBytes, kAHHeaderFixedBytes, 4, 8};

// The header length and the ICV length of the association's settings.
struct AhLayout {
  ULONG header;
  ULONG icv;
};

AhLayout layout_of(const SecurityAssociation* association) {
  // Scopes without an ICV give the 12 fixed bytes. HMAC-SHA1 gives a 20-byte ICV in 36 bytes, and
  // any other digest a 16-byte ICV in 32 bytes. The payload_length field is then 1, 7 or 6.
  if (association->header_scope != kSaHeaderScopeIPv4Header && association->header_scope != kSaHeaderScopeDatagram) {
    return {kAHHeaderFixedBytes, 0};
  }
  if (association->header_digest == kSaHeaderDigestHmacSha1) return {kAHHeaderIcv20Bytes, 20};
  return {kAHHeaderIcv16Bytes, 16};
}

// The bytes of the header the association's scope covers (0 without an ICV).
ULONG covered_of(const SecurityAssociation* association, const UCHAR* ip_header) {
  // The IPv4 scope covers IHL * 4 bytes; the datagram scope covers the big-endian total length.
  if (association->header_scope == kSaHeaderScopeIPv4Header) return (ip_header[0] & 0x0Fu) * 4;
  if (association->header_scope == kSaHeaderScopeDatagram) return static_cast<ULONG>(ip_header[2] << 8 | ip_header[3]);
  return 0;
}

// The writable run at `offset`, at least `length` bytes long.
PUCHAR writable_at(PVOID packet, ULONG64 offset, ULONG length, NTSTATUS* status) {
  PUCHAR data = nullptr;
  ULONG64 available = 0;
  *status = ExternalPacketGetPayloadBlock(packet, kPacketBlockWrite, offset, &data, &available);
  // A run shorter than asked fails, so callers can write `length` bytes at the returned pointer.
  if (NT_SUCCESS(*status) && available < length) *status = STATUS_UNSUCCESSFUL;
  return NT_SUCCESS(*status) ? data : nullptr;
}

// Takes the inserted header out again; the deletion's failure, else `failure`.
NTSTATUS take_inserted_out(PVOID packet, ULONG64 offset, ULONG length, NTSTATUS failure) {
  // A failed deletion's status wins, since the packet then still carries the header.
  const NTSTATUS status = ExternalPacketSafeDeleteData(packet, offset, length);
  if (!NT_SUCCESS(status)) {
    LOG_ERR("ExternalPacketSafeDeleteData failed: 0x%08X", status);
    return status;
  }
  return failure;
}

// The IPv4 header length of the packet's datagram (0 when its first byte cannot be read).
ULONG ip_header_length(PVOID packet, ULONG64 mac) {
  UCHAR first = 0;
  if (!NT_SUCCESS(ExternalPacketCopyPayload(packet, mac, 1, &first))) return 0;
  // An unreadable byte gives 0, which callers reject as below the 20-byte minimum.
  return (first & 0x0Fu) * 4;
}

}  // namespace

NTSTATUS AhSignIPPacket(PVOID packet, FilteringContext* filtering) {
  const ULONG64 mac = ExternalPacketGetMacHeaderSize(packet);
  // The frame's size up to the datagram's end, without the MAC header.
  const ULONG64 effective = ExternalPacketGetEffectiveSize(packet) - mac;
  SecurityAssociation* association = filtering->association;
  if (association == nullptr) {
    LOG_DBG("AhSignIPPacket: AH required, but no SA present");
    return STATUS_UNSUCCESSFUL;
  }
  UCHAR saved[kIPv4MinHeader];  // the fixed header, which a failed digest puts back
  if (ExternalPacketGetEtherType(packet) != kEtherTypeIPv4 ||
      !NT_SUCCESS(ExternalPacketCopyPayload(packet, mac, sizeof saved, saved)) || saved[0] >> 4 != 4 ||
      (saved[0] & 0x0Fu) * 4 < kIPv4MinHeader) {
    return STATUS_UNSUCCESSFUL;
  }
  const ULONG ihl = (saved[0] & 0x0Fu) * 4;
  const ULONG total = TransformReadBe16(saved + 2);
  const AhLayout layout = layout_of(association);
  if (total > effective) return STATUS_INSUFFICIENT_RESOURCES;

  // The IP header is made writable with layout.header bytes of room behind it for the insertion
  // that follows.
  NTSTATUS status = ExternalPacketMakeWritable(packet, mac, ihl, layout.header);
  if (NT_SUCCESS(status) && !ExternalPacketIsIPv4(packet)) status = STATUS_UNSUCCESSFUL;
  if (NT_SUCCESS(status)) status = ExternalPacketInsertPayload(packet, mac + ihl, layout.header);
  if (!NT_SUCCESS(status)) return status;
  PUCHAR ah = writable_at(packet, mac + ihl, layout.header, &status);
  PUCHAR header = ah != nullptr ? writable_at(packet, mac, ihl, &status) : nullptr;
  const ULONG new_total = total + layout.header;
  // Both the new header and the IP header must each be one writable run, else the insertion is
  // undone.
  if (header == nullptr) return take_inserted_out(packet, mac + ihl, layout.header, status);
  // Example: a total of 65520 + 36 = 65556 is over 65535, so the header comes out again.
  if (new_total > kIPv4MaxTotalLength) {
    return take_inserted_out(packet, mac + ihl, layout.header, STATUS_INVALID_PARAMETER);
  }

  ULONG sequence = 0;
  // The number is drawn only after the size checks, so a refused packet uses none.
  status = PacketTransform_NextSequence(association, &sequence);
  if (!NT_SUCCESS(status)) return take_inserted_out(packet, mac + ihl, layout.header, status);
  const ULONG spi = association->spi;
  // The AH takes the old protocol, and the IPv4 header then names protocol 51.
  ah[0] = header[9];
  ah[1] = static_cast<UCHAR>(layout.header / 4 - 2);
  ah[2] = ah[3] = 0;
  TransformWriteBe32(ah + 4, spi);
  TransformWriteBe32(ah + 8, sequence);
  header[9] = kIpProtocolAH;
  TransformWriteBe16(header + 2, new_total);
  const UCHAR ttl = header[8];
  const UCHAR fragment[2] = {header[6], header[7]};
  // TTL, flags/fragment and checksum are zeroed while the digest runs, then restored from the
  // locals.
  header[8] = 0;
  header[6] = header[7] = 0;
  header[10] = header[11] = 0;
  if (layout.icv != 0) {
    // The ICV length is written little-endian, and the ICV is zeroed before the digest fills it.
    ah[12] = static_cast<UCHAR>(layout.icv);
    ah[13] = static_cast<UCHAR>(layout.icv >> 8);
    ah[14] = ah[15] = 0;
    RtlZeroMemory(ah + kIcvOffset, layout.icv);
    status = AH_CalculatePacketDigest(filtering, packet, ah + kIcvFieldOffset);
    if (!NT_SUCCESS(status)) {
      status = take_inserted_out(packet, mac + ihl, layout.header, status);
      // A failed digest also puts back the 20 fixed bytes: protocol, total length, TTL, fragment
      // and checksum.
      ExternalPacketWritePayload(packet, mac, sizeof saved, saved);
      return status;
    }
    LOG_DBG("Digest Sent (SPI=0x%08X): (%u) [%s]", spi, layout.icv, TransformHexOf(ah + kIcvOffset, layout.icv).text);
  } else {
    LOG_DBG("Digest Sent (SPI=0x%08X): empty digest", spi);
  }
  header[8] = ttl;
  header[6] = fragment[0];
  header[7] = fragment[1];
  // The checksum is stored over the finished header, with TTL and fragment back in place.
  TransformStoreIPv4Checksum(header);
  return STATUS_SUCCESS;
}

NTSTATUS AH_ValidateSignedPacket(PVOID packet, FilteringContext* filtering) {
  const SecurityAssociation* association = filtering->association;
  if (association == nullptr) {
    LOG_DBG("AH_ValidateSignedPacket: AH required, but no SA present");
    return STATUS_UNSUCCESSFUL;
  }
  const ULONG64 mac = ExternalPacketGetMacHeaderSize(packet);
  const ULONG64 size = ExternalPacketGetPayloadSize(packet);
  const ULONG64 available = size > mac ? size - mac : 0;
  const ULONG ihl = ip_header_length(packet, mac);
  // The headers are checked in copies of the caller's frame: the packet is not changed.
  UCHAR header[kIPv4MaxHeader];
  // IHL must be at least 20, be present in the frame, be readable and carry version 4.
  if (ihl < kIPv4MinHeader || available < ihl || !NT_SUCCESS(ExternalPacketCopyPayload(packet, mac, ihl, header)) ||
      header[0] >> 4 != 4) {
    LOG_DBG("Malformed packet: %u", static_cast<ULONG>(available));
    return STATUS_UNSUCCESSFUL;
  }
  if (header[9] != kIpProtocolAH) {
    LOG_DBG("AH: Packet without AH (protocol %u) for an AH association", header[9]);
    return STATUS_UNSUCCESSFUL;
  }
  const ULONG covered = covered_of(association, header);
  const AhLayout layout = layout_of(association);
  UCHAR ah[kAHHeaderIcv20Bytes];
  // The full layout of the association's header must be present and readable.
  if (ihl + layout.header > available || !NT_SUCCESS(ExternalPacketCopyPayload(packet, mac + ihl, layout.header, ah))) {
    LOG_DBG("Malformed packet: %u", static_cast<ULONG>(available));
    return STATUS_UNSUCCESSFUL;
  }
  // Example: payload_length 7 gives 7 * 4 + 8 = 36.
  const ULONG found = ah[1] * 4u + 8;
  if (found != layout.header) {
    LOG_DBG("Malformed packet: AH length mismatch, expected %u, found %u", layout.header, found);
    return STATUS_UNSUCCESSFUL;
  }
  if (filtering->transport_length < layout.header) {  // the datagram ends inside the header
    LOG_DBG("Malformed packet: %u", filtering->transport_length);
    return STATUS_UNSUCCESSFUL;
  }
  // The context moves past the header here, before the ICV check; a later refusal leaves it moved.
  filtering->ip_protocol = ah[0];
  filtering->transport_offset += layout.header;
  filtering->transport_length -= layout.header;
  const ULONG spi = TransformReadBe32(ah + 4);
  if (layout.icv == 0) {
    LOG_DBG("AH: Packet auth checked (SPI=0x%08X): empty digest", spi);
    return STATUS_SUCCESS;
  }
  const ULONG icv_length = static_cast<ULONG>(ah[12] | ah[13] << 8);
  if (icv_length != layout.icv) {
    LOG_DBG("Malformed packet: AH digest length mismatch, expected %u, found %u", layout.icv, icv_length);
    return STATUS_UNSUCCESSFUL;
  }
  // The mutable fields are zeroed in the copy only when the scope covers the whole IP header.
  if (covered >= ihl) {
    header[8] = 0;
    header[6] = header[7] = 0;
    header[10] = header[11] = 0;
  }
  PacketPiece initial[kPiecesOnStack];
  PacketPieceList list;
  PacketPieceList_Init(&list, initial, kPiecesOnStack);
  UCHAR received[kMaxIcv];
  RtlCopyMemory(received, ah + kIcvOffset, layout.icv);
  // The received ICV is kept aside and zeroed in the copy. The digest is then computed over the
  // header with a zero ICV and written into that same place.
  RtlZeroMemory(ah + kIcvOffset, layout.icv);
  NTSTATUS status = STATUS_SUCCESS;
  PacketPiece* piece = PacketPieceList_Append(&list);
  *piece = {header, covered < ihl ? covered : ihl};
  if (covered > ihl) {
    piece = PacketPieceList_Append(&list);
    *piece = {ah, covered - ihl < layout.header ? covered - ihl : layout.header};
  }
  if (covered > ihl + layout.header) {
    status = ExternalPacketCollectPieces(packet, mac + ihl + layout.header, covered - ihl - layout.header, &list);
  }
  if (NT_SUCCESS(status)) status = AH_CalculateDigest(filtering, list.entries, list.count, ah + kIcvFieldOffset);
  PacketPieceList_Free(&list);
  if (!NT_SUCCESS(status)) return status;
  // Compared in constant time over the ICV length.
  if (!TransformEqualInConstantTime(received, ah + kIcvOffset, layout.icv)) {
    LOG_DBG("AH: Malformed packet. Expected info: SPI=0x%08X: (%u) [%s]", spi, layout.icv,
            TransformHexOf(ah + kIcvOffset, layout.icv).text);
    LOG_DBG("AH: Malformed packet. Received info: SPI=0x%08X: (%u) [%s]", spi, layout.icv,
            TransformHexOf(received, layout.icv).text);
    return STATUS_UNSUCCESSFUL;
  }
  LOG_DBG("AH: Packet auth checked (SPI=0x%08X): (%u) [%s]", spi, layout.icv,
          TransformHexOf(received, layout.icv).text);
  return STATUS_SUCCESS;
}

NTSTATUS AH_RemoveHeader(PVOID packet, FilteringContext* filtering) {
  TransformOuterHeader outer = {};
  NTSTATUS status = PacketTransform_ReadOuterHeader(packet, filtering, kIpProtocolAH, &outer);
  // A packet not carrying protocol 51 returns the read's status unchanged.
  if (!NT_SUCCESS(status) || !outer.carried) return status;
  const ULONG64 mac = outer.mac;
  const ULONG ihl = outer.header_length;
  if (ihl < kIPv4MinHeader) return STATUS_UNSUCCESSFUL;
  status = ExternalPacketMakeWritable(packet, mac, ihl, 0);
  PUCHAR header = NT_SUCCESS(status) ? writable_at(packet, mac, ihl, &status) : nullptr;
  if (header == nullptr) return status;
  const ULONG length = layout_of(filtering->association).header;
  const ULONG total = TransformReadBe16(header + 2);
  UCHAR next_header = 0;
  // The total length must hold the IP header and the AH.
  if (total < ihl + length) return STATUS_UNSUCCESSFUL;
  // The next-header byte is read before the deletion removes it.
  status = ExternalPacketCopyPayload(packet, mac + ihl, 1, &next_header);
  if (NT_SUCCESS(status)) status = ExternalPacketSafeDeleteData(packet, mac + ihl, length);
  if (!NT_SUCCESS(status)) return status;
  // The deletion may have cut the header's run: ask for it again.
  header = writable_at(packet, mac, ihl, &status);
  if (header == nullptr) return status;
  // The new total length is the old one minus the removed header.
  PacketTransform_FinishRemoval(filtering, header, next_header, total - length, length);
  return STATUS_SUCCESS;
}

NTSTATUS AH_ParseHeader(FilteringContext* filtering, ULONG* stop_code) {
  return PacketTransform_ParseHeader(filtering, kAHShape, stop_code);
}
