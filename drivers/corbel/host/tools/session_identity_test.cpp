#include "corbel/session_identity.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "corbel/process_monitor.h"
#include "corbel/tools.h"
#include "host/process_monitor/process_monitor.h"
#include "km/control/process.h"
#include "km/control/security.h"
#include "km/irql.h"
#include "km/object.h"
#include "km/process.h"
#include "km/security.h"
#include "km/status.h"
#include "km/system.h"
#include "km/thread.h"
#include "testing/corbel/corbel_fixture.h"
#include "testing/kernel/process_fixtures.h"
#include "testing/kernel/token_fixtures.h"

namespace {

using testing_support::make_token;
using testing_support::ObjectHolder;

using testing_support::TestProcess;

HANDLE id_of(const TestProcess& process) { return reinterpret_cast<HANDLE>(process.id()); }

std::string hex(NTSTATUS status) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08X", static_cast<ULONG>(status));
  return text;
}

// Records are compared as a whole, the reserved word included.
bool same(const SessionIdentity& a, const SessionIdentity& b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

// Stands for "not written".
constexpr SessionIdentity kUntouched = {0xAAAAAAAA, 0xBBBBBBBB, 0xCCCCCCCC};

km::control::TokenSpec token_spec(ULONG session_id, std::string source_name) {
  km::control::TokenSpec spec = km::control::system_token_spec();
  spec.session_id = session_id;
  spec.source_name = std::move(source_name);
  return spec;
}

// The four ways to the identity of a token: the token itself, a process running with it, and,
// run in that process, the current process's and the client's (no impersonation, primary
// allowed).
struct Route {
  const char* name;
  std::function<NTSTATUS(PACCESS_TOKEN token, SessionIdentity* identity)> query;
  const char* failure_line;  // the route's own line when the token routine fails, or null
  // The route's process is new: the process monitor builds its record at creation from the same
  // token, and the builder's failed query logs the same line once more (the record is then
  // missing, and the query takes the token's route).
  bool new_process;
};

NTSTATUS in_process_with(PACCESS_TOKEN token, const std::function<NTSTATUS()>& query) {
  km::control::ProcessSpec spec;
  spec.token = token;
  TestProcess process(spec);
  EXPECT_NE(process.get(), nullptr);
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  EXPECT_TRUE(km::control::run_in_process(process.get(), [&] { status = query(); }));
  return status;
}

const std::vector<Route>& routes() {
  static const std::vector<Route> all = {
      {"token", Tools_GetTokenSessionID, nullptr, false},
      {"process",
       [](PACCESS_TOKEN token, SessionIdentity* identity) {
         km::control::ProcessSpec spec;
         spec.token = token;
         TestProcess process(spec);
         EXPECT_NE(process.get(), nullptr);
         return Tools_GetProcessSessionID(id_of(process), identity);
       },
       "Tools_GetTokenSessionID failed: ", true},
      {"current",
       [](PACCESS_TOKEN token, SessionIdentity* identity) {
         return in_process_with(token, [&] { return Tools_GetCurrentSessionID(identity); });
       },
       nullptr, true},
      {"client falling back to the primary token",
       [](PACCESS_TOKEN token, SessionIdentity* identity) {
         return in_process_with(token, [&] { return Tools_GetCurrentClientSessionID(TRUE, identity); });
       },
       nullptr, true},
  };
  return all;
}

using SessionIdentityTest = corbel_testing::CorbelTest;

TEST_F(SessionIdentityTest, IdentityOfATokenByEveryRoute) {
  struct Case {
    ULONG session;
    const char* source;
    ULONG kind;
  } cases[] = {
      {0, "*SYSTEM*", kSessionKindService},                                     // a service started by the system
      {1, "*SYSTEM*", kSessionKindUser},                                        // the same source outside session 0
      {0, "Advapi  ", kSessionKindService},                                     // a service logon
      {1, "Advapi  ", kSessionKindUser},    {0, "User32  ", kSessionKindUser},  // an interactive logon in session 0
      {1, "User32  ", kSessionKindUser},    {0, "*system*", kSessionKindUser},  // the names compare byte by byte
      {0, "Advapi\0\0", kSessionKindUser},  {0xFFFFFFFF, "*SYSTEM*", kSessionKindUser},
  };
  for (const Route& route : routes()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(route.name) + ", session " + std::to_string(c.session) + ", \"" + c.source + "\"");
      ObjectHolder token = make_token(token_spec(c.session, std::string(c.source, TOKEN_SOURCE_LENGTH)));
      ASSERT_NE(token, nullptr);
      SessionIdentity identity = kUntouched;
      ASSERT_EQ(route.query(token.get(), &identity), STATUS_SUCCESS);
      EXPECT_TRUE(same(identity, SessionIdentity{c.kind, c.session, 0}))
          << identity.kind << "-" << identity.session << "-" << identity.reserved;
    }
  }
}

