// The SMB share and pipe access checks (see smb_access_check.h).

#include "smb_access_check.h"

#include "common/log.h"
#include "common/memory.h"
#include "common/string_buffers.h"
#include "corbel/access_checks.h"
#include "corbel/audit.h"
#include "corbel/net_addr.h"
#include "km/rtl.h"
#include "km/status.h"
#include "smb_internal.h"
#include "smb_tools.h"
#include "vconn/access_subject.h"

namespace {

// Event numbers of the reports and audits.
constexpr ULONG kSmbEventDecision = 0;
constexpr ULONG kSmbEventCheckFailed = 1;

// The most bytes a counted string holds.
constexpr SIZE_T kSmbCountedStringLimit = 0xFFFE;

// What one check learns of its stream and holds (given back on every path).
struct SmbCheck {
  UCHAR inbound;
  NetAddr local;
  NetAddr remote;
  VconnPairCheck pair;
};

// A parameter of the stream; a failure logged under the parameter's name.
NTSTATUS SmbCheckParam(FFStream* stream, ULONG id, PVOID buffer, ULONG64 size) {
  const NTSTATUS status = SmbStreamGetParam(stream, id, buffer, size);
  if (NT_SUCCESS(status)) return status;
  switch (id) {
    case kFFStreamParamIsInbound:
      LOG_FAILED("ff_stream_get_connection_params(effsparamIsInbound)", status);
      break;
    case kFFStreamParamLocalAddr:
      LOG_FAILED("ff_stream_get_connection_params(effsparamLocalAddr)", status);
      break;
    default:
      LOG_FAILED("ff_stream_get_connection_params(effsparamRemoteAddr)", status);
      break;
  }
  return status;
}

// The "dbg3" line of a decision; its texts are built only here, with the level on.
VOID SmbLogDecision(PCWSTR service, const UNICODE_STRING* object, const SmbCheck& check, UCHAR allowed) {
  if (!LOG_ENABLED(LOG_LEVEL_DBG3)) return;
  UNICODE_STRING service_text;
  RtlInitUnicodeString(&service_text, service);
  MemBuf service_buffer = {};
  MemBuf object_buffer = {};
  MemBuf user_buffer = {};
  PCSTR user = "anonymous";
  if (check.pair.subject.record != nullptr) user = SmbLogUnicodeText(&check.pair.user_name, &user_buffer);
  LOG_DBG3("SMBCheckAccess: svc='%s' obj='%s' user='%s' result=%s", SmbLogUnicodeText(&service_text, &service_buffer),
           SmbLogUnicodeText(object, &object_buffer), user, allowed != 0 ? "allow" : "deny");
  membuf_free(&service_buffer);
  membuf_free(&object_buffer);
  membuf_free(&user_buffer);
}

// The check up to its verdict; a failure is logged and returned.
NTSTATUS SmbRunCheck(FFStream* stream, PCWSTR service, const UNICODE_STRING* object, SmbCheck* check, UCHAR* denied) {
  NTSTATUS status = SmbCheckParam(stream, kFFStreamParamIsInbound, &check->inbound, sizeof(check->inbound));
  if (!NT_SUCCESS(status)) return status;
  status = SmbCheckParam(stream, kFFStreamParamLocalAddr, &check->local, sizeof(check->local));
  if (!NT_SUCCESS(status)) return status;
  status = SmbCheckParam(stream, kFFStreamParamRemoteAddr, &check->remote, sizeof(check->remote));
  if (!NT_SUCCESS(status)) return status;

  const ULONG direction = check->inbound != 0 ? kVconnInbound : kVconnOutbound;
  ULONG result = kSaLookupNone;
  status = VconnLookupPairAssociation(direction, &check->local, &check->remote, &result, &check->pair.association);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("Config_Association_LookupByAddresses", status);
    return status;
  }
  ULONG64 token_id = check->pair.association != nullptr ? check->pair.association->access_token_id : 0;
  status = VconnLookupSubject(&token_id, &check->pair.subject);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("LookupAccessTokenByID", status);
    return status;
  }
  VconnCopyUserName(check->pair.subject.record, &check->pair.user_name);

  const AccessCheckRequest request = VconnCheckRequest(&check->local, &check->remote);
  UCHAR allowed = 0;
  ULONG rule_result = 0;
  status =
      Config_AccessRule_CheckEx(service, object, VconnInboundFlag(direction), &request, check->pair.subject.record,
                                nullptr, &allowed, &rule_result, nullptr, &check->pair.actions, &check->pair.closure);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("Config_AccessRule_CheckEx", status);
    return status;
  }
  *denied = allowed == 0 ? 1 : 0;
  SmbLogDecision(service, object, *check, allowed);

  if (VconnRuleAudits(check->pair.actions)) {
    const UCHAR no_data[8] = {};
    const AuditOptionalData data = {nullptr, 0, no_data, sizeof(no_data)};
    const NTSTATUS reported =
        Report_Access(service, object, kAuditInbound, &check->local, &check->remote,
                      VconnSubjectName(&check->pair.user_name), allowed, kSmbEventDecision, &data, check->pair.actions);
    if (!NT_SUCCESS(reported)) LOG_FAILED("ReportAccess", reported);
  }
  return STATUS_SUCCESS;
}

}  // namespace

