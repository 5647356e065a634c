// What the SMB client locking's tests share: Corbel running with Quillon's double as component 1,
// sessions and their logon users, servers by address and by name, a context's state read under
// the list lock, and the user-mode client's side scripted through the double.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "base/registry.h"
#include "common/hash_list.h"
#include "common/utils.h"
#include "corbel/config.h"
#include "corbel/logon_sessions.h"
#include "corbel/smb_client_lock.h"
#include "km/list.h"
#include "km/status.h"
#include "quillon/name_table.h"
#include "quillon/quillon.h"
#include "quillon/smb_lock_client.h"
#include "sd87/writer.h"
#include "smb_client_context.h"
#include "testing/corbel/quillon_fixture.h"
#include "testing/link_doubles/logon_query.h"

// Session identities compare as their 12 bytes; found by the comparisons of the tests and of the
// standard containers.
inline bool operator==(const SessionIdentity& a, const SessionIdentity& b) {
  return a.kind == b.kind && a.session == b.session && a.reserved == b.reserved;
}
inline void PrintTo(const SessionIdentity& identity, std::ostream* out) {
  *out << "[" << identity.kind << "-" << identity.session << "]";
}

namespace smb_client_testing {

using platform::milliseconds;
using platform::seconds;

constexpr ULONG ipv4(UCHAR a, UCHAR b, UCHAR c, UCHAR d) {
  return static_cast<ULONG>(a) << 24 | static_cast<ULONG>(b) << 16 | static_cast<ULONG>(c) << 8 | d;
}

constexpr ULONG kServer = ipv4(192, 0, 2, 10);
constexpr ULONG kOtherServer = ipv4(198, 51, 100, 20);

constexpr SessionIdentity user_session(ULONG session) { return {kSessionKindUser, session, 0}; }
constexpr SessionIdentity service_session() { return {kSessionKindService, 0, 0}; }

constexpr SessionIdentity kAlice = user_session(1);
constexpr SessionIdentity kBob = user_session(2);
constexpr SessionIdentity kCarol = user_session(3);
constexpr SessionIdentity kService = service_session();

// The string describes `text`, which must outlive it.
inline UNICODE_STRING counted(const std::u16string& text) {
  const auto bytes = static_cast<USHORT>(text.size() * sizeof(char16_t));
  return UNICODE_STRING{bytes, bytes, const_cast<PWCH>(text.data())};
}

// A context's fields, read under the list lock.
struct ContextState {
  bool listed;
  ULONG server_ip;
  ULONG64 released_time;
  ULONG64 lock_state_time;
  UCHAR locked;
  UCHAR weak_lock;
  SessionIdentity owner;
  UCHAR block_non_owner;
  ULONG64 owner_activity_time;
  UCHAR update_pending;
  UCHAR association_mode;
  std::vector<SessionIdentity> associations;
  std::vector<std::u16string> names;
};

inline ContextState state_of(SMBClientContext* context) {
  ContextState state;
  SMBClient_LockList();
  state.listed = SMBClient_IsListed(context);
  state.server_ip = context->server_ip;
  state.released_time = context->released_time;
  state.lock_state_time = context->lock_state_time;
  state.locked = context->locked;
  state.weak_lock = context->weak_lock;
  state.owner = context->owner;
  state.block_non_owner = context->block_non_owner;
  state.owner_activity_time = context->owner_activity_time;
  state.update_pending = context->update_pending;
  state.association_mode = context->association_mode;
  for (ULONG64 i = 0; i < context->association_count; ++i) state.associations.push_back(context->associations[i]);
  for (LIST_ENTRY* link = context->names.Flink; link != &context->names; link = link->Flink) {
    const auto* record = CONTAINING_RECORD(link, SMBClientServerName, link);
    state.names.emplace_back(record->name.Buffer, record->name.Length / sizeof(WCHAR));
  }
  SMBClient_UnlockList();
  return state;
}

// The contexts in the list now.
inline LONG context_count() { return gSmbClientContexts.count; }

// The ticks of a duration, as the module rounds intervals.
inline ULONG64 ticks_of(platform::Time duration) { return TicksFromInterval(static_cast<ULONG64>(duration)); }

class SmbClientTest : public corbel_testing::CorbelWithQuillonTest {
 protected:
  void TearDown() override {
    logon_query_double::answer_all();
    CorbelWithQuillonTest::TearDown();
  }

