// Process helpers: the snapshot of the system's process list and its walk, the IDs of a process
// object, and the logon facts of a process's primary token.
//
// Kernel mode, PASSIVE_LEVEL. The resolved routines and the two SIDs are set at start and only
// read afterwards.

#include "host/process_helpers/process_helpers.h"

#include <algorithm>
#include <cstddef>

#include "common/auto_init.h"
#include "common/bytes.h"
#include "common/log.h"
#include "common/sid_helpers.h"
#include "common/utils.h"
#include "km/pool.h"
#include "km/process.h"
#include "km/rtl.h"
#include "km/status.h"
#include "process_helpers_internal.h"

namespace {

// Routines that only some systems export; looked up by name at start.
using PsGetProcessSessionIdRoutine = ULONG (*)(PEPROCESS process);
using PsGetProcessIdRoutine = HANDLE (*)(PEPROCESS process);

struct ProcessHelpers {
  PsGetProcessSessionIdRoutine get_process_session_id;
  PsGetProcessIdRoutine get_process_id;
  PSID local_sid;        // S-1-2-0
  PSID interactive_sid;  // S-1-5-4
  ProcHlpQueryRoutine query;
};

ProcessHelpers helpers = {nullptr, nullptr, nullptr, nullptr, ZwQuerySystemInformation};

// The answer starts in the MemBuf's standard block; without a size from the system it doubles up
// to this, which holds the process list of any real system many times over.
constexpr ULONG kInitialSnapshotSize = 4096;
constexpr ULONG kLargestGuessedSnapshotSize = 1024 * 1024;

constexpr ULONG kNextEntryOffsetAt = offsetof(SYSTEM_PROCESS_INFORMATION, NextEntryOffset);
constexpr ULONG kSessionIdAt = offsetof(SYSTEM_PROCESS_INFORMATION, SessionId);
constexpr ULONG kImageNameBufferAt = offsetof(SYSTEM_PROCESS_INFORMATION, ImageName) + offsetof(UNICODE_STRING, Buffer);
static_assert(kSessionIdAt + sizeof(ULONG) <= kProcessEntryFixedSize);
static_assert(kImageNameBufferAt + sizeof(PWCH) <= kProcessEntryFixedSize);

// The size of the entry at `offset` of an answer of `size` bytes: its next-entry offset, or for
// the last entry the rest of the answer. False for a malformed entry: under the fixed part, or
// running past the end. Fields are read byte by byte: nothing but these checks vouches for the
// offsets, so an entry may sit at any address.
bool process_entry_size(const UCHAR* answer, ULONG offset, ULONG size, ULONG* entry_size) {
  const ULONG rest = size - offset;
  if (rest < kProcessEntryFixedSize) return false;
  const ULONG next = read_le32(answer + offset + kNextEntryOffsetAt);
  *entry_size = next != 0 ? next : rest;
  return *entry_size >= kProcessEntryFixedSize && *entry_size <= rest;
}

// Moves an entry of `entry_size` bytes down from `from` to `to`. Its image name lies inside it and
// is pointed to by address, so the pointer moves with it.
VOID move_entry_down(UCHAR* to, const UCHAR* from, ULONG entry_size) {
  const auto start = reinterpret_cast<ULONG64>(from);
  const ULONG64 image_name = read_le64(from + kImageNameBufferAt);
  RtlMoveMemory(to, from, entry_size);
  if (image_name >= start && image_name - start < entry_size) {
    write_le64(to + kImageNameBufferAt, image_name - (start - reinterpret_cast<ULONG64>(to)));
  }
}

// Keeps the entries of one session of a whole-system answer, each moved down to follow the one
// kept before it, and returns their size. An entry keeps its next-entry offset, which is its size;
// the last one kept ends the answer with 0. The last entry of the answer keeps the rest of the
// answer, which is its size. From a malformed entry on, the answer is kept as it is behind the
// kept entries, so the walk still hands those out and then stops at it as it would have.
ULONG keep_session_entries(UCHAR* answer, ULONG size, ULONG session_id) {
  ULONG kept = 0;
  ULONG last_kept = 0;
  if (size == 0) return 0;
  for (ULONG offset = 0;;) {
    ULONG entry_size;
    if (!process_entry_size(answer, offset, size, &entry_size)) {
      RtlMoveMemory(answer + kept, answer + offset, size - offset);
      return kept + (size - offset);
    }
    const bool last = read_le32(answer + offset + kNextEntryOffsetAt) == 0;
    if (read_le32(answer + offset + kSessionIdAt) == session_id) {
      move_entry_down(answer + kept, answer + offset, entry_size);
      write_le32(answer + kept + kNextEntryOffsetAt, entry_size);
      last_kept = kept;
      kept += entry_size;
    }
    if (last) break;
    offset += entry_size;
  }
  if (kept != 0) write_le32(answer + last_kept + kNextEntryOffsetAt, 0);
  return kept;
}

// One query of the process list into the whole buffer: of one session through the
// session-limited class, or of every session.
NTSTATUS query_process_list(const ULONG* session_id, MemBuf* buffer, ULONG* returned) {
  const ULONG capacity = static_cast<ULONG>(buffer->size);
  *returned = 0;
  if (session_id == nullptr) {
    return helpers.query(SystemProcessInformation, buffer->block, capacity, returned);
  }
  SYSTEM_SESSION_PROCESS_INFORMATION request = {*session_id, capacity, buffer->block};
  return helpers.query(SystemSessionProcessInformation, &request, sizeof(request), returned);
}

// What a short buffer needs: the length the system reported, which must exceed the buffer, or
// without one twice the buffer up to kLargestGuessedSnapshotSize. False when neither gives more.
bool needed_snapshot_size(ULONG reported, ULONG64 held, ULONG* needed) {
  if (reported != 0) {
    *needed = reported;
    return reported > held;
  }
  if (held >= kLargestGuessedSnapshotSize) return false;
  *needed = static_cast<ULONG>(std::min<ULONG64>(held * 2, kLargestGuessedSnapshotSize));
  return true;
}

// The authentication LUID of the token's logon session, from its statistics.
NTSTATUS get_auth_luid_from_token(PACCESS_TOKEN token, PLUID authentication_id) {
  PVOID statistics = nullptr;
  NTSTATUS status = SeQueryInformationToken(token, TokenStatistics, &statistics);
  if (!NT_SUCCESS(status)) return status;
  *authentication_id = static_cast<PTOKEN_STATISTICS>(statistics)->AuthenticationId;
  ExFreePool(statistics);
  return STATUS_SUCCESS;
}

// The groups that make a token an interactive user's, as a scan of its enabled groups finds them.
struct InteractiveGroups {
  PSID logon_sid;
  bool local;
  bool interactive;