SmbAccessCheckRoutine gSmbAccessCheckSeam = nullptr;

NTSTATUS SMBCheckAccess(FFStream* stream, PCWSTR service, const UNICODE_STRING* object, UCHAR* denied) {
  if (gSmbAccessCheckSeam != nullptr) return gSmbAccessCheckSeam(stream, service, object, denied);
  *denied = 1;
  SmbCheck check = {};
  const NTSTATUS status = SmbRunCheck(stream, service, object, &check, denied);
  if (!NT_SUCCESS(status)) {
    *denied = 1;
    const ULONG status_word = static_cast<ULONG>(status);
    const AuditOptionalData data = {nullptr, 0, reinterpret_cast<const UCHAR*>(&status_word), sizeof(status_word)};
    Audit_Access(service, object, kAuditInbound, &check.local, &check.remote, nullptr, 0, kSmbEventCheckFailed, &data);
    LOG_FAILED("SMBCheckAccess", status);
  }
  VconnReleasePairCheck(&check.pair);
  return STATUS_SUCCESS;
}

NTSTATUS SMBCheckAccessForObjDecorated(FFStream* stream, const UNICODE_STRING* object, PCWSTR suffix, UCHAR* denied) {
  *denied = 1;
  SIZE_T suffix_bytes = 0;
  if (suffix != nullptr) {
    while (suffix[suffix_bytes / sizeof(WCHAR)] != 0) suffix_bytes += sizeof(WCHAR);
  }
  const SIZE_T object_bytes = object != nullptr ? object->Length : 0;
  SIZE_T capacity = object_bytes + suffix_bytes;
  // What does not fit is refused by the appends below.
  if (capacity > kSmbCountedStringLimit) capacity = kSmbCountedStringLimit;
  MemBuf buffer = {};
  NTSTATUS status = membuf_reserve(&buffer, capacity + sizeof(WCHAR));
  if (!NT_SUCCESS(status)) return status;
  UNICODE_STRING decorated = {0, static_cast<USHORT>(capacity), static_cast<PWCH>(buffer.block)};
  if (object != nullptr) status = RtlAppendUnicodeStringToString(&decorated, object);
  if (NT_SUCCESS(status) && suffix != nullptr) status = RtlAppendUnicodeToString(&decorated, suffix);
  if (NT_SUCCESS(status)) {
    status = SMBCheckAccess(stream, kSmbServiceFolders, &decorated, denied);
    if (!NT_SUCCESS(status)) LOG_FAILED("SMBCheckAccess", status);
  }
  membuf_free(&buffer);
  return status;
}

NTSTATUS SMBCheckAccessForShare(FFStream* stream, const UNICODE_STRING* share, UCHAR* denied) {
  const ULONG units = share != nullptr && share->Buffer != nullptr ? share->Length / sizeof(WCHAR) : 0;
  const bool ends_with_backslash =
      share != nullptr && share->Length > 1 && units != 0 && share->Buffer[units - 1] == u'\\';
  const NTSTATUS status = SMBCheckAccessForObjDecorated(stream, share, ends_with_backslash ? nullptr : u"\\", denied);
  if (!NT_SUCCESS(status)) LOG_FAILED("SMBCheckAccessForObjDecorated", status);
  return status;
}

NTSTATUS SMBCheckAccessForPipe(FFStream* stream, const UNICODE_STRING* pipe, UCHAR* denied) {
  UNICODE_STRING object = {};
  if (pipe != nullptr) {
    object = *pipe;
    if (pipe->Length > 1 && pipe->Buffer != nullptr && pipe->Buffer[0] == u'\\') {
      object.Buffer = pipe->Buffer + 1;
      object.Length = static_cast<USHORT>(pipe->Length - sizeof(WCHAR));
      object.MaximumLength = object.Length;
    }
  }
  const NTSTATUS status = SMBCheckAccess(stream, kSmbServicePipes, &object, denied);
  if (!NT_SUCCESS(status)) LOG_FAILED("SMBCheckAccess", status);
  return status;
}
