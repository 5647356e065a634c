// Address, port and MAC rewriting of translated packets.
//
// Kernel mode, up to DISPATCH_LEVEL, on the classifying thread.

#include "netpkt/filter/packet_translation.h"

#include <cstring>

#include "common/ip_addr_text.h"
#include "common/log.h"
#include "km/status.h"
#include "netpkt/adapter_host.h"
#include "netpkt/payload.h"
#include "packet_filter_internal.h"
#include "wfp/ipv4_header_checksum.h"

namespace {

// Byte offsets of the address and checksum fields inside the IPv4, TCP and UDP headers.
constexpr ULONG kIPv4SourceOffset = 12;
constexpr ULONG kIPv4DestinationOffset = 16;
constexpr ULONG kIPv4ChecksumOffset = 10;
constexpr ULONG kTcpChecksumOffset = 16;
constexpr ULONG kUdpChecksumOffset = 6;
constexpr ULONG kMacBytes = 6;

bool translation_rewrites_address(const FilterTranslationRecord& record) {
  // Only a valid IPv4 record rewrites anything. Any other family leaves the address, the ports and
  // every checksum as they were.
  return record.address_valid != 0 && record.address.family == kNetAddrFamilyIPv4;
}

VOID translate_address(PUCHAR field, const FilterTranslationRecord& record, const char* side) {
  // The address text is formatted only when debug logging is on, so its buffer and conversion cost
  // nothing otherwise.
  if (LOG_ENABLED(LOG_LEVEL_DBG)) {
    char text[kIPAddrTextChars];
    LOG_DBG("Translating packet %s IP address from %u.%u.%u.%u to %s", side, field[0], field[1], field[2], field[3],
            IPAddrToStringA(record.address.address, record.address.family, text));
  }
  ULONG address;
  // The record's first four address bytes are read as one host-order ULONG and written most
  // significant byte first.
  std::memcpy(&address, record.address.address, sizeof address);
  field[0] = static_cast<UCHAR>(address >> 24);
  field[1] = static_cast<UCHAR>(address >> 16);
  field[2] = static_cast<UCHAR>(address >> 8);
  field[3] = static_cast<UCHAR>(address);
}

// The side's port when it is to be written: flagged (an IPv4 record: another family changes
// nothing), nonzero and not the packet's.
bool translate_port(PUCHAR field, const FilterTranslationRecord& record, const char* side, const char* protocol) {
  const USHORT current = FilterReadBe16(field);
  // Returning false tells the caller no checksum needs recomputing for this side.
  if (!translation_rewrites_address(record) || record.address.port == 0 || record.address.port == current) {
    return false;
  }
  LOG_DBG("Translating packet %s %s port from %u to %u", side, protocol, current, record.address.port);
  FilterWriteBe16(field, record.address.port);
  return true;
}

VOID translate_mac(PUCHAR field, const FilterTranslationRecord& record, const char* side) {
  LOG_DBG("Translating packet %s MAC address from %02X:%02X:%02X:%02X:%02X:%02X to %02X:%02X:%02X:%02X:%02X:%02X", side,
          field[0], field[1], field[2], field[3], field[4], field[5], record.mac[0], record.mac[1], record.mac[2],
          record.mac[3], record.mac[4], record.mac[5]);
  std::memcpy(field, record.mac, kMacBytes);
}

}  // namespace

BOOLEAN TranslateIPAddresses(PUCHAR ipv4_header, const TranslationTarget* target) {
  if (ipv4_header == nullptr || target == nullptr) return FALSE;
  BOOLEAN changed = FALSE;
  // The destination is written before the source. The result is TRUE if either was written and
  // FALSE for a null argument.
  if (translation_rewrites_address(target->destination)) {
    translate_address(ipv4_header + kIPv4DestinationOffset, target->destination, "destination");
    changed = TRUE;
  }
  if (translation_rewrites_address(target->source)) {
    translate_address(ipv4_header + kIPv4SourceOffset, target->source, "source");
    changed = TRUE;
  }
  return changed;
}

