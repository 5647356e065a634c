// The re-injection of held packets: an inbound packet's clone as received, right after its
// completion; an outbound packet as sent once the platform has re-authorized its connect (or the
// collector gave up waiting). Either goes only when the owner is allowed, and once: the thread that
// takes the packet off the re-authorization list is the one that injects it.
//
// Kernel mode, up to DISPATCH_LEVEL.

#include "ale_pending_internal.h"
#include "common/log.h"
#include "km/interlocked.h"
#include "km/mdl.h"
#include "km/rtl.h"
#include "km/status.h"
#include "support/library_extensions.h"
#include "wfp/ipv4_header_checksum.h"
#include "wfp/net_buffer_lists.h"
#include "wfp/wfp_objects.h"

namespace {

// Twenty bytes is an IPv4 header without options; FixIPv4HeaderChecksum leaves any shorter mapped
// header alone.
constexpr ULONG kIPv4MinimumHeader = 20;

// True only when there is an owner and its access state reads kConnAccessAllowed. A null owner, or
// any other state such as unchecked or refused, gives false. The read takes no fence, so it is a
// snapshot that may already be stale when the caller acts on it.
bool owner_allowed(const ALEPendedPacket* packet) {
  return packet->owner != nullptr && ReadNoFence(reinterpret_cast<LONG volatile*>(&packet->owner->access_state)) ==
                                         static_cast<LONG>(kConnAccessAllowed);
}

VOID LogInjectionSkipped(ALEPendedPacket* packet) {
  LOG_DBG("Pended packet injection skipped because of inspection result (packet=%#p connObj=%#p)",
          static_cast<PVOID>(packet), static_cast<PVOID>(packet->owner));
}

// Completion of both the send and the receive injection. It frees the clone and drops the packet
// reference the injecting path took just before injecting. The list's status is read only for the
// log.
VOID OnReinjectionCompleted(PVOID context, NET_BUFFER_LIST* list, BOOLEAN) {
  LOG_DBG("Reinjection completed for packet: %#p (Status: %#x)", context,
          static_cast<ULONG>(NET_BUFFER_LIST_STATUS(list)));
  FwpsFreeCloneNetBufferList0(list, 0);
  obj_release(context);
}

// Sends a clone of classified_list, never the list itself, on the packet's endpoint with its
// remote address, scope and control data. On success the completion frees the clone and the extra
// reference. On failure both are undone here, so a caller only has to log the status.
NTSTATUS TLInspectCloneReinjectOutbound(ALEPendedPacket* packet) {
  NET_BUFFER_LIST* list = packet->classified_list;
  if (list == nullptr) return STATUS_SUCCESS;  // a connect without data: its permit is all it needs
  NET_BUFFER_LIST* clone = nullptr;
  NTSTATUS status = FwpsAllocateCloneNetBufferList0(list, nullptr, nullptr, 0, &clone);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("FwpsAllocateCloneNetBufferList0", status);
    return status;
  }
  // Clears the clone's status before it is injected; the completion logs whatever status the list
  // carries by then.
  NET_BUFFER_LIST_STATUS(clone) = STATUS_SUCCESS;
  FWPS_TRANSPORT_SEND_PARAMS0 parameters{packet->remote_address, packet->remote_scope_id, packet->control_data,
                                         packet->control_data_length};
  // Taken before the call because the completion may run before FwpsInjectTransportSendAsync0
  // returns and releases it.
  obj_addref(packet);  // the completion's
  status = FwpsInjectTransportSendAsync0(gWFPLayers.injectionHandle, nullptr, packet->endpoint_handle, 0, &parameters,
                                         packet->family, packet->compartment_id, clone, OnReinjectionCompleted, packet);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("FwpsInjectTransportSendAsync0", status);
    FwpsFreeCloneNetBufferList0(clone, 0);
    obj_release(packet);
    return status;
  }
  LOG_DBG("Reinjected outbound packet: %#p", static_cast<PVOID>(packet));
  return STATUS_SUCCESS;
}

