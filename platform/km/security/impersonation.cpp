// Subject contexts and impersonation: which tokens a thread acts with. A thread acts with its
// process's primary token unless it impersonates a client, whose token it then holds until it
// reverts or ends. Every routine here runs at PASSIVE_LEVEL only.

#include <mutex>

#include "kernel/zw_routine.h"
#include "km/security.h"
#include "km/status.h"
#include "processes/kprocess.h"
#include "processes/kthread.h"

namespace {

// Guards every thread's impersonation fields: a thread changes its own, while any thread may ask
// another's (PsReferenceImpersonationToken) or end it (the thread's process ending).
std::mutex impersonation_mutex;

// The previous token, for the caller to drop outside the lock.
PACCESS_TOKEN replace_impersonation(KTHREAD& thread, PACCESS_TOKEN token, SECURITY_IMPERSONATION_LEVEL level,
                                    BOOLEAN copy_on_open, BOOLEAN effective_only) {
  std::lock_guard lock(impersonation_mutex);
  PACCESS_TOKEN previous = thread.impersonation_token;
  thread.impersonation_token = token;
  thread.impersonation_level = level;
  thread.copy_on_open = copy_on_open;
  thread.effective_only = effective_only;
  return previous;
}

// The thread's impersonation token, referenced, with its level; null when it does not impersonate.
PACCESS_TOKEN reference_impersonation(KTHREAD& thread, SECURITY_IMPERSONATION_LEVEL* level, BOOLEAN* copy_on_open,
                                      BOOLEAN* effective_only) {
  std::lock_guard lock(impersonation_mutex);
  if (thread.impersonation_token == nullptr) return nullptr;
  ObReferenceObject(thread.impersonation_token);
  if (level != nullptr) *level = thread.impersonation_level;
  if (copy_on_open != nullptr) *copy_on_open = thread.copy_on_open;
  if (effective_only != nullptr) *effective_only = thread.effective_only;
  return thread.impersonation_token;
}

}  // namespace

namespace km {

bool end_impersonation(KTHREAD& thread) {
  PACCESS_TOKEN previous = replace_impersonation(thread, nullptr, SecurityAnonymous, FALSE, FALSE);
  if (previous == nullptr) return false;
  ObDereferenceObject(previous);
  return true;
}

}  // namespace km

extern "C" {

VOID SeCaptureSubjectContext(PSECURITY_SUBJECT_CONTEXT subject_context) {
  km::require_passive_level("SeCaptureSubjectContext");
  SECURITY_IMPERSONATION_LEVEL level = SecurityAnonymous;
  subject_context->ClientToken = reference_impersonation(km::current_thread(), &level, nullptr, nullptr);
  subject_context->ImpersonationLevel = level;
  KPROCESS* process = km::current_process();
  subject_context->PrimaryToken = process != nullptr ? PsReferencePrimaryToken(process) : nullptr;
  subject_context->ProcessAuditId = process;
}

VOID SeReleaseSubjectContext(PSECURITY_SUBJECT_CONTEXT subject_context) {
  km::require_passive_level("SeReleaseSubjectContext");
  if (subject_context->ClientToken != nullptr) ObDereferenceObject(subject_context->ClientToken);
  if (subject_context->PrimaryToken != nullptr) ObDereferenceObject(subject_context->PrimaryToken);
  subject_context->ClientToken = nullptr;
  subject_context->PrimaryToken = nullptr;
}

VOID SeLockSubjectContext(PSECURITY_SUBJECT_CONTEXT) { km::require_passive_level("SeLockSubjectContext"); }

VOID SeUnlockSubjectContext(PSECURITY_SUBJECT_CONTEXT) { km::require_passive_level("SeUnlockSubjectContext"); }

PACCESS_TOKEN PsReferencePrimaryToken(PEPROCESS process) {
  km::require_passive_level("PsReferencePrimaryToken");
  ObReferenceObject(process->token);
  return process->token;
}

VOID PsDereferencePrimaryToken(PACCESS_TOKEN primary_token) {
  km::require_passive_level("PsDereferencePrimaryToken");
  ObDereferenceObject(primary_token);
}

PACCESS_TOKEN PsReferenceImpersonationToken(PETHREAD thread, PBOOLEAN copy_on_open, PBOOLEAN effective_only,
                                            PSECURITY_IMPERSONATION_LEVEL impersonation_level) {
  km::require_passive_level("PsReferenceImpersonationToken");
  return reference_impersonation(*thread, impersonation_level, copy_on_open, effective_only);
}

VOID PsDereferenceImpersonationToken(PACCESS_TOKEN impersonation_token) {
  km::require_passive_level("PsDereferenceImpersonationToken");
  if (impersonation_token != nullptr) ObDereferenceObject(impersonation_token);
}

NTSTATUS PsImpersonateClient(PETHREAD thread, PACCESS_TOKEN token, BOOLEAN copy_on_open, BOOLEAN effective_only,
                             SECURITY_IMPERSONATION_LEVEL impersonation_level) {
  km::require_passive_level("PsImpersonateClient");
  if (thread == nullptr) return STATUS_INVALID_PARAMETER;
  if (token == nullptr) {
    km::end_impersonation(*thread);
    return STATUS_SUCCESS;
  }
  if (km::object_type_of(token) != *SeTokenObjectType) return STATUS_OBJECT_TYPE_MISMATCH;
  ObReferenceObject(token);
  PACCESS_TOKEN previous = replace_impersonation(*thread, token, impersonation_level, copy_on_open, effective_only);
  if (previous != nullptr) ObDereferenceObject(previous);
  return STATUS_SUCCESS;
}

VOID PsRevertToSelf() {
  km::require_passive_level("PsRevertToSelf");
  km::end_impersonation(km::current_thread());
}

}  // extern "C"
