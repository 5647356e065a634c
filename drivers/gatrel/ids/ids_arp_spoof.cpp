// The ARP-spoof detector (module ArpSpoofDetector): the ARP frames it judges, the requests it
// records per asked host (indexed by requester), the verdict on each reply, its verification
// requests and the request lifetime set by the configuration.
//
// Kernel mode, up to DISPATCH_LEVEL; the configuration callback at PASSIVE_LEVEL.

#include "ids_arp_spoof.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "common/bytes.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/objects.h"
#include "km/irql.h"
#include "km/pool.h"
#include "km/status.h"
#include "netpkt/adapter_host.h"

namespace {

// IDSConfig fields of the detector.
constexpr ULONG kArpCfgRequestLifetime = 0x54;
// Byte offsets into the detector's configuration block. The spoofing action is read as a
// little-endian 32-bit value at 0x58. The unsolicited-reply setting is a single byte at 0x5C: bit
// 0x01 asks for a verification request and bit 0x02 for a drop.
constexpr ULONG kArpCfgAction = 0x58;
constexpr ULONG kArpCfgUnsolicited = 0x5C;
constexpr UCHAR kArpUnsolicitedVerify = 0x01;
constexpr UCHAR kArpUnsolicitedBlock = 0x02;
// Only these two bits are kept from the configured spoofing action. A configured value with other
// bits set keeps just its report and drop bits, and a value with neither gives no action at all.
constexpr ULONG kArpUsedActions = kIdsActionReport | kIdsActionDrop;

// The frame: the Ethernet header, then the ARP packet of IPv4 over Ethernet.
constexpr ULONG kArpMacHeaderSize = 14;
constexpr ULONG kArpPacketSize = 28;
// 14 + 28 = 42 bytes: the part of a reply that PrepareARPRequestPacket reads to build a
// verification request.
constexpr ULONG kArpFrameSize = kArpMacHeaderSize + kArpPacketSize;  // 42
// The verification request is allocated at 60 bytes, and everything past the 42 written bytes
// stays zero from the memset.
constexpr ULONG kArpRequestFrameSize = 60;                           // padded to Ethernet's minimum
constexpr USHORT kArpEtherType = 0x0806;
constexpr USHORT kArpProtocolIPv4 = 0x0800;
constexpr USHORT kArpOpRequest = 1;
constexpr USHORT kArpOpReply = 2;
// Offsets in the ARP packet.
constexpr ULONG kArpHardwareType = 0;
constexpr ULONG kArpProtocolType = 2;
constexpr ULONG kArpHardwareLength = 4;
constexpr ULONG kArpProtocolLength = 5;
constexpr ULONG kArpOpcode = 6;
constexpr ULONG kArpSenderMac = 8;
constexpr ULONG kArpSenderIp = 14;
constexpr ULONG kArpTargetMac = 18;
constexpr ULONG kArpTargetIp = 24;

// kArpNoMac is the target MAC of a resolving request, and the value stored as the expected MAC of
// such a request's entry.
constexpr UCHAR kArpBroadcast[kArpMacLength] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr UCHAR kArpNoMac[kArpMacLength] = {};

// The request lifetime in IDSNow's units. It is written by ArpSpoofOnConfig and read on every
// expiry, as a lone value tied to no other data, hence the relaxed ordering. Until the first
// configuration it is zero, so the expiry cutoff equals the current time.
std::atomic<LONG64> gArpRequestLifetime{0};

// Request entries come zeroed from a fixed-size pool of ArpRequestEntry blocks. The index's bucket
// arrays come from the variable allocator under the same tag.
FixedAlloc arp_request_blocks = {NonPagedPool, sizeof(ArpRequestEntry), km::pool_tag("tpar"), kFixedAllocZero};
const VarAlloc arp_request_buckets = {kVarAllocDefaultNonPaged, km::pool_tag("tpar"), NormalPoolPriority, 0};

// The cast holds because links is the entry's first member (asserted at offset 0), so an index
// link and its entry share one address.
ArpRequestEntry* request_of(IDSIndexedEntry* links) { return reinterpret_cast<ArpRequestEntry*>(links); }
const ArpRequestEntry* request_of(const IDSIndexedEntry* links) {
  return reinterpret_cast<const ArpRequestEntry*>(links);
}

// Keys compare bytewise, so padding and unused address bytes take part in the comparison. ipv4_key
// zero-initialises the whole key before filling it.
bool same_key(const IDSHostKey& a, const IDSHostKey& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The keys sought are requester keys.
ULONG64 requester_hash(const VOID* key) { return IDSHostKeyHash(static_cast<const IDSHostKey*>(key)); }
// The index's equality callback matches an entry by the requester's address. The asked host is not
// part of the key: it is the owner of the whole state.
bool same_requester(const IDSIndexedEntry* links, const VOID* key) {
  return same_key(request_of(links)->requester, *static_cast<const IDSHostKey*>(key));
}
// The index calls this on a new entry to store its key before handing the entry out.
VOID set_requester(IDSIndexedEntry* links, const VOID* key) {
  request_of(links)->requester = *static_cast<const IDSHostKey*>(key);
}
// Gives the index each entry's last request time, which IDSEntryIndexTakeOlder compares against
// the cutoff.
LONG64 request_time(const IDSIndexedEntry* links) { return request_of(links)->time; }

// The callback table that lets the generic entry index allocate, hash, compare, key and age
// ArpRequestEntry blocks.
const IDSEntryIndexClass arp_request_class = {&arp_request_blocks, &arp_request_buckets, requester_hash,
                                              same_requester,      set_requester,        request_time};

// Constructs the state in place in the object's body. The spinlock still needs
// KeInitializeSpinLock after the value-initialisation.
NTSTATUS construct_arp_state(PVOID body) {
  auto* state = new (body) ArpState{};
  KeInitializeSpinLock(&state->lock);
  return STATUS_SUCCESS;
}

// On destruction, every request still recorded for the host is freed through the class.
VOID destruct_arp_state(PVOID body) { IDSEntryIndexClear(&static_cast<ArpState*>(body)->entries, &arp_request_class); }

// Each block holds the object header followed by the ArpState body.
FixedAlloc arp_state_blocks = {NonPagedPool, sizeof(ObjHeader) + sizeof(ArpState), km::pool_tag("tiAR"),
                               kFixedAllocZero};
const ObjClass arp_state_class = {kObjClassSignature, construct_arp_state, destruct_arp_state,
                                  obj_free_fixed,     &arp_state_blocks,   nullptr};

IDSHostKey ipv4_key(const UCHAR* address) {
  IDSHostKey key = {};
  key.family = kNetAddrFamilyIPv4;
  const ULONG value = (ULONG{address[0]} << 24) | (ULONG{address[1]} << 16) | (ULONG{address[2]} << 8) | address[3];
  std::memcpy(key.address, &value, sizeof value);
  return key;
}

bool same_mac(const UCHAR* a, const UCHAR* b) { return std::memcmp(a, b, kArpMacLength) == 0; }

// The frame's destination and source MAC addresses (zero without a MAC header).
VOID frame_macs(PVOID packet, UCHAR* destination, UCHAR* source) {
  // Destination comes first, then source, as in the Ethernet header. After a failed copy the
  // buffer is zeroed again, because the copy may have written part of it.
  UCHAR header[2 * kArpMacLength] = {};
  if (!ExternalPacketHasMacHeader(packet) || !NT_SUCCESS(ExternalPacketCopyPayload(packet, 0, sizeof header, header))) {
    std::memset(header, 0, sizeof header);
  }
  std::memcpy(destination, header, kArpMacLength);
  std::memcpy(source, header + kArpMacLength, kArpMacLength);
}

// Unlinks the requests older than the lifetime; the list of them. Under the state's lock.
IDSIndexedEntry* expire_requests(ArpState* state, LONG64 now) {
  // The cutoff is now minus the lifetime. Older entries are unlinked and returned as a list, so
  // the caller can free them after releasing the lock.
  return IDSEntryIndexTakeOlder(&state->entries, &arp_request_class,
                                now - gArpRequestLifetime.load(std::memory_order_relaxed));
}

// The request of `requester`, or null. Under the state's lock.
ArpRequestEntry* find_request(ArpState* state, const IDSHostKey& requester) {
  // Looks the entry up by the address that sent the request.
  return request_of(IDSEntryIndexFind(&state->entries, &arp_request_class, &requester));
}

VOID fill_event(ArpSpoofEventData* event, PVOID reply, const IDSHostKey* asked, const ArpInfo* info,
                const ArpRequestEntry* entry) {
  // The kind and the length identify the 68-byte packed record to its consumer.
  event->kind = kIdsDetectArpSpoof;
  event->length = sizeof(ArpSpoofEventData);
  // The reply's target address is the address that asked, so it fills the requester field. The
  // asked host is the reply's sender.
  event->requester = info->target;
  event->asked = *asked;
  // The frame's destination and source MACs go into the event's destination and source fields;
  // both are zero without a MAC header.
  frame_macs(reply, event->frame_destination, event->frame_source);
  // first_reply is the MAC the entry accepted earlier; this_reply is the differing MAC of the
  // current reply.
  std::memcpy(event->first_reply, entry->mac, kArpMacLength);
  std::memcpy(event->this_reply, info->sender_mac, kArpMacLength);
}

// A reply to a request that was recorded; *remove when the entry is to go. Under the state's lock.
VOID judge_reply(ArpRequestEntry* entry, PVOID reply, const IDSHostKey* asked, const ArpInfo* info, const UCHAR* config,
                 ULONG* action, bool* send_request, ArpSpoofEventData* event, bool* remove) {
  // For an answered entry, the same MAC again is accepted silently. Any other MAC is spoofing: the
  // configured action is returned, masked to report and drop, and the entry keeps the first MAC.
  if ((entry->flags & kArpEntryAnswered) != 0) {
    if (same_mac(entry->mac, info->sender_mac)) return;
    fill_event(event, reply, asked, info, entry);
    *action = read_le32(config + kArpCfgAction) & kArpUsedActions;
    return;
  }
  const UCHAR unsolicited = config[kArpCfgUnsolicited];
  // A resolving request accepts any first answer; a directed one accepts only the MAC it was sent
  // to.
  const bool expected = (entry->flags & kArpEntryResolution) != 0 || same_mac(entry->mac, info->sender_mac);
  // With neither bit set, an unexpected answer falls through and is accepted as if expected. A
  // later answer from the originally asked MAC then counts as spoofing.
  if (!expected && (unsolicited & (kArpUnsolicitedVerify | kArpUnsolicitedBlock)) != 0) {
    // A directed request answered by another MAC than the one asked.
    *send_request = (unsolicited & kArpUnsolicitedVerify) != 0;
    // Removing the entry lets the verification request, which is sent after the lock is released,
    // record a fresh resolving entry for the same requester.
    if ((unsolicited & kArpUnsolicitedBlock) != 0) *action = kIdsActionDrop;
    *remove = true;
    return;
  }
  // The first acceptable answer fixes the MAC that later replies are held to.
  entry->flags |= kArpEntryAnswered;
  std::memcpy(entry->mac, info->sender_mac, kArpMacLength);
}

// The host of `key` when it exists, referenced.
IDSRemoteHost* existing_host(const IDSHostKey* key) {
  IDSRemoteHost* host = nullptr;
  // Any failure of the lookup is read as no host. A found host carries a reference that the caller
  // releases.
  return NT_SUCCESS(IDSFindRemoteHost(key, &host)) ? host : nullptr;
}

// Finds or makes the host of `key`; false (counted or logged) when there is none.
bool made_host(const IDSHostKey* key, IDSRemoteHost** host, NTSTATUS* status) {
  *status = AutoCreateRemoteHostObject(key, host);
  // Hitting the host cap is not treated as an error. It is counted, and the caller carries on with
  // success and no host.
  if (*status == STATUS_QUOTA_EXCEEDED) {
    IDSHostsCountCapSkip();
    *status = STATUS_SUCCESS;
    return false;
  }
  if (!NT_SUCCESS(*status)) {
    LOG_FAILED("AutoCreateRemoteHostObject", *status);
    return false;
  }
  return true;
}

ArpState* arp_state_of(IDSRemoteHost* host, NTSTATUS* status) {
  // IDSHostGetDetectorState sets *status on failure. On success, the host's slot for this detector
  // is read with acquire ordering.
  if (!IDSHostGetDetectorState(host, kIdsEventArpSpoof, status)) return nullptr;
  return static_cast<ArpState*>(host->states[kIdsEventArpSpoof].load(std::memory_order_acquire));
}

// The verification request of an unsolicited reply, from the asked host's state (made if missing).
VOID verify_reply(IDSRemoteHost** host, const IDSHostKey* asked, PVOID reply) {
  NTSTATUS status = STATUS_SUCCESS;
  // A reply whose host does not exist yet gets one made here, so the verification request can be
  // recorded in its state. The new host is returned through *host for the caller to release.
  if (*host == nullptr && !made_host(asked, host, &status)) return;
  ArpState* state = arp_state_of(*host, &status);
  if (state != nullptr) status = ArpSendVerificationRequest(state, reply);
  // A failure to get the state or to send is logged once more here, besides any log line of the
  // callees.
  if (!NT_SUCCESS(status)) LOG_ERR("Unable to send ARP request for response: %#x", static_cast<ULONG>(status));
}

}  // namespace

GVI_FIXED_ALLOC("tiAR", arp_state_blocks);
GVI_FIXED_ALLOC("tpar", arp_request_blocks);

NTSTATUS ArpStateCreate(PVOID* state) { return obj_create(&arp_state_class, state); }

bool ArpParse(PVOID packet, ArpInfo* info) {
  // Frames whose EtherType is not ARP are skipped without a log line.
  if (ExternalPacketGetEtherType(packet) != kArpEtherType) return false;
  // The ARP packet follows the 14-byte Ethernet header when the packet has one; otherwise it
  // starts the payload.
  const ULONG64 offset = ExternalPacketHasMacHeader(packet) ? kArpMacHeaderSize : 0;
  UCHAR buffer[kArpPacketSize];
  PUCHAR arp = nullptr;
  ULONG64 available = 0;
  UCHAR in_place = 0;
  // The 28 bytes are read either in place, with arp pointing into the packet, or copied into
  // buffer. A shorter packet fails here and is logged.
  const NTSTATUS status = PayloadBlockAccessEx(packet, offset, kArpPacketSize, kPacketBlockRead, buffer, sizeof buffer,
                                               &arp, &available, &in_place);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("PayloadBlockAccessEx", status);
    return false;
  }
  const USHORT protocol = read_be16(arp + kArpProtocolType);
  // Only 6-byte hardware addresses and 4-byte IPv4 addresses are accepted. The hardware type
  // itself is logged but not checked.
  if (arp[kArpHardwareLength] != kArpMacLength || protocol != kArpProtocolIPv4 || arp[kArpProtocolLength] != 4) {
    LOG_DBG2("Unsupported ARP packet (HW:%u(%u); PT:%u(%u))", read_be16(arp + kArpHardwareType),
             arp[kArpHardwareLength], protocol, arp[kArpProtocolLength]);
    return false;
  }
  const USHORT opcode = read_be16(arp + kArpOpcode);
  // Opcodes other than 1 and 2, such as 4 or 0, are rejected with a dbg2 line.
  if (opcode != kArpOpRequest && opcode != kArpOpReply) {
    LOG_DBG2("Unsupported ARP packet (Opcode:%u)", opcode);
    return false;
  }
  *info = {};
  std::memcpy(info->sender_mac, arp + kArpSenderMac, kArpMacLength);
  info->sender = ipv4_key(arp + kArpSenderIp);
  std::memcpy(info->target_mac, arp + kArpTargetMac, kArpMacLength);
  info->target = ipv4_key(arp + kArpTargetIp);
  if (opcode == kArpOpRequest) {
    info->flags = kArpInfoRequest;
    UCHAR destination[kArpMacLength];
    UCHAR source[kArpMacLength];
    frame_macs(packet, destination, source);
    // A request is resolving when it went to the broadcast MAC, which is checked only with a MAC
    // header, or when its target MAC is all zero. A directed request names the MAC it expects.
    if ((offset != 0 && same_mac(destination, kArpBroadcast)) || same_mac(info->target_mac, kArpNoMac)) {
      info->flags |= kArpInfoResolution;
    }
  }
  return true;
}