// Every query needs PASSIVE_LEVEL (but that of a process the process monitor knows, below); all
// but the client's say so in a line.
TEST_F(SessionIdentityTest, AbovePassiveLevelEveryQueryFails) {
  ObjectHolder token = make_token(km::control::system_token_spec());
  struct Query {
    const char* line;  // followed by " - irql is high (<irql>)", or null
    std::function<NTSTATUS(SessionIdentity*)> query;
  } queries[] = {
      {"Tools_GetTokenSessionID",
       [&](SessionIdentity* identity) { return Tools_GetTokenSessionID(token.get(), identity); }},
      // A process the process monitor does not know: one that is not running.
      {"Tools_GetProcessSessionID",
       [](SessionIdentity* identity) { return Tools_GetProcessSessionID(reinterpret_cast<HANDLE>(0x7FFC), identity); }},
      {"Tools_GetCurrentSessionID", Tools_GetCurrentSessionID},
      {nullptr, [](SessionIdentity* identity) { return Tools_GetCurrentClientSessionID(TRUE, identity); }},
  };
  for (KIRQL irql : {APC_LEVEL, DISPATCH_LEVEL}) {
    for (const Query& q : queries) {
      SCOPED_TRACE(std::string(q.line != nullptr ? q.line : "Tools_GetCurrentClientSessionID") + " at " +
                   std::to_string(irql));
      clear_debug_lines();
      SessionIdentity identity = kUntouched;
      KIRQL previous;
      KeRaiseIrql(irql, &previous);
      const NTSTATUS status = q.query(&identity);
      KeLowerIrql(previous);
      EXPECT_EQ(status, STATUS_INVALID_LEVEL);
      EXPECT_TRUE(same(identity, kUntouched));
      if (q.line != nullptr) {
        EXPECT_EQ(count_lines(std::string(q.line) + " - irql is high (" + std::to_string(irql) + ")"), 1u);
      } else {
        EXPECT_TRUE(debug_lines().empty());
      }
    }
  }
}

// The client's identity: the token the thread impersonates; without one the primary token's when
// allowed, else STATUS_NO_IMPERSONATION_TOKEN.
TEST_F(SessionIdentityTest, ClientIdentity) {
  const LUID logon_id = km::control::create_logon_session();
  km::control::TokenSpec client_spec = testing_support::interactive_token_spec(logon_id, 2);
  client_spec.type = TokenImpersonation;
  client_spec.impersonation_level = SecurityImpersonation;
  ObjectHolder client = make_token(client_spec);
  // The test's thread runs in the host process, whose primary token is the system's.
  const SessionIdentity primary = {kSessionKindService, 0, 0};
  const SessionIdentity impersonated = {kSessionKindUser, 2, 0};
  struct Case {
    bool impersonating;
    BOOLEAN allow_primary;
    NTSTATUS status;
    SessionIdentity identity;
  } cases[] = {
      {true, FALSE, STATUS_SUCCESS, impersonated},
      {true, TRUE, STATUS_SUCCESS, impersonated},
      {false, TRUE, STATUS_SUCCESS, primary},
      {false, FALSE, STATUS_NO_IMPERSONATION_TOKEN, kUntouched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.impersonating ? "impersonating" : "not impersonating") +
                 (c.allow_primary ? ", primary allowed" : ""));
    if (c.impersonating) {
      ASSERT_EQ(PsImpersonateClient(PsGetCurrentThread(), client.get(), FALSE, FALSE, SecurityImpersonation),
                STATUS_SUCCESS);
    }
    SessionIdentity identity = kUntouched;
    EXPECT_EQ(Tools_GetCurrentClientSessionID(c.allow_primary, &identity), c.status);
    EXPECT_TRUE(same(identity, c.identity));
    // The current process's identity never follows the impersonation.
    SessionIdentity current = kUntouched;
    EXPECT_EQ(Tools_GetCurrentSessionID(&current), STATUS_SUCCESS);
    EXPECT_TRUE(same(current, primary));
    PsRevertToSelf();
  }
  EXPECT_TRUE(km::control::end_logon_session(logon_id));
}

