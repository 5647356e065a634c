// The packet filter's context objects ("tpfc"), the fast match, the facts a prepared packet offers
// (adapter connection, transport headers) and the address attribute lists.
//
// Kernel mode, up to DISPATCH_LEVEL, on the classifying thread.

#include <cstring>

#include "common/log.h"
#include "common/memory.h"
#include "common/objects.h"
#include "corbel/auth_rules.h"
#include "corbel/config.h"
#include "corbel/service_ids.h"
#include "km/status.h"
#include "netpkt/adapter_host.h"
#include "netpkt/filter/packet_filter.h"
#include "netpkt/payload.h"
#include "packet_filter_internal.h"

namespace {

// Context blocks come zero-filled from this per-CPU fixed pool, so every FilteringContext field
// that FilteringContext_Create does not set starts at zero or null.
FixedAlloc context_blocks = {NonPagedPool, sizeof(ObjHeader) + sizeof(FilteringContext), km::pool_tag("tpfc"),
                             kFixedAllocZero | kFixedAllocPerCpu};

// Runs when the last reference goes. It runs the translation closure, then drops each reference
// the context took: the packet reference from FilteringContext_Create, the access token, the
// tracked connection, and the adapter connection cached by
// FilteringContext_GetConnectionInfoNoRef.
VOID destroy_context(PVOID body) {
  auto* filtering = static_cast<FilteringContext*>(body);
  CfgReleaseClosure_Run(&filtering->translation_closure);
  filtering->translation_actions = nullptr;
  if (filtering->packet != nullptr) ExternalPacketRelease(filtering->packet, 0, 0);
  if (filtering->access_token_ref != nullptr) ReleaseAccessTokenRef(filtering->access_token_ref);
  if (filtering->conn_track_info != nullptr) obj_release(filtering->conn_track_info);
  if (filtering->adapter_connection != nullptr) obj_release(filtering->adapter_connection);
}

// Ties the destructor above to obj_free_fixed, which gives the block back to context_blocks.
const ObjClass context_class = {kObjClassSignature, nullptr, destroy_context, obj_free_fixed, &context_blocks, nullptr};

// One registered service entry per filter level, filled by Initialize_PacketFiltering and read
// through FilterLevelService.
ServiceIdEntry* services[kFilterLevelCount] = {};

// The current server policy's first byte: bit 1 gateway mode.
constexpr UCHAR kServerPolicyGatewayMode = 2;

// True only when the policy can be read, is present and its first byte has the gateway bit. For
// example, a first byte of 0x03 gives gateway mode and 0x01 does not. Any failure to read counts
// as not gateway.
bool gateway_mode(AuthModCfg* configuration) {
  const UCHAR* policy = nullptr;
  return NT_SUCCESS(Config_Get_Current_Server_Policy(configuration, &policy)) && policy != nullptr &&
         (policy[0] & kServerPolicyGatewayMode) != 0;
}

// The address is copied as the ULONG lies in memory into the first four bytes of the address
// field, and the remaining bytes stay zero.
NetAddr ipv4_netaddr(ULONG address, UCHAR protocol, USHORT port) {
  NetAddr result = {};
  std::memcpy(result.address, &address, sizeof address);
  result.protocol = protocol;
  result.port = port;
  result.family = kNetAddrFamilyIPv4;
  return result;
}

// TRUE means the packet must go through the full filter and FALSE that it passes without it. Each
// check that cannot rule out filtering returns TRUE at once. FALSE therefore comes only for an
// IPv4 TCP or UDP packet with ports, outside gateway mode, with no IDS, access or translation
// rules, no association in either direction and no authentication rule for either order of the
// pair.
BOOLEAN fast_match_decide(const FastMatchPacketInfo* info, PVOID subject, NetPktProcessingContext* context) {
  auto* configuration = static_cast<AuthModCfg*>(context->active_configuration);
  if ((info->flags & kFastMatchIPv4) == 0) {
    LOG_DBG("NoFastMatch: no IP header: %#p", subject);
    return TRUE;
  }
  if (info->protocol != kIpProtocolTcp && info->protocol != kIpProtocolUdp) {
    LOG_DBG("NoFastMatch: no TCP/UDP protocol: %#p", subject);
    return TRUE;
  }
  if (gateway_mode(configuration)) {
    LOG_DBG("NoFastMatch: gateway mode: %#p", subject);
    return TRUE;
  }
  if ((info->flags & kFastMatchPorts) == 0) {
    LOG_DBG("NoFastMatch: ports are not filled: %#p", subject);
    return TRUE;
  }
  const ULONG rule_flags = configuration != nullptr ? configuration->flags : 0;
  if ((rule_flags & kFilterRuleFlags) != 0) {
    LOG_DBG("NoFastMatch: have IDS or access/translation rules: %p", subject);
    return TRUE;
  }
  // Local is the destination of an inbound packet and the source of an outbound one; remote is the
  // other side.
  const bool inbound = (info->flags & kFastMatchInbound) != 0;
  const NetAddr source = ipv4_netaddr(info->source_address, info->protocol, info->source_port);
  const NetAddr destination = ipv4_netaddr(info->destination_address, info->protocol, info->destination_port);
  const NetAddr& local = inbound ? destination : source;
  const NetAddr& remote = inbound ? source : destination;
  NetAddrAttrList local_list;
  NetAddrAttrList remote_list;
  if (!NetAddrToAttributeList(&local, &local_list.header) || !NetAddrToAttributeList(&remote, &remote_list.header)) {
    return TRUE;
  }
  // Both lookup directions are tried, so an association for either way of the pair sends the
  // packet to the full filter.
  for (UCHAR direction = 0; direction < 2; ++direction) {
    ULONG result = kSaLookupNone;
    Config_Association_LookupByAddressesEx2(kFilterAssociationLookupMask, direction, &local_list.header,
                                            &remote_list.header, 0, nullptr, &result, nullptr, nullptr);
    if (result != kSaLookupNone) {
      LOG_DBG("NoFastMatch: active association found: %#p", subject);
      return TRUE;
    }
  }
  // The authentication rules are asked only under mandatory authentication: once with local as the
  // first address and once with remote first.
  if ((rule_flags & AUTHMODCFG_FLAG_AUTH_MANDATORY) != 0) {
    for (int order = 0; order < 2; ++order) {
      UCHAR required = 0;
      Config_AuthRule_Is_Auth_Required2(configuration, kFilterAuthService, nullptr, order == 0 ? &local : &remote,
                                        order == 0 ? &remote : &local, 0, 0, &required, nullptr, nullptr, nullptr);
      if (required != 0) {
        LOG_DBG("NoFastMatch: auth rule found: %#p", subject);
        return TRUE;
      }
    }
  }
  LOG_DBG("FastMatch: PASSED %#p", subject);
  return FALSE;
}

// Returns null until the parse stage has set parsed, then defers to FilterReadTransportHeader.
PUCHAR transport_header(FilteringContext* filtering, UCHAR protocol, ULONG length) {
  if (filtering == nullptr || filtering->parsed == 0) return nullptr;
  return FilterReadTransportHeader(filtering, protocol, length);
}

}  // namespace

