// The telemetry bases: network endpoints of operating-system telemetry, as lists of IPv4 and IPv6
// addresses and ranges and lists of DNS names, and the action that a configuration's
// intrusion-detection settings give a connection to one of them. The connection manager asks for
// each new outbound connection whether its remote address is listed; the HTTP handler asks the
// same of host names.
//
// Kernel mode, up to DISPATCH_LEVEL, on the caller's reference to the configuration.
#pragma once

#include "common/export.h"
#include "corbel/net_addr.h"
#include "km/types.h"

struct AuthModCfg;

// The action bits of a hit (the IDSConfig's u32 at offset 208).
constexpr ULONG kTelemetryActionAudit = 0x1;
constexpr ULONG kTelemetryActionBlock = 0x6;  // either bit blocks

// A hit's list entry is the address of the matched list's name, a counted 8-bit string inside the
// base that the configuration holds: valid while the caller holds the configuration.
inline const ANSI_STRING* WinTMBases_EntryName(ULONG64 entry) { return reinterpret_cast<const ANSI_STRING*>(entry); }

extern "C" {

// FALSE when `address` (of `family`, kNetAddrFamily*) lies in a telemetry address list: *action gets
// the configured action and *entry (when given) the list's entry. TRUE when it does not, when the
// configuration's IDSConfig byte 207 lacks bit 0 (the bases on) or bit 1 (addresses checked), or
// when the configuration holds no address list: *action 0 and *entry 0. A null configuration or
// address is allowed; a null output is not written.
DRIVER_EXPORT BOOLEAN WinTMBases_CheckAddrEx(AuthModCfg* cfg, USHORT family, const NetAddr* address, ULONG* action,
                                             ULONG64* entry);

// The same for a DNS name (`length` 8-bit characters, compared byte for byte) against the DNS
// lists, in list order, with bit 2 of byte 207 (names checked). A name matches a listed name with
// the exact flag when it is that name, and one with the end flag when it ends with it (no dot is
// required before it). An empty name is allowed.
DRIVER_EXPORT BOOLEAN WinTMBases_CheckDNSName(AuthModCfg* cfg, const UCHAR* name, ULONG64 length, ULONG* action,
                                              ULONG64* entry);

}  // extern "C"
