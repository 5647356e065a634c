// What the files of the ALE pending module share: the pended packet, the two lists and their lock,
// the authorization pool, and the steps from the pend to the re-injection.
//
// Locks: the pended-list lock guards both lists, the re-authorization states and the stamps. It
// comes after ConnListsLock and an object's pump_lock, and it is never held across a completion, an
// injection, a wait, a drain of the pool or the release of a packet: a completion re-authorizes the
// connect on the calling thread, which comes back here through NotifyPendedPacketReauthorized.
//
// Kernel mode, up to DISPATCH_LEVEL unless said otherwise.
#pragma once

#include "ale/ale_pending.h"
#include "common/deferred_actions.h"
#include "common/objects.h"
#include "common/thread_pool.h"
#include "km/list.h"
#include "km/spinlock.h"
#include "km/thread.h"
#include "km/timer.h"
#include "ndis/ndis.h"
#include "wfp/transport_injection.h"
#include "wfp/wfp_utils.h"

// ALEPendedPacket.reauth_state
constexpr LONG kReauthNone = 0;
constexpr LONG kReauthInsideCompletion = 1;  // on the completing thread, inside the completion call
constexpr LONG kReauthOtherThread = 2;
constexpr LONG kReauthTimedOut = 3;

struct ALEPendedPacket {
  LIST_ENTRY pended_link;  // on the pended list from the pend until its work item is done
  KEVENT done_event;       // notification; reset while an authorization work item has the packet
  USHORT family;           // kNetAddrFamilyIPv4 or kNetAddrFamilyIPv6 (AF_INET, AF_INET6)
  ULONG direction;         // kPacketOutbound or kPacketInbound
  HANDLE volatile completion_context;  // the platform's, until the operation is completed
  UCHAR protocol;
  NET_BUFFER_LIST* volatile classified_list;  // referenced; may be null
  NET_BUFFER_LIST* volatile clone;            // inbound: prepared for the re-injection
  COMPARTMENT_ID compartment_id;
  UCHAR local_address[16];  // network byte order
  ULONG64 endpoint_handle;  // outbound
  UCHAR remote_address[16];  // network byte order
  SCOPE_ID remote_scope_id;  // outbound
  WSACMSGHDR* volatile control_data;  // outbound: a copy, from gTbanAlloc
  ULONG control_data_length;
  UCHAR ipsec_protected;  // inbound
  ULONG ip_header_size;   // inbound, like the three below
  ULONG transport_header_size;
  IF_INDEX interface_index;
  IF_INDEX sub_interface_index;
  LIST_ENTRY reauth_link;  // on the re-authorization list from the completion until re-injected
  ULONG64 reauth_tick;     // when it was put there
  PVOID volatile completing_thread;  // inside the platform's completion call for this packet
  LONG volatile reauth_state;        // kReauth*; changed under the lock
  UCHAR wait_for_first_classify;     // outbound: the completion waits for first_classify_finished
  KDPC dpc;
  KEVENT first_classify_finished;  // synchronization; set by the DPC once the classify returned
  ULONG64 process_id;
  ConnObj* owner;              // referenced
  LONG volatile holds_owner;   // 1 while the owner's held count counts this packet's work item
};

// ---- Module state

extern KSPIN_LOCK gPendedListLock;
extern LIST_ENTRY gPendedList;
extern LIST_ENTRY gReauthList;
extern SystemThreadPool stpAuthorizePending;
extern DeferredActionThread daALEPendingGC;

using ConstructIpHeaderRoutine = decltype(&FwpsConstructIpHeaderForTransportPacket0);
// FWPKCLNT.SYS's routine, looked up at start; null on a system without it.
extern ConstructIpHeaderRoutine gConstructIpHeaderForTransportPacket;

// Whether pending is enabled now.
BOOLEAN PendingEnabled();

// An IPv4 address given as a host-order word, as the packet keeps it: in network order in the first
// four bytes of its 16.
inline VOID StoreIPv4Address(ULONG host_order, UCHAR (&address)[16]) {
  address[0] = static_cast<UCHAR>(host_order >> 24);
  address[1] = static_cast<UCHAR>(host_order >> 16);
  address[2] = static_cast<UCHAR>(host_order >> 8);
  address[3] = static_cast<UCHAR>(host_order);
}

// Entries that know whether they are linked: a zeroed entry is on no list.
inline bool IsPacketLinked(const LIST_ENTRY* entry) { return entry->Flink != nullptr; }
inline VOID UnlinkPacket(PLIST_ENTRY entry) {
  RemoveEntryList(entry);
  entry->Flink = nullptr;
  entry->Blink = nullptr;
}

inline KIRQL LockPendedLists() {
  KIRQL irql;
  KeAcquireSpinLock(&gPendedListLock, &irql);
  return irql;
}
inline VOID UnlockPendedLists(KIRQL irql) { KeReleaseSpinLock(&gPendedListLock, irql); }

// ---- The packet (ale_pended_packet.cpp, ale_packet_capture.cpp)

// The class of ALEPendedPacket ("tWpp" blocks). Its destructor gives back the kept lists and
// control data, completes an operation still pended, drops the owner's asynchronous notification
// and the owner.
extern const ObjClass gALEPendedPacketClass;

// A packet for the classification, owned by `connection`, with its addresses, its kept list and,
// inbound, the clone to re-inject; one reference for the caller. Each refusal is logged at "err".
NTSTATUS AllocateALEPendedPacket(ConnObj* connection, const FWPS_INCOMING_VALUES0* inFixedValues,
                                 const FWPS_INCOMING_METADATA_VALUES0* inMetaValues, void* layerData,
                                 ALEPendedPacket** packet);

// ---- Authorization (ale_authorization.cpp)

// The work routine and clean-up of the authorization item; its context is the packet, with a
// reference of the item's.
VOID AuthorizePendedPacketWorkItem(PVOID context);
VOID PendedPacketWorkItemCleanup(PVOID context);
// Completes the pended operation once (nothing when it is completed already), handing the platform
// `list` (or none).
VOID CompletePendedOperation(ALEPendedPacket* packet, NET_BUFFER_LIST* list);

// ---- Re-injection (ale_reinjection.cpp)

NTSTATUS CloneAndReinjectInboundPendedPacket(ALEPendedPacket* packet);
// Writes the checksum of an IPv4 header whose checksum is 0 at the start of the list's data.
NTSTATUS FixIPv4HeaderChecksum(NET_BUFFER_LIST* list);
// Takes the packet off the re-authorization list and re-injects it when its owner is allowed;
// whoever takes it off injects it, so it goes once however many callers race.
VOID ReinjectReauthorizedPacket(ALEPendedPacket* packet);

// ---- The collector (ale_pending_gc.cpp)

// Re-injects or drops the outbound packets whose re-authorization has not come within 40 s (every
// packet with `force`), 30 at a time.
VOID CollectTimedOutPendedPackets(BOOLEAN force);
