// The held audit record and the layout of its message (the payload that follows the
// KmToUmMessageHeader), shared by the module and its tests.
#pragma once

#include <cstddef>

#include "corbel/kmtoum.h"
#include "km/types.h"

// Payload offsets (add sizeof(KmToUmMessageHeader) for the offset in the message). Integers are
// little-endian and unaligned; references are {u32 length, u32 offset} counted from the variable
// part, which holds the object name, subject, optional text, rule actions and binary data in this
// order.
namespace audit_payload {
constexpr ULONG kEventTime = 0;
constexpr ULONG kCount = 8;
constexpr ULONG kBinaryRef = 12;
constexpr ULONG kService = 20;
constexpr ULONG kServiceBytes = 32;
constexpr ULONG kFlags = 52;
constexpr ULONG kLocal = 56;
constexpr ULONG kRemote = 77;
constexpr ULONG kObjectRef = 98;
constexpr ULONG kSubjectRef = 106;
constexpr ULONG kVerdict = 114;
constexpr ULONG kNumber = 115;
constexpr ULONG kTextRef = 119;
constexpr ULONG kActionsRef = 127;
constexpr ULONG kVarLength = 135;
constexpr ULONG kVarPart = 139;
constexpr ULONG kMinimumSize = 140;
}  // namespace audit_payload

// The RuleActions block as the audit reads it.
namespace audit_actions {
constexpr ULONG kFlags = 16;
constexpr ULONG kCommandRef = 32;
constexpr ULONG kVarLength = 48;
constexpr ULONG kVarPart = 52;
constexpr ULONG kMinimumSize = 56;
}  // namespace audit_actions

struct AuditRecord {
  LIST_ENTRY bucket_link;  // hlAuditMsg's bucket chain
  LIST_ENTRY order_link;   // and its order list, newest first: the queue runs from its tail
  ULONG64 pending_time;    // system time of the first occurrence not yet reported; 0 when none
  ULONG64 tick;            // tick count when queued or last queued again
  UCHAR written;           // the writer has handled the record
  UCHAR text_measured;     // the optional text was zero-terminated and measured
  ULONG pending_count;     // occurrences not yet reported
  KmToUmMessageHeader message;
  // The payload follows.
};
static_assert(offsetof(AuditRecord, order_link) == sizeof(LIST_ENTRY));
static_assert(offsetof(AuditRecord, message) == 56 && sizeof(KmToUmMessageHeader) == 20);

constexpr ULONG kAuditRecordHead = offsetof(AuditRecord, message) + sizeof(KmToUmMessageHeader);
static_assert(kAuditRecordHead == 76);

inline UCHAR* AuditRecordPayload(AuditRecord* record) { return reinterpret_cast<UCHAR*>(record) + kAuditRecordHead; }

// The line buffer, in UTF-16 characters, terminator included.
constexpr ULONG kAuditLineChars = 1024;
