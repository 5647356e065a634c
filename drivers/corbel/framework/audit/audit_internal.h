// The text line of an audit record, formatted apart from the writer so that tests reach it.
//
// Kernel mode, any IRQL (formatting only).
#pragma once

#include "corbel/net_addr.h"
#include "km/types.h"

// Room for an address text, terminator included.
constexpr ULONG kAuditAddressChars = 48;

// The address as the line shows it: "10.0.0.1", "[2001:db8::1]", "<unspecified>" or
// "<Unsupported address family>".
VOID AuditAddressText(const NetAddr& address, WCHAR (&text)[kAuditAddressChars]);

// The bytes of the work block AuditFormatLine needs at `line`.
SIZE_T AuditLineBufferBytes();

// Formats the line of the message payload `payload` into `line` (a block of AuditLineBufferBytes
// bytes: the line of at most kAuditLineChars - 1 characters, zero-terminated, and room for the
// cleaned texts) and its length in characters into *length. Characters below U+0020 in the texts
// show as "?"; when the line would not fit, the object, subject, optional text and command are
// shortened alike, each shortened one ending in "...". `text_measured`: the optional text is
// shown (it was zero-terminated). STATUS_BUFFER_OVERFLOW when even shortened texts cannot fit.
NTSTATUS AuditFormatLine(const UCHAR* payload, bool text_measured, WCHAR* line, ULONG* length);