  bool complete() const { return logon_sid != nullptr && local && interactive; }
};

InteractiveGroups find_interactive_groups(const TOKEN_GROUPS* groups) {
  InteractiveGroups found = {nullptr, false, false};
  for (ULONG i = 0; i < groups->GroupCount && !found.complete(); ++i) {
    const SID_AND_ATTRIBUTES& group = groups->Groups[i];
    if ((group.Attributes & SE_GROUP_ENABLED) == 0) continue;
    if ((group.Attributes & SE_GROUP_LOGON_ID) != 0) {
      if (found.logon_sid == nullptr) found.logon_sid = group.Sid;
    } else if (RtlEqualSid(group.Sid, helpers.local_sid)) {
      found.local = true;
    } else if (RtlEqualSid(group.Sid, helpers.interactive_sid)) {
      found.interactive = true;
    }
  }
  return found;
}

// The outputs of ProcHlp_GetProcessLogonInfo for a token that is not an interactive user's.
VOID write_not_interactive(UCHAR* interactive, PLUID authentication_id, PSID* user_sid, PSID* logon_sid) {
  *interactive = 0;
  if (authentication_id != nullptr) *authentication_id = LUID{0, 0};
  if (user_sid != nullptr) *user_sid = nullptr;
  if (logon_sid != nullptr) *logon_sid = nullptr;
}

// The requested parts of an interactive user's token, written only when every one was had.
NTSTATUS write_interactive(PACCESS_TOKEN token, PSID token_logon_sid, UCHAR* interactive, PLUID authentication_id,
                           PSID* user_sid, PSID* logon_sid) {
  LUID luid = {0, 0};
  PSID user = nullptr;
  PSID logon = nullptr;
  NTSTATUS status = STATUS_SUCCESS;
  if (authentication_id != nullptr) {
    status = get_auth_luid_from_token(token, &luid);
    if (!NT_SUCCESS(status)) LOG_FAILED("get_auth_luid_from_token", status);
  }
  if (NT_SUCCESS(status) && user_sid != nullptr) {
    status = get_sid_from_token(token, &user);
    if (!NT_SUCCESS(status)) LOG_FAILED("get_sid_from_token", status);
  }
  if (NT_SUCCESS(status) && logon_sid != nullptr) {
    status = sid_copy(token_logon_sid, &logon);
    if (!NT_SUCCESS(status)) LOG_FAILED("get_sid_from_token", status);
  }
  if (!NT_SUCCESS(status)) {
    if (user != nullptr) mem_free_n(&gTbanAlloc, user);
    return status;
  }
  *interactive = 1;
  if (authentication_id != nullptr) *authentication_id = luid;
  if (user_sid != nullptr) *user_sid = user;
  if (logon_sid != nullptr) *logon_sid = logon;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS Initialize_ProcessHelpers() {
  helpers.get_process_session_id =
      reinterpret_cast<PsGetProcessSessionIdRoutine>(GetSystemRoutineByName(u"PsGetProcessSessionId"));
  helpers.get_process_id = reinterpret_cast<PsGetProcessIdRoutine>(GetSystemRoutineByName(u"PsGetProcessId"));
  SID_IDENTIFIER_AUTHORITY local_authority = SECURITY_LOCAL_SID_AUTHORITY;
  SID_IDENTIFIER_AUTHORITY nt_authority = SECURITY_NT_AUTHORITY;
  NTSTATUS status = sid_create(&helpers.local_sid, &local_authority, 1, SECURITY_LOCAL_RID);
  if (NT_SUCCESS(status)) status = sid_create(&helpers.interactive_sid, &nt_authority, 1, SECURITY_INTERACTIVE_RID);
  if (!NT_SUCCESS(status)) Cleanup_ProcessHelpers();
  return status;
}

VOID Cleanup_ProcessHelpers() {
  for (PSID* sid : {&helpers.local_sid, &helpers.interactive_sid}) {
    if (*sid != nullptr) mem_free_n(&gTbanAlloc, *sid);
    *sid = nullptr;
  }
  helpers.get_process_session_id = nullptr;
  helpers.get_process_id = nullptr;
}

GVI_MODULE("Initialize_ProcessHelpers", nullptr, Initialize_ProcessHelpers, "Cleanup_ProcessHelpers",
           Cleanup_ProcessHelpers);

NTSTATUS QueryProcessesSnapToMemBuf(const ULONG* session_id, MemBuf* buffer, PSYSTEM_PROCESS_INFORMATION* first,
                                    ULONG* size) {
  if (buffer == nullptr || first == nullptr || size == nullptr) return STATUS_INVALID_PARAMETER;
  if (buffer->block == nullptr) {
    NTSTATUS status = membuf_reserve(buffer, kInitialSnapshotSize);
    if (!NT_SUCCESS(status)) return status;
  }
  // Without the session-limited class the whole list is asked for and filtered here.
  bool filter = false;
  ULONG returned = 0;
  NTSTATUS status;
  for (;;) {
    status = query_process_list(filter ? nullptr : session_id, buffer, &returned);
    if (status == STATUS_INFO_LENGTH_MISMATCH) {
      ULONG needed;
      if (!needed_snapshot_size(returned, buffer->size, &needed)) break;
      status = membuf_reserve(buffer, needed);
      if (!NT_SUCCESS(status)) return status;
      continue;
    }
    if (status == STATUS_ACCESS_VIOLATION && session_id != nullptr && !filter) {
      filter = true;
      continue;
    }
    break;
  }
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("ZwQuerySystemInformation", status);
    return status;
  }
  if (filter) returned = keep_session_entries(static_cast<UCHAR*>(buffer->block), returned, *session_id);
  *first = returned != 0 ? static_cast<PSYSTEM_PROCESS_INFORMATION>(buffer->block) : nullptr;
  *size = returned;
  return STATUS_SUCCESS;
}

NTSTATUS ProcHlp_ForEachProcess(const ULONG* session_id, ProcHlpEntryCallback callback, PVOID context) {
  if (callback == nullptr) return STATUS_INVALID_PARAMETER;
  // Pageable: the walk runs at PASSIVE_LEVEL and a large list need not hold non-paged memory.
  MemBuf buffer = {1, nullptr, 0, nullptr};
  PSYSTEM_PROCESS_INFORMATION first;
  ULONG size;
  NTSTATUS status = QueryProcessesSnapToMemBuf(session_id, &buffer, &first, &size);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("QueryProcessesSnapToMemBuf", status);
  } else {
    auto* answer = reinterpret_cast<UCHAR*>(first);
    for (ULONG offset = 0; size != 0;) {
      ULONG entry_size;
      if (!process_entry_size(answer, offset, size, &entry_size)) {
        status = STATUS_DATA_ERROR;
        break;
      }
      UCHAR* entry = answer + offset;
      const NTSTATUS result = callback(reinterpret_cast<PSYSTEM_PROCESS_INFORMATION>(entry), entry_size, context);
      if (result < 0) {
        status = result;
        break;
      }
      if (read_le32(entry + kNextEntryOffsetAt) == 0) break;
      offset += entry_size;
    }
  }
  membuf_free(&buffer);
  return status;
}

