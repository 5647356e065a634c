// What the SMB client locking tells others: the lock intention and the clean-up notice to the
// user-mode client through component 1, and the audit of a blocked access with its data.
//
// Kernel mode: the two messages at PASSIVE_LEVEL; the audit and the data up to DISPATCH_LEVEL.

#include <algorithm>

#include "common/log.h"
#include "common/memory.h"
#include "corbel/audit.h"
#include "corbel/net_addr.h"
#include "framework/kmtoum_send.h"
#include "km/rtl.h"
#include "km/status.h"
#include "smb_client_context.h"

namespace {

FixedAlloc gDataToReportBlocks = {NonPagedPool, sizeof(SMBClientDataToReport), km::pool_tag("tAsc"), kFixedAllocZero};

constexpr WCHAR kAuditService[] = u"SMBClient";
constexpr size_t kOwnerNameChars = std::size(SMBClientBlockedAccessText{}.owner_user_name) - 1;

NetAddr ipv4_net_addr(ULONG address) {
  NetAddr result = {};
  RtlCopyMemory(result.address, &address, sizeof address);  // host order, as NetAddr keeps IPv4
  result.family = kNetAddrFamilyIPv4;
  return result;
}

}  // namespace

GVI_FIXED_ALLOC("tAsc", gDataToReportBlocks);

SMBClientDataToReport* SMBClient_NewDataToReport() {
  return static_cast<SMBClientDataToReport*>(fixed_alloc(&gDataToReportBlocks));
}

NTSTATUS ReportLockIntentionToUM(ULONG server_ip, const SessionIdentity* accessing, BOOLEAN system_access,
                                 BOOLEAN change_owner) {
  SMBClientLockIntention message = {};
  message.header.size = sizeof message;
  message.header.type = KMTOUM_MSG_SMB_LOCK_INTENTION;
  message.server_ip = server_ip;
  message.accessing = *accessing;
  message.system_access = system_access ? 1 : 0;
  message.change_owner = change_owner ? 1 : 0;
  UCHAR reply[kSMBClientLockReplySize] = {};
  return KmToUmGetValidatedClientResponse(&message.header, reply, sizeof reply);
}

NTSTATUS ReportLockContextCleanup(ULONG server_ip) {
  SMBClientLockCleanupNotice message = {};
  message.header.size = sizeof message;
  message.header.type = KMTOUM_MSG_SMB_LOCK_CLEANUP;
  message.server_ip = server_ip;
  UCHAR reply[kSMBClientLockReplySize] = {};
  const ULONG size = sizeof reply;
  RtlCopyMemory(reply, &size, sizeof size);
  // Only the send counts: the client's answer is not read.
  return KmToUmGetClientResponse(&message.header, reply);
}

extern "C" VOID SMBClientReportBlockedAccess(SMBClientContext* context, const SMBClientDataToReport* data) {
  if (data == nullptr || context == nullptr) return;
  SMBClientBlockedAccessText text = {};
  text.accessing = data->accessing;
  text.owner = data->owner;
  if (data->owner_info != nullptr && data->owner_info->user_name.Buffer != nullptr) {
    const UNICODE_STRING& name = data->owner_info->user_name;
    const size_t characters = std::min<size_t>(name.Length / sizeof(WCHAR), kOwnerNameChars);
    RtlCopyMemory(text.owner_user_name, name.Buffer, characters * sizeof(WCHAR));
  }
  const NetAddr local = ipv4_net_addr(0);
  const NetAddr remote = ipv4_net_addr(context->server_ip);
  // The records' names carry a zero character after their length.
  const WCHAR* subject = data->accessing_info != nullptr ? data->accessing_info->user_name.Buffer : nullptr;
  // A text of a given length goes to the event's message only, not to the file's line.
  const AuditOptionalData optional = {reinterpret_cast<const WCHAR*>(&text), sizeof text, nullptr, 0};
  const NTSTATUS status = Audit_Access(kAuditService, nullptr, 0, &local, &remote, subject, 0, 0, &optional);
  if (!NT_SUCCESS(status)) LOG_FAILED("Audit_Access (smb client)", status);
}

extern "C" VOID SMBClientReleaseDataToReport(SMBClientDataToReport* data) {
  if (data == nullptr) return;
  LogonSession_ReleaseInfo(data->owner_info);
  LogonSession_ReleaseInfo(data->accessing_info);
  fixed_free(&gDataToReportBlocks, data);
}