NTSTATUS ArpRecordRequest(ArpState* state, const ArpInfo* info, LONG64 time, bool locked) {
  // The initial value matters only when this function takes the lock itself.
  KIRQL irql = PASSIVE_LEVEL;
  // locked is true when called from ArpSpoofCheck, which already holds this non-recursive
  // spinlock.
  if (!locked) KeAcquireSpinLock(&state->lock, &irql);
  IDSIndexedEntry* links = nullptr;
  // Entries are keyed by the request's sender address: one entry per requester, and a repeated
  // request refreshes it.
  const NTSTATUS status = IDSEntryIndexFindOrAdd(&state->entries, &arp_request_class, &info->sender, &links);
  if (NT_SUCCESS(status)) {
    ArpRequestEntry* const entry = request_of(links);
    // A refresh resets the time, clears kArpEntryAnswered and replaces the expected MAC, so an
    // earlier answer no longer binds.
    entry->time = time;
    std::memcpy(entry->requester_mac, info->sender_mac, kArpMacLength);
    const bool resolution = (info->flags & kArpInfoResolution) != 0;
    entry->flags = resolution ? kArpEntryResolution : 0;
    // A resolving request stores zeros, which judge_reply ignores through kArpEntryResolution. A
    // directed request stores its target MAC as the expected answer.
    std::memcpy(entry->mac, resolution ? kArpNoMac : info->target_mac, kArpMacLength);
  }
  if (!locked) KeReleaseSpinLock(&state->lock, irql);
  return status;
}