// The 16 bytes of the address as a pended packet keeps them (network order).
VOID network_address_of(const NetAddr& address, UCHAR (&bytes)[16]) {
  // Bytes that are not written stay zero, so FindReauthorizedPacketOwner can compare all 16 bytes
  // for either family.
  RtlZeroMemory(bytes, sizeof bytes);
  if (address.family == kNetAddrFamilyIPv4) {
    ULONG host;
    RtlCopyMemory(&host, address.address, sizeof host);
    StoreIPv4Address(host, bytes);
  } else {
    RtlCopyMemory(bytes, address.address, sizeof bytes);
  }
}

}  // namespace

// Looks only at the current MDL of the first net buffer, so the header must lie in it past the
// offset. It fails only when mapping fails. It leaves alone anything that is not IPv4, that is too
// short, or whose checksum is already set.
NTSTATUS FixIPv4HeaderChecksum(NET_BUFFER_LIST* list) {
  NET_BUFFER* buffer = NET_BUFFER_LIST_FIRST_NB(list);
  if (buffer == nullptr || NET_BUFFER_CURRENT_MDL(buffer) == nullptr) return STATUS_SUCCESS;
  PMDL mdl = NET_BUFFER_CURRENT_MDL(buffer);
  const ULONG offset = NET_BUFFER_CURRENT_MDL_OFFSET(buffer);
  auto* mapped = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority | MdlMappingFlags()));
  if (mapped == nullptr) return STATUS_UNSUCCESSFUL;
  // Bytes the MDL holds past the offset; 0 when the offset lies beyond them, which avoids an
  // unsigned wrap.
  const ULONG held = MmGetMdlByteCount(mdl) > offset ? MmGetMdlByteCount(mdl) - offset : 0;
  UCHAR* header = mapped + offset;
  if (held < kIPv4MinimumHeader || (header[0] & 0xF0) != 0x40) return STATUS_SUCCESS;
  // The checksum is filled only while bytes 10–11 are both zero. The header length is IHL×4: 0x46
  // asks for 24 bytes, so an MDL holding only 20 leaves it unchanged.
  if (header[10] != 0 || header[11] != 0 || held < (header[0] & 0x0Fu) * 4u) return STATUS_SUCCESS;
  const USHORT checksum = IPv4HeaderChecksum(header);
  RtlCopyMemory(header + 10, &checksum, sizeof checksum);
  LOG_DBG("Fixed IP header checksumm");
  return STATUS_SUCCESS;
}

NTSTATUS CloneAndReinjectInboundPendedPacket(ALEPendedPacket* packet) {
  // The exchange gives the clone to exactly one caller; any later caller sees null and takes the
  // branch below.
  auto* clone = static_cast<NET_BUFFER_LIST*>(
      InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&packet->clone), nullptr));
  // A refused packet is not handed back: completed without it, the platform drops it.
  if (clone == nullptr || !owner_allowed(packet)) {
    CompletePendedOperation(packet, nullptr);
    if (clone != nullptr) {
      LogInjectionSkipped(packet);
      FwpsFreeCloneNetBufferList0(clone, 0);
    }
    return STATUS_SUCCESS;
  }
  NET_BUFFER_LIST_STATUS(clone) = STATUS_SUCCESS;
  NTSTATUS status = FixIPv4HeaderChecksum(clone);
  // A failed fix is only logged; the clone is still injected.
  if (!NT_SUCCESS(status)) LOG_FAILED("FixIPv4HeaderChecksum", status);
  // The held classification is completed with the clone before the same clone is injected, as the
  // receive path takes it.
  CompletePendedOperation(packet, clone);
  obj_addref(packet);  // the completion's
  status = FwpsInjectTransportReceiveAsync0(gWFPLayers.injectionHandle, nullptr, nullptr, 0, packet->family,
                                            packet->compartment_id, packet->interface_index,
                                            packet->sub_interface_index, clone, OnReinjectionCompleted, packet);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("FwpsInjectTransportReceiveAsync0", status);
    FwpsFreeCloneNetBufferList0(clone, 0);
    obj_release(packet);
    return status;
  }
  LOG_DBG("Reinjected inbound packet: %#p", static_cast<PVOID>(packet));
  return STATUS_SUCCESS;
}

