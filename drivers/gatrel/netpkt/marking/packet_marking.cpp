// Packet marking: mark outgoing packets, restore and parse incoming ones.
//
// Kernel mode, up to DISPATCH_LEVEL.

#include "netpkt/packet_marking.h"

#include "common/log.h"
#include "corbel/access_checks.h"
#include "corbel/access_tokens.h"
#include "corbel/associations.h"
#include "km/rtl.h"
#include "km/spinlock.h"
#include "km/status.h"
#include "netpkt/conntrack/conn_track.h"
#include "netpkt/filter/packet_filter.h"
#include "netpkt/payload.h"
#include "netpkt/transform_support.h"
#include "security_mark_option.h"

namespace {

constexpr ULONG kIPv4MaxTotalLength = 0xFFFF;
constexpr ULONG kHighestLevel = 255;

// The mode and level an outgoing packet is marked with.
struct MarkSource {
  ULONG mode;
  ULONG level;
};

ULONG capped(ULONG level) { return level < kHighestLevel ? level : kHighestLevel; }

// The level of the association's access token (the context's, else looked up), 0 without one.
ULONG token_level(const FilteringContext* filtering) {
  if (filtering->access_token != nullptr) return capped(filtering->access_token->level);
  const ULONG64 id = filtering->association->access_token_id;
  const AccessTokenRecord* record = nullptr;
  AccessToken* token = nullptr;
  if (id == 0 || !NT_SUCCESS(LookupAccessTokenByID(id, &record, &token)) || record == nullptr) return 0;
  const ULONG level = capped(record->level);
  ReleaseAccessTokenRef(token);
  return level;
}

// The source of the packet's marking; false without an association and without a protection mode
// from the tracked connection.
bool mark_source_of(const FilteringContext* filtering, MarkSource* source) {
  if (filtering->association != nullptr) {
    source->mode = filtering->association->marking_mode;
    source->level = token_level(filtering);
    return true;
  }
  if ((filtering->protection_flags & kProtectionFromConnection) == 0) return false;
  *source = {kSecurityMarkCompact, 0};
  auto* record = static_cast<ConnTrackInfo*>(filtering->conn_track_info);
  if (record != nullptr) {
    KIRQL irql;
    KeAcquireSpinLock(&record->lock, &irql);
    *source = {record->marking.mode, capped(record->marking.level)};
    KeReleaseSpinLock(&record->lock, irql);
  }
  return true;
}

bool is_ipv4(PVOID packet) { return ExternalPacketGetEtherType(packet) == kEtherTypeIPv4; }

bool transformable(const FilteringContext* filtering) {
  return filtering->association != nullptr || (filtering->protection_flags & kProtectionFromConnection) != 0;
}

ULONG round_up4(ULONG length) { return (length + 3) & ~3u; }

// The packet's IPv4 header, copied out: its length, 0 when there is none.
NTSTATUS copy_header(PVOID packet, ULONG64 mac, UCHAR* header, ULONG* header_length) {
  *header_length = 0;
  if (ExternalPacketOpsOf(packet)->CopyPayload == nullptr) return STATUS_NOT_IMPLEMENTED;
  if (!NT_SUCCESS(ExternalPacketCopyPayload(packet, mac, kIPv4FixedHeader, header)) || header[0] >> 4 != 4 ||
      (header[0] & 0x0Fu) * 4 < kIPv4FixedHeader) {
    return STATUS_SUCCESS;
  }
  const ULONG length = (header[0] & 0x0Fu) * 4;
  const NTSTATUS status = ExternalPacketCopyPayload(packet, mac, length, header);
  if (NT_SUCCESS(status)) *header_length = length;
  return status;
}

// The rebuilt header's options: the kept ones, the extra option, one end-of-list byte and
// no-operation bytes up to a whole word; its new length.
ULONG rebuild(UCHAR* header, const SecurityMarkWalk& walk, const UCHAR* extra, ULONG extra_length) {
  ULONG end = kIPv4FixedHeader;
  RtlCopyMemory(header + end, walk.kept, walk.kept_length);
  end += walk.kept_length;
  if (extra_length != 0) RtlCopyMemory(header + end, extra, extra_length);
  end += extra_length;
  header[end++] = kIpOptionEndOfList;
  while (end % 4 != 0) header[end++] = kIpOptionNoOperation;
  return end;
}

// Sets the new header's length fields and checksum and puts it over the old header's range.
// STATUS_INVALID_PARAMETER when the datagram would pass 65535 bytes.
NTSTATUS replace_header(PVOID packet, ULONG64 mac, UCHAR* header, ULONG old_length, ULONG new_length) {
  const ULONG total = TransformReadBe16(header + 2) + new_length - old_length;
  if (total > kIPv4MaxTotalLength) {
    LOG_ERR("SetIPTotalLength failed: 0x%08X", STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }
  header[0] = static_cast<UCHAR>(0x40 | new_length / 4);
  TransformWriteBe16(header + 2, total);
  TransformStoreIPv4Checksum(header);
  PUCHAR data = nullptr;
  NTSTATUS status = ExternalPacketReplacePayload(packet, mac, old_length, new_length, &data);
  if (!NT_SUCCESS(status)) return status;
  if (data != nullptr) {
    RtlCopyMemory(data, header, new_length);
    return STATUS_SUCCESS;
  }
  return ExternalPacketWritePayload(packet, mac, new_length, header);
}

// The context follows a header that grew or shrank by `change` bytes.
VOID follow_header(PVOID packet, FilteringContext* filtering, LONG64 change) {
  filtering->transport_offset += change;
  filtering->payload_offset += change;
  filtering->ipv4_header = ExternalPacketGetIPv4Header(packet);
}

}  // namespace

NTSTATUS GostMark_MarkPacket(PVOID packet, FilteringContext* filtering) {
  if (!is_ipv4(packet)) return STATUS_UNSUCCESSFUL;
  MarkSource source = {};
  if (!mark_source_of(filtering, &source)) {
    LOG_DBG("GostMark_MarkPacket: no SA present");
    return STATUS_UNSUCCESSFUL;
  }
  if ((filtering->protection_flags & kProtectionOutbound) == 0) return STATUS_SUCCESS;
  SecurityMarkOption option;
  NTSTATUS status = SecurityMarkOption_Encode(source.mode, source.level, &option);
  if (!NT_SUCCESS(status)) return status;
  const ULONG64 mac = ExternalPacketGetMacHeaderSize(packet);
  UCHAR header[kIPv4LargestHeader];
  ULONG header_length = 0;
  status = copy_header(packet, mac, header, &header_length);
  if (!NT_SUCCESS(status)) return status;
  if (header_length == 0 || TransformReadBe16(header + 2) < header_length) return STATUS_UNSUCCESSFUL;
  SecurityMarkWalk walk;
  status = SecurityMarkOptions_Walk(header, header_length, &walk);
  if (!NT_SUCCESS(status)) return status;
  const ULONG required = kIPv4FixedHeader + round_up4(walk.kept_length + option.length + 1);
  if (required > kIPv4LargestHeader) {
    LOG_WARN("IP header have not enough space to add a new IP option (current len: %Iu; required len: %Iu)",
             static_cast<SIZE_T>(header_length), static_cast<SIZE_T>(required));
    return STATUS_INVALID_PARAMETER_3;
  }
  const ULONG new_length = rebuild(header, walk, reinterpret_cast<const UCHAR*>(&option), option.length);
  status = replace_header(packet, mac, header, header_length, new_length);
  if (NT_SUCCESS(status)) follow_header(packet, filtering, static_cast<LONG64>(new_length) - header_length);
  return status;
}

NTSTATUS GostMark_RestoreMarkedPacket(PVOID packet, FilteringContext* filtering) {
  if (!is_ipv4(packet)) return STATUS_UNSUCCESSFUL;
  if (!transformable(filtering)) {
    LOG_DBG("GostMark_RestoreMarkedPacket: no SA present");
    return STATUS_UNSUCCESSFUL;
  }
  const ULONG64 mac = ExternalPacketGetMacHeaderSize(packet);
  UCHAR header[kIPv4LargestHeader];
  ULONG header_length = 0;
  NTSTATUS status = copy_header(packet, mac, header, &header_length);
  if (!NT_SUCCESS(status)) return status;
  if (header_length <= kIPv4FixedHeader) return kGostMarkNothingRestored;
  SecurityMarkWalk walk;
  status = SecurityMarkOptions_Walk(header, header_length, &walk);
  if (!NT_SUCCESS(status)) return status;
  if (!walk.found) return kGostMarkNothingRestored;
  if (TransformReadBe16(header + 2) < header_length) return STATUS_UNSUCCESSFUL;
  // A marking option takes at least 3 bytes, so the rebuilt header is never longer than the old
  // one: it fits in 60 bytes and the total length only shrinks.
  const ULONG new_length = walk.kept_length == 0 ? kIPv4FixedHeader : rebuild(header, walk, nullptr, 0);
  status = replace_header(packet, mac, header, header_length, new_length);
  if (NT_SUCCESS(status)) follow_header(packet, filtering, static_cast<LONG64>(new_length) - header_length);
  return status;
}

NTSTATUS GostMark_ParseIncoming(FilteringContext* filtering) {
  const UCHAR* header = filtering->ipv4_header;
  if (header == nullptr) return STATUS_UNSUCCESSFUL;
  const ULONG header_length = (header[0] & 0x0Fu) * 4;
  if (header_length <= kIPv4FixedHeader) return STATUS_SUCCESS;
  SecurityMarkWalk walk;
  const NTSTATUS status = SecurityMarkOptions_Walk(header, header_length, &walk);
  if (!NT_SUCCESS(status)) return status;
  if (walk.found) {
    filtering->authenticated = 1;
    filtering->auth_level = walk.level;
  }
  return STATUS_SUCCESS;
}

NTSTATUS GostMark_CheckSequence(FilteringContext* filtering, ULONG*) {
  filtering->auth_state = static_cast<UCHAR>(filtering->auth_state | kAuthStateNotReplay);
  return STATUS_SUCCESS;
}