NTSTATUS ArpSpoofCheck(ArpState* state, PVOID packet, const IDSHostKey* asked, const ArpInfo* info, const UCHAR* config,
                       ULONG* action, bool* send_request, ArpSpoofEventData* event) {
  *action = 0;
  *send_request = false;
  *event = {};
  const LONG64 now = IDSNow();
  NTSTATUS status = STATUS_SUCCESS;
  KIRQL irql;
  KeAcquireSpinLock(&state->lock, &irql);
  // Expired entries are taken out first, so a reply is judged only against requests still within
  // their lifetime.
  IDSIndexedEntry* gone = expire_requests(state, now);
  if ((info->flags & kArpInfoRequest) != 0) {
    status = ArpRecordRequest(state, info, now, true);
  } else if (ArpRequestEntry* const entry = find_request(state, info->target); entry == nullptr) {
    const UCHAR unsolicited = config[kArpCfgUnsolicited];
    *send_request = (unsolicited & kArpUnsolicitedVerify) != 0;
    if ((unsolicited & kArpUnsolicitedBlock) != 0) *action = kIdsActionDrop;
  } else {
    bool remove = false;
    judge_reply(entry, packet, asked, info, config, action, send_request, event, &remove);
    // The removed entry joins the expired list, so it is freed along with them once the lock is
    // released.
    if (remove) {
      IDSEntryIndexRemove(&state->entries, &entry->links);
      entry->links.next = gone;
      gone = &entry->links;
    }
  }
  KeReleaseSpinLock(&state->lock, irql);
  // Freeing happens only after the spinlock is released.
  IDSEntryIndexFree(&arp_request_class, gone);
  return status;
}

