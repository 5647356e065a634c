// Connection tracking's per-packet rules: the flow key, the TCP state table and the SEQ/ACK window
// checks, the settings the current server policy gives and the optional address list.
//
// Kernel mode: everything up to DISPATCH_LEVEL but ConnTrackMgr_OnCfgUpdated (PASSIVE_LEVEL).

#include <atomic>
#include <cstring>

#include "common/bytes.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/objects.h"
#include "conn_track_internal.h"
#include "km/status.h"
#include "netpkt/adapter_host.h"
#include "netpkt/conntrack/conn_track.h"
#include "netpkt/packet_fields.h"
#include "netpkt/payload.h"

namespace {

// One-letter aliases keep the state table's mask and value pairs short; check_window and
// ConnTrack_TakeUpTcp use them too.
constexpr UCHAR F = kConnTrackFin;
constexpr UCHAR S = kConnTrackSyn;
constexpr UCHAR R = kConnTrackRst;
constexpr UCHAR A = kConnTrackAck;

// Used as the key's ether type when the packet has no MAC header to read one from.
constexpr USHORT kTrackedEtherType = 0x0800;

// The current server policy: byte 0 bit 1 gateway mode; the tracking byte (bit 0 tracking and TCP
// state tracking, bit 1 strict checking, bit 2 the address list), the window and the list's
// BlobRef {u32 length, u32 offset from the variable part}.
constexpr UCHAR kPolicyGatewayMode = 2;
// The variable part begins right after the four-byte field at kServerPolicyVarLengthOffset; the
// address list's BlobRef offset counts from here.
constexpr ULONG kPolicyVariablePart = kServerPolicyVarLengthOffset + 4;

// The settings word: bits 0 to 3 the flags of ConnTrackSettings, bits 32 to 63 the window.
constexpr ULONG64 kSettingEnabled = 1;
constexpr ULONG64 kSettingTcpState = 2;
constexpr ULONG64 kSettingStrict = 4;
constexpr ULONG64 kSettingAddressList = 8;
// All settings share one 64-bit word, so a reader gets a consistent set from a single atomic load.
// Until the first publish, every flag is off and the window is the default.
std::atomic<ULONG64> gSettings{ULONG64{kConnTrackDefaultWindow} << 32};

// The address list: a reference-counted copy of the policy's conditions, swapped under its lock.
const VarAlloc address_list_memory = {kVarAllocDefaultNonPaged, km::pool_tag("tpcl"), NormalPoolPriority, 0};
// obj_free_variable is the class's free callback, and allocations come from the non-paged pool
// described by address_list_memory.
const ObjClass address_list_class = {kObjClassSignature, nullptr, nullptr, obj_free_variable, nullptr,
                                     &address_list_memory};
// Guards only the pointer and the reference taken in ConnTrack_TakeAddressList; readers use a list
// after the lock through their own reference.
KSPIN_LOCK gAddressListLock;
AddressList* gAddressList = nullptr;

// Any nonzero flag byte counts as set. The release store pairs with the acquire load in
// ConnTrack_GetSettings. Example: enabled and strict with window 0x10000 give 0x0000000100000005.
VOID publish_settings(const ConnTrackSettings& settings) {
  ULONG64 word = ULONG64{settings.window} << 32;
  if (settings.enabled != 0) word |= kSettingEnabled;
  if (settings.tcp_state != 0) word |= kSettingTcpState;
  if (settings.strict != 0) word |= kSettingStrict;
  if (settings.address_list != 0) word |= kSettingAddressList;
  gSettings.store(word, std::memory_order_release);
}

// Swaps `list` in (null: none) and releases the old one.
VOID swap_address_list(AddressList* list) {
  KIRQL irql;
  KeAcquireSpinLock(&gAddressListLock, &irql);
  AddressList* old = gAddressList;
  gAddressList = list;
  KeReleaseSpinLock(&gAddressListLock, irql);
  // The old list is released only after the lock is dropped, so its last release never happens
  // while the spin lock is held.
  if (old != nullptr) obj_release(old);
}


// Reads `length` bytes of the transport header into `buffer` unless the caller had them.
const UCHAR* transport_header(PVOID packet, const ConnTrackTransportInfo* transport, UCHAR* buffer, ULONG length) {
  // A header the caller already located is returned as is, without a length check.
  if (transport->header != nullptr) return transport->header;
  PUCHAR data = nullptr;
  ULONG64 available = 0;
  UCHAR in_place = 0;
  const NTSTATUS status = PayloadBlockAccessEx(packet, transport->transport_offset, length, 0, buffer, length, &data,
                                               &available, &in_place);
  // The result counts only on success with at least `length` bytes available; otherwise it is
  // null, which ConnTrack_BuildKey treats as an invalid packet.
  return NT_SUCCESS(status) && available >= length ? data : nullptr;
}

// Returns 0 when the packet has no adapter or the table has no index getter. The adapter is handed
// back through ExternalAdaptRelease when that entry exists.
USHORT adapter_index(PVOID packet) {
  PVOID adapter = nullptr;
  if (!NT_SUCCESS(ExternalPacketGetAdapter(packet, TRUE, &adapter)) || adapter == nullptr) return 0;
  const USHORT index =
      gExternalAdaptOps.ExternalAdaptGetIndex2 != nullptr ? gExternalAdaptOps.ExternalAdaptGetIndex2(adapter) : 0;
  if (gExternalAdaptOps.ExternalAdaptRelease != nullptr) gExternalAdaptOps.ExternalAdaptRelease(&adapter);
  return index;
}

// The window checks of strict checking; FALSE for an invalid segment.
BOOLEAN check_window(ConnTrackTcpBlock* tcp, const TcpSegmentInfo* segment, ULONG direction, LONG window) {
  // `direction` indexes the sender's half of the block and `other` the receiver's, so `direction`
  // must be 0 or 1.
  const ULONG other = direction ^ 1;
  const UCHAR flags = segment->flags;
  ULONG length = segment->payload_length;
  // SYN and FIN each take one sequence number, and a bare ACK with no data counts as 1. Example: a
  // SYN at 1000 with no data ends at 1001.
  if ((flags & (S | F)) != 0) {
    length += 1;
  } else if ((flags & A) != 0 && length == 0) {
    length = 1;
  }
  const ULONG sequence = segment->sequence;
  const ULONG end = sequence + length;
  const ULONG acknowledgement = segment->acknowledgement;
  auto& self = tcp->direction[direction];
  auto& peer = tcp->direction[other];
  const ULONG state = tcp->state;
  // During the handshake a SYN skips the window checks. It re-anchors the sender's top edge and,
  // when it carries an ACK, the receiver's base.
  if ((flags & S) != 0 &&
      (state == kTcpStateNew || state == kTcpStateSynSeen || state == kTcpStateSynAckSeen)) {
    self.highest = end;
    if ((flags & A) != 0) peer.lowest = acknowledgement;
    return TRUE;
  }
  const ULONG base = self.lowest;
  // Differences are taken modulo 2^32 and read as signed, which handles wraparound: base
  // 0xFFFFFF00 and sequence 0x100 give +0x200.
  const LONG sequence_diff = static_cast<LONG>(sequence - base);
  // Example with window 65536: base 100000 and sequence 30000 give -70000, which is too old.
  if (sequence_diff < -window) {
    LOG_DBG2("[SEQACK %#p] Too old SEQ in TCP packet: diff=%d", tcp, sequence_diff);
    return FALSE;
  }
  const LONG end_diff = static_cast<LONG>(end - base);
  // Both the start and the end must lie within `window` past the sender's base; a segment that
  // starts inside but runs past the edge is also too new.
  if (sequence_diff > window || end_diff > window) {
    LOG_DBG2("[SEQACK %#p] Too new SEQ in TCP packet: diff=%d", tcp, sequence_diff > window ? sequence_diff : end_diff);
    return FALSE;
  }
  // The sender's top edge only moves forward, compared relative to the base so that wraparound
  // still works.
  if (end_diff > static_cast<LONG>(self.highest - base)) self.highest = end;
  if ((flags & A) == 0) return TRUE;
  const LONG ack_diff = static_cast<LONG>(acknowledgement - peer.lowest);
  // An ACK far behind the receiver's base is accepted only while that base is 0, which is read as
  // not yet known; the base then adopts the ACK.
  if (ack_diff < -window) {
    if (peer.lowest != 0) {
      LOG_DBG2("[SEQACK %#p] Too old ACK in TCP packet: ACK=%#x; PrevACK=%#x; diff=%d", tcp, acknowledgement,
               peer.lowest, ack_diff);
      return FALSE;
    }
    peer.lowest = acknowledgement;
    return TRUE;
  }
  const LONG top_diff = static_cast<LONG>(peer.highest - acknowledgement);
  // An ACK past the highest end the receiver has sent is rejected; an ACK equal to that end
  // passes.
  if (top_diff < 0) {
    LOG_DBG2("[SEQACK %#p] ACK for some SEQ in future: ACK=%#x; TOP=%#x; diff=%d", tcp, acknowledgement,
             peer.highest, top_diff);
    return FALSE;
  }
  // The receiver's base only advances, so a duplicate or older ACK inside the window leaves it
  // where it is.
  if (ack_diff > 0) peer.lowest = acknowledgement;
  return TRUE;
}

}  // namespace

