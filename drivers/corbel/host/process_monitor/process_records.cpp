// The process records' builder: opens the process, takes its token's user, groups, session
// identity and logon user name, its image paths in three forms and its command line, and lays them
// out in one ProcessNotifyRecord (corbel/process_notify_record.h).
//
// Kernel mode, PASSIVE_LEVEL with kernel APCs enabled: it attaches to processes, impersonates and
// opens files. Everything a build takes is given back on every path.

#include "process_records.h"

#include "common/log.h"
#include "common/memory.h"
#include "corbel/logon_sessions.h"
#include "corbel/tools.h"
#include "image_paths.h"

namespace {

// Records are read by the access rules at DISPATCH_LEVEL and sent to user mode as they are.
const VarAlloc kRecordAlloc = {kVarAllocDefaultNonPaged, km::pool_tag("tpei"), NormalPoolPriority, kVarAllocZero};

// The idle process has no handle of its own; it is opened as System, or on older systems as the
// process that was System there.
constexpr ULONG64 kIdlePids[] = {4, 8};
// The system's own processes (idle, System) have no image path; they get this normalized path.
constexpr ULONG64 kLastSystemPid = 8;
constexpr WCHAR kSystemNormalizedPath[] = u"<SYSTEM>";

// What one build holds; released by release_build whatever the outcome.
struct Build {
  HANDLE process_handle;
  ULONG64 opened_pid;
  PEPROCESS process;
  PACCESS_TOKEN token;
  PTOKEN_USER user;
  PTOKEN_GROUPS groups;
  SessionIdentity identity;
  LogonSessionInfo* logon_session;
  PFILE_OBJECT file;
  PUNICODE_STRING image_path;
  PUNICODE_STRING dos_image_name;
  PUNICODE_STRING user_image_path;
  PUNICODE_STRING command_line;
  PUNICODE_STRING normalized_path;
};

VOID release_build(Build* build) {
  for (PUNICODE_STRING string : {build->image_path, build->dos_image_name, build->user_image_path, build->command_line,
                                 build->normalized_path}) {
    ProcMonString_Free(string);
  }
  if (build->file != nullptr) ObDereferenceObject(build->file);
  LogonSession_ReleaseInfo(build->logon_session);
  if (build->groups != nullptr) ExFreePool(build->groups);
  if (build->user != nullptr) ExFreePool(build->user);
  if (build->token != nullptr) PsDereferencePrimaryToken(build->token);
  if (build->process != nullptr) ObDereferenceObject(build->process);
  if (build->process_handle != nullptr) ZwClose(build->process_handle);
}

NTSTATUS open_process_by_pid(ULONG64 pid, HANDLE* handle) {
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
  CLIENT_ID client_id = {reinterpret_cast<HANDLE>(pid), nullptr};
  return ZwOpenProcess(handle, PROCESS_QUERY_INFORMATION, &attributes, &client_id);
}

// Step 1: the process's handle; for the idle process, that of the first of kIdlePids that opens.
NTSTATUS open_process(ULONG64 pid, Build* build) {
  NTSTATUS status = open_process_by_pid(pid, &build->process_handle);
  build->opened_pid = pid;
  if (pid != 0) return status;
  for (ULONG64 stand_in : kIdlePids) {
    if (NT_SUCCESS(status)) break;
    status = open_process_by_pid(stand_in, &build->process_handle);
    build->opened_pid = stand_in;
  }
  return status;
}

// Steps 2 and 3: the process object, its primary token and what the record takes of it.
NTSTATUS take_identity(PEPROCESS process, Build* build) {
  NTSTATUS status = STATUS_SUCCESS;
  if (process != nullptr) {
    ObReferenceObject(process);
    build->process = process;
  } else {
    status = PsLookupProcessByProcessId(reinterpret_cast<HANDLE>(build->opened_pid), &build->process);
    if (!NT_SUCCESS(status)) return status;
  }
  build->token = PsReferencePrimaryToken(build->process);
  status = SeQueryInformationToken(build->token, TokenUser, reinterpret_cast<PVOID*>(&build->user));
  if (!NT_SUCCESS(status)) return status;
  status = SeQueryInformationToken(build->token, TokenGroups, reinterpret_cast<PVOID*>(&build->groups));
  if (!NT_SUCCESS(status)) return status;
  status = Tools_GetTokenSessionID(build->token, &build->identity);
  if (!NT_SUCCESS(status)) return status;
  status = LogonSession_QueryInfo(&build->identity, &build->logon_session);
  if (!NT_SUCCESS(status)) LOG_FAILED("LogonSession_QueryInfo", status);
  return status;
}

// Steps 4 to 8: the paths and the command line. Each optional route that fails leaves its piece
// empty; only a process with neither a DOS name nor a user image path fails, unless it is one of
// the system's own.
NTSTATUS take_paths(ULONG64 pid, const ProcessNotifySources& sources, Build* build) {
  const PPS_CREATE_NOTIFY_INFO creation = sources.creation_info;
  if (creation != nullptr && creation->FileOpenNameAvailable && creation->ImageFileName != nullptr) {
    ProcMon_CreationImageName(creation->ImageFileName, &build->user_image_path);
  } else {
    ProcMon_ProcessParameterString(build->process, build->process_handle, ProcessParameter::ImagePathName,
                                   &build->user_image_path);
  }
  if (creation != nullptr && creation->CommandLine != nullptr) {
    ProcMonString_Create(creation->CommandLine->Buffer, creation->CommandLine->Length, &build->command_line);
  } else {
    ProcMon_ProcessParameterString(build->process, build->process_handle, ProcessParameter::CommandLine,
                                   &build->command_line);
  }

  if (creation != nullptr && creation->FileObject != nullptr) {
    ObReferenceObject(creation->FileObject);
    build->file = creation->FileObject;
  } else {
    ProcMon_ReferenceProcessFile(build->process, &build->file);
  }

  if (sources.image_name != nullptr && sources.image_name->Length != 0) {
    ProcMonString_Create(sources.image_name->Buffer, sources.image_name->Length, &build->image_path);
  } else {
    ProcMon_ImageFileName(build->file, build->process_handle, &build->image_path);
  }

  ProcMon_DosImageName(build->process, build->token, build->process_handle, build->file, build->image_path,
                       &build->dos_image_name);
  PCUNICODE_STRING user_form = build->dos_image_name != nullptr ? build->dos_image_name : build->user_image_path;
  if (user_form != nullptr) return ProcMonString_Upcase(user_form, &build->normalized_path);
  if (pid > kLastSystemPid) return STATUS_INVALID_PARAMETER;
  return ProcMonString_Create(kSystemNormalizedPath, sizeof(kSystemNormalizedPath) - sizeof(WCHAR),
                              &build->normalized_path);
}

// The bytes of a piece that may be absent.
ULONG length_of(PCUNICODE_STRING string) { return string != nullptr ? string->Length : 0; }

// The group list's size: the index, then the SIDs.
ULONG64 group_list_size(const TOKEN_GROUPS* groups) {
  ULONG64 size = 0;
  for (ULONG i = 0; i < groups->GroupCount; ++i) {
    size += sizeof(ProcessNotifyGroupIndexEntry) + RtlLengthSid(groups->Groups[i].Sid);
  }
  return size;
}

// Places pieces back to back in the variable part, each at the sum of the lengths placed before
// it, as the record's readers find them.
struct Placement {
  UCHAR* variable;
  ULONG placed;
};

VOID place(Placement* placement, ProcessNotifyPiece* piece, const VOID* data, ULONG length) {
  if (length == 0) return;
  piece->offset = placement->placed;
  piece->length = length;
  RtlCopyMemory(placement->variable + placement->placed, data, length);
  placement->placed += length;
}

VOID place_string(Placement* placement, ProcessNotifyPiece* piece, PCUNICODE_STRING string) {
  if (string != nullptr) place(placement, piece, string->Buffer, string->Length);
}

VOID place_groups(Placement* placement, ProcessNotifyGroupList* list, const TOKEN_GROUPS* groups) {
  if (groups->GroupCount == 0) return;
  const ULONG index_offset = placement->placed;
  const ULONG index_size = groups->GroupCount * static_cast<ULONG>(sizeof(ProcessNotifyGroupIndexEntry));
  placement->placed += index_size;
  for (ULONG i = 0; i < groups->GroupCount; ++i) {
    const ULONG length = RtlLengthSid(groups->Groups[i].Sid);
    const ProcessNotifyGroupIndexEntry entry = {placement->placed, length};
    RtlCopyMemory(placement->variable + index_offset + i * sizeof(entry), &entry, sizeof(entry));
    RtlCopyMemory(placement->variable + placement->placed, groups->Groups[i].Sid, length);
    placement->placed += length;
  }
  list->index_offset = index_offset;
  list->total_size = placement->placed - index_offset;
  list->count = groups->GroupCount;
}

// Steps 10: the record with its fixed fields and the pieces in the order its readers expect.
NTSTATUS lay_out(const ProcessMonInfo* process, const Build& build, ProcessNotifyRecord** out) {
  const ULONG user_sid_length = RtlLengthSid(build.user->User.Sid);
  const PCUNICODE_STRING logon_user_name = build.logon_session != nullptr ? &build.logon_session->user_name : nullptr;
  const ULONG64 variable_size = ULONG64{length_of(build.image_path)} + user_sid_length + group_list_size(build.groups) +
                                length_of(logon_user_name) + length_of(build.command_line) +
                                length_of(build.user_image_path) + length_of(build.dos_image_name) +
                                length_of(build.normalized_path);
  // A token's groups are bounded by the system far below this; a larger sum is a corrupt answer.
  if (variable_size > kVarAllocLimit) return STATUS_INVALID_PARAMETER;
  const ULONG64 record_size = sizeof(ProcessNotifyRecord) + (variable_size > 1 ? variable_size : 1);
  PVOID block;
  NTSTATUS status = mem_alloc_n(&kRecordAlloc, record_size, &block);
  if (!NT_SUCCESS(status)) return status;

  auto* record = static_cast<ProcessNotifyRecord*>(block);
  record->header.size = static_cast<ULONG>(record_size);
  record->header.type = KMTOUM_MSG_PROCESS_RECORD;
  record->running = 1;
  record->pid = static_cast<ULONG>(process->pid);
  record->parent_pid = static_cast<ULONG>(process->parent_pid);
  record->unique_pid = process->unique_pid;
  record->parent_unique_pid = process->parent_unique_pid;
  record->exit_status = STATUS_PENDING;
  record->session = build.identity;
  record->variable_size = static_cast<ULONG>(record_size - sizeof(ProcessNotifyRecord));

  Placement placement = {reinterpret_cast<UCHAR*>(record + 1), 0};
  place_string(&placement, &record->image_path, build.image_path);
  place(&placement, &record->user_sid, build.user->User.Sid, user_sid_length);
  place_groups(&placement, &record->groups, build.groups);
  place_string(&placement, &record->logon_user_name, logon_user_name);
  place_string(&placement, &record->command_line, build.command_line);
  place_string(&placement, &record->user_image_path, build.user_image_path);
  place_string(&placement, &record->dos_image_name, build.dos_image_name);
  place_string(&placement, &record->normalized_path, build.normalized_path);
  *out = record;
  return STATUS_SUCCESS;
}

// The log shows an absent piece as an empty string.
PCUNICODE_STRING shown(PCUNICODE_STRING string) {
  static const UNICODE_STRING empty = {0, 0, nullptr};
  return string != nullptr ? string : &empty;
}

}  // namespace

