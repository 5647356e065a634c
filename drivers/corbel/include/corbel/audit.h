// The audit: every decision the drivers want recorded is handed to Report_Access (or Audit_Access)
// as one event. Identical events still held are counted instead of queued again; the writer thread
// sends each queued event to the user-mode client (message KMTOUM_MSG_AUDIT through component 1),
// sounds a beep when the rule asks for one, and appends one UTF-16 text line to the file that the
// "AuditFile" value of Corbel's Parameters key names.
//
// Kernel mode: Report_Access and Audit_Access up to DISPATCH_LEVEL.
#pragma once

#include <cstddef>

#include "common/export.h"
#include "corbel/net_addr.h"
#include "km/types.h"

// The optional data of an event (all of it may be absent): a UTF-16 text and binary bytes. A text
// length of kAuditTextMeasure or more means the text is zero-terminated and is measured, its
// terminator included; only such a text appears in the file's line. The binary bytes, and a text
// of a given length, reach only the message.
struct AuditOptionalData {
  const WCHAR* text;
  ULONG64 text_length;  // bytes
  const UCHAR* binary;
  ULONG64 binary_length;  // bytes
};
static_assert(sizeof(AuditOptionalData) == 32);

constexpr ULONG64 kAuditTextMeasure = 0xFFFFFFFF;

// Report_Access flags: bit 0 the event was inbound; bit 1 is shown as "r" in the line's direction
// mark.
constexpr ULONG kAuditInbound = 0x1;
constexpr ULONG kAuditFlagR = 0x2;

// Flags of the rule's RuleActions block (its byte 16) that the audit acts on.
constexpr UCHAR kAuditActionWriteEvent = 0x01;
constexpr UCHAR kAuditActionBeep = 0x08;

extern "C" {

// One event. `service`: zero-terminated UTF-16 (at most 15 characters are kept); `object`: a
// counted UTF-16 string or null; `local`, `remote`: addresses or null (zeros); `subject`: the
// zero-terminated UTF-16 user name or null; `verdict`: non-zero allowed; `number`: an event
// number of the caller's; `optional`: see AuditOptionalData, or null; `rule_actions`: the
// matched rule's RuleActions block (its variable-part length at byte 48), or null for a block
// with only kAuditActionWriteEvent set. 0 when the event was queued or counted into an identical
// held one; STATUS_INVALID_PARAMETER for a null service name, a text or binary length without
// its data, or parts together too long for one message; the allocator's status when memory is
// short.
DRIVER_EXPORT NTSTATUS Report_Access(const WCHAR* service, PCUNICODE_STRING object, ULONG flags, const NetAddr* local,
                                     const NetAddr* remote, const WCHAR* subject, UCHAR verdict, ULONG number,
                                     const AuditOptionalData* optional, const UCHAR* rule_actions);

// Report_Access with a RuleActions block that asks only for the event to be written.
DRIVER_EXPORT NTSTATUS Audit_Access(const WCHAR* service, PCUNICODE_STRING object, ULONG flags, const NetAddr* local,
                                    const NetAddr* remote, const WCHAR* subject, UCHAR verdict, ULONG number,
                                    const AuditOptionalData* optional);

}  // extern "C"
