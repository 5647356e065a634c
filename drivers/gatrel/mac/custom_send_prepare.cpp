// The custom send's request: the size check, the packet's type flags, the fragments, the packet's
// runs and one net buffer list per fragment or for the whole packet (see custom_send_request.h).
//
// Kernel mode, up to DISPATCH_LEVEL.

#include <cstddef>

#include "common/log.h"
#include "custom_send_request.h"
#include "data_chunks.h"
#include "ipv4_fragments.h"
#include "km/status.h"
#include "mac/custom_send.h"
#include "packet_access.h"

namespace {

// The list starts on the stack with room for this many runs.
constexpr ULONG kLocalChunks = 5;

constexpr UCHAR kDontFragment = 0x40;  // byte 6 of the IPv4 header
constexpr UCHAR kProtocolTcp = 6;
constexpr UCHAR kProtocolUdp = 17;

// NblFlags of the packet's lists: its IP version and, for TCP and UDP, its transport.
ULONG packet_type_flags(PVOID packet, const UCHAR* ipv4_header, BOOLEAN is_ipv6) {
  ULONG flags = 0;
  UCHAR protocol = 0;
  if (ipv4_header != nullptr) {
    flags = NDIS_NBL_FLAGS_IS_IPV4;
    protocol = ipv4_header[9];
  } else if (is_ipv6) {
    flags = NDIS_NBL_FLAGS_IS_IPV6;
    if (!NT_SUCCESS(IPv6SkipExtensionHeaders(packet, nullptr, &protocol))) protocol = 0;
  }
  if (protocol == kProtocolTcp) flags |= NDIS_NBL_FLAGS_IS_TCP;
  if (protocol == kProtocolUdp) flags |= NDIS_NBL_FLAGS_IS_UDP;
  return flags;
}

// Whether a packet of `total` bytes may go out at all: whole within the link MTU (plus the Ethernet
// header), else only IPv4 without the don't-fragment flag, with fragmentation allowed.
NTSTATUS check_size(const WFPAdapt* adapter, ULONG64 total, const UCHAR* ipv4_header, BOOLEAN is_ipv6, ULONG flags,
                    BOOLEAN* fragmenting) {
  *fragmenting = FALSE;
  if (total <= ULONG64{adapter->link_mtu} + kEthernetHeaderBytes) return STATUS_SUCCESS;
  if ((ipv4_header == nullptr && !is_ipv6) || (flags & kCustomSendMayFragment) == 0) {
    LOG_WARN("Packet is too big to fit in this adapter (Packet length: %Iu; MTU: %u)", total, adapter->link_mtu);
    return STATUS_INVALID_PARAMETER;
  }
  if (ipv4_header == nullptr) {
    LOG_WARN("IPv6 fragmentation is not supported");
    return STATUS_NOT_IMPLEMENTED;
  }
  if ((ipv4_header[6] & kDontFragment) != 0) {
    LOG_WARN("IPv4 fragmentation is not allowed (DF Flag)");
    return STATUS_NOT_IMPLEMENTED;
  }
  *fragmenting = TRUE;
  return STATUS_SUCCESS;
}

// The bytes the lists carry: the packet's (every run collected), less the synthetic Ethernet header
// of a bare-IP adapter's packet and, when fragmenting, less the packet's own headers, which the
// fragment headers replace (a packet too big for the link always holds them: the plan made sure the
// link MTU exceeds them). The cursor is left on the first byte to send.
NTSTATUS cut_headers(DataChunks* cursor, BOOLEAN bare_ip, ULONG64 fragment_header_bytes, ULONG64* remaining) {
  ULONG64 total = 0;
  for (ULONG64 i = 0; i < cursor->count; ++i) total += cursor->entries[i].length;
  if (bare_ip) {
    if (total < kEthernetHeaderBytes) {
      LOG_WARN("Not enough data to cut ETH header");
      return STATUS_INVALID_PARAMETER;
    }
    total -= kEthernetHeaderBytes;
  }
  total -= fragment_header_bytes;
  DataChunks_Skip(cursor, (bare_ip ? kEthernetHeaderBytes : 0) + fragment_header_bytes);
  *remaining = total;
  return STATUS_SUCCESS;
}

// A new request with room for `count` lists, holding the adapter (when it still lives), a use of the
// packet and the fragment headers.
NTSTATUS create_request(WFPAdapt* adapter, PVOID packet, ULONG count, PUCHAR fragment_headers,
                        CustomSendRequest** request) {
  PVOID block = nullptr;
  NTSTATUS status = mem_alloc_n(&gCustomSendRequestAlloc,
                                offsetof(CustomSendRequest, entries) + SIZE_T{count} * sizeof(CustomSendEntry), &block);
  if (!NT_SUCCESS(status)) return status;
  auto* made = static_cast<CustomSendRequest*>(block);
  *request = made;
  if (obj_addref(adapter) >= 2) made->adapter = adapter;
  const ExternalPacketOps* ops = packet_ops(packet);
  ops->AddRef(packet);
  if (ops->EnableSharedReferences != nullptr) ops->EnableSharedReferences(packet);
  made->packet = packet;
  made->fragment_headers = fragment_headers;
  made->count = count;
  return STATUS_SUCCESS;
}

// Entry k of the request: fragment k's header and its data, or the whole packet.
NTSTATUS build_lists(CustomSendRequest* request, const Ipv4FragmentPlan* plan, DataChunks* cursor, ULONG64 whole_length,
                     ULONG type_flags) {
  for (ULONG k = 0; k < request->count; ++k) {
    CustomSendEntry* entry = &request->entries[k];
    NTSTATUS status;
    ULONG data_length = 0;
    if (plan != nullptr) {
      data_length = Ipv4Fragments_DataLength(plan, k);
      const DataChunk header = {request->fragment_headers + SIZE_T{k} * plan->fragment_header_bytes,
                                plan->fragment_header_bytes};
      status = DataChunks_PrepareMDLAndNBL(&header, cursor, ULONG64{header.length} + data_length, &entry->mdl_chain,
                                           &entry->net_buffer_list);
    } else {
      status = DataChunks_PrepareMDLAndNBL(nullptr, cursor, whole_length, &entry->mdl_chain, &entry->net_buffer_list);
    }
    if (!NT_SUCCESS(status)) {
      LOG_ERR("DataChunks_PrepareMDLAndNBL failed: 0x%08X", static_cast<ULONG>(status));
      return status;
    }
    NET_BUFFER_LIST_NBL_FLAGS(entry->net_buffer_list) |= type_flags;
    // The list just built took these bytes from the cursor, so they are there.
    if (plan != nullptr) DataChunks_Skip(cursor, data_length);
  }
  return STATUS_SUCCESS;
}

}  // namespace

