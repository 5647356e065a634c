// Payload encryption: wrap, check and decrypt, unwrap and parse the encapsulating security payload.
//
// Kernel mode, up to DISPATCH_LEVEL.

#include "netpkt/packet_encryption.h"

#include "common/log.h"
#include "corbel/access_checks.h"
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
constexpr ULONG kCipherBlock = 16;
constexpr ULONG kTrailerBytes = sizeof(ESPTrailer);
constexpr ULONG kMaxIcv = 20;
// The plaintext tail checked before the payload is decrypted: the largest padding (255 bytes) and
// the trailer, in whole cipher blocks.
constexpr ULONG kCheckedTail = 17 * kCipherBlock;
constexpr TransformHeaderShape kESPShape = {"ESP", kIpProtocolESP, kESPHeaderFixedBytes, kESPMinimumTransport, 0, 4};

ULONG iv_length_of(const SecurityAssociation* association) {
  return association->cipher != kSaCipherNull ? kPacketCipherIvLength : 0;
}

ULONG icv_length_of(const SecurityAssociation* association) {
  switch (association->payload_digest) {
    case kSaPayloadDigestNone:
      return 0;
    case kSaPayloadDigestHmacSha1:
      return 20;
    default:
      return 16;
  }
}

// The padding that makes payload and trailer whole cipher blocks (none with the null cipher).
ULONG padding_of(const SecurityAssociation* association, ULONG payload) {
  if (iv_length_of(association) == 0) return 0;
  return (kCipherBlock - (payload + kTrailerBytes) % kCipherBlock) % kCipherBlock;
}

// The writable run at `offset`, at least `length` bytes long.
PUCHAR writable_at(PVOID packet, ULONG64 offset, ULONG64 length, NTSTATUS* status) {
  PUCHAR data = nullptr;
  ULONG64 available = 0;
  *status = ExternalPacketGetPayloadBlock(packet, kPacketBlockWrite, offset, &data, &available);
  if (NT_SUCCESS(*status) && available < length) *status = STATUS_UNSUCCESSFUL;
  return NT_SUCCESS(*status) ? data : nullptr;
}

// The IPv4 header of the packet copied into `header` (room for 60 bytes); false when the packet
// is not IPv4 or its header is not all there.
bool copy_ipv4_header(PVOID packet, ULONG64 mac, UCHAR* header, ULONG* header_length) {
  if (ExternalPacketGetEtherType(packet) != kEtherTypeIPv4 ||
      !NT_SUCCESS(ExternalPacketCopyPayload(packet, mac, kIPv4MinHeader, header)) || header[0] >> 4 != 4) {
    return false;
  }
  *header_length = (header[0] & 0x0Fu) * 4;
  return *header_length >= kIPv4MinHeader && NT_SUCCESS(ExternalPacketCopyPayload(packet, mac, *header_length, header));
}

// An incoming datagram of a linearised packet, as decryption and removal see it.
struct Wrapped {
  PUCHAR ip;
  ULONG header_length;
  ULONG iv;
  ULONG icv;
  PUCHAR esp;   // the SPI
  PUCHAR data;  // the encrypted part: payload, padding and trailer
  LONG64 datagram;
  LONG64 data_length;
};