  // A logon-session record for the session, with the user's name.
  void logon(const SessionIdentity& session, const std::u16string& user) {
    const UNICODE_STRING name = counted(user);
    ASSERT_EQ(LogonSession_Add(&session, ++cookie_, &name), STATUS_SUCCESS);
  }

  // The server's context with a reference of the test's.
  static SMBClientContext* acquire(ULONG server_ip) {
    SMBClientContext* context = nullptr;
    EXPECT_EQ(SMBClientAcquireCtxByServerIP(server_ip, &context), STATUS_SUCCESS);
    return context;
  }

  // The decision word of the access check as it stands.
  static ULONG decision_of(SMBClientContext* context, const SessionIdentity& accessing, bool system_access = false) {
    ULONG decision = 0xFFFFFFFF;
    EXPECT_EQ(IntCheckIsAccessAllowed(context, accessing, system_access ? TRUE : FALSE, &decision, nullptr),
              STATUS_SUCCESS);
    return decision;
  }

  struct Access {
    NTSTATUS status;
    UCHAR block;
    SMBClientDataToReport* report;
  };

  static Access access(SMBClientContext* context, const SessionIdentity& accessing, UCHAR mode = SMBCLIENT_USER_MODE) {
    Access result = {STATUS_UNSUCCESSFUL, 0xEE, nullptr};
    result.status = SMBClientOnAccess(context, &accessing, mode, &result.block, &result.report);
    return result;
  }

  // The lock intentions that reached component 1, read back.
  std::vector<peers::quillon::LockIntention> intentions() {
    std::vector<peers::quillon::LockIntention> found;
    for (const auto& message : quillon().messages()) {
      if (auto intention = peers::quillon::lock_intention_of(message)) found.push_back(*intention);
    }
    return found;
  }

  // The server addresses of the clean-up notices that reached component 1.
  std::vector<ULONG> cleanup_notices() {
    std::vector<ULONG> found;
    for (const auto& message : quillon().messages()) {
      if (message.type != KMTOUM_MSG_SMB_LOCK_CLEANUP) continue;
      EXPECT_EQ(message.bytes.size(), sizeof(SMBClientLockCleanupNotice));
      EXPECT_EQ(message.response_size, kSMBClientLockReplySize);
      SMBClientLockCleanupNotice notice;
      std::memcpy(&notice, message.bytes.data(), sizeof notice);
      found.push_back(notice.server_ip);
    }
    return found;
  }

  // The user-mode client answers lock intentions as `client` is scripted.
  void client_answers(const peers::quillon::SmbLockClient& client) {
    quillon().respond(KMTOUM_MSG_SMB_LOCK_INTENTION, client.responder());
  }

  // Component 1 resolves names from `table`.
  void names_resolve(const peers::quillon::NameTable& table) {
    quillon().respond(KMTOUM_MSG_RESOLVE_ADDRESS, table.responder());
  }

  // The service publishes a server policy with the three intervals (milliseconds) and Corbel
  // reloads it.
  void set_intervals(ULONG owner_idle_ms, ULONG lifetime_ms, ULONG renewal_ms) {
    const std::string name = "{00000000-0000-0000-0000-" + std::to_string(100000000000 + ++generation_) + "}";
    platform::registry().put_binary(kCorbelParametersKeyUtf8, name,
                                    sd87::writer::ContainerBuilder()
                                        .add(sd87::writer::CurrentServerPolicyRecord()
                                                 .smb_owner_idle_time(owner_idle_ms)
                                                 .smb_context_lifetime(lifetime_ms)
                                                 .smb_lock_renewal_time(renewal_ms))
                                        .build());
    platform::registry().put_sz(kCorbelParametersKeyUtf8, "USN", name);
    ASSERT_EQ(Config_Refresh(), STATUS_SUCCESS);
  }

 private:
  ULONG64 cookie_ = 0;
  ULONG generation_ = 0;
};

}  // namespace smb_client_testing
