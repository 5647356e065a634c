// The packet transforms' dispatcher: the method rows, the outgoing transform, and the parse,
// preprocessing and restoring of incoming AH and ESP packets, counted in the association's
// statistics.
//
// Kernel mode, up to DISPATCH_LEVEL, on the classifying thread.

#include "netpkt/filter/packet_transform.h"

#include "common/log.h"
#include "km/rtl.h"
#include "km/status.h"
#include "netpkt/packet_encryption.h"
#include "netpkt/packet_marking.h"
#include "netpkt/packet_signing.h"
#include "netpkt/payload.h"
#include "packet_filter_internal.h"

namespace {

// SecurityAssociation.flags: its packets need no transform.
constexpr ULONG kSaFlagNoTransform = 4;

// Marking has no validate step: an AH or ESP packet for a marking association is refused.
NTSTATUS marking_validate(PVOID, FilteringContext*) { return STATUS_NOT_IMPLEMENTED; }

// The row's parse of a marking option, which needs no stop code.
NTSTATUS marking_parse(FilteringContext* filtering, ULONG*) { return GostMark_ParseIncoming(filtering); }

// Gives the processing context's statistics record for the packet's association, or null when
// there is no association, no processing context or no record, so callers simply skip counting.
// The `touched` bits are marked on the record and the context is flagged as having statistics
// pending, before the caller adds its numbers.
NetPktAssocStats* stats_of(FilteringContext* filtering, ULONG touched) {
  if (filtering->association == nullptr || filtering->processing == nullptr) return nullptr;
  NetPktAssocStats* stats = NetPktProcessingContext_GetAssocStats(filtering->processing, filtering->association);
  if (stats == nullptr) return nullptr;
  NetPktAssocStats_Touch(stats, touched);
  filtering->processing->flags |= kNetPktContextAssocStatsPending;
  return stats;
}

// The transform header's fixed bytes (SPI and sequence number included) copied into the context's
// scratch buffer, so that its pointers outlive validation, which may move the packet's buffers.
VOID keep_transform_header(FilteringContext* filtering, ULONG length) {
  PUCHAR header = filtering->transform_header;
  // A header already in the scratch buffer stays put; copying it onto itself would gain nothing.
  if (header == filtering->scratch_buffer) return;
  // The offsets are taken before the copy so the SPI and sequence pointers can be rebased. For
  // example, an SPI 4 bytes past the header ends up 4 bytes into the scratch buffer. `length` must
  // fit the 36-byte scratch buffer.
  const LONG_PTR spi = filtering->transform_spi - header;
  const LONG_PTR sequence = filtering->transform_sequence - header;
  RtlMoveMemory(filtering->scratch_buffer, header, length);
  filtering->transform_header = filtering->scratch_buffer;
  filtering->transform_spi = filtering->scratch_buffer + spi;
  filtering->transform_sequence = filtering->scratch_buffer + sequence;
}

// The row that validates a packet carrying `protocol`: an association's signing row takes only AH,
// its encryption row only ESP; the marking row answers its own refusal.
bool row_takes(const PacketTransformMethods* methods, UCHAR protocol) {
  if (methods == &kHeaderSigningMethods) return protocol == kIpProtocolAH;
  if (methods == &kPayloadEncryptionMethods) return protocol == kIpProtocolESP;
  // The marking row (and any other) passes here, so marking's own validate gives the refusal.
  return true;
}

// Removes bytes behind the datagram. The IP length is the payload size minus the MAC header,
// compared with the header's total length. For example, MAC 14 and payload 78 give length 64; a
// total of 60 sets the payload size to 14 + 60 = 74.
NTSTATUS cut_trailing_bytes(PVOID packet, FilteringContext* filtering) {
  const ULONG64 mac = ExternalPacketGetMacHeaderSize(packet);
  const ULONG64 size = ExternalPacketGetPayloadSize(packet);
  // A payload no longer than its MAC header gives length 0 instead of wrapping around.
  const ULONG64 length = size > mac ? size - mac : 0;
  const ULONG total = FilterReadBe16(filtering->ipv4_header + 2);
  if (length < kIPv4MinimumHeader || length != total) {
    LOG_WARN("Unexpected packet size: %u (expected: %Iu bytes)", static_cast<ULONG>(length),
             static_cast<SIZE_T>(length < kIPv4MinimumHeader ? kIPv4MinimumHeader : total));
  }
  // Only a packet longer than its total length is cut. A short packet, or one shorter than it
  // claims, goes on unchanged after the warning.
  if (length < kIPv4MinimumHeader || total >= length) return STATUS_SUCCESS;
  // A packet whose operations cannot set the payload size cannot be cut.
  if (ExternalPacketOpsOf(packet)->SetPayloadSize == nullptr) return STATUS_NOT_IMPLEMENTED;
  const NTSTATUS status = ExternalPacketSetPayloadSize(packet, mac + total);
  if (!NT_SUCCESS(status)) {
    LOG_ERR("ExternalPacketSetNewPayloadSize failed: 0x%08X", static_cast<ULONG>(status));
    return status;
  }
  // Resizing may move the bytes, so the header is read again; a packet that lost it fails.
  filtering->ipv4_header = ExternalPacketGetIPv4Header(packet);
  return filtering->ipv4_header != nullptr ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

}  // namespace

// Initialisers follow the field order apply, validate, remove, parse, check_sequence.
const PacketTransformMethods kHeaderSigningMethods = {AhSignIPPacket, AH_ValidateSignedPacket, AH_RemoveHeader,
                                                      AH_ParseHeader, CheckPacketSequence};
const PacketTransformMethods kPayloadEncryptionMethods = {ESP_EncryptPacket, ESP_DecryptPacket, ESP_RemoveHeader,
                                                          ESP_ParseHeader, CheckPacketSequence};
const PacketTransformMethods kPacketMarkingMethods = {GostMark_MarkPacket, marking_validate,
                                                      GostMark_RestoreMarkedPacket, marking_parse,
                                                      GostMark_CheckSequence};

const PacketTransformMethods* PacketTransform_GetMethods(const FilteringContext* filtering) {
  const SecurityAssociation* association = filtering->association;
  if (association == nullptr) {
    // Without an association, only a protection mode from the tracked connection gets a row
    // (marking).
    return (filtering->protection_flags & kProtectionFromConnection) != 0 ? &kPacketMarkingMethods : nullptr;
  }
  // Marking takes precedence over encryption. An association with neither count above 0 gets the
  // signing row.
  if (association->marking > 0) return &kPacketMarkingMethods;
  if (association->encryption > 0) return &kPayloadEncryptionMethods;
  return &kHeaderSigningMethods;
}

NTSTATUS TransformPacket(PVOID packet, FilteringContext* filtering) {
  const PacketTransformMethods* methods = PacketTransform_GetMethods(filtering);
  if (methods == nullptr) {
    LOG_DBG("TransformPacket: SA required, but not present");
    return STATUS_UNSUCCESSFUL;
  }
  // Checked after the row, so a packet with no association reports the missing association first.
  if (!ExternalPacketIsIPv4(packet)) return STATUS_UNSUCCESSFUL;
  const NTSTATUS status = methods->apply(packet, filtering);
  if (!NT_SUCCESS(status)) {
    LOG_ERR("XFormPacket failed: 0x%08X", static_cast<ULONG>(status));
    return status;
  }
  if (NetPktAssocStats* stats = stats_of(filtering, kAssocStatsLastSent | kAssocStatsBytesSent | kAssocStatsPacketsSent)) {
    // Counted after the transform, so the payload size includes the added bytes and the MAC
    // header.
    stats->bytes_sent += static_cast<ULONG>(ExternalPacketGetPayloadSize(packet));
    ++stats->packets_sent;
  }
  filtering->auth_state |= kAuthStateProtected | kAuthStateSignatureValid | kAuthStateNotReplay;
  return STATUS_SUCCESS;
}

NTSTATUS ParseTransformedPacket(FilteringContext* filtering, ULONG* stop_code) {
  const UCHAR protocol = filtering->ip_protocol;
  // Only IPv4 AH or ESP is parsed here; the caller treats NOT_IMPLEMENTED as "not a transformed
  // packet".
  if (filtering->ipv4_header == nullptr || (protocol != kIpProtocolAH && protocol != kIpProtocolESP)) {
    return STATUS_NOT_IMPLEMENTED;
  }
  const PacketTransformMethods* methods = protocol == kIpProtocolAH ? &kHeaderSigningMethods : &kPayloadEncryptionMethods;
  NTSTATUS status = methods->parse(filtering, stop_code);
  if (!NT_SUCCESS(status)) return status;
  // A parse that succeeded but found no SPI cannot be looked up.
  if (filtering->transform_spi == nullptr) return STATUS_UNSUCCESSFUL;
  filtering->transform_protocol = protocol;
  // Copied before the look-up and validation, which may move the packet's buffers.
  keep_transform_header(filtering, protocol == kIpProtocolAH ? kAHHeaderFixedBytes : kESPHeaderFixedBytes);

  // This host's side (the destination) first, as the association stage looks up.
  NetAddr source = {};
  NetAddr destination = {};
  // Read big-endian into a ULONG and copied in memory order: the host-order address in the first
  // four bytes, as NetAddr holds it.
  const ULONG source_address = FilterReadBe32(filtering->ipv4_header + 12);
  const ULONG destination_address = FilterReadBe32(filtering->ipv4_header + 16);
  RtlCopyMemory(source.address, &source_address, sizeof source_address);
  RtlCopyMemory(destination.address, &destination_address, sizeof destination_address);
  source.family = destination.family = kNetAddrFamilyIPv4;
  NetAddrAttrList local_list;
  NetAddrAttrList remote_list;
  // The destination becomes the local list and the source the remote list.
  if (!NetAddrToAttributeList(&destination, &local_list.header) || !NetAddrToAttributeList(&source, &remote_list.header)) {
    LOG_ERR("Address convertation failed: 0x%08X", static_cast<ULONG>(STATUS_UNSUCCESSFUL));
    return STATUS_UNSUCCESSFUL;
  }
  const ULONG spi = FilterReadBe32(filtering->transform_spi);
  // Cleared so that only FilterHoldAssociation's callback can set it; null afterwards means no
  // association has the SPI.
  filtering->association = nullptr;
  ULONG lookup = kSaLookupNone;
  status = Config_Association_LookupByAddressesEx2(kFilterAssociationLookupMask, 1, &local_list.header,
                                                   &remote_list.header, spi, nullptr, &lookup, FilterHoldAssociation,
                                                   filtering);
  // A failing look-up is passed on as is, before the foreign-SPI case.
  if (!NT_SUCCESS(status)) return status;
  const SecurityAssociation* association = filtering->association;
  if (association == nullptr) {
    LOG_WARN("AH/ESP packet with unknown SPI=0x%08X - PROCESSING AS FOREIGN AH/ESP", spi);
    return kTransformForeignSpi;
  }
  filtering->auth_state |= kAuthStateProtected;
  // Only ever set here, never cleared.
  if ((association->flags & kSaFlagNoTransform) == 0) filtering->association_applies = 1;
  if (NetPktAssocStats* stats =
          stats_of(filtering, kAssocStatsLastReceived | kAssocStatsBytesReceived | kAssocStatsPacketsReceived)) {
    // The IPv4 total length is counted before PreprocessTransformedPacket cuts trailing bytes.
    stats->bytes_received += FilterReadBe16(filtering->ipv4_header + 2);
    ++stats->packets_received;
  }
  return STATUS_SUCCESS;
}

NTSTATUS PreprocessTransformedPacket(PVOID packet, FilteringContext* filtering, ULONG* stop_code) {
  if (filtering->association == nullptr) {
    LOG_DBG("PreprocessTransformedPacket: AH/ESP required, but no SA present");
    return STATUS_UNSUCCESSFUL;
  }
  if (filtering->ipv4_header == nullptr || !ExternalPacketIsIPv4(packet)) return STATUS_UNSUCCESSFUL;
  // Cut first, so that validation sees exactly the datagram's total length of bytes, without
  // padding behind it.
  NTSTATUS status = cut_trailing_bytes(packet, filtering);
  if (!NT_SUCCESS(status)) return status;
  const PacketTransformMethods* methods = PacketTransform_GetMethods(filtering);
  // For example, an ESP packet whose association has no encryption gets the signing row and is
  // refused here.
  if (!row_takes(methods, filtering->transform_protocol)) {
    LOG_DBG("Transform of the packet (protocol %u) is not the one of its SA (SPI=0x%08X)",
            filtering->transform_protocol, filtering->association->spi);
    return STATUS_UNSUCCESSFUL;
  }
  status = methods->validate(packet, filtering);
  // Validation may have moved the packet's buffers.
  filtering->ipv4_header = ExternalPacketGetIPv4Header(packet);
  // The header is read again before the status is tested, so the context's pointer is current even
  // after a failed validation.
  if (!NT_SUCCESS(status)) return status;
  if (filtering->ipv4_header == nullptr) return STATUS_UNSUCCESSFUL;
  filtering->auth_state |= kAuthStateSignatureValid;
  // The sequence is checked only after validation passed, so a packet that fails validation never
  // moves the window.
  status = methods->check_sequence(filtering, stop_code);
  if (!NT_SUCCESS(status)) {
    LOG_ERR("CheckPacketSequence failed: 0x%08X", static_cast<ULONG>(status));
    return status;
  }
  if (NetPktAssocStats* stats = stats_of(filtering, kAssocStatsBytesValidated)) {
    // The total length is read after validation, from the header validation may have rewritten.
    stats->bytes_validated += FilterReadBe16(filtering->ipv4_header + 2);
  }
  return STATUS_SUCCESS;
}

NTSTATUS RestoreTransformedPacket(PVOID packet, FilteringContext* filtering) {
  const PacketTransformMethods* methods = PacketTransform_GetMethods(filtering);
  if (methods == nullptr) {
    LOG_DBG("RestoreTransformedPacket: AH/ESP required, but no SA present");
    return STATUS_UNSUCCESSFUL;
  }
  const NTSTATUS status = methods->remove(packet, filtering);
  // On failure the context keeps its previous header pointer.
  if (NT_SUCCESS(status)) filtering->ipv4_header = ExternalPacketGetIPv4Header(packet);
  return status;
}
