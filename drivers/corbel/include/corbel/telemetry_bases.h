// The telemetry bases: network endpoints of operating-system telemetry, and the action that a
// configuration's intrusion-detection settings give a connection to one of them. The connection
// manager asks for each new outbound connection whether its remote address is listed. Until the
// bases are built, no address is listed.
//
// Kernel mode, up to DISPATCH_LEVEL, on the caller's reference to the configuration.
#pragma once

#include "common/export.h"
#include "corbel/net_addr.h"
#include "km/types.h"

struct AuthModCfg;

// The action bits of a hit.
constexpr ULONG kTelemetryActionAudit = 0x1;
constexpr ULONG kTelemetryActionBlock = 0x6;  // either bit blocks

extern "C" {

// FALSE when `address` (of `family`, kNetAddrFamily*) is a listed endpoint: *action gets the
// configured action and *detail the matched list's text, valid while `cfg` is held. TRUE when it
// is not listed: *action 0 and *detail empty. Null outputs are not written.
DRIVER_EXPORT BOOLEAN WinTMBases_CheckAddrEx(AuthModCfg* cfg, USHORT family, const NetAddr* address, ULONG* action,
                                             UNICODE_STRING* detail);

}  // extern "C"
