/*
 * Drives Corbel's access-rule checks from a test list, through Corbel's exported routines. It
 * creates one access token per listed user and, if the list has any, pushes security associations
 * that name those users. Each listed check then runs twice: once by token ID through
 * Config_AccessRule_Check, and once with the looked-up token record through
 * Config_AccessRule_CheckEx. When the second check's rule actions ask for a report, the decision
 * goes to Report_Access, and the audit file is printed at the end. Associations and tokens are
 * removed only after every check, so all checks see the same pushed state.
 */
#include "host/access_checks.h"

#include <cstdio>
#include <cstring>
#include <optional>

#include "base/text.h"
#include "corbel/access_checks.h"
#include "corbel/access_tokens.h"
#include "corbel/audit.h"
#include "corbel/driver.h"
#include "host/associations.h"
#include "inputs/list_lines.h"
#include "km/km.h"
#include "km/status.h"
#include "output/audit_file.h"
#include "records/access_tokens.h"

namespace nphost {

namespace {

// Where a rule record keeps its 16-byte identifier.
constexpr size_t kRuleIdOffset = 284;

// The user name of a token record, read by its length; empty for none.
std::u16string user_name_of(const AccessTokenRecord* record) {
  // user_name_length counts bytes, so dividing by sizeof(char16_t) gives code units, and a length
  // of 0 gives an empty string. The name's bytes start just past the fixed record head, at
  // user_name_offset.
  std::u16string name(record->user_name_length / sizeof(char16_t), u'\0');
  std::memcpy(name.data(), reinterpret_cast<const UCHAR*>(record) + sizeof *record + record->user_name_offset,
              name.size() * sizeof(char16_t));
  return name;
}

// After the audit writer's period (3 s by default; a queued record wakes it sooner), the lines of
// the file "AuditFile" names.
void print_audit_file() {
  LARGE_INTEGER period;
  // A negative QuadPart is a relative interval in 100 ns units: -35,000,000 × 100 ns is 3.5 s,
  // half a second past the writer's period.
  period.QuadPart = -35000000;  // 3.5 s
  KeDelayExecutionThread(KernelMode, FALSE, &period);
  // Empty when no audit file is configured, which is printed instead of any lines.
  const std::optional<AuditFile> file = read_audit_file();
  if (!file) {
    std::printf("nphost: no audit file set\n");
    return;
  }
  std::printf("nphost: audit file %s, %zu bytes\n", file->name.c_str(), file->bytes);
  for (const std::string& line : file->lines) std::printf("nphost:   %s\n", line.c_str());
}

// Pairs a listed user with the token ID Corbel returned. The pointer refers into list.users, so it
// is valid only while the list passed to run_access_checks lives.
struct PushedUser {
  const CheckUser* user;
  ULONG64 token_id;
};

}  // namespace

// Formats the 16 bytes at the given address as GUID text; the caller must supply at least 16
// readable bytes.
std::string guid_text(const UCHAR* bytes) { return platform::guid_text(std::span<const std::uint8_t, 16>(bytes, 16)); }

// Returns true only when every Corbel call it makes succeeds. A failure does not stop the run:
// later users, associations and checks still go ahead, and cleanup still runs.
bool run_access_checks(const DriverImage& corbel, const AccessCheckList& list) {
  auto* create = corbel.routine<decltype(CreateNewAccessToken)>("CreateNewAccessToken");
  auto* lookup = corbel.routine<decltype(LookupAccessTokenByID)>("LookupAccessTokenByID");
  auto* release = corbel.routine<decltype(ReleaseAccessTokenRef)>("ReleaseAccessTokenRef");
  auto* remove = corbel.routine<decltype(DeleteAccessTokenByID)>("DeleteAccessTokenByID");
  auto* check = corbel.routine<decltype(Config_AccessRule_Check)>("Config_AccessRule_Check");
  auto* check_ex = corbel.routine<decltype(Config_AccessRule_CheckEx)>("Config_AccessRule_CheckEx");
  auto* report_access = corbel.routine<decltype(Report_Access)>("Report_Access");
  // Counts decisions handed to Report_Access; only a nonzero count leads to the final audit-file
  // print.
  size_t reported = 0;

  bool ok = true;
  std::vector<PushedUser> pushed;
  // One token per listed user. The builder adds the name, the level and each SID in list order.
  for (const CheckUser& user : list.users) {
    access_token_records::RecordBuilder builder;
    builder.user_name(user.user_name).level(user.level);
    for (const CheckSid& sid : user.sids) {
      builder.user_sid(access_token_records::sid_bytes(sid.authority, sid.sub_authorities));
    }
    const std::vector<uint8_t> record = builder.build();
    ULONG64 id = 0;
    // id stays 0 if creation fails. Failed users are not pushed, so later checks naming them pass
    // token 0, just like an anonymous entry.
    const NTSTATUS status = create(reinterpret_cast<const AccessTokenRecord*>(record.data()), &id);
    std::printf("nphost: access token %llu for %s: 0x%08X%s\n", static_cast<unsigned long long>(id), user.name.c_str(),
                static_cast<ULONG>(status), NT_SUCCESS(status) ? "" : " -- FAILED");
    ok &= NT_SUCCESS(status);
    if (NT_SUCCESS(status)) pushed.push_back({&user, id});
  }
  // Linear search that returns the first pushed user with that name, or 0 when the name has no
  // token.
  auto token_of = [&pushed](const std::string& name) -> ULONG64 {
    for (const PushedUser& entry : pushed) {
      if (entry.user->name == name) return entry.token_id;
    }
    return 0;
  };
  std::optional<ExampleAssociations> associations;
  // Associations are built only when the list has any. Building them subscribes the double, and
  // token_of turns each entry's user name into the token it names.
  if (!list.associations.empty()) {
    associations.emplace(corbel);
    ok &= associations->push(list.associations, token_of);
  }

  for (const AccessCheckEntry& entry : list.checks) {
    // The text is copied so that the UNICODE_STRING points at a buffer this iteration owns. Both
    // lengths are in bytes with no terminator counted: 5 characters give 10.
    std::u16string object_text = entry.object;
    UNICODE_STRING object = {static_cast<USHORT>(object_text.size() * 2), static_cast<USHORT>(object_text.size() * 2),
                             object_text.data()};
    // Without an object the routines get null rather than an empty string.
    PCUNICODE_STRING object_arg = entry.has_object ? &object : nullptr;
    ULONG64 token_id = entry.user.empty() ? 0 : token_of(entry.user);
    // For association entries, the token found for the address pair replaces any named user. Bit 0
    // of direction picks inbound: direction 3 looks inbound, 2 outbound. Without pushed
    // associations, token_id stays as set from entry.user.
    if (entry.user_of_association && associations) {
      token_id = associations->peer_token((entry.direction & 1) != 0, entry.local, entry.remote);
    }
    const std::string what = "access check " + narrow(entry.service) + " code " + std::to_string(entry.direction) +
                             (entry.has_object ? " object " + narrow(entry.object) : "") + " for " +
                             (entry.user_of_association ? "the association's user"
                              : entry.user.empty()      ? "anonymous"
                                                        : entry.user);

    AccessCheckVerdict verdict = {};
    // First check, by token ID alone; Corbel looks the token up itself.
    NTSTATUS status = check(entry.service.c_str(), object_arg, entry.direction, &entry.local, &entry.remote, token_id,
                            nullptr, &verdict);
    std::printf("nphost: %s by token: 0x%08X, %s, report %u%s\n", what.c_str(), static_cast<ULONG>(status),
                verdict.allowed != 0 ? "allowed" : "denied", verdict.report, NT_SUCCESS(status) ? "" : " -- FAILED");
    ok &= NT_SUCCESS(status);

    const AccessTokenRecord* user = nullptr;
    AccessToken* token = nullptr;
    // Only a nonzero token is looked up. On failure user is reset to null, so the second check
    // runs as it would for an anonymous entry.
    if (token_id != 0 && !NT_SUCCESS(lookup(token_id, &user, &token))) user = nullptr;
    AccessCheckRequest request = {};
    request.local = &entry.local;
    request.remote = &entry.remote;
    // The ether type follows the local address: an IPv6 local address gives the IPv6 type, any
    // other family the IPv4 type.
    request.ether_type = entry.local.family == kNetAddrFamilyIPv6 ? kEtherTypeIPv6 : kEtherTypeIPv4;
    UCHAR allowed = 0;
    ULONG result = 0;
    const UCHAR* rule = nullptr;
    const UCHAR* actions = nullptr;
    // Filled by CheckEx and run after each check whatever its status, once rule and actions are no
    // longer read.
    CfgReleaseClosure closure = {};
    status = check_ex(entry.service.c_str(), object_arg, entry.direction, &request, user, nullptr, &allowed, &result,
                      &rule, &actions, &closure);
    std::printf("nphost: %s with its record: 0x%08X, %s, result 0x%X, report %u, rule %s%s\n", what.c_str(),
                static_cast<ULONG>(status), allowed != 0 ? "allowed" : "denied", static_cast<unsigned>(result),
                actions != nullptr ? actions[kRuleActionsFlagsOffset] & kRuleActionsReport : 0,
                rule != nullptr ? guid_text(rule + kRuleIdOffset).c_str() : "none",
                NT_SUCCESS(status) ? "" : " -- FAILED");
    ok &= NT_SUCCESS(status);
    // A report is made only for a successful check whose rule actions carry the report bit; a null
    // actions pointer means no report.
    if (NT_SUCCESS(status) && actions != nullptr && (actions[kRuleActionsFlagsOffset] & kRuleActionsReport) != 0) {
      // As the filter driver reports a decision its rule wants recorded.
      const std::u16string subject = user != nullptr ? user_name_of(user) : std::u16string();
      status = report_access(entry.service.c_str(), object_arg, entry.direction, &entry.local, &entry.remote,
                             subject.empty() ? nullptr : subject.c_str(), allowed, 0, nullptr, actions);
      std::printf("nphost: %s reported to the audit: 0x%08X%s\n", what.c_str(), static_cast<ULONG>(status),
                  NT_SUCCESS(status) ? "" : " -- FAILED");
      ok &= NT_SUCCESS(status);
      ++reported;
    }
    // Runs after the last use of rule and actions, and before the looked-up token reference is
    // released.
    CfgReleaseClosure_Run(&closure);
    // Drops the reference that the lookup took.
    if (token != nullptr) release(token);
  }

  // Associations go first, then the tokens they named. Each result is folded into ok.
  if (associations) ok &= associations->clear();
  for (const PushedUser& entry : pushed) ok &= NT_SUCCESS(remove(entry.token_id));
  // The audit file is read only when at least one decision was reported, after waiting for the
  // writer.
  if (reported != 0) print_audit_file();
  return ok;
}

}  // namespace nphost
