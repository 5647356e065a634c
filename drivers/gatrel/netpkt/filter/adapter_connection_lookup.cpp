// Which adapter connection a packet belongs to: the WAN link of its MAC address pair on adapters
// whose links are told apart by the peer's address, else the adapter's own record.
//
// Kernel mode, up to DISPATCH_LEVEL, on the classifying thread.

#include "common/objects.h"
#include "corbel/adapter_connections.h"
#include "km/status.h"
#include "netpkt/adapter_host.h"
#include "netpkt/filter/packet_filter.h"
#include "netpkt/payload.h"

namespace {

constexpr ULONG kMacAddressBytes = 6;
// ExternalAdaptGetFlags: a WAN medium, whose links share the adapter.
constexpr ULONG kAdapterWan = 1;

bool packet_inbound(PVOID packet) {
  const auto* tag = static_cast<const UCHAR*>(ExternalPacketGetPrivateContext(packet));
  return tag != nullptr && (tag[0] & kPacketTagIncoming) != 0;
}

}  // namespace

NTSTATUS LookupAdapterConnectionByMacPair(PVOID packet, AdapterConnInfo** connection) {
  if (packet == nullptr || connection == nullptr) return STATUS_INVALID_PARAMETER;
  const UCHAR* mac = ExternalPacketGetMacHeader(packet);
  if (mac == nullptr) return STATUS_INVALID_PARAMETER;
  const UCHAR* destination = mac;
  const UCHAR* source = mac + kMacAddressBytes;
  const bool inbound = packet_inbound(packet);
  return AdapterConnInfo_LookupByAddresses(inbound ? source : destination, inbound ? destination : source,
                                           kMacAddressBytes, connection);
}

NTSTATUS LookupPacketAdapterConnection(PVOID adapter, PVOID packet, AdapterConnInfo** connection) {
  if (adapter == nullptr || connection == nullptr) return STATUS_INVALID_PARAMETER;
  *connection = nullptr;
  if (gExternalAdaptOps.ExternalAdaptGetFlags != nullptr &&
      (gExternalAdaptOps.ExternalAdaptGetFlags(adapter) & kAdapterWan) != 0 &&
      NT_SUCCESS(LookupAdapterConnectionByMacPair(packet, connection))) {
    return STATUS_SUCCESS;
  }
  if (gExternalAdaptOps.ExternalAdaptGetConnInfo == nullptr) return STATUS_NOT_IMPLEMENTED;
  AdapterConnInfo* own = gExternalAdaptOps.ExternalAdaptGetConnInfo(adapter);
  if (own == nullptr) return STATUS_NOT_FOUND;
  PVOID referenced = nullptr;
  const NTSTATUS status = objex_assign(own, &referenced);
  if (!NT_SUCCESS(status)) return status;
  *connection = static_cast<AdapterConnInfo*>(referenced);
  return STATUS_SUCCESS;
}
