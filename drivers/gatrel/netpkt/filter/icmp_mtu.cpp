// The next-hop MTU rewrite of inbound ICMP "fragmentation needed" messages.
//
// Kernel mode, up to DISPATCH_LEVEL, on the classifying thread.

#include "netpkt/filter/icmp_mtu.h"

#include <cstring>

#include "common/log.h"
#include "km/status.h"
#include "netpkt/filter/packet_filter.h"
#include "netpkt/payload.h"
#include "packet_filter_internal.h"

namespace {

constexpr ULONG kIcmpMessageMinimum = 8;
constexpr ULONG kIcmpChecksumOffset = 2;
constexpr ULONG kIcmpNextHopMtuOffset = 6;

}  // namespace

NTSTATUS UpdateICMPMtuOfNextHop(PVOID packet) {
  if (packet == nullptr) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = ExternalPacketSetNewPayloadSize(packet, 0, nullptr);
  if (!NT_SUCCESS(status)) return status;
  const UCHAR* ip = ExternalPacketIsIPv4(packet) ? ExternalPacketGetIPv4Header(packet) : nullptr;
  if (ip == nullptr) return STATUS_INVALID_PARAMETER;
  const ULONG header_length = (ip[0] & 0x0Fu) * 4u;
  const ULONG64 offset = ExternalPacketGetMacHeaderSize(packet) + header_length;
  const ULONG64 size = ExternalPacketGetPayloadSize(packet);
  if (offset >= size) return STATUS_SUCCESS;
  // The message ends with the datagram: the bytes that pad a short frame behind it are no part of
  // it, and its checksum does not cover them.
  ULONG64 length = size - offset;
  const ULONG total_length = FilterReadBe16(ip + 2);
  if (total_length > header_length && total_length - header_length < length) length = total_length - header_length;
  if (length < kIcmpMessageMinimum) return STATUS_SUCCESS;
  PUCHAR message = nullptr;
  ULONG64 contiguous = 0;
  status = ExternalPacketGetContinuousPayload(packet, offset, length, &message, &contiguous);
  if (!NT_SUCCESS(status)) return status;
  if (message == nullptr) return STATUS_SUCCESS;
  const USHORT mtu = FilterReadBe16(message + kIcmpNextHopMtuOffset);
  if (mtu <= kTransformRoom) {
    LOG_WARN("MTU of next hop is already too small (%u) to decrease", mtu);
    return STATUS_SUCCESS;
  }
  FilterWriteBe16(message + kIcmpNextHopMtuOffset, static_cast<USHORT>(mtu - kTransformRoom));
  const USHORT checksum =
      TransportChecksum(nullptr, kIpProtocolIcmp, message, static_cast<ULONG>(length), kIcmpChecksumOffset);
  std::memcpy(message + kIcmpChecksumOffset, &checksum, sizeof checksum);
  return STATUS_SUCCESS;
}