NTSTATUS ProcHlp_GetProcessId(PEPROCESS process, ULONG64* process_id) {
  if (process == nullptr || process_id == nullptr) return STATUS_INVALID_PARAMETER;
  if (helpers.get_process_id != nullptr) {
    *process_id = reinterpret_cast<ULONG64>(helpers.get_process_id(process));
    return STATUS_SUCCESS;
  }
  if (process == PsGetCurrentProcess()) {
    *process_id = reinterpret_cast<ULONG64>(PsGetCurrentProcessId());
    return STATUS_SUCCESS;
  }
  HANDLE handle;
  NTSTATUS status =
      ObOpenObjectByPointer(process, OBJ_KERNEL_HANDLE, nullptr, GENERIC_READ, *PsProcessType, KernelMode, &handle);
  if (!NT_SUCCESS(status)) return status;
  PROCESS_BASIC_INFORMATION information;
  status = ZwQueryInformationProcess(handle, ProcessBasicInformation, &information, sizeof(information), nullptr);
  if (NT_SUCCESS(status)) *process_id = static_cast<ULONG64>(information.UniqueProcessId);
  ZwClose(handle);
  return status;
}

NTSTATUS GetProcessSessionId(PEPROCESS process, ULONG* session_id) {
  if (process == nullptr || session_id == nullptr) return STATUS_INVALID_PARAMETER;
  if (helpers.get_process_session_id != nullptr) {
    *session_id = helpers.get_process_session_id(process);
    return STATUS_SUCCESS;
  }
  PACCESS_TOKEN token = PsReferencePrimaryToken(process);
  ULONG token_session_id = 0;
  NTSTATUS status = SeQueryInformationToken(token, TokenSessionId, reinterpret_cast<PVOID*>(&token_session_id));
  if (NT_SUCCESS(status)) {
    *session_id = token_session_id;
  } else {
    LOG_FAILED("SeQueryInformationToken(TokenSessionId)", status);
  }
  PsDereferencePrimaryToken(token);
  return status;
}

