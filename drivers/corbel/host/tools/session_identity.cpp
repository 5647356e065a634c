// The session identity of an access token, of a process, of the current thread's process and of
// the client the current thread impersonates: the key by which connections, processes, logon
// sessions and SMB locks are attributed to a user session.
//
// Kernel mode, PASSIVE_LEVEL: above it every query fails with STATUS_INVALID_LEVEL, except that of
// a process the process monitor knows with its record, which comes from the record at up to
// DISPATCH_LEVEL. Stateless.

#include <cstring>

#include "common/log.h"
#include "corbel/process_monitor.h"
#include "corbel/tools.h"
#include "km/irql.h"
#include "km/pool.h"
#include "km/process.h"
#include "km/security.h"
#include "km/status.h"

namespace {

// The token sources of system and service logons: in session 0 they make a service identity.
constexpr char kSystemSource[TOKEN_SOURCE_LENGTH] = {'*', 'S', 'Y', 'S', 'T', 'E', 'M', '*'};
constexpr char kAdvapiSource[TOKEN_SOURCE_LENGTH] = {'A', 'd', 'v', 'a', 'p', 'i', ' ', ' '};

bool is_service_source(const TOKEN_SOURCE* source) {
  return std::memcmp(source->SourceName, kSystemSource, TOKEN_SOURCE_LENGTH) == 0 ||
         std::memcmp(source->SourceName, kAdvapiSource, TOKEN_SOURCE_LENGTH) == 0;
}

// False, with the routine's line at "dbg", above PASSIVE_LEVEL.
bool at_passive_level(const char* routine) {
  const KIRQL irql = KeGetCurrentIrql();
  if (irql == PASSIVE_LEVEL) return true;
  LOG_DBG("%s - irql is high (%u)", routine, static_cast<unsigned>(irql));
  return false;
}

}  // namespace

NTSTATUS Tools_GetTokenSessionID(PACCESS_TOKEN token, SessionIdentity* identity) {
  if (!at_passive_level("Tools_GetTokenSessionID")) return STATUS_INVALID_LEVEL;
  if (token == nullptr || identity == nullptr) return STATUS_INVALID_PARAMETER;
  ULONG session_id = 0;
  NTSTATUS status = SeQueryInformationToken(token, TokenSessionId, reinterpret_cast<PVOID*>(&session_id));
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("SeQueryInformationToken(TokenSessionId)", status);
    return status;
  }
  PVOID source = nullptr;
  status = SeQueryInformationToken(token, TokenSource, &source);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("SeQueryInformationToken(TokenSource)", status);
    return status;
  }
  const bool service = session_id == 0 && is_service_source(static_cast<const TOKEN_SOURCE*>(source));
  *identity = {service ? kSessionKindService : kSessionKindUser, session_id, 0};
  ExFreePool(source);
  return STATUS_SUCCESS;
}

namespace {

// The session identity of a process the process monitor knows, from its record: usable at any
// IRQL up to DISPATCH_LEVEL. False for a process it does not know or whose record is not built.
bool session_from_monitor(HANDLE process_id, SessionIdentity* identity) {
  ProcessMonInfo* process = nullptr;
  if (!NT_SUCCESS(ProcessMon_LookupProcessByPID(reinterpret_cast<ULONG64>(process_id), &process))) return false;
  NTSTATUS status = ProcessMonInfo_GetProcessSessionID(process, identity);
  if (!NT_SUCCESS(status)) LOG_FAILED("ProcessMonInfo_GetProcessSessionID", status);
  ProcessMon_ReleaseProcess(reinterpret_cast<PVOID*>(&process));
  return NT_SUCCESS(status);
}

// The session identity of a process from its primary token, at PASSIVE_LEVEL.
NTSTATUS session_from_token(HANDLE process_id, SessionIdentity* identity) {
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
  CLIENT_ID client_id = {process_id, nullptr};
  HANDLE handle;
  NTSTATUS status = ZwOpenProcess(&handle, PROCESS_QUERY_INFORMATION, &attributes, &client_id);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("ZwOpenProcess", status);
    return status;
  }
  PVOID process;
  status = ObReferenceObjectByHandle(handle, PROCESS_QUERY_INFORMATION, *PsProcessType, KernelMode, &process, nullptr);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("ObReferenceObjectByHandle", status);
  } else {
    PACCESS_TOKEN token = PsReferencePrimaryToken(static_cast<PEPROCESS>(process));
    status = Tools_GetTokenSessionID(token, identity);
    if (!NT_SUCCESS(status)) LOG_FAILED("Tools_GetTokenSessionID", status);
    PsDereferencePrimaryToken(token);
    ObDereferenceObject(process);
  }
  ZwClose(handle);
  return status;
}

}  // namespace

NTSTATUS Tools_GetProcessSessionID(HANDLE process_id, SessionIdentity* identity) {
  if (identity == nullptr) return STATUS_INVALID_PARAMETER;
  if (session_from_monitor(process_id, identity)) return STATUS_SUCCESS;
  if (!at_passive_level("Tools_GetProcessSessionID")) return STATUS_INVALID_LEVEL;
  return session_from_token(process_id, identity);
}

NTSTATUS Tools_GetCurrentSessionID(SessionIdentity* identity) {
  if (!at_passive_level("Tools_GetCurrentSessionID")) return STATUS_INVALID_LEVEL;
  if (identity == nullptr) return STATUS_INVALID_PARAMETER;
  SECURITY_SUBJECT_CONTEXT subject;
  SeCaptureSubjectContext(&subject);
  NTSTATUS status = Tools_GetTokenSessionID(subject.PrimaryToken, identity);
  SeReleaseSubjectContext(&subject);
  return status;
}

NTSTATUS Tools_GetCurrentClientSessionID(BOOLEAN allow_primary, SessionIdentity* identity) {
  if (KeGetCurrentIrql() > PASSIVE_LEVEL) return STATUS_INVALID_LEVEL;
  if (identity == nullptr) return STATUS_INVALID_PARAMETER;
  SECURITY_SUBJECT_CONTEXT subject;
  SeCaptureSubjectContext(&subject);
  PACCESS_TOKEN token = subject.ClientToken;
  if (token == nullptr && allow_primary) token = subject.PrimaryToken;
  NTSTATUS status = token != nullptr ? Tools_GetTokenSessionID(token, identity) : STATUS_NO_IMPERSONATION_TOKEN;
  SeReleaseSubjectContext(&subject);
  return status;
}
