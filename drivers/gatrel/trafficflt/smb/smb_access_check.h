// The SMB share and pipe access checks: may the user behind a stream use this share or this named
// pipe? The user is the one of the security association between the stream's two addresses (the
// anonymous user without one, or when its access token is unknown); the answer comes from the
// access rules of the service "SMBFolders" (shares, each object ending in "\") or "Pipes" (pipes,
// without a leading "\"). A decision whose rule asks for a report is reported; a check that cannot
// be made is audited (event 1, its status as four bytes of data) and denies.
//
// The check fails closed: whatever goes wrong inside it, the caller gets success and "denied", so a
// broken look-up never lets a request through and never breaks the stream.
//
// Kernel mode, up to DISPATCH_LEVEL; no state survives between calls.
#pragma once

#include "km/types.h"
#include "trafficflt/ff_stream.h"

// The services of the checks and of their reports and audits.
inline constexpr WCHAR kSmbServiceFolders[] = u"SMBFolders";
inline constexpr WCHAR kSmbServicePipes[] = u"Pipes";

// Checks `object` (may be null: no object) under the zero-terminated `service`; *denied receives 1
// when denied, 0 when allowed. Always STATUS_SUCCESS.
NTSTATUS SMBCheckAccess(FFStream* stream, PCWSTR service, const UNICODE_STRING* object, UCHAR* denied);

// Test seam: when set, SMBCheckAccess hands every check to this routine and answers as it does
// (no association, report or audit is involved); the SMB1 fuzz target decides from its input here.
using SmbAccessCheckRoutine = NTSTATUS (*)(FFStream* stream, PCWSTR service, const UNICODE_STRING* object,
                                           UCHAR* denied);
extern SmbAccessCheckRoutine gSmbAccessCheckSeam;

// Checks object + suffix (suffix may be null) under "SMBFolders", the two joined in a scratch
// buffer. Fails only when the buffer cannot be had or the joined text does not fit a counted
// string (*denied is then 1).
NTSTATUS SMBCheckAccessForObjDecorated(FFStream* stream, const UNICODE_STRING* object, PCWSTR suffix, UCHAR* denied);

// Checks a share: its name followed by "\" unless it already ends with one (Docs and Docs\ both
// give Docs\). The failures of SMBCheckAccessForObjDecorated.
NTSTATUS SMBCheckAccessForShare(FFStream* stream, const UNICODE_STRING* share, UCHAR* denied);

// Checks a pipe: its name without one leading "\" (a null name gives an empty object), under
// "Pipes". Always STATUS_SUCCESS.
NTSTATUS SMBCheckAccessForPipe(FFStream* stream, const UNICODE_STRING* pipe, UCHAR* denied);