// A process that is not running: the open fails, nothing is left open or allocated.
TEST_F(SessionIdentityTest, UnknownProcessFails) {
  TestProcess ended({});
  ASSERT_NE(ended.get(), nullptr);
  const HANDLE ended_id = id_of(ended);
  km::control::end_process(ended.get(), STATUS_SUCCESS);
  for (HANDLE id : {ended_id, reinterpret_cast<HANDLE>(0x7FFC)}) {
    SCOPED_TRACE(reinterpret_cast<ULONG64>(id));
    clear_debug_lines();
    SessionIdentity identity = kUntouched;
    EXPECT_EQ(Tools_GetProcessSessionID(id, &identity), STATUS_INVALID_CID);
    EXPECT_TRUE(same(identity, kUntouched));
    EXPECT_EQ(count_lines("ZwOpenProcess failed: 0xC000000B"), 1u);
  }
}

// A failed token query fails every route with its status and its line, writing nothing.
TEST_F(SessionIdentityTest, TokenQueryFailures) {
  struct Case {
    TOKEN_INFORMATION_CLASS failing;
    NTSTATUS status;
    const char* line;
  } cases[] = {
      {TokenSessionId, STATUS_ACCESS_DENIED, "SeQueryInformationToken(TokenSessionId) failed: "},
      {TokenSource, STATUS_INSUFFICIENT_RESOURCES, "SeQueryInformationToken(TokenSource) failed: "},
  };
  for (const Route& route : routes()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(route.name) + ": " + c.line);
      ObjectHolder token = make_token(km::control::system_token_spec());
      clear_debug_lines();
      km::control::fail_token_query(c.failing, c.status);
      SessionIdentity identity = kUntouched;
      EXPECT_EQ(route.query(token.get(), &identity), c.status);
      km::control::reset_token_query_failures();
      EXPECT_TRUE(same(identity, kUntouched));
      EXPECT_EQ(count_lines(c.line + hex(c.status)), route.new_process ? 2u : 1u);
      if (route.failure_line != nullptr) {
        EXPECT_EQ(count_lines(route.failure_line + hex(c.status)), 1u);
      }
    }
  }
}

// The identity of a process the process monitor knows comes from its record, at up to
// DISPATCH_LEVEL; one it knows without a record takes the token's route, at PASSIVE_LEVEL only.
TEST_F(SessionIdentityTest, ProcessesTheMonitorKnowsAnswerFromTheirRecord) {
  ObjectHolder token = make_token(token_spec(3, "User32  "));
  km::control::ProcessSpec spec;
  spec.token = token.get();
  spec.image_file = u"C:\\App\\app.exe";
  TestProcess process(spec);
  ASSERT_NE(process.get(), nullptr);
  for (KIRQL irql : {PASSIVE_LEVEL, APC_LEVEL, DISPATCH_LEVEL}) {
    SCOPED_TRACE(irql);
    SessionIdentity identity = kUntouched;
    KIRQL previous;
    KeRaiseIrql(irql, &previous);
    const NTSTATUS status = Tools_GetProcessSessionID(id_of(process), &identity);
    KeLowerIrql(previous);
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_TRUE(same(identity, SessionIdentity{kSessionKindUser, 3, 0}));
  }
  EXPECT_EQ(count_lines("Tools_GetProcessSessionID - irql is high"), 0u);

  // Known without a record: the plain notification path before the first image load.
  ProcessMonInfo* known = nullptr;
  ASSERT_EQ(ProcessMon_LookupProcessByPID(process.id(), &known), STATUS_SUCCESS);
  ProcessNotifyRecord* record = known->record;
  known->record = nullptr;
  clear_debug_lines();
  SessionIdentity identity = kUntouched;
  EXPECT_EQ(Tools_GetProcessSessionID(id_of(process), &identity), STATUS_SUCCESS);
  EXPECT_TRUE(same(identity, SessionIdentity{kSessionKindUser, 3, 0}));
  EXPECT_EQ(count_lines("err  | ProcessMonInfo_GetProcessSessionID failed: 0xC0000184"), 1u);
  KIRQL previous;
  KeRaiseIrql(DISPATCH_LEVEL, &previous);
  EXPECT_EQ(Tools_GetProcessSessionID(id_of(process), &identity), STATUS_INVALID_LEVEL);
  KeLowerIrql(previous);
  known->record = record;
  ProcessMon_ReleaseProcess(reinterpret_cast<PVOID*>(&known));
}

TEST_F(SessionIdentityTest, MissingArgumentsAreRefused) {
  ObjectHolder token = make_token(km::control::system_token_spec());
  SessionIdentity identity = kUntouched;
  EXPECT_EQ(Tools_GetTokenSessionID(nullptr, &identity), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Tools_GetTokenSessionID(token.get(), nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Tools_GetProcessSessionID(PsGetCurrentProcessId(), nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Tools_GetCurrentSessionID(nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Tools_GetCurrentClientSessionID(TRUE, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(same(identity, kUntouched));
}

}  // namespace