// Returns the first length bytes of the transport header, or null when the parsed protocol differs
// or the packet has no IP header. Bytes that are not contiguous in the packet are copied into
// header_buffer. That copy is remembered with its protocol, so a later call for the same protocol
// returns it without reading again until FilteringContext_RereadHeaders forgets it. Data read in
// place is not remembered.
PUCHAR FilterReadTransportHeader(FilteringContext* filtering, UCHAR protocol, ULONG length) {
  if (filtering->ip_protocol != protocol) return nullptr;
  if (filtering->ipv4_header == nullptr && filtering->ipv6_header == nullptr) return nullptr;
  if (filtering->copied_header != nullptr && filtering->copied_header_protocol == protocol) {
    return filtering->copied_header;
  }
  PUCHAR data = nullptr;
  ULONG64 available = 0;
  UCHAR in_place = 0;
  if (!NT_SUCCESS(PayloadBlockAccessEx(filtering->packet, filtering->transport_offset, length, kPacketBlockRead,
                                       filtering->header_buffer, sizeof filtering->header_buffer, &data, &available,
                                       &in_place))) {
    return nullptr;
  }
  if (in_place == 0) {
    filtering->copied_header = data;
    filtering->copied_header_protocol = protocol;
  }
  return data;
}

GVI_FIXED_ALLOC("tpfc", context_blocks);

