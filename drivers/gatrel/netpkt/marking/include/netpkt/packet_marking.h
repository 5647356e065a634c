// Packet marking: outgoing IPv4 packets labelled with a security level in an IPv4 option (type 130,
// the basic security option layout with classification byte 0xAB), and that option read from and
// taken out of incoming packets. The level is the clearance level of the user behind the packet's
// association (its access token), or, for a connection without an association, the highest level
// the peer sent on the same tracked connection. The operations are the marking row of the packet
// transforms (which has no validate step).
//
// Kernel mode, up to DISPATCH_LEVEL, on the classifying thread. Every failure leaves the packet
// untouched: the header is rebuilt in a copy and written back only at the end.
#pragma once

#include "km/types.h"

struct FilteringContext;

// The success value of GostMark_RestoreMarkedPacket when the packet carried no marking option and
// nothing changed.
constexpr NTSTATUS kGostMarkNothingRestored = 0x80;

// Adds the marking option for the association's (or the tracked connection's) mode and level as
// the last option of the IPv4 header, dropping no-operation bytes and any older marking option.
// Success with nothing done when the context's outbound packets are not protected.
// STATUS_UNSUCCESSFUL for a packet that is not IPv4 or without an association and without a
// protection mode from the tracked connection; STATUS_NOT_IMPLEMENTED for a mode other than 0 or
// 1; STATUS_INVALID_PARAMETER_1 or _2 for malformed options; STATUS_INVALID_PARAMETER_3 when the
// header would pass 60 bytes; STATUS_INVALID_PARAMETER when the datagram would pass 65535 bytes.
NTSTATUS GostMark_MarkPacket(PVOID packet, FilteringContext* filtering);
// Takes every marking option (and the no-operation bytes) out of an incoming packet's header; the
// context's transport offsets and IPv4 header pointer follow. kGostMarkNothingRestored when there
// was none; the statuses of marking for a packet that is not IPv4, a missing association and
// malformed options.
NTSTATUS GostMark_RestoreMarkedPacket(PVOID packet, FilteringContext* filtering);
// Reads the level of the last marking option in the context's IPv4 header into the context (its
// authenticated flag and authentication level); the packet is not changed. STATUS_UNSUCCESSFUL
// without an IPv4 header; STATUS_INVALID_PARAMETER_1 or _2 for malformed options.
NTSTATUS GostMark_ParseIncoming(FilteringContext* filtering);
// The sequence check of the marking row: every packet is accepted (not a replay).
NTSTATUS GostMark_CheckSequence(FilteringContext* filtering, ULONG* stop_code);