NTSTATUS PrepareARPRequestPacket(PVOID reply, LinearDataBufferPacket** packet, PVOID* adapter) {
  *packet = nullptr;
  *adapter = nullptr;
  // Without an Ethernet header there is no destination MAC to compare and no frame to copy, so no
  // request is built.
  if (!ExternalPacketHasMacHeader(reply)) return STATUS_NOT_SUPPORTED;
  UCHAR buffer[kArpFrameSize];
  PUCHAR frame = nullptr;
  ULONG64 available = 0;
  UCHAR in_place = 0;
  NTSTATUS status = PayloadBlockAccessEx(reply, 0, kArpFrameSize, kPacketBlockRead, buffer, sizeof buffer, &frame,
                                         &available, &in_place);
  if (!NT_SUCCESS(status)) return status;
  const ExternalPacketOps* ops = ExternalPacketOpsOf(reply);
  if (ops->GetAdapter == nullptr) return STATUS_NOT_IMPLEMENTED;
  PVOID source = nullptr;
  // The adapter comes back referenced. Every return after this point, except the final success,
  // releases it.
  status = ops->GetAdapter(reply, TRUE, &source);
  if (!NT_SUCCESS(status)) return status;
  if (source == nullptr) return STATUS_NOT_FOUND;
  ULONG length = 0;
  const UCHAR* own = gExternalAdaptOps.ExternalAdaptGetMacAddress(source, &length);
  // Only a reply addressed to this adapter's own 6-byte MAC is verified. Otherwise the result is
  // success with nothing to send.
  if (own == nullptr || length != kArpMacLength || !same_mac(own, frame)) {
    LOG_INFO("ARP request for this response will not be sent, because DestMAC != AdapterMAC");
    gExternalAdaptOps.ExternalAdaptRelease(&source);
    return STATUS_SUCCESS;
  }
  LinearDataBufferPacket* made = nullptr;
  status = LinearDataBufferPacketWrapper_Create(0, kArpRequestFrameSize, kArpRequestFrameSize, nullptr, nullptr, &made);
  if (!NT_SUCCESS(status)) {
    gExternalAdaptOps.ExternalAdaptRelease(&source);
    return status;
  }
  UCHAR* out = made->data;
  const UCHAR* in_arp = frame + kArpMacHeaderSize;
  std::memset(out, 0, kArpRequestFrameSize);
  // Ethernet header: broadcast destination, the adapter's own MAC as source, and EtherType 0x0806
  // big-endian at bytes 12 and 13.
  std::memcpy(out, kArpBroadcast, kArpMacLength);
  std::memcpy(out + kArpMacLength, own, kArpMacLength);
  out[12] = static_cast<UCHAR>(kArpEtherType >> 8);
  out[13] = static_cast<UCHAR>(kArpEtherType);
  UCHAR* arp = out + kArpMacHeaderSize;
  // The opcode's high byte stays zero from the memset, and the low byte becomes 1 (request).
  std::memcpy(arp, in_arp, kArpOpcode);  // hardware and protocol types and lengths
  arp[kArpOpcode + 1] = kArpOpRequest;
  // The sender is the reply's target, i.e. this host's MAC and IP, and the target IP is the
  // reply's sender. The target MAC stays zero, which makes ArpParse mark the request as resolving.
  std::memcpy(arp + kArpSenderMac, in_arp + kArpTargetMac, kArpMacLength);
  std::memcpy(arp + kArpSenderIp, in_arp + kArpTargetIp, 4);
  std::memcpy(arp + kArpTargetIp, in_arp + kArpSenderIp, 4);
  *packet = made;
  *adapter = source;
  return STATUS_SUCCESS;
}

