// Kernel-to-user messages. Corbel has no channel of its own to user mode: every message to the
// product's user-mode client (audit events, learning-mode reports, process records, session
// changes, SMB lock questions, name-resolution requests) goes through the user-control routine of
// component 1, which the outside driver Quillon registers. This is the common head of those
// messages and the request component 1 receives; Corbel's modules send through
// framework/kmtoum_send.h.
//
// Kernel mode. Codes 0 and 1 at PASSIVE_LEVEL (component 1 may block until the client answers);
// code 2 up to DISPATCH_LEVEL: the sender may drop the last reference to its block anywhere, and
// cancelling a waiter never waits.
#pragma once

#include <cstddef>

#include "corbel/components.h"
#include "km/dispatcher.h"
#include "km/types.h"

// The start of every message; the payload follows it.
struct KmToUmMessageHeader {
  ULONG size;  // of the whole message, header included
  ULONG type;
  UCHAR zero[12];  // left zero by the sender
};
static_assert(sizeof(KmToUmMessageHeader) == 20);

// The message types Corbel sends, with whether the client answers.
constexpr ULONG KMTOUM_MSG_AUDIT = 0x5000001;               // AuditRecord, no answer
constexpr ULONG KMTOUM_MSG_LEARNING_MODE = 0xD000001;       // LearningModeMessage, no answer
constexpr ULONG KMTOUM_MSG_PROCESS_RECORD = 0x5000002;      // no answer
constexpr ULONG KMTOUM_MSG_TS_SESSION_CHANGE = 0x5010003;   // answered
constexpr ULONG KMTOUM_MSG_SMB_LOCK_INTENTION = 0x8010002;  // answered
constexpr ULONG KMTOUM_MSG_SMB_LOCK_CLEANUP = 0x8010003;    // answered
constexpr ULONG KMTOUM_MSG_RESOLVE_ADDRESS = 0x9010001;     // answered with 24 bytes

// What component 1's user-control routine receives. The request code travels in the routine's
// first (descriptor) argument as a pointer-sized number, code 0 as null:
//   code 0  a KmToUmRequest (below), answered before the routine returns;
//   code 1  a KmToUmTransportBlock: send its message and, when it has a reply buffer, keep a
//           waiter that the client's reply completes later;
//   code 2  the same KmToUmTransportBlock: cancel its waiter.
constexpr ULONG KMTOUM_CODE_REQUEST = 0;
constexpr ULONG KMTOUM_CODE_SEND_ASYNC = 1;
constexpr ULONG KMTOUM_CODE_CANCEL_WAITER = 2;

inline const ComponentDescriptor* KmToUmRequestCodeArgument(ULONG code) {
  return reinterpret_cast<const ComponentDescriptor*>(static_cast<ULONG_PTR>(code));
}

// The kinds of a code-0 KmToUmRequest.
constexpr ULONG KMTOUM_REQUEST_SEND = 0;
constexpr ULONG KMTOUM_REQUEST_SUBSCRIBER_QUERY = 3;

// Kind 0. The message and the response buffer are the sender's and valid only during the call.
// A response buffer starts with a u32 holding its own size in bytes; component 1 fills it with
// the client's answer before it returns.
struct KmToUmSendPair {
  const KmToUmMessageHeader* message;
  PVOID response;  // null for a notification
};

// Kind 3: component 1 sets `subscribed` to non-zero when a user-mode client has subscribed to
// the message type.
struct KmToUmSubscriberQuery {
  ULONG message_type;
  UCHAR subscribed;
};

struct KmToUmRequest {
  ULONG kind;
  ULONG unused;
  union {
    KmToUmSendPair* send;
    KmToUmSubscriberQuery query;
  };
};
static_assert(offsetof(KmToUmRequest, send) == 8);
static_assert(offsetof(KmToUmRequest, query) == 8);

// The block of an asynchronous send (codes 1 and 2). The sender zeroes it, initialises
// `reply_event` as a notification event, fills `message` and `reply`, and keeps the block alive
// until the waiter is over (below).
//
// Code 1: component 1 numbers the message in its bytes 8-15 (a u64 in the header's zero bytes,
// which the sender reads back for its logs) and sends it. With a reply buffer it keeps a waiter:
// it sets `reply_registered` and `waiter_active` before it returns. When the client's reply comes
// it copies the reply into the reply buffer (after the buffer's u32 size field, as much as
// fits), writes `reply_status`, sets `reply_arrived` (interlocked), signals `reply_event`, and
// clears `waiter_active` (interlocked) as its last touch of the block. A failed code-1 call keeps
// no waiter. Without a reply buffer the message is a notification and no waiter is kept.
//
// Code 2: cancels the waiter; once the call returns component 1 no longer touches the block and
// a reply that comes after it is dropped. The sender may free the block once `waiter_active`
// reads 0 or a cancel returned.
struct KmToUmTransportBlock {
  ULONG64 transport[2];          // component 1's, zero when handed over
  KmToUmMessageHeader* message;  // bytes 8-15 receive the message number
  PVOID reply;                   // the reply buffer (u32 size first) or null for a notification
  volatile CHAR waiter_active;   // a reply is still awaited; read with an interlocked operation
  UCHAR reply_registered;        // component 1 kept a waiter for this send
  KEVENT reply_event;            // signalled when the reply arrived
  volatile LONG reply_arrived;   // the reply buffer holds the reply; `reply_status` is valid
  NTSTATUS reply_status;         // the status of the client's reply
  UCHAR reserved[16];            // zero; keeps the block at the size component 1 is built for
};
static_assert(offsetof(KmToUmTransportBlock, message) == 16);
static_assert(offsetof(KmToUmTransportBlock, waiter_active) == 32);
static_assert(offsetof(KmToUmTransportBlock, reply_event) == 40);
static_assert(offsetof(KmToUmTransportBlock, reply_arrived) == 64);
static_assert(sizeof(KmToUmTransportBlock) == 88);