NTSTATUS TranslateIPPacketAddress(PUCHAR ipv4_header, FilteringContext* filtering) {
  if (ipv4_header == nullptr || filtering == nullptr) return STATUS_INVALID_PARAMETER;
  const TranslationTarget& target = filtering->translation;
  const bool address_changed = TranslateIPAddresses(ipv4_header, &target) != FALSE;
  // The IPv4 header checksum is recomputed only when an address changed.
  if (address_changed) {
    const USHORT checksum = IPv4HeaderChecksum(ipv4_header);
    std::memcpy(ipv4_header + kIPv4ChecksumOffset, &checksum, sizeof checksum);
  }
  const UCHAR protocol = ipv4_header[9];
  const bool tcp = protocol == kIpProtocolTcp;
  if (!tcp && protocol != kIpProtocolUdp) return STATUS_SUCCESS;
  const ULONG header = tcp ? kTcpMinimumHeader : kUdpHeader;
  // A transport shorter than its minimum header gets no port rewrite and no checksum update.
  if (filtering->transport_length < header) return STATUS_SUCCESS;
  // The transport starts after IHL times 4 bytes, so IPv4 options are skipped.
  PUCHAR transport = ipv4_header + (ipv4_header[0] & 0x0Fu) * 4u;
  const char* name = tcp ? "TCP" : "UDP";
  bool changed = translate_port(transport + 2, target.destination, "destination", name);
  // The call comes before || so the source port is always translated, even when the destination
  // port already changed.
  changed = translate_port(transport, target.source, "source", name) || changed;
  // A changed address also forces a new transport checksum, because the pseudo-header it covers
  // includes both addresses.
  if (address_changed || changed) {
    const ULONG checksum_offset = tcp ? kTcpChecksumOffset : kUdpChecksumOffset;
    const USHORT checksum =
        TransportChecksum(ipv4_header, protocol, transport, filtering->transport_length, checksum_offset);
    std::memcpy(transport + checksum_offset, &checksum, sizeof checksum);
  }
  return STATUS_SUCCESS;
}

BOOLEAN TranslateMacAddresses(PUCHAR mac_header, const TranslationTarget* target) {
  if (mac_header == nullptr || target == nullptr) return FALSE;
  BOOLEAN changed = FALSE;
  // An Ethernet header holds the destination MAC in bytes 0 to 5 and the source MAC in bytes 6 to
  // 11.
  if (target->destination.mac_valid != 0) {
    translate_mac(mac_header, target->destination, "destination");
    changed = TRUE;
  }
  if (target->source.mac_valid != 0) {
    translate_mac(mac_header + kMacBytes, target->source, "source");
    changed = TRUE;
  }
  return changed;
}

namespace {

// The adapter whose hardware address the record names becomes the packet's target adapter.
NTSTATUS retarget_packet(PVOID packet, const FilterTranslationRecord& record) {
  // With no lookup function installed, the packet is not retargeted and STATUS_NOT_IMPLEMENTED is
  // returned.
  if (gExternalAdaptOps.ExternalAdaptFindByMacAddress == nullptr) return STATUS_NOT_IMPLEMENTED;
  PVOID adapter = nullptr;
  NTSTATUS status = gExternalAdaptOps.ExternalAdaptFindByMacAddress(record.mac, kMacBytes, &adapter, nullptr);
  if (!NT_SUCCESS(status)) {
    LOG_ERR("GetFilterByMAC failed: 0x%08X", static_cast<ULONG>(status));
  } else if (adapter != nullptr) {
    status = ExternalPacketSetTargetAdapter(packet, adapter);
    if (!NT_SUCCESS(status)) LOG_ERR("ExternalPacketSetTargetAdapter failed: 0x%08X", static_cast<ULONG>(status));
  }
  // An adapter reference that was obtained is released even when setting the target fails.
  if (adapter != nullptr && gExternalAdaptOps.ExternalAdaptRelease != nullptr) {
    gExternalAdaptOps.ExternalAdaptRelease(&adapter);
  }
  return status;
}

}  // namespace

NTSTATUS TranslatePacketAddressAndAdapter(PVOID packet, FilteringContext* filtering, BOOLEAN fragment) {
  if (packet == nullptr || filtering == nullptr) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = ExternalPacketSetNewPayloadSize(packet, 0, nullptr);
  if (!NT_SUCCESS(status)) {
    LOG_ERR("TranslatePacketAddress failed: 0x%08X", static_cast<ULONG>(status));
    return status;
  }
  // The headers are reread when this packet is the context's own, so its cached header data
  // matches the buffer about to be rewritten.
  if (packet == filtering->packet) FilteringContext_RereadHeaders(filtering);
  // Fragments and non-IPv4 packets skip address and port translation, but their MAC addresses are
  // still rewritten.
  if (fragment == FALSE && ExternalPacketIsIPv4(packet)) {
    status = TranslateIPPacketAddress(ExternalPacketGetIPv4Header(packet), filtering);
    if (!NT_SUCCESS(status)) {
      LOG_ERR("TranslateIPPacketAddress failed: 0x%08X", static_cast<ULONG>(status));
      LOG_ERR("TranslatePacketAddress failed: 0x%08X", static_cast<ULONG>(status));
      return status;
    }
  }
  if (ExternalPacketHasMacHeader(packet)) {
    TranslateMacAddresses(ExternalPacketGetMacHeader(packet), &filtering->translation);
  }
  // Incoming packets retarget by the destination record's MAC and outgoing ones by the source
  // record's. When that record has no valid MAC, success is returned with no retarget.
  const FilterTranslationRecord& record =
      filtering->incoming != 0 ? filtering->translation.destination : filtering->translation.source;
  if (record.mac_valid == 0) return STATUS_SUCCESS;
  return retarget_packet(packet, record);
}