NTSTATUS ArpSendVerificationRequest(ArpState* state, PVOID reply) {
  LinearDataBufferPacket* request = nullptr;
  PVOID adapter = nullptr;
  NTSTATUS status = PrepareARPRequestPacket(reply, &request, &adapter);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("PrepareARPRequestPacket", status);
    return status;
  }
  // A null packet means the reply was not sent to this adapter's MAC, so there is nothing to send.
  if (request == nullptr) return STATUS_SUCCESS;
  ArpInfo info;
  // Recorded before it leaves, so that the answer finds its request.
  status = ArpParse(request, &info) ? ArpRecordRequest(state, &info, IDSNow(), false) : STATUS_INVALID_PARAMETER;
  if (NT_SUCCESS(status)) {
    status = gExternalAdaptOps.ExternalAdaptSendPacketEx != nullptr
                 ? gExternalAdaptOps.ExternalAdaptSendPacketEx(adapter, 1, request, 0, reply)
                 : STATUS_NOT_IMPLEMENTED;
    if (!NT_SUCCESS(status)) LOG_FAILED("SendPacket", status);
  }
  // The packet and the adapter are released whether or not the send succeeded.
  ExternalPacketRelease(request, 0, 0);
  gExternalAdaptOps.ExternalAdaptRelease(&adapter);
  return status;
}

