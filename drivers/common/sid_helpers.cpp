// SID helpers.

#include "common/sid_helpers.h"

#include <cstdarg>

#include "common/log.h"
#include "km/pool.h"
#include "km/status.h"

// Queries the token's user information, checks the SID in it with RtlValidSid and returns a copy
// from gTbanAlloc, which the caller frees with mem_free_n. *sid is cleared first, so it stays
// nullptr on every failure.
NTSTATUS get_sid_from_token(PACCESS_TOKEN token, PSID* sid) {
  if (sid != nullptr) *sid = nullptr;
  if (token == nullptr || sid == nullptr) return STATUS_INVALID_PARAMETER;
  PVOID information = nullptr;
  NTSTATUS status = SeQueryInformationToken(token, TokenUser, &information);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("SeQueryInformationToken", status);
    return status;
  }
  PSID user = static_cast<PTOKEN_USER>(information)->User.Sid;
  if (user == nullptr || !RtlValidSid(user)) {
    status = STATUS_UNSUCCESSFUL;
    LOG_ERR("User sid from token check failed: 0x%08X", static_cast<ULONG>(status));
  } else {
    status = sid_copy(user, sid);
  }
  // The queried information is freed on both paths. The returned SID is a separate copy, so it
  // outlives this block.
  ExFreePool(information);
  return status;
}

// The copy is exactly RtlLengthSid(source) bytes from gTbanAlloc. *copy is set only once the copy
// is made, so a failed allocation leaves it nullptr.
NTSTATUS sid_copy(PSID source, PSID* copy) {
  if (copy != nullptr) *copy = nullptr;
  if (source == nullptr || copy == nullptr) return STATUS_INVALID_PARAMETER;
  const ULONG length = RtlLengthSid(source);
  PVOID block;
  NTSTATUS status = mem_alloc_n(&gTbanAlloc, length, &block);
  if (!NT_SUCCESS(status)) return status;
  RtlCopySid(length, block, source);
  *copy = block;
  return STATUS_SUCCESS;
}

// Reads exactly sub_authority_count ULONG arguments after the count. The count is checked as a
// ULONG before the cast to UCHAR, so 256 is refused instead of wrapping to 0. A count of 0 gives a
// SID that holds the authority alone.
NTSTATUS sid_create(PSID* sid, PSID_IDENTIFIER_AUTHORITY authority, ULONG sub_authority_count, ...) {
  if (sid != nullptr) *sid = nullptr;
  if (sid == nullptr || authority == nullptr || sub_authority_count > SID_MAX_SUB_AUTHORITIES) {
    return STATUS_INVALID_PARAMETER;
  }
  ULONG length = RtlLengthRequiredSid(sub_authority_count);
  PVOID block;
  NTSTATUS status = mem_alloc_n(&gTbanAlloc, length, &block);
  if (!NT_SUCCESS(status)) return status;
  RtlInitializeSid(block, authority, static_cast<UCHAR>(sub_authority_count));
  va_list sub_authorities;
  va_start(sub_authorities, sub_authority_count);
  for (ULONG i = 0; i < sub_authority_count; ++i) *RtlSubAuthoritySid(block, i) = va_arg(sub_authorities, ULONG);
  va_end(sub_authorities);
  *sid = block;
  return STATUS_SUCCESS;
}