const VarAlloc gCustomSendRequestAlloc = {kVarAllocDefaultNonPaged, km::pool_tag("tcsr"), NormalPoolPriority,
                                          kVarAllocZero | kVarAllocSizeClasses};
const VarAlloc gCustomSendHeadersAlloc = {kVarAllocDefaultNonPaged, km::pool_tag("tcch"), NormalPoolPriority,
                                          kVarAllocZero | kVarAllocSizeClasses};

NTSTATUS CustomSendReceive_Prepare(WFPAdapt* adapter, PVOID packet, ULONG flags, CustomSendRequest** request) {
  *request = nullptr;
  const ExternalPacketOps* ops = packet_ops(packet);
  const ULONG64 total = ops->GetPayloadSize(packet);
  const UCHAR* ipv4_header = ops->IsIPv4(packet) ? ops->GetIPv4Header(packet) : nullptr;
  const BOOLEAN is_ipv6 = ipv4_header == nullptr && ops->IsIPv6 != nullptr && ops->IsIPv6(packet);
  const BOOLEAN bare_ip = (adapter->flags & kWFPAdaptWirelessWan) != 0;

  BOOLEAN fragmenting = FALSE;
  NTSTATUS status = check_size(adapter, total, ipv4_header, is_ipv6, flags, &fragmenting);
  if (!NT_SUCCESS(status)) return status;
  const ULONG type_flags = packet_type_flags(packet, ipv4_header, is_ipv6);

  Ipv4FragmentPlan plan = {};
  PUCHAR fragment_headers = nullptr;
  if (fragmenting) {
    const UCHAR* mac_header = bare_ip ? nullptr : ops->GetMacHeader(packet);
    if (!bare_ip && mac_header == nullptr) {
      LOG_WARN("Can't fragment a packet whose MAC header is not contiguous");
      return STATUS_INVALID_PARAMETER;
    }
    status = Ipv4Fragments_Plan(ipv4_header, adapter->link_mtu, bare_ip, &plan);
    if (!NT_SUCCESS(status)) return status;
    PVOID block = nullptr;
    status = mem_alloc_n(&gCustomSendHeadersAlloc, SIZE_T{plan.count} * plan.fragment_header_bytes, &block);
    if (!NT_SUCCESS(status)) return status;
    fragment_headers = static_cast<PUCHAR>(block);
    Ipv4Fragments_WriteHeaders(&plan, mac_header, ipv4_header, fragment_headers);
  }

  DataChunk local[kLocalChunks];
  DataChunks chunks = {kLocalChunks, local, 0, 0};
  status = DataChunks_Collect(packet, &chunks);
  DataChunks cursor = {0, chunks.entries, chunks.count, 0};
  ULONG64 whole_length = 0;
  if (NT_SUCCESS(status)) {
    status = cut_headers(&cursor, bare_ip, fragmenting ? plan.fragment_header_bytes : 0, &whole_length);
  }
  if (NT_SUCCESS(status)) {
    status = create_request(adapter, packet, fragmenting ? plan.count : 1, fragment_headers, request);
    if (NT_SUCCESS(status)) fragment_headers = nullptr;
  }
  if (NT_SUCCESS(status))
    status = build_lists(*request, fragmenting ? &plan : nullptr, &cursor, whole_length, type_flags);

  DataChunks_Free(&chunks);
  if (fragment_headers != nullptr) mem_free_n(&gCustomSendHeadersAlloc, fragment_headers);
  return status;
}