// clang-format off
const TcpConnTrackRow TcpConnTrackStateTable[kConnTrackTcpStateCount][2] = {
    /* 0 */  {{0, {}}, {0, {}}},
    /* 1 */  {{1, {{S | A, S, 3}}}, {0, {}}},
    /* 2 */  {{0, {}}, {0, {}}},
    /* 3 */  {{1, {{S | A, S, 0}}}, {3, {{S | A, S | A, 4}, {S | A, A, 0}, {S | A, S, 4}}}},
    /* 4 */  {{2, {{S | A, A, 5}, {S | A, S, 0}}}, {2, {{S | A, S | A, 0}, {S | A, S, 0}}}},
    /* 5 */  {{2, {{F | S | R, 0, 0}, {F, F, 6}}}, {2, {{F | S | R, 0, 0}, {F, F, 7}}}},
    /* 6 */  {{1, {{S | R, 0, 0}}}, {3, {{F, F, 13}, {A, A, 8}, {F | S | R, 0, 0}}}},
    /* 7 */  {{3, {{F, F, 13}, {A, A, 9}, {F | S | R, 0, 0}}}, {1, {{S | R, 0, 0}}}},
    /* 8 */  {{2, {{A, A, 13}, {S | R, 0, 0}}}, {1, {{S | R, 0, 0}}}},
    /* 9 */  {{1, {{S | R, 0, 0}}}, {2, {{A, A, 13}, {S | R, 0, 0}}}},
    /* 10 */ {{0, {}}, {0, {}}},
    /* 11 */ {{0, {}}, {0, {}}},
    /* 12 */ {{0, {}}, {0, {}}},
    /* 13 */ {{1, {{S, 0, 0}}}, {1, {{S, 0, 0}}}},
};
// clang-format on

