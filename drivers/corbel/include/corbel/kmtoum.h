// Kernel-to-user messages. Corbel has no channel of its own to user mode: every message to the
// product's user-mode client (audit events, learning-mode reports, process records, session
// changes, SMB lock questions, name-resolution requests) goes through the user-control routine of
// component 1, which the outside driver Quillon registers. This is the common head of those
// messages and the request component 1 receives; Corbel's modules send through
// framework/kmtoum_send.h.
//
// Kernel mode, PASSIVE_LEVEL: component 1 may block until the client answers.
#pragma once

#include <cstddef>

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

// What component 1's user-control routine receives: request code 0, which travels in the
// routine's first (descriptor) argument as null, and a request block of one of these kinds.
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