// Only the thread that finds the packet still linked, and unlinks it under the lock, goes on to
// inject it. Every other caller returns without touching it. A packet with no owner is injected
// anyway; one with an owner is injected only when that owner is allowed.
VOID ReinjectReauthorizedPacket(ALEPendedPacket* packet) {
  LOG_DBG("Reauthorization completed for packet %#p (completion type: %d)", static_cast<PVOID>(packet),
          static_cast<int>(ReadNoFence(&packet->reauth_state)));
  const KIRQL irql = LockPendedLists();
  const bool listed = IsPacketLinked(&packet->reauth_link);
  if (listed) UnlinkPacket(&packet->reauth_link);
  UnlockPendedLists(irql);
  if (!listed) {
    LOG_DBG2("Pended packet already reinjected (packet=%#p connObj=%#p)", static_cast<PVOID>(packet),
             static_cast<PVOID>(packet->owner));
    return;
  }
  if (packet->owner == nullptr || owner_allowed(packet)) {
    NTSTATUS status = TLInspectCloneReinjectOutbound(packet);
    if (!NT_SUCCESS(status)) LOG_FAILED("TLInspectCloneReinjectOutbound", status);
  } else {
    LogInjectionSkipped(packet);
  }
  // Only the unlinking thread gets here, so the list's reference is dropped exactly once.
  obj_release(packet);  // the list's
}

// Takes the first listed packet that belongs to the connection or whose completion runs on this
// thread. A null connection matches only the latter. The compare-exchange moves reauth_state away
// from kReauthNone once; only a caller that made that move from inside the completion defers the
// injection. Any other caller injects now, and the unlink in ReinjectReauthorizedPacket keeps that
// to one injection.
VOID NotifyPendedPacketReauthorized(ConnObj* connection, BOOLEAN skip) {
  if (skip) return;
  const PVOID current = KeGetCurrentThread();
  ALEPendedPacket* found = nullptr;
  bool inside_completion = false;
  const KIRQL irql = LockPendedLists();
  for (PLIST_ENTRY link = gReauthList.Flink; link != &gReauthList; link = link->Flink) {
    ALEPendedPacket* packet = CONTAINING_RECORD(link, ALEPendedPacket, reauth_link);
    const bool completing_here = ReadPointerNoFence(&packet->completing_thread) == current;
    if ((connection == nullptr || packet->owner != connection) && !completing_here) continue;
    const LONG state = completing_here ? kReauthInsideCompletion : kReauthOtherThread;
    inside_completion = InterlockedCompareExchange(&packet->reauth_state, state, kReauthNone) == kReauthNone &&
                        state == kReauthInsideCompletion;
    // Keeps the packet alive after the lock is dropped, until the release at the end.
    obj_addref(packet);
    found = packet;
    break;
  }
  UnlockPendedLists(irql);
  if (found == nullptr) return;
  // Inside the completion the packet is re-injected once the completion has returned.
  if (!inside_completion) ReinjectReauthorizedPacket(found);
  obj_release(found);
}

// A packet matches by endpoint handle, family and all 16 remote-address bytes, but only when info
// is given and the handle is nonzero. It also matches when its completion runs on this thread.
// Packets without an owner are skipped. The first match ends the search, and its owner is
// returned, referenced for the caller, when obj_addref reports at least two references.
ConnObj* FindReauthorizedPacketOwner(ULONG64 endpoint_handle, const ConnectionInfo* info) {
  const PVOID current = KeGetCurrentThread();
  UCHAR remote[16] = {};
  if (info != nullptr) network_address_of(info->remote, remote);
  ConnObj* owner = nullptr;
  const KIRQL irql = LockPendedLists();
  for (PLIST_ENTRY link = gReauthList.Flink; link != &gReauthList; link = link->Flink) {
    ALEPendedPacket* packet = CONTAINING_RECORD(link, ALEPendedPacket, reauth_link);
    const bool same_endpoint = info != nullptr && endpoint_handle != 0 && packet->endpoint_handle == endpoint_handle &&
                               packet->family == info->remote.family &&
                               RtlCompareMemory(packet->remote_address, remote, sizeof remote) == sizeof remote;
    if (packet->owner == nullptr || (!same_endpoint && ReadPointerNoFence(&packet->completing_thread) != current)) {
      continue;
    }
    if (obj_addref(packet->owner) >= 2) owner = packet->owner;
    break;
  }
  UnlockPendedLists(irql);
  return owner;
}