NTSTATUS ProcessNotifyRecord_Create(const ProcessMonInfo* process, const ProcessNotifySources& sources,
                                    ProcessNotifyRecord** record) {
  if (process == nullptr || record == nullptr) return STATUS_INVALID_PARAMETER;
  Build build = {};
  NTSTATUS status = open_process(process->pid, &build);
  if (NT_SUCCESS(status)) status = take_identity(sources.process, &build);
  if (NT_SUCCESS(status)) status = take_paths(process->pid, sources, &build);
  if (NT_SUCCESS(status)) {
    LOG_DBG(
        "Process %#Ix; ImagePath: '%wZ'; UserImagePath: '%wZ'; CmdLine: '%wZ'; DOSImageName: '%wZ'; "
        "Normalized: '%wZ'",
        static_cast<ULONG_PTR>(process->pid), shown(build.image_path), shown(build.user_image_path),
        shown(build.command_line), shown(build.dos_image_name), shown(build.normalized_path));
    status = lay_out(process, build, record);
  }
  release_build(&build);
  return status;
}

VOID ProcessNotifyRecord_Free(ProcessNotifyRecord* record) {
  if (record != nullptr) mem_free_n(&kRecordAlloc, record);
}

NTSTATUS ProcMon_BuildNotifyRecord(ProcessMonInfo* process, const ProcessNotifySources& sources) {
  if (process == nullptr) return STATUS_INVALID_PARAMETER;
  if (ReadPointerAcquire(reinterpret_cast<PVOID const volatile*>(&process->record)) != nullptr) return STATUS_SUCCESS;
  // Attaching, impersonating and opening files need both; elsewhere the object stays without one.
  if (KeGetCurrentIrql() != PASSIVE_LEVEL || KeAreAllApcsDisabled()) return STATUS_SUCCESS;
  ProcessNotifyRecord* record = nullptr;
  NTSTATUS status = ProcessNotifyRecord_Create(process, sources, &record);
  if (!NT_SUCCESS(status)) return status;
  // Only an empty slot takes the record: a reader may hold a view of one stored before.
  if (InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&process->record), record, nullptr) !=
      nullptr) {
    ProcessNotifyRecord_Free(record);
  }
  return STATUS_SUCCESS;
}
