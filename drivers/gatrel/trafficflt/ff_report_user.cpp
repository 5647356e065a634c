// The user of a connection's security association, for the stream handlers' reports.

#include "trafficflt/ff_report_user.h"

#include "common/log.h"
#include "common/objects.h"

FFReportUser::FFReportUser(UCHAR inbound, const NetAddr* local, const NetAddr* remote) {
  ULONG result = kSaLookupNone;
  const ULONG mode = inbound != 0 ? kFFReportAssociationModeInbound : kFFReportAssociationModeOutbound;
  NTSTATUS status =
      Config_Association_LookupByAddresses(mode, inbound, local, remote, 0, nullptr, &result, &association);
  if (!NT_SUCCESS(status) || (result & kSaLookupFound) == 0 || association == nullptr) return;
  const AccessTokenRecord* record = nullptr;
  if (association->access_token_id == 0) return;
  status = LookupAccessTokenByID(association->access_token_id, &record, &token);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("LookupAccessTokenByID", status);
    return;
  }
  // The copy is followed by zero bytes, so the name reads as a zero-terminated string.
  if (record != nullptr && record->user_name_length >= sizeof(WCHAR)) {
    name = reinterpret_cast<const WCHAR*>(AccessTokenRecord_VariablePart(record) + record->user_name_offset);
  }
}

FFReportUser::~FFReportUser() {
  if (token != nullptr) ReleaseAccessTokenRef(token);
  obj_release(association);
}