// The host argument is unused; the context is the host's ArpState.
VOID ArpSpoofAge(IDSRemoteHost*, PVOID context) {
  auto* state = static_cast<ArpState*>(context);
  KIRQL irql;
  KeAcquireSpinLock(&state->lock, &irql);
  IDSIndexedEntry* const expired = expire_requests(state, IDSNow());
  KeReleaseSpinLock(&state->lock, irql);
  // As in ArpSpoofCheck, the expired entries are freed outside the lock.
  IDSEntryIndexFree(&arp_request_class, expired);
}

VOID ArpSpoofOnConfig(const IDSConfigUpdate* update) {
  // The setting is in milliseconds: 1000 becomes 1000 * kIdsMillisecond on IDSNow's clock.
  gArpRequestLifetime.store(static_cast<LONG64>(read_le32(update->current + kArpCfgRequestLifetime)) * kIdsMillisecond,
                            std::memory_order_relaxed);
}

IDS_CONFIG_SUBSCRIBER("IDSArpRequestLifetime", ArpSpoofOnConfig, kIdsSubscriberOnChange);

NTSTATUS ArpSpoofStep(IDSAnalysisContext* context, ULONG* action, IDSEventData* data) {
  ArpInfo info;
  // Frames that ArpParse rejects pass with success and are never judged.
  if (!ArpParse(context->packet, &info)) return STATUS_SUCCESS;
  const bool request = (info.flags & kArpInfoRequest) != 0;
  // Only outbound requests and inbound replies.
  if (((context->direction & 1) != 0) == request) return STATUS_SUCCESS;
  // The asked host: the target of a request (made), the sender of a reply (only looked up).
  const IDSHostKey* asked = request ? &info.target : &info.sender;
  IDSRemoteHost* host = nullptr;
  NTSTATUS status = STATUS_SUCCESS;
  if (request) {
    // A request makes the asked host when it is missing. At the host cap, made_host returns false
    // with success, so the frame passes unrecorded.
    if (!made_host(asked, &host, &status)) return status;
  } else {
    // A reply only looks up the host; if there is none, no request was ever recorded for it.
    host = existing_host(asked);
  }
  bool send_request = false;
  if (host == nullptr) {
    // A reply from a host never asked.
    const UCHAR unsolicited = context->config[kArpCfgUnsolicited];
    send_request = (unsolicited & kArpUnsolicitedVerify) != 0;
    if ((unsolicited & kArpUnsolicitedBlock) != 0) *action = kIdsActionDrop;
  } else if (ArpState* state = arp_state_of(host, &status); state != nullptr) {
    // The event is built in the context's scratch area, which the assertion shows is large enough.
    auto* event = reinterpret_cast<ArpSpoofEventData*>(context->scratch);
    static_assert(sizeof context->scratch >= sizeof(ArpSpoofEventData));
    status = ArpSpoofCheck(state, context->packet, asked, &info, context->config, action, &send_request, event);
    // ArpSpoofCheck zeroes the event and only fill_event sets its kind, so data is filled only for
    // spoofing.
    if (event->kind == kIdsDetectArpSpoof) *data = {nullptr, 0, context->scratch, sizeof(ArpSpoofEventData)};
  }
  // One verification request per reply, whichever step asked for it.
  if (NT_SUCCESS(status) && send_request) verify_reply(&host, asked, context->packet);
  // Releases the reference taken by made_host, existing_host or verify_reply.
  obj_release(host);
  return status;
}
