// The virtual connection (`VconnObj`) and what the manager's two halves call of each other: the
// lists, life and timers of the connections (vconn_*.cpp) and their decisions and user-mode
// notices (the access check, the audits, the kernel-to-user messages, learning mode).
//
// Kernel mode. Unless a routine says otherwise, up to DISPATCH_LEVEL.
#pragma once

#include "common/recursive_locks.h"
#include "common/thread_pool.h"
#include "corbel/associations.h"
#include "corbel/net_addr.h"
#include "corbel/service_ids.h"
#include "corbel/vconn_helper.h"
#include "gatrel/vconn_notices.h"
#include "km/types.h"
#include "vconn/vconn.h"

// VconnObj.field_mask and VconnCreateParams.field_mask: which creation fields are filled.
constexpr ULONG kVconnFieldKind = 0x01;
constexpr ULONG kVconnFieldDirection = 0x02;
constexpr ULONG kVconnFieldState = 0x04;
constexpr ULONG kVconnFieldClientInfo = 0x08;
constexpr ULONG kVconnFieldUserContext = 0x10;
constexpr ULONG kVconnFieldControl = 0x20;
constexpr ULONG kVconnAllFields = 0x3F;

// VconnObj.state
constexpr ULONG kVconnStateConnecting = 0;
constexpr ULONG kVconnStateEstablished = 1;

// VconnObj.kind: a datagram connection that expires when idle.
constexpr ULONG kVconnKindExpiring = 1;

// A reference-counted object of the class "tcvc"; the list, the hash lists' links and the fields
// in the order the manager lays them out.
struct VconnObj {
  LIST_ENTRY list_link;      // the manager's vconn list; reused for private lists once unlinked
  LIST_ENTRY address_link;   // hlVConnByAddr
  LIST_ENTRY cookie_link;    // hlVConnByContext
  LIST_ENTRY user_ctx_link;  // hlVConnByUserCtx
  UCHAR closed;              // set once by the close step, never cleared
  LIST_ENTRY removal_link;   // hlPendedRemovingVConnByAddr
  LIST_ENTRY removal_order;  // its order list (the list keeps insertion order)
  ULONG64 last_activity;     // tick count: construction, close, every finished notification
  ULONG field_mask;          // kVconnField*
  UCHAR protocol;
  NetAddr local;
  NetAddr remote;
  ULONG direction;      // kVconnInbound, kVconnOutbound
  volatile LONG state;  // kVconnState*; set to established with an atomic exchange
  ULONG kind;
  ConnClientInfo client;
  ULONG64 user_context;  // the transport's, printed as "UserCtx"
  ULONG64 cookie;        // the published conn_cookie
  ULONG64 serial;        // from the global counter at construction; the cookie is a copy
  ULONG wait_mode;
  UCHAR new_notice_sent;
  UCHAR close_notice_due;               // the close notice 0x2000003 is sent only when set
  volatile LONG pending_notifications;  // counted notifications not yet finished
  volatile LONG queued_work_items;      // notification work items not yet cleaned up
  UCHAR access_checked;
  UCHAR authenticated;               // the pair's association is an authenticated one
  UCHAR established_audited;         // "Connection established" was written, so "Connection closed" is due
  SecurityAssociation* association;  // referenced, from the creation access check
  UCHAR audit;                       // the matched rule asks for audit
  UCHAR allowed;                     // verdict of the creation access check
  ULONG64 token_id;                  // 0: anonymous
  UNICODE_STRING user_name;          // empty when anonymous
  RecursiveSpinLock lock;            // guards the two pointers below, nothing else
  VConnControl* control;             // referenced; detached at close
  VconnDataInspector* inspector;     // referenced, TCP only; detached at close
};

// What VconnCreateConnection gives CreateVconnConnection.
using VconnGetControlRoutine = NTSTATUS (*)(PVOID context, VConnControl** control);

struct VconnCreateParams {
  ULONG field_mask;
  UCHAR protocol;
  const NetAddr* local;
  const NetAddr* remote;
  ULONG direction;
  ULONG state;
  ULONG kind;
  const ConnClientInfo* client;
  ULONG64 user_context;
  VconnGetControlRoutine get_control;  // optional: yields a referenced control from its context
  PVOID get_control_context;
  VConnControl* control;
  ULONG wait_mode;
};

// ---- The manager's side (lists, life, timers)

// A referenced live vconn by cookie: STATUS_NOT_FOUND when none, STATUS_INVALID_PARAMETER when
// found but `vconn` is null.
NTSTATUS VconnGetConnectionStrongPtrByCookie(ULONG64 cookie, VconnObj** vconn);
// Gives back a reference the manager handed out, running the close step when only the list's
// reference is left; clears *vconn.
VOID VconnRelease(VconnObj** vconn);
// The connection's control with a new reference (its add-reference operation): STATUS_NOT_FOUND
// once detached.
NTSTATUS VconnObjGetVConnControl(VconnObj* vconn, VConnControl** control);
// Sets the vconn's last activity to the current tick count (an atomic store: the manager's timers
// read it on their own threads).
VOID VconnStampActivity(VconnObj* vconn);
// Whether the current server policy has learning mode on (bit 1 of the policy block's byte 16).
BOOLEAN VconnLearningModeOn();
// The service entries registered at early init: "TDI&WFP", "NDIS_Norm", "NDIS_Sys".
const ServiceIdEntry* VconnServiceTdiWfp();
// Logs at "info" "[<notice> notification (UserCtx: %#p; Context: %#I64x)]: local: %s:%u; remote:
// %s:%u", or ending "local address empty" (or else "remote address empty") instead of the two
// addresses when that address has no family.
VOID VconnLogNotification(const char* notice, const VconnObj* vconn);

// ---- The decision side (access check, audits, notices)

// The new-connection step VconnCreateConnection runs on a created vconn.
NTSTATUS VconnNotifyNewConnection(VconnObj* vconn, ULONG wait_mode, ULONG* notify_status,
                                  ThreadPoolWorkItem** async_item);
// "Connection closed", by the close step when the established audit was written.
VOID VconnAuditClose(VconnObj* vconn);
// Sends a notice. `done`, when given, is called with the vconn exactly once: when the notification
// object goes, or by this routine itself when it fails before an object holds it, so a counted
// notice (VconnNotificationDone) lowers the count once whatever happens. The close and removal
// notices pass no done routine and wait mode 1.
using VconnNotifyDoneRoutine = VOID (*)(VconnObj* vconn);
NTSTATUS SendUserNotification(ULONG code, VconnObj* vconn, VconnNotifyDoneRoutine done, ULONG wait_mode,
                              ULONG* notify_status, ThreadPoolWorkItem** async_item);
// Stamps the vconn's last activity and lowers its pending-notification count.
VOID VconnNotificationDone(VconnObj* vconn);

// ---- The stream provider's side

// The connection's stream-data inspector, TCP only; *inspector is cleared first and may stay null
// (no stream handler), which is success.
NTSTATUS CreateVconnDataInspectorForStreamProvider(VconnObj* vconn, VconnDataInspector** inspector);