// Registers one service ID per level in order and returns the first failure; entries registered
// before the failure stay set.
NTSTATUS Initialize_PacketFiltering() {
  for (ULONG level = 0; level < kFilterLevelCount; ++level) {
    const NTSTATUS status = Config_RegisterDicServiceID(kFilterLevelServices[level], &services[level]);
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

GVI_MODULE("Initialize_PacketFiltering", nullptr, Initialize_PacketFiltering, "Cleanup_PacketFiltering", nullptr);

// Returns null for a level at or past kFilterLevelCount.
const ServiceIdEntry* FilterLevelService(ULONG level) { return level < kFilterLevelCount ? services[level] : nullptr; }

// The new context holds its own packet reference, which destroy_context drops, and is marked
// valid, which the parse stage requires. An outgoing value of 0 gives incoming 1; any other value
// gives incoming 0.
NTSTATUS FilteringContext_Create(ExternalPacket* packet, UCHAR outgoing, NetPktProcessingContext* context,
                                 FilteringContext** filtering) {
  PVOID body = nullptr;
  const NTSTATUS status = obj_create(&context_class, &body);
  if (!NT_SUCCESS(status)) return status;
  auto* created = static_cast<FilteringContext*>(body);
  created->processing = context;
  created->packet = packet;
  ExternalPacketAddRef(packet);
  created->incoming = outgoing != 0 ? 0 : 1;
  created->valid = 1;
  *filtering = created;
  return STATUS_SUCCESS;
}

VOID FilteringContext_Release(FilteringContext* filtering) {
  if (filtering != nullptr) obj_release(filtering);
}

// Returns TRUE when filtering is needed, and null input asks for filtering. The processing context
// keeps one answer together with the info it was computed for, so a run of packets with
// byte-identical info is decided once. A different info replaces the cached entry.
BOOLEAN FastMatch(const FastMatchPacketInfo* info, PVOID subject, NetPktProcessingContext* context) {
  if (info == nullptr || context == nullptr) return TRUE;
  if ((context->flags & kNetPktContextFastMatchCached) != 0 &&
      std::memcmp(&context->fast_match_info, info, sizeof *info) == 0) {
    return context->fast_match_answer;
  }
  const BOOLEAN answer = fast_match_decide(info, subject, context);
  context->fast_match_info = *info;
  context->fast_match_answer = answer;
  context->flags |= kNetPktContextFastMatchCached;
  return answer;
}

// When the packet offers a private byte, that byte keeps the answer: once its known bit is set,
// the filter bit is returned without reading the packet again.
BOOLEAN FastMatch_CheckPacket(ExternalPacket* packet, NetPktProcessingContext* context) {
  const ExternalPacketOps* ops = ExternalPacketOpsOf(packet);
  auto* private_byte = ops->GetPrivateContext != nullptr ? static_cast<UCHAR*>(ops->GetPrivateContext(packet)) : nullptr;
  if (private_byte != nullptr && (*private_byte & kPacketTagFastMatchKnown) != 0) {
    return (*private_byte & kPacketTagFastMatchFilter) != 0;
  }
  FastMatchPacketInfo info = {};
  if (private_byte != nullptr && (*private_byte & kPacketTagIncoming) != 0) info.flags |= kFastMatchInbound;
  const UCHAR* ip = ops->GetIPv4Header != nullptr ? ops->GetIPv4Header(packet) : nullptr;
  if (ip != nullptr) {
    info.flags |= kFastMatchIPv4;
    info.protocol = ip[9];
    info.source_address = (ULONG{ip[12]} << 24) | (ULONG{ip[13]} << 16) | (ULONG{ip[14]} << 8) | ip[15];
    info.destination_address = (ULONG{ip[16]} << 24) | (ULONG{ip[17]} << 16) | (ULONG{ip[18]} << 8) | ip[19];
    // The mask 0x3FFF covers the more-fragments bit and the offset but not don't-fragment. A value
    // of 0x4000 alone is no fragment, while 0x2000 or any nonzero offset is one. Fragments get no
    // ports.
    const bool fragment = (FilterReadBe16(ip + 6) & 0x3FFF) != 0;
    if (!fragment && (info.protocol == kIpProtocolTcp || info.protocol == kIpProtocolUdp)) {
      const ULONG mac = ExternalPacketHasMacHeader(packet) ? ExternalPacketOpsOf(packet)->GetMacHeaderSize(packet) : 0;
      UCHAR ports[4];
      PUCHAR data = nullptr;
      ULONG64 available = 0;
      UCHAR in_place = 0;
      // The ports lie after the MAC header and the IPv4 header, whose length is the low nibble
      // times four, so 0x45 gives 20. A failed read leaves the ports flag clear, which makes
      // fast_match_decide ask for filtering.
      if (NT_SUCCESS(PayloadBlockAccessEx(packet, mac + (ip[0] & 0x0Fu) * 4u, sizeof ports, kPacketBlockRead, ports,
                                          sizeof ports, &data, &available, &in_place))) {
        info.source_port = FilterReadBe16(data);
        info.destination_port = FilterReadBe16(data + 2);
        info.flags |= kFastMatchPorts;
      }
    }
  }
  const BOOLEAN answer = FastMatch(&info, packet, context);
  // The filter bit is cleared and then set from the answer, and the known bit is set; all other
  // bits of the byte are kept.
  if (private_byte != nullptr) {
    *private_byte = static_cast<UCHAR>((*private_byte & ~kPacketTagFastMatchFilter) | kPacketTagFastMatchKnown |
                                       (answer ? kPacketTagFastMatchFilter : 0));
  }
  return answer;
}

// Looks the connection up once and keeps it in the context, which holds the reference until
// destroy_context. The caller gets the pointer without a reference of its own, valid while the
// context lives. The adapter reference from GetAdapter is released right after the lookup, whether
// or not the lookup succeeded. A missing GetAdapter gives STATUS_NOT_IMPLEMENTED and a null
// adapter gives STATUS_NOT_FOUND.
NTSTATUS FilteringContext_GetConnectionInfoNoRef(FilteringContext* filtering, AdapterConnInfo** connection) {
  if (filtering == nullptr || connection == nullptr) return STATUS_INVALID_PARAMETER;
  if (filtering->adapter_connection == nullptr) {
    const ExternalPacketOps* ops = ExternalPacketOpsOf(filtering->packet);
    if (ops->GetAdapter == nullptr) return STATUS_NOT_IMPLEMENTED;
    PVOID adapter = nullptr;
    NTSTATUS status = ops->GetAdapter(filtering->packet, TRUE, &adapter);
    if (!NT_SUCCESS(status)) return status;
    if (adapter == nullptr) return STATUS_NOT_FOUND;
    AdapterConnInfo* found = nullptr;
    status = LookupPacketAdapterConnection(adapter, filtering->packet, &found);
    if (gExternalAdaptOps.ExternalAdaptRelease != nullptr) gExternalAdaptOps.ExternalAdaptRelease(&adapter);
    if (!NT_SUCCESS(status)) return status;
    filtering->adapter_connection = found;
  }
  *connection = filtering->adapter_connection;
  return STATUS_SUCCESS;
}

// Refreshes only the header pointers that were already set, so an IPv4 context stays IPv4. It also
// drops the remembered transport header copy, so the next read comes from the packet.
VOID FilteringContext_RereadHeaders(FilteringContext* filtering) {
  ExternalPacket* packet = filtering->packet;
  if (filtering->ipv4_header != nullptr) filtering->ipv4_header = ExternalPacketGetIPv4Header(packet);
  if (filtering->ipv6_header != nullptr) filtering->ipv6_header = ExternalPacketGetIPv6Header(packet);
  filtering->copied_header = nullptr;
}

// Each of the three getters reads the fixed minimum length of its header.
PUCHAR FilteringContext_GetTcpHeader(FilteringContext* filtering) {
  return transport_header(filtering, kIpProtocolTcp, kTcpMinimumHeader);
}
PUCHAR FilteringContext_GetUdpHeader(FilteringContext* filtering) {
  return transport_header(filtering, kIpProtocolUdp, kUdpHeader);
}
PUCHAR FilteringContext_GetIcmpHeader(FilteringContext* filtering) {
  return transport_header(filtering, kIpProtocolIcmp, kIcmpHeader);
}

