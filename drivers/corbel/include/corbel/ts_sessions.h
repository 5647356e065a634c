// The terminal-session monitor: for every terminal session, whether it exists and whether an
// interactive Windows user is logged on in it (logon LUID, user SID, logon SID). Each session's
// state is an immutable, reference-counted snapshot (`TSSessionInfo`) whose body is also the wire
// form the user-mode client receives; every change goes out as a `TSSessionStateChange` record in
// the kernel-to-user message KMTOUM_MSG_TS_SESSION_CHANGE.
//
// All layouts are little-endian and packed; offsets count from the start of each record.
//
// Kernel mode. The enumeration and the snapshots at PASSIVE_LEVEL or APC_LEVEL (the session
// list's lock is a fast mutex); the logoff hint at PASSIVE_LEVEL, as it reports the change.
#pragma once

#include <cstddef>

#include "common/export.h"
#include "corbel/kmtoum.h"
#include "km/security.h"
#include "km/types.h"

// Session states.
constexpr ULONG etsssSessionNotExists = 0;   // no process of the session is known to run
constexpr ULONG etsssNoWinUserLoggedOn = 1;  // the session exists, no interactive user is known
constexpr ULONG etsssWinUserLoggedOn = 2;    // an interactive user is logged on

// Change actions.
constexpr ULONG etssetSessionCreated = 0;
constexpr ULONG etssetWinUserLoggedOn = 1;
constexpr ULONG etssetWinUserLoggedOff = 2;
constexpr ULONG etssetSessionDeleted = 3;

#pragma pack(push, 4)

// One session's snapshot: the fixed part, then the user SID and the logon SID in binary form.
// SID offsets count from `variable`. The body is max(44 + L, 48) bytes, L the two SID lengths
// summed; variable_size is max(L, 4).
struct TSSessionInfo {
  ULONG64 sequence;  // drawn when the session's item is made and at each deletion
  ULONG session;
  ULONG state;
  LUID logon_id;  // 0 unless state 2
  ULONG user_sid_length;
  ULONG user_sid_offset;
  ULONG logon_sid_length;
  ULONG logon_sid_offset;
  ULONG variable_size;
  UCHAR variable[1];
};
static_assert(offsetof(TSSessionInfo, session) == 8);
static_assert(offsetof(TSSessionInfo, state) == 12);
static_assert(offsetof(TSSessionInfo, logon_id) == 16);
static_assert(offsetof(TSSessionInfo, user_sid_length) == 24);
static_assert(offsetof(TSSessionInfo, logon_sid_offset) == 36);
static_assert(offsetof(TSSessionInfo, variable_size) == 40);
static_assert(offsetof(TSSessionInfo, variable) == 44);

constexpr ULONG kTSSessionInfoFixedSize = offsetof(TSSessionInfo, variable);
constexpr ULONG kTSSessionInfoMinimumSize = 48;

// One change: the action, then whole copies of the old and the new snapshot bodies (offsets count
// from `variable`). The record is max(24 + both copies, 28) bytes; variable_size is what follows
// the fixed part.
struct TSSessionStateChange {
  ULONG action;
  ULONG old_length;
  ULONG old_offset;
  ULONG new_length;
  ULONG new_offset;
  ULONG variable_size;
  UCHAR variable[4];
};
static_assert(offsetof(TSSessionStateChange, variable) == 24);

constexpr ULONG kTSSessionStateChangeFixedSize = offsetof(TSSessionStateChange, variable);
constexpr ULONG kTSSessionStateChangeMinimumSize = 28;

// The head of KMTOUM_MSG_TS_SESSION_CHANGE; the record follows it at byte 32. The message is
// max(P + 32, 33) bytes, P = max(record size, 28); variable_size is the size less 32. The client
// answers in a 20-byte response whose first u32 must still read 20 afterwards.
struct TSSessionChangeMessage {
  KmToUmMessageHeader header;
  ULONG payload_length;  // P
  ULONG payload_offset;  // 0: the record starts right after this head
  ULONG variable_size;
};
static_assert(sizeof(TSSessionChangeMessage) == 32);

#pragma pack(pop)

constexpr ULONG kTSSessionChangeResponseSize = 20;

extern "C" {

// The numbers of the sessions whose state is not 0, up to size / 4 of them, into `sessions`
// (its first element is cleared first when size is at least 4); *needed = 4 x their count.
// STATUS_BUFFER_OVERFLOW when they do not all fit; STATUS_INVALID_PARAMETER for a null `needed`,
// or a null array with a size of 4 or more.
DRIVER_EXPORT NTSTATUS TSSessionMon_EnumSessionNums(ULONG* sessions, ULONG64 size, ULONG64* needed);

// The session's current snapshot with one reference for the caller, whatever its state, given back
// with ProcessMon_ReleaseProcess (or ReleaseAccessTokenRef). *info is cleared first;
// STATUS_NOT_FOUND for a session number the monitor has no item for.
DRIVER_EXPORT NTSTATUS TSSessionMon_GetSessionInfo(ULONG session, TSSessionInfo** info);

// An outside driver tells that the interactive user `user_sid` of session 0 has logged off; it
// takes effect only when that user is session 0's recorded one. STATUS_INVALID_PARAMETER for a
// null or malformed SID.
DRIVER_EXPORT NTSTATUS TSSessionMon_LogoffHint(PSID user_sid);

}  // extern "C"