NTSTATUS ProcHlp_GetProcessLogonInfo(PEPROCESS process, UCHAR* interactive, PLUID authentication_id, PSID* user_sid,
                                     PSID* logon_sid) {
  if (process == nullptr || interactive == nullptr) return STATUS_INVALID_PARAMETER;
  PACCESS_TOKEN token = PsReferencePrimaryToken(process);
  PVOID groups = nullptr;
  NTSTATUS status = SeQueryInformationToken(token, TokenGroups, &groups);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("SeQueryInformationToken(TokenGroups)", status);
  } else {
    const InteractiveGroups found = find_interactive_groups(static_cast<const TOKEN_GROUPS*>(groups));
    if (found.complete()) {
      status = write_interactive(token, found.logon_sid, interactive, authentication_id, user_sid, logon_sid);
    } else {
      write_not_interactive(interactive, authentication_id, user_sid, logon_sid);
    }
    ExFreePool(groups);
  }
  PsDereferencePrimaryToken(token);
  return status;
}

ProcHlpQueryRoutine ProcHlp_SetQueryRoutineForTesting(ProcHlpQueryRoutine routine) {
  const ProcHlpQueryRoutine replaced = helpers.query;
  helpers.query = routine != nullptr ? routine : ZwQuerySystemInformation;
  return replaced;
}
