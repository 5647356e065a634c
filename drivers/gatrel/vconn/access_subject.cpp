// The association, subject and facts of access checks (see access_subject.h).

#include "vconn/access_subject.h"

#include "common/log.h"
#include "common/objects.h"
#include "common/string_buffers.h"
#include "km/status.h"

namespace {

// Config_Association_LookupByAddresses' look-up modes of the two directions.
constexpr ULONG kAssociationModeOutbound = 13;
// Only kVconnInbound takes the inbound mode; any other direction word takes the outbound one.
constexpr ULONG kAssociationModeInbound = 50;

}  // namespace

// Both outputs are cleared before the look-up, so a failing look-up starts from a null association
// and kSaLookupNone.
NTSTATUS VconnLookupPairAssociation(ULONG direction, const NetAddr* local, const NetAddr* remote, ULONG* result,
                                    SecurityAssociation** association) {
  *association = nullptr;
  *result = kSaLookupNone;
  const ULONG mode = direction == kVconnInbound ? kAssociationModeInbound : kAssociationModeOutbound;
  // The status is the look-up's own; the two middle arguments are always 0 and null.
  return Config_Association_LookupByAddresses(mode, VconnInboundFlag(direction), local, remote, 0, nullptr, result,
                                              association);
}

VOID VconnReleaseAssociation(SecurityAssociation** association) {
  // Corbel's object: its own class record frees it.
  obj_release_and_clear(reinterpret_cast<PVOID*>(association));
}

NTSTATUS VconnLookupSubject(ULONG64* token_id, VconnSubject* subject) {
  *subject = {};
  // An ID of 0 is anonymous: success with the zeroed subject and no look-up at all.
  if (*token_id == 0) return STATUS_SUCCESS;
  const NTSTATUS status = LookupAccessTokenByID(*token_id, &subject->record, &subject->token);
  // Only STATUS_NOT_FOUND is turned into anonymous; clearing the caller's ID makes its later steps
  // treat the subject as anonymous too.
  if (status == STATUS_NOT_FOUND) {
    LOG_WARN("ACCESS_CHECK: AccessToken %llu not found - processing as anonymous", *token_id);
    *token_id = 0;
    return STATUS_SUCCESS;
  }
  return status;
}

VOID VconnReleaseSubject(VconnSubject* subject) {
  // Only the token holds a reference; zeroing the subject afterwards makes a second release do
  // nothing.
  if (subject->token != nullptr) ReleaseAccessTokenRef(subject->token);
  *subject = {};
}

VOID VconnCopyUserName(const AccessTokenRecord* record, UNICODE_STRING* name) {
  *name = {};
  if (record == nullptr) return;
  const auto* characters =
      reinterpret_cast<const WCHAR*>(AccessTokenRecord_VariablePart(record) + record->user_name_offset);
  // Clearing bit 0 rounds an odd byte count down to whole characters, e.g. 7 bytes becomes 6,
  // three WCHARs.
  SIZE_T length = record->user_name_length & ~SIZE_T{1};
  // One trailing zero character is dropped: 8 bytes ending in a zero become 6.
  if (length != 0 && characters[length / sizeof(WCHAR) - 1] == 0) length -= sizeof(WCHAR);
  // Room for the terminating zero within what a counted string can describe.
  if (length > kUnicodeStringMaxBytes - sizeof(WCHAR)) length = kUnicodeStringMaxBytes - sizeof(WCHAR);
  // An empty name leaves *name zeroed and allocates nothing.
  if (length == 0) return;
  UNICODE_STRING view = {static_cast<USHORT>(length), static_cast<USHORT>(length), const_cast<WCHAR*>(characters)};
  const NTSTATUS status = ustr_dup(&view, name);
  // A failure is only logged; the caller gets no status.
  if (!NT_SUCCESS(status)) LOG_FAILED("ustr_dup", status);
}

VOID VconnReleasePairCheck(VconnPairCheck* check) {
  ustr_free(&check->user_name);
  VconnReleaseSubject(&check->subject);
  // The actions pointer is dropped before the closure runs, since the closure is what keeps the
  // RuleActions valid.
  check->actions = nullptr;
  CfgReleaseClosure_Run(&check->closure);
  VconnReleaseAssociation(&check->association);
}

AccessCheckRequest VconnCheckRequest(const NetAddr* local, const NetAddr* remote) {
  AccessCheckRequest request = {};
  request.local = local;
  request.remote = remote;
  // Any family other than IPv6 gets the IPv4 EtherType.
  request.ether_type = remote->family == kNetAddrFamilyIPv6 ? kEtherTypeIPv6 : kEtherTypeIPv4;
  return request;
}
