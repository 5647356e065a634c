// Packets the pipeline builds in one linear buffer ("tppb"): reassembled datagrams, reject packets
// and ARP requests. Their verdict, target adapter and adapter are their owner's business, reached
// through the owner table the creator gives.
//
// Kernel mode, up to DISPATCH_LEVEL. The use count is always interlocked.

#include <atomic>
#include <cstring>
#include <limits>

#include "common/log.h"
#include "km/pool.h"
#include "km/status.h"
#include "ndis/ndis.h"
#include "netpkt/payload.h"

namespace {

constexpr ULONG kLinearPacketTag = km::pool_tag("tppb");
constexpr ULONG64 kLinearMacHeaderSize = 14;
constexpr ULONG64 kLinearIPv4MinHeaderSize = 20;
constexpr ULONG64 kLinearIPv6HeaderSize = 40;

LinearDataBufferPacket* as_linear(PVOID body) { return static_cast<LinearDataBufferPacket*>(body); }

// The Ethernet format carries a 14-byte MAC header at the start of data, while the IPv4 and IPv6
// formats start directly with the IP header.
ULONG64 mac_size(const LinearDataBufferPacket* packet) {
  return packet->format == kLinearPacketEthernet ? kLinearMacHeaderSize : 0;
}

USHORT linear_ether_type(PVOID body) {
  const LinearDataBufferPacket* packet = as_linear(body);
  switch (packet->format) {
    case kLinearPacketIPv4:
      return 0x0800;
    case kLinearPacketIPv6:
      return 0x86DD;
    case kLinearPacketEthernet:
      // For Ethernet the type is read big-endian from bytes 12 and 13, so 0x86 0xDD gives 0x86DD.
      // A buffer shorter than 14 bytes yields 0.
      return packet->data_length >= kLinearMacHeaderSize ? static_cast<USHORT>(packet->data[12] << 8 | packet->data[13]) : 0;
    default:
      return 0;
  }
}

// Gives the owner table its Release first, while the packet is still allocated, then frees the
// whole block (header, private area and data) with the size recorded at creation.
VOID final_release(LinearDataBufferPacket* packet, ULONG_PTR v1, ULONG_PTR v2) {
  if (packet->owner_ops != nullptr && packet->owner_ops->Release != nullptr) {
    packet->owner_ops->Release(packet, 0, v1, v2);
  }
  NdisFreeMemory(packet, static_cast<UINT>(packet->allocation_size), 0);
}

VOID linear_release(PVOID body, ULONG_PTR, ULONG_PTR v1, ULONG_PTR v2) {
  LinearDataBufferPacket* packet = as_linear(body);
  // fetch_sub returns the old count, so only the call that takes it from 1 to 0 runs the final
  // release. With a count of 2, the first release returns early and the second frees the packet.
  if (std::atomic_ref<LONG>(packet->use_count).fetch_sub(1) != 1) return;
  packet->final_release(packet, v1, v2);
}

VOID linear_add_ref(PVOID body) { std::atomic_ref<LONG>(as_linear(body)->use_count).fetch_add(1); }

ULONG64 linear_payload_size(PVOID body) { return as_linear(body)->data_length; }

// The buffer is one run, so the block is the rest of the data from offset, whatever the access
// flags. An offset equal to data_length gives a block of length 0.
NTSTATUS linear_payload_block(PVOID body, ULONG, ULONG64 offset, PUCHAR* data, ULONG64* length) {
  const LinearDataBufferPacket* packet = as_linear(body);
  if (data == nullptr || length == nullptr || offset > packet->data_length) return STATUS_INVALID_PARAMETER;
  *data = packet->data + offset;
  *length = packet->data_length - offset;
  return STATUS_SUCCESS;
}

NTSTATUS linear_copy_payload(PVOID body, ULONG64 offset, ULONG64 length, PVOID destination) {
  const LinearDataBufferPacket* packet = as_linear(body);
  // Reads are limited to data_length, while writes below may reach capacity.
  if (!NetPktRangeWithin(offset, length, packet->data_length) || (destination == nullptr && length != 0)) {
    return STATUS_INVALID_PARAMETER;
  }
  if (length != 0) std::memcpy(destination, packet->data + offset, length);
  return STATUS_SUCCESS;
}

NTSTATUS linear_write_payload(PVOID body, ULONG64 offset, ULONG64 length, const VOID* source) {
  LinearDataBufferPacket* packet = as_linear(body);
  if (!NetPktRangeWithin(offset, length, packet->capacity) || (source == nullptr && length != 0)) {
    return STATUS_INVALID_PARAMETER;
  }
  if (length != 0) std::memcpy(packet->data + offset, source, length);
  // A write past the current end extends the payload: with data_length 60 and capacity 100,
  // writing 30 bytes at offset 50 sets data_length to 80.
  if (offset + length > packet->data_length) packet->data_length = offset + length;
  return STATUS_SUCCESS;
}

NTSTATUS linear_set_payload_size(PVOID body, ULONG64 size) {
  LinearDataBufferPacket* packet = as_linear(body);
  // A size of 0 is refused, and any size up to capacity is accepted without touching the bytes.
  if (size == 0 || size > packet->capacity) return STATUS_INVALID_PARAMETER;
  packet->data_length = size;
  return STATUS_SUCCESS;
}

BOOLEAN linear_has_mac_header(PVOID body) {
  const LinearDataBufferPacket* packet = as_linear(body);
  return packet->format == kLinearPacketEthernet && packet->data_length >= kLinearMacHeaderSize;
}

ULONG64 linear_reserved(PVOID) { return 0; }

PUCHAR linear_mac_header(PVOID body) {
  LinearDataBufferPacket* packet = as_linear(body);
  return packet->format == kLinearPacketEthernet ? packet->data : nullptr;
}

ULONG linear_mac_header_size(PVOID body) { return static_cast<ULONG>(mac_size(as_linear(body))); }

// The IPv4 header's length bytes lie behind the MAC header, as many as its IHL says (20 at least).
BOOLEAN linear_is_ipv4(PVOID body) {
  const LinearDataBufferPacket* packet = as_linear(body);
  // The IPv6 format is ruled out outright. For the others linear_ether_type decides, so an
  // Ethernet packet must carry type 0x0800.
  if (packet->format == kLinearPacketIPv6 || linear_ether_type(body) != 0x0800) return FALSE;
  const ULONG64 mac = mac_size(packet);
  // The 20 fixed bytes are checked before data[mac] is read. For an Ethernet packet of 50 bytes
  // with IHL 6, 36 bytes follow the MAC header and 24 are needed, so it counts as IPv4.
  if (packet->data_length < mac + kLinearIPv4MinHeaderSize) return FALSE;
  return packet->data_length - mac >= (packet->data[mac] & 0x0Fu) * 4u;
}

PUCHAR linear_ipv4_header(PVOID body) {
  LinearDataBufferPacket* packet = as_linear(body);
  return linear_is_ipv4(body) ? packet->data + mac_size(packet) : nullptr;
}

BOOLEAN linear_is_ipv6(PVOID body) {
  const LinearDataBufferPacket* packet = as_linear(body);
  if (packet->format == kLinearPacketIPv4 || linear_ether_type(body) != 0x86DD) return FALSE;
  // IPv6 needs only its 40-byte fixed header behind the MAC header.
  return packet->data_length >= mac_size(packet) + kLinearIPv6HeaderSize;
}

PUCHAR linear_ipv6_header(PVOID body) {
  LinearDataBufferPacket* packet = as_linear(body);
  return linear_is_ipv6(body) ? packet->data + mac_size(packet) : nullptr;
}

// Verdict, target adapter and adapter go to the owner table with this packet as body. The result
// is STATUS_NOT_IMPLEMENTED when there is no owner table or the slot is empty.
NTSTATUS linear_set_verdict(PVOID body, BOOLEAN permit) {
  const ExternalPacketOps* owner = as_linear(body)->owner_ops;
  return owner != nullptr && owner->SetVerdict != nullptr ? owner->SetVerdict(body, permit) : STATUS_NOT_IMPLEMENTED;
}

NTSTATUS linear_set_target_adapter(PVOID body, PVOID adapter) {
  const ExternalPacketOps* owner = as_linear(body)->owner_ops;
  return owner != nullptr && owner->SetTargetAdapter != nullptr ? owner->SetTargetAdapter(body, adapter)
                                                                : STATUS_NOT_IMPLEMENTED;
}

NTSTATUS linear_get_adapter(PVOID body, BOOLEAN source, PVOID* adapter) {
  const ExternalPacketOps* owner = as_linear(body)->owner_ops;
  return owner != nullptr && owner->GetAdapter != nullptr ? owner->GetAdapter(body, source, adapter)
                                                          : STATUS_NOT_IMPLEMENTED;
}

// Returns the tag bytes copied in at creation, which stay zero when no tag was given.
PVOID linear_private_context(PVOID body) { return as_linear(body)->private_tag; }

}  // namespace