ConnTrackSettings ConnTrack_GetSettings() {
  // All fields come from one acquire load, so the flags and the window always belong to the same
  // publish.
  const ULONG64 word = gSettings.load(std::memory_order_acquire);
  ConnTrackSettings settings = {};
  settings.enabled = (word & kSettingEnabled) != 0 ? 1 : 0;
  settings.tcp_state = (word & kSettingTcpState) != 0 ? 1 : 0;
  settings.strict = (word & kSettingStrict) != 0 ? 1 : 0;
  settings.address_list = (word & kSettingAddressList) != 0 ? 1 : 0;
  settings.window = static_cast<ULONG>(word >> 32);
  return settings;
}

// Only IPv4 is keyed. A missing header or one whose version is not 4 gives STATUS_NOT_SUPPORTED
// after the key and segment have been zeroed.
NTSTATUS ConnTrack_BuildKey(PVOID packet, const ConnTrackTransportInfo* transport, ConnTrackKey* key,
                            TcpSegmentInfo* segment) {
  if (packet == nullptr || transport == nullptr || key == nullptr || segment == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  *key = {};
  *segment = {};
  const UCHAR* ip = ExternalPacketGetIPv4Header(packet);
  if (ip == nullptr || (ip[0] >> 4) != 4) return STATUS_NOT_SUPPORTED;
  key->ether_type = ExternalPacketGetMacHeader(packet) != nullptr ? ExternalPacketGetEtherType(packet) : kTrackedEtherType;
  key->kind = kConnTrackKeyIPv4;
  key->protocol = ip[9];
  std::memcpy(key->source, ip + 12, sizeof key->source);
  std::memcpy(key->destination, ip + 16, sizeof key->destination);
  // Only TCP and UDP carry ports; every other protocol keeps zero ports and no segment.
  if (key->protocol == kIpProtocolTcp || key->protocol == kIpProtocolUdp) {
    // Only the fixed header is read, without TCP options. The buffer is sized for the TCP length,
    // which this code assumes covers UDP as well.
    const ULONG length = key->protocol == kIpProtocolTcp ? kTcpMinimumHeader : kUdpHeader;
    UCHAR buffer[kTcpMinimumHeader];
    const UCHAR* header = transport_header(packet, transport, buffer, length);
    // An unreadable transport header fails the whole key with STATUS_INVALID_PARAMETER.
    if (header == nullptr) return STATUS_INVALID_PARAMETER;
    std::memcpy(key->source_port, header, sizeof key->source_port);
    std::memcpy(key->destination_port, header + 2, sizeof key->destination_port);
    if (key->protocol == kIpProtocolTcp) {
      segment->present = 1;
      segment->flags = header[13];
      segment->sequence = read_be32(header + 4);
      segment->acknowledgement = read_be32(header + 8);
      // The payload is the IP total length minus both header lengths, counted in 32-bit words.
      // Example: total 100, IHL 5 and data offset 8 give 100 - 4*(5+8) = 48. A total no larger
      // than the headers gives 0.
      const ULONG total = static_cast<ULONG>((ip[2] << 8) | ip[3]);
      const ULONG headers = 4u * ((ip[0] & 0x0F) + (header[12] >> 4));
      segment->payload_length = total > headers ? total - headers : 0;
    }
  }
  // Keys from packets whose adapter cannot be found all share index 0.
  key->adapter_index = adapter_index(packet);
  return STATUS_SUCCESS;
}

// Only the address and port pairs are swapped; kind, protocol, ether type and adapter index are
// kept.
ConnTrackKey ConnTrack_ReverseKey(const ConnTrackKey& key) {
  ConnTrackKey swapped = key;
  std::memcpy(swapped.source, key.destination, sizeof swapped.source);
  std::memcpy(swapped.source_port, key.destination_port, sizeof swapped.source_port);
  std::memcpy(swapped.destination, key.source, sizeof swapped.destination);
  std::memcpy(swapped.destination_port, key.source_port, sizeof swapped.destination_port);
  return swapped;
}

ConnTrackTcpBlock ConnTrack_TakeUpTcp(const TcpSegmentInfo* segment, ULONG direction) {
  ConnTrackTcpBlock tcp = {};
  // SYN+ACK gives kTcpStateSynSeen, and any other flag set gives kTcpStateEstablished, a plain SYN
  // included. Without an ACK the receiver's edges stay 0, which check_window reads as unknown.
  tcp.state = (segment->flags & (S | A)) == (S | A) ? kTcpStateSynSeen : kTcpStateEstablished;
  auto& self = tcp.direction[direction];
  self.lowest = segment->sequence;
  self.highest = segment->sequence;
  if ((segment->flags & A) != 0) {
    auto& peer = tcp.direction[direction ^ 1];
    peer.lowest = segment->acknowledgement;
    peer.highest = segment->acknowledgement;
  }
  return tcp;
}

BOOLEAN ConnTrack_CheckTcpSegment(ConnTrackTcpBlock* tcp, const TcpSegmentInfo* segment, ULONG direction) {
  // Rejects a null argument or a direction other than 0 or 1, then checks against the settings
  // current at the time of the call.
  if (tcp == nullptr || segment == nullptr || direction > 1) return FALSE;
  return ConnTrack_CheckTcpSegmentWith(tcp, segment, direction, ConnTrack_GetSettings());
}

BOOLEAN ConnTrack_CheckTcpSegmentWith(ConnTrackTcpBlock* tcp, const TcpSegmentInfo* segment, ULONG direction,
                                      const ConnTrackSettings& settings) {
  // The window check runs before the state table, so a segment it rejects never moves the state.
  if (settings.strict != 0 && !check_window(tcp, segment, direction, static_cast<LONG>(settings.window))) return FALSE;
  const UCHAR flags = segment->flags;
  // Any RST passes. It closes the connection unless the state is kTcpStateSynSeen, which stays
  // unchanged.
  if ((flags & R) != 0) {
    if (tcp->state != kTcpStateSynSeen && tcp->state != kTcpStateClosed) tcp->state = kTcpStateClosed;
    return TRUE;
  }
  // The rules of the row are tried in order. The first whose masked flags equal its value passes
  // the segment and moves the state unless its next state is 0. Example: in state 3, a SYN+ACK in
  // direction 1 moves the state to 4.
  if (tcp->state < kConnTrackTcpStateCount) {
    const TcpConnTrackRow& row = TcpConnTrackStateTable[tcp->state][direction];
    for (ULONG i = 0; i < row.count; ++i) {
      const TcpConnTrackRule& rule = row.rules[i];
      if ((flags & rule.mask) != rule.value) continue;
      if (rule.next_state != 0) tcp->state = rule.next_state;
      return TRUE;
    }
  }
  // A segment that matches no rule, or whose state lies past the table, is invalid only under
  // strict checking.
  return settings.strict != 0 ? FALSE : TRUE;
}

// `checked` reports whether a list was actually consulted, so a FALSE for having no list can be
// told from a FALSE for no match.
BOOLEAN ConnTrack_IsAddressListed(const ConnTrackKey* key, UCHAR* checked) {
  if (checked != nullptr) *checked = 0;
  if (key == nullptr) return FALSE;
  return ConnTrack_IsAddressListedWith(key, ConnTrack_GetSettings(), checked);
}

BOOLEAN ConnTrack_IsAddressListedWith(const ConnTrackKey* key, const ConnTrackSettings& settings, UCHAR* checked) {
  if (checked != nullptr) *checked = 0;
  if (settings.address_list == 0) return FALSE;
  // The list is held by its own reference, so a concurrent swap cannot free it during matching;
  // that reference is dropped below.
  AddressList* list = ConnTrack_TakeAddressList();
  if (list == nullptr) return FALSE;
  if (checked != nullptr) *checked = 1;
  const NetAddr source = ConnTrack_Endpoint(key->source, key->protocol, key->source_port);
  const NetAddr destination = ConnTrack_Endpoint(key->destination, key->protocol, key->destination_port);
  const BOOLEAN matched = ConnTrack_AddressListMatches(list, &source, &destination);
  obj_release(list);
  return matched;
}

AddressList* ConnTrack_TakeAddressList() {
  KIRQL irql;
  KeAcquireSpinLock(&gAddressListLock, &irql);
  AddressList* list = gAddressList;
  // The reference is taken under the lock, so the list cannot be freed between reading the pointer
  // and counting it. Callers give it back with obj_release or ConnTrack_ReleaseAddressList.
  if (list != nullptr) obj_addref(list);
  KeReleaseSpinLock(&gAddressListLock, irql);
  return list;
}

// Returns TRUE as soon as any condition matches either endpoint; an empty list matches nothing.
BOOLEAN ConnTrack_AddressListMatches(const AddressList* list, const NetAddr* first, const NetAddr* second) {
  for (ULONG64 i = 0; i < list->count; ++i) {
    if (Matching_MatchNetAddr(&list->conditions[i], first) != 0) return TRUE;
    if (Matching_MatchNetAddr(&list->conditions[i], second) != 0) return TRUE;
  }
  return FALSE;
}

VOID ConnTrack_ReleaseAddressList(AddressList* list) {
  if (list != nullptr) obj_release(list);
}

VOID ConnTrackMgr_OnCfgUpdated(AuthModCfg* cfg) {
  const UCHAR* policy = nullptr;
  // With no config or no current policy, nothing changes.
  if (cfg == nullptr || !NT_SUCCESS(Config_Get_Current_Server_Policy(cfg, &policy)) || policy == nullptr) return;
  const ULONG64 size = cfg->server_policy_size;
  // Starts from the published settings, so a window of 0 in the policy keeps the current one.
  ConnTrackSettings settings = ConnTrack_GetSettings();
  const UCHAR tracking = policy[kServerPolicyTrackingOffset];
  // Gateway mode alone enables tracking. TCP state tracking still needs the tracking bit, and
  // strict checking needs its own bit in an enabled configuration.
  settings.enabled = ((policy[0] & kPolicyGatewayMode) != 0 || (tracking & kServerPolicyTrackingOn) != 0) ? 1 : 0;
  settings.tcp_state = settings.enabled != 0 && (tracking & kServerPolicyTrackingOn) != 0 ? 1 : 0;
  settings.strict = settings.enabled != 0 && (tracking & kServerPolicyTrackingStrict) != 0 ? 1 : 0;
  const ULONG window = read_le32(policy + kServerPolicyTrackingWindowOffset);
  if (window != 0) {
    // A nonzero window is clamped to the range from kConnTrackMinimumWindow to
    // kConnTrackMaximumWindow.
    settings.window = window < kConnTrackMinimumWindow   ? kConnTrackMinimumWindow
                      : window > kConnTrackMaximumWindow ? kConnTrackMaximumWindow
                                                         : window;
  }
  AddressList* list = nullptr;
  if ((tracking & kServerPolicyTrackingAddressList) != 0) {
    const ULONG64 length = read_le32(policy + kServerPolicyTrackingAddressesRef);
    const ULONG64 start = kPolicyVariablePart + ULONG64{read_le32(policy + kServerPolicyTrackingAddressesRef + 4)};
    // Trailing bytes short of a whole condition are dropped.
    ULONG64 count = length / sizeof(NetAddrCondition);
    // Comparing against size - start only after start <= size is known keeps the check from
    // overflowing. An out-of-range list still publishes, as an empty list, instead of failing.
    if (start > size || count * sizeof(NetAddrCondition) > size - start) {
      LOG_ERR("Connection tracking address list lies outside the server policy: %llu bytes at %llu", length, start);
      count = 0;
    }
    PVOID body = nullptr;
    const NTSTATUS status =
        obj_create_n(&address_list_class, offsetof(AddressList, conditions) + (count + 1) * sizeof(NetAddrCondition),
                     &body);
    if (!NT_SUCCESS(status)) {
      LOG_FAILED("Create(AddressList)", status);
      // On allocation failure the previous list and settings stay in force.
      return;  // nothing changes
    }
    list = static_cast<AddressList*>(body);
    list->count = count;
    if (count != 0) std::memcpy(list->conditions, policy + start, count * sizeof(NetAddrCondition));
  }
  // The list is swapped in before the settings are published. A reader that still sees the old
  // flag but finds no list gets FALSE from ConnTrack_IsAddressListedWith.
  settings.address_list = list != nullptr ? 1 : 0;
  swap_address_list(list);
  publish_settings(settings);
}

NetAddr ConnTrack_Endpoint(const UCHAR* address, UCHAR protocol, const UCHAR* port) {
  NetAddr result = {};
  // The address is read big-endian and its host-order integer bytes are stored. The port is kept
  // only for TCP and UDP; other protocols get port 0.
  const ULONG host_order = read_be32(address);
  std::memcpy(result.address, &host_order, sizeof host_order);
  result.protocol = protocol;
  if (protocol == kIpProtocolTcp || protocol == kIpProtocolUdp) result.port = read_be16(port);
  result.family = kNetAddrFamilyIPv4;
  return result;
}

VOID ConnTrack_SetDefaults() {
  // Must run before any list is taken or swapped, because it initializes the list lock. It
  // publishes every flag off with the default window.
  KeInitializeSpinLock(&gAddressListLock);
  ConnTrackSettings settings = {};
  settings.window = kConnTrackDefaultWindow;
  publish_settings(settings);
}

VOID ConnTrack_DropAddressList() {
  // Clears the flag before dropping the list, so new readers stop looking first. A reader that
  // already holds a reference keeps its list until it releases it.
  ConnTrackSettings settings = ConnTrack_GetSettings();
  settings.address_list = 0;
  publish_settings(settings);
  swap_address_list(nullptr);
}