// Makes the packet one writable block and finds the wrapping in it; the lengths are checked in
// signed 64 bits over the packet's real size. Every refusal is STATUS_UNSUCCESSFUL with its line.
NTSTATUS locate(PVOID packet, const SecurityAssociation* association, Wrapped* wrapped) {
  ULONG64 old_size = 0;
  NTSTATUS status = ExternalPacketSetNewPayloadSize(packet, 0, &old_size);
  if (!NT_SUCCESS(status)) return status;
  const ULONG64 mac = ExternalPacketGetMacHeaderSize(packet);
  const ULONG64 size = ExternalPacketGetPayloadSize(packet);
  const LONG64 datagram = size > mac ? static_cast<LONG64>(size - mac) : 0;
  PUCHAR base = writable_at(packet, 0, size, &status);
  if (base == nullptr) return status;
  wrapped->ip = base + mac;
  wrapped->datagram = datagram;
  wrapped->iv = iv_length_of(association);
  wrapped->icv = icv_length_of(association);
  if (datagram < kIPv4MinHeader || wrapped->ip[0] >> 4 != 4 || (wrapped->ip[0] & 0x0Fu) * 4 < kIPv4MinHeader ||
      datagram < static_cast<LONG64>((wrapped->ip[0] & 0x0Fu) * 4 + wrapped->icv)) {
    LOG_DBG("ESP: Malformed packet: %u", static_cast<ULONG>(datagram));
    return STATUS_UNSUCCESSFUL;
  }
  wrapped->header_length = (wrapped->ip[0] & 0x0Fu) * 4;
  wrapped->esp = wrapped->ip + wrapped->header_length;
  wrapped->data = wrapped->esp + kESPHeaderFixedBytes + wrapped->iv;
  const LONG64 data_length =
      datagram - wrapped->iv - wrapped->header_length - wrapped->icv - static_cast<LONG64>(kESPHeaderFixedBytes);
  wrapped->data_length = data_length;
  const bool fits = wrapped->iv == 0
                        ? data_length >= static_cast<LONG64>(kTrailerBytes)
                        : data_length >= static_cast<LONG64>(kCipherBlock) && data_length % kCipherBlock == 0;
  if (!fits) {
    LOG_DBG("ESP: Malformed packet (data payload): %u", static_cast<ULONG>(data_length));
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

// The padding length a plaintext that ends in `tail` (its last `length` bytes) declares, checked
// against the data length and the padding's count 1, 2, 3, ...
bool padding_valid(const UCHAR* tail, ULONG length, LONG64 data_length, ULONG spi, UCHAR* pad_length) {
  const UCHAR padding = tail[length - 2];
  if (data_length < padding + static_cast<LONG64>(kTrailerBytes)) {
    LOG_DBG("ESP: Malformed packet data: len(pad, trailer): %u(%u, %Iu)", static_cast<ULONG>(data_length),
            ULONG{padding}, static_cast<SIZE_T>(kTrailerBytes));
    return false;
  }
  const UCHAR* first = tail + length - kTrailerBytes - padding;
  for (ULONG i = 0; i < padding; ++i) {
    if (first[i] != i + 1) {
      LOG_DBG("ESP: Malformed packet padding validation failed (SPI=0x%08X): (%u) [%s]", spi, ULONG{padding},
              TransformHexOf(first, padding).text);
      return false;
    }
  }
  *pad_length = padding;
  return true;
}

// Decrypts the last blocks of the data into the caller's frame, the packet untouched.
NTSTATUS decrypt_tail(FilteringContext* filtering, const Wrapped& wrapped, UCHAR* tail, ULONG* tail_length) {
  const ULONG length =
      wrapped.data_length < static_cast<LONG64>(kCheckedTail) ? static_cast<ULONG>(wrapped.data_length) : kCheckedTail;
  const ULONG64 start = static_cast<ULONG64>(wrapped.data_length) - length;
  UCHAR iv[kCipherBlock] = {};
  // In cipher-block chaining the block before the tail is the tail's IV; the packet's IV heads it.
  if (wrapped.iv != 0)
    RtlCopyMemory(iv, start == 0 ? wrapped.esp + kESPHeaderFixedBytes : wrapped.data + start - kCipherBlock,
                  kCipherBlock);
  RtlCopyMemory(tail, wrapped.data + start, length);
  *tail_length = length;
  return ESP_Encrypt(filtering, tail, length, iv, FALSE);
}

}  // namespace

ULONG ESP_GetTransformedSize(const SecurityAssociation* association, const UCHAR* ipv4_header, ULONG datagram_length) {
  const ULONG header_length = (ipv4_header[0] & 0x0Fu) * 4;
  const ULONG payload = datagram_length > header_length ? datagram_length - header_length : 0;
  return datagram_length + kESPHeaderFixedBytes + iv_length_of(association) + padding_of(association, payload) +
         kTrailerBytes + icv_length_of(association);
}

NTSTATUS ESP_EncryptPacket(PVOID packet, FilteringContext* filtering) {
  SecurityAssociation* association = filtering->association;
  if (association == nullptr) {
    LOG_DBG("ESP_EncryptPacket: ESP required, but no SA present");
    return STATUS_UNSUCCESSFUL;
  }
  const ULONG64 mac = ExternalPacketGetMacHeaderSize(packet);
  UCHAR saved[kIPv4MaxHeader];  // the header as it came, which a failure puts back
  ULONG header_length = 0;
  if (!copy_ipv4_header(packet, mac, saved, &header_length)) return STATUS_UNSUCCESSFUL;
  const ULONG total = TransformReadBe16(saved + 2);
  if (total < header_length) return STATUS_UNSUCCESSFUL;
  if (total > ExternalPacketGetEffectiveSize(packet) - mac) return STATUS_INSUFFICIENT_RESOURCES;
  if (association->payload_digest > kSaPayloadDigestOwn) return STATUS_NOT_IMPLEMENTED;
  const ULONG grown = ESP_GetTransformedSize(association, saved, total);
  if (grown > kIPv4MaxTotalLength) return STATUS_INVALID_PARAMETER;
  ULONG sequence = 0;
  NTSTATUS status = PacketTransform_NextSequence(association, &sequence);
  if (!NT_SUCCESS(status)) return status;

  // The frame's own bytes behind the datagram (Ethernet padding, say) move behind the grown
  // datagram while it is made, so that a failure gives the whole frame back; success cuts them.
  const ULONG64 old_size = ExternalPacketGetPayloadSize(packet);
  const ULONG64 tail = old_size - mac - total;
  ULONG64 ignored = 0;
  status = ExternalPacketSetNewPayloadSize(packet, static_cast<LONG64>(grown - total), &ignored);
  if (!NT_SUCCESS(status)) return status;
  const ULONG payload = total - header_length;
  const ULONG iv = iv_length_of(association);
  const ULONG icv = icv_length_of(association);
  const ULONG padding = padding_of(association, payload);
  PUCHAR base = writable_at(packet, 0, mac + grown + tail, &status);
  if (base == nullptr) {
    ExternalPacketSetPayloadSize(packet, old_size);
    return status;
  }
  RtlMoveMemory(base + mac + grown, base + mac + total, tail);
  PUCHAR ip = base + mac;
  PUCHAR esp = ip + header_length;
  PUCHAR data = esp + kESPHeaderFixedBytes + iv;
  RtlMoveMemory(data, esp, payload);
  TransformWriteBe16(ip + 2, grown);
  TransformWriteBe32(esp, association->spi);
  TransformWriteBe32(esp + 4, sequence);
  for (ULONG i = 0; i < padding; ++i) data[payload + i] = static_cast<UCHAR>(i + 1);
  data[payload + padding] = static_cast<UCHAR>(padding);
  data[payload + padding + 1] = saved[9];

  const ULONG covered = grown - icv - header_length;
  status = ESP_Encrypt(filtering, data, payload + padding + kTrailerBytes, esp + kESPHeaderFixedBytes, TRUE);
  if (!NT_SUCCESS(status)) {
    LOG_ERR("ESP_Encrypt failed: 0x%08X", status);
  } else {
    status = ESP_CalculateDigest(filtering, esp, covered, esp + covered);
    if (!NT_SUCCESS(status)) {
      LOG_ERR("ESP_CalculateDigest failed: 0x%08X", status);
      ESP_Encrypt(filtering, data, payload + padding + kTrailerBytes, esp + kESPHeaderFixedBytes, FALSE);
    }
  }
  if (!NT_SUCCESS(status)) {
    RtlMoveMemory(esp, data, payload);
    RtlCopyMemory(ip, saved, header_length);
    RtlMoveMemory(base + mac + total, base + mac + grown, tail);
    ExternalPacketSetPayloadSize(packet, old_size);
    return status;
  }
  // Cutting the tail of the one block the payload is now does not fail; were it kept, the total
  // length would still end the datagram before it.
  if (tail != 0) ExternalPacketSetPayloadSize(packet, mac + grown);
  ip[9] = kIpProtocolESP;
  LOG_DBG("(ESP)Digest Sent (SPI=0x%08X): (%u) [%s]", association->spi, icv, TransformHexOf(esp + covered, icv).text);
  TransformStoreIPv4Checksum(ip);
  filtering->ipv4_header = ip;
  return STATUS_SUCCESS;
}

NTSTATUS ESP_DecryptPacket(PVOID packet, FilteringContext* filtering) {
  const SecurityAssociation* association = filtering->association;
  if (association == nullptr) {
    LOG_DBG("ESP_DecryptPacket: ESP required, but no SA present");
    return STATUS_UNSUCCESSFUL;
  }
  if (association->payload_digest > kSaPayloadDigestOwn) return STATUS_NOT_IMPLEMENTED;
  if (ExternalPacketGetEtherType(packet) != kEtherTypeIPv4) return STATUS_UNSUCCESSFUL;
  Wrapped wrapped = {};
  NTSTATUS status = locate(packet, association, &wrapped);
  if (!NT_SUCCESS(status)) return status;
  if (wrapped.ip[9] != kIpProtocolESP) {
    LOG_DBG("ESP: Packet without ESP (protocol %u) for an ESP association", ULONG{wrapped.ip[9]});
    return STATUS_UNSUCCESSFUL;
  }
  const ULONG spi = TransformReadBe32(wrapped.esp);
  if (wrapped.icv != 0) {
    const ULONG covered = static_cast<ULONG>(wrapped.datagram - wrapped.header_length - wrapped.icv);
    const UCHAR* received = wrapped.esp + covered;
    UCHAR computed[kMaxIcv] = {};
    status = ESP_CalculateDigest(filtering, wrapped.esp, covered, computed);
    if (!NT_SUCCESS(status)) return status;
    if (!TransformEqualInConstantTime(computed, received, wrapped.icv)) {
      LOG_DBG("ESP: Malformed packet. Expected info: SPI=0x%08X: (%u) [%s]", spi, wrapped.icv,
              TransformHexOf(computed, wrapped.icv).text);
      LOG_DBG("ESP: Malformed packet. Received info: SPI=0x%08X: (%u) [%s]", spi, wrapped.icv,
              TransformHexOf(received, wrapped.icv).text);
      return STATUS_UNSUCCESSFUL;
    }
    LOG_DBG("ESP: Packet integrity checked (SPI=0x%08X): (%u) [%s]", spi, wrapped.icv,
            TransformHexOf(received, wrapped.icv).text);
  } else {
    LOG_DBG("ESP: Packet auth checked (SPI=0x%08X): (%u) [%s]", spi, 0u, "");
  }
  // The padding is checked on a decrypted copy of the tail, so that a refused packet keeps its bytes.
  UCHAR tail[kCheckedTail];
  ULONG tail_length = 0;
  status = decrypt_tail(filtering, wrapped, tail, &tail_length);
  if (!NT_SUCCESS(status)) return status;
  UCHAR padding = 0;
  if (!padding_valid(tail, tail_length, wrapped.data_length, spi, &padding)) return STATUS_UNSUCCESSFUL;
  status = ESP_Encrypt(filtering, wrapped.data, static_cast<ULONG>(wrapped.data_length),
                       wrapped.esp + kESPHeaderFixedBytes, FALSE);
  if (!NT_SUCCESS(status)) return status;
  filtering->ipv4_header = wrapped.ip;
  filtering->ip_protocol = tail[tail_length - 1];
  filtering->transport_offset += kESPHeaderFixedBytes + wrapped.iv;
  filtering->transport_length = static_cast<ULONG>(wrapped.data_length - kTrailerBytes - padding);
  return STATUS_SUCCESS;
}

NTSTATUS ESP_RemoveHeader(PVOID packet, FilteringContext* filtering) {
  TransformOuterHeader outer = {};
  NTSTATUS status = PacketTransform_ReadOuterHeader(packet, filtering, kIpProtocolESP, &outer);
  if (!NT_SUCCESS(status) || !outer.carried) return status;
  if (ExternalPacketOpsOf(packet)->SetPayloadSize == nullptr) return STATUS_NOT_IMPLEMENTED;
  Wrapped wrapped = {};
  status = locate(packet, filtering->association, &wrapped);
  if (!NT_SUCCESS(status)) return status;
  const ULONG data_length = static_cast<ULONG>(wrapped.data_length);
  const UCHAR padding = wrapped.data[data_length - 2];
  if (data_length < padding + kTrailerBytes) {
    LOG_DBG("ESP: Malformed packet data: len(pad, trailer): %u(%u, %Iu)", data_length, ULONG{padding},
            static_cast<SIZE_T>(kTrailerBytes));
    return STATUS_UNSUCCESSFUL;
  }
  const ULONG plaintext = data_length - padding - kTrailerBytes;
  PacketTransform_FinishRemoval(filtering, wrapped.ip, wrapped.data[data_length - 1], wrapped.header_length + plaintext,
                                kESPHeaderFixedBytes + wrapped.iv);
  RtlMoveMemory(wrapped.esp, wrapped.data, plaintext);
  return ExternalPacketSetPayloadSize(packet, outer.mac + wrapped.header_length + plaintext);
}

NTSTATUS ESP_ParseHeader(FilteringContext* filtering, ULONG* stop_code) {
  return PacketTransform_ParseHeader(filtering, kESPShape, stop_code);
}