// Slot 7 and slots 21 to 24 stay empty: the buffer is one run already, and edits go through the
// payload operations' fallbacks (resize, move).
const ExternalPacketOps gLinearDataBufferPacketOps = {
    linear_release,
    linear_add_ref,
    linear_payload_size,
    linear_payload_block,
    linear_copy_payload,
    linear_write_payload,
    linear_set_payload_size,
    nullptr,
    linear_has_mac_header,
    linear_reserved,
    linear_mac_header,
    linear_ether_type,
    linear_mac_header_size,
    linear_is_ipv4,
    linear_ipv4_header,
    linear_is_ipv6,
    linear_ipv6_header,
    linear_set_verdict,
    linear_set_target_adapter,
    linear_get_adapter,
    linear_private_context,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

NTSTATUS LinearDataBufferPacketWrapper_Create(ULONG64 private_size, ULONG64 data_length, ULONG64 capacity,
                                              const ExternalPacketOps* owner_ops, const UCHAR* private_tag,
                                              LinearDataBufferPacket** packet) {
  if (packet == nullptr) return STATUS_INVALID_PARAMETER;
  // The allocator takes a UINT size, so the whole block must fit in one.
  constexpr ULONG64 kLimit = std::numeric_limits<UINT>::max();
  constexpr ULONG64 kHeader = sizeof(LinearDataBufferPacket);
  // Each bound is checked against what is left after the earlier parts, so the subtractions never
  // wrap and the sum below stays within the limit.
  if (data_length > capacity || private_size > kLimit - kHeader || capacity > kLimit - kHeader - private_size) {
    return STATUS_INVALID_PARAMETER;
  }
  const ULONG64 size = kHeader + private_size + capacity;
  PVOID memory = nullptr;
  const NDIS_STATUS status = NdisAllocateMemoryWithTag(&memory, static_cast<UINT>(size), kLinearPacketTag);
  if (status != NDIS_STATUS_SUCCESS) {
    LOG_ERR("NdisAllocateMemoryWithTag failed: 0x%08X", status);
    // The NDIS status is returned as is, and *packet is left unset.
    return status;
  }
  // Only the header and private area are zeroed. The data area is left as allocated, with
  // data_length counting bytes from its start.
  std::memset(memory, 0, kHeader + private_size);
  auto* created = static_cast<LinearDataBufferPacket*>(memory);
  created->ops = &gLinearDataBufferPacketOps;
  created->allocation_size = size;
  // Data follows the private area, so with private_size 16 it starts 16 bytes past the private
  // area's start.
  created->data = LinearDataBufferPacketPrivateArea(created) + private_size;
  created->data_length = data_length;
  created->capacity = capacity;
  // Every packet starts in the Ethernet format. The use count of 1 belongs to the caller and is
  // given back through Release.
  created->format = kLinearPacketEthernet;
  created->final_release = final_release;
  created->owner_ops = owner_ops;
  created->use_count = 1;
  if (private_tag != nullptr) std::memcpy(created->private_tag, private_tag, sizeof created->private_tag);
  *packet = created;
  return STATUS_SUCCESS;
}
