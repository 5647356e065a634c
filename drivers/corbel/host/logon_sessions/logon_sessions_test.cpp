// The logon-session table: adding, querying and removing entries through both keys, what a failed
// add leaves (nothing), readers' objects outliving their entries, and many threads at once.
#include "corbel/logon_sessions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/hash_list.h"
#include "common/objects.h"
#include "km/control/pool.h"
#include "km/interlocked.h"
#include "km/irql.h"
#include "km/pool.h"
#include "km/status.h"
#include "testing/common/mem_test_support.h"
#include "testing/common/system_threads.h"
#include "testing/corbel/corbel_fixture.h"

namespace {

using corbel_testing::CorbelTest;

constexpr SessionIdentity kAlice = {kSessionKindUser, 1, 0};
constexpr SessionIdentity kBob = {kSessionKindUser, 2, 0};  // the same bucket as kAlice: buckets go by kind here
constexpr SessionIdentity kService = {kSessionKindService, 0, 0};

// A counted string over the text (which the caller keeps alive).
UNICODE_STRING counted(const std::u16string& text) {
  const auto bytes = static_cast<USHORT>(text.size() * sizeof(char16_t));
  return UNICODE_STRING{bytes, bytes, const_cast<PWCH>(text.data())};
}

NTSTATUS add(const SessionIdentity& identity, ULONG64 cookie, const std::u16string& name) {
  UNICODE_STRING user_name = counted(name);
  return LogonSession_Add(&identity, cookie, &user_name);
}

std::u16string name_of(const LogonSessionInfo* info) {
  return std::u16string(info->user_name.Buffer, info->user_name.Length / sizeof(char16_t));
}

HashList* registered_list(const char* name) {
  const GviRegistration* registration = mem_testing::find_registration(name);
  return registration != nullptr ? static_cast<HashList*>(registration->entry.descriptor) : nullptr;
}

LONG linked(const char* list_name) { return ReadNoFence(&registered_list(list_name)->count); }

class LogonSessionsTest : public CorbelTest {
 protected:
  // The user name of the entry QueryInfo finds, or "-" when it finds none.
  static std::u16string query_name(const SessionIdentity& identity) {
    LogonSessionInfo* info = nullptr;
    EXPECT_EQ(LogonSession_QueryInfo(&identity, &info), STATUS_SUCCESS);
    if (info == nullptr) return u"-";
    std::u16string name = name_of(info);
    LogonSession_ReleaseInfo(info);
    return name;
  }

  // Entries linked in each list; an entry is in both or in neither.
  static LONG entries() {
    const LONG by_identity = linked("hlLogonSessionInfoBySessionID");
    EXPECT_EQ(by_identity, linked("hlLogonSessionInfoByCookie"));
    return by_identity;
  }
};

// ---- Adding and querying

TEST_F(LogonSessionsTest, TheListsAreRegisteredAsTheirItemsListThem) {
  const HashList* by_identity = registered_list("hlLogonSessionInfoBySessionID");
  const HashList* by_cookie = registered_list("hlLogonSessionInfoByCookie");
  ASSERT_NE(by_identity, nullptr);
  ASSERT_NE(by_cookie, nullptr);
  EXPECT_EQ(by_identity->bucket_count, 32u);
  EXPECT_EQ(by_identity->flags, kHashListOwnLock | kHashListReferences | kHashListOrderList);
  EXPECT_EQ(by_cookie->bucket_count, 32u);
  EXPECT_EQ(by_cookie->flags, kHashListReferences);
}

TEST_F(LogonSessionsTest, AnEntryKeepsCopiesOfWhatWasPushed) {
  std::u16string pushed = u"alice";
  ASSERT_EQ(add(kAlice, 0x1234'5678'9ABC'DEF0, pushed), STATUS_SUCCESS);
  pushed[0] = u'X';

  LogonSessionInfo* info = nullptr;
  ASSERT_EQ(LogonSession_QueryInfo(&kAlice, &info), STATUS_SUCCESS);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(name_of(info), u"alice");
  EXPECT_EQ(info->user_name.MaximumLength, 12);
  EXPECT_EQ(info->user_name.Buffer[5], u'\0');
  EXPECT_EQ(info->cookie, 0x1234'5678'9ABC'DEF0u);
  EXPECT_TRUE(RtlEqualMemory(&info->identity, &kAlice, sizeof kAlice));
  LogonSession_ReleaseInfo(info);
}

TEST_F(LogonSessionsTest, AnEmptyNameIsStoredAsAnEmptyString) {
  for (PWCH buffer : {static_cast<PWCH>(nullptr), const_cast<PWCH>(u"ignored")}) {
    UNICODE_STRING empty{0, 0, buffer};
    ASSERT_EQ(LogonSession_Add(&kAlice, 1, &empty), STATUS_SUCCESS);
    LogonSessionInfo* info = nullptr;
    ASSERT_EQ(LogonSession_QueryInfo(&kAlice, &info), STATUS_SUCCESS);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->user_name.Length, 0);
    EXPECT_EQ(info->user_name.MaximumLength, 2);
    ASSERT_NE(info->user_name.Buffer, nullptr);
    EXPECT_EQ(info->user_name.Buffer[0], u'\0');
    LogonSession_ReleaseInfo(info);
  }
}

TEST_F(LogonSessionsTest, AnUnknownIdentityIsFoundAsNothing) {
  ASSERT_EQ(add(kAlice, 1, u"alice"), STATUS_SUCCESS);
  LogonSessionInfo* info = reinterpret_cast<LogonSessionInfo*>(&info);
  EXPECT_EQ(LogonSession_QueryInfo(&kService, &info), STATUS_SUCCESS);
  EXPECT_EQ(info, nullptr);
}

// Identities are compared as 12 bytes: every field counts, the one no code sets included.
TEST_F(LogonSessionsTest, EveryByteOfTheIdentityTellsEntriesApart) {
  const SessionIdentity identities[] = {{1, 1, 0}, {2, 1, 0}, {1, 2, 0}, {1, 1, 1}, {0, 0, 0}};
  for (ULONG i = 0; i < std::size(identities); ++i) {
    ASSERT_EQ(add(identities[i], i, u"user" + std::u16string(1, static_cast<char16_t>(u'0' + i))), STATUS_SUCCESS);
  }
  for (ULONG i = 0; i < std::size(identities); ++i) {
    EXPECT_EQ(query_name(identities[i]), u"user" + std::u16string(1, static_cast<char16_t>(u'0' + i))) << i;
  }
}

TEST_F(LogonSessionsTest, TheSameIdentityTwiceKeepsBothAndAnswersWithTheLater) {
  ASSERT_EQ(add(kAlice, 1, u"first"), STATUS_SUCCESS);
  ASSERT_EQ(add(kAlice, 2, u"second"), STATUS_SUCCESS);
  EXPECT_EQ(entries(), 2);
  EXPECT_EQ(query_name(kAlice), u"second");

  EXPECT_EQ(LogonSession_RemoveByCookie(2), STATUS_SUCCESS);
  EXPECT_EQ(query_name(kAlice), u"first");
}

TEST_F(LogonSessionsTest, WorksAtDispatchLevel) {
  KIRQL old_irql;
  KeRaiseIrql(DISPATCH_LEVEL, &old_irql);
  EXPECT_EQ(add(kAlice, 1, u"alice"), STATUS_SUCCESS);
  EXPECT_EQ(query_name(kAlice), u"alice");
  EXPECT_EQ(LogonSession_Remove(&kAlice), STATUS_SUCCESS);
  KeLowerIrql(old_irql);
  EXPECT_EQ(entries(), 0);
}

// ---- Removing

// Entries: alice (cookie 1), bob (cookie 33: the same cookie bucket as 1), alice again (cookie 2),
// the service (cookie 1). kAlice and kBob share an identity bucket too, so each removal must tell
// the entries of its bucket apart.
struct Removal {
  const char* why;
  NTSTATUS (*remove)();
  std::vector<std::u16string> found;  // what kAlice, kBob and kService then find
  LONG left;                          // entries
};

const Removal kRemovals[] = {
    {"by identity: both alices go, bob of the same bucket stays",
     [] { return LogonSession_Remove(&kAlice); },
     {u"-", u"bob", u"service"},
     2},
    {"by cookie: whatever the identity, and not the cookie of the same bucket",
     [] { return LogonSession_RemoveByCookie(1); },
     {u"alice2", u"bob", u"-"},
     2},
    {"by a cookie that only the later alice has",
     [] { return LogonSession_RemoveByCookie(2); },
     {u"alice1", u"bob", u"service"},
     3},
    {"by an unknown identity: nothing",
     [] {
       const SessionIdentity unknown = {kSessionKindUser, 7, 0};
       return LogonSession_Remove(&unknown);
     },
     {u"alice2", u"bob", u"service"},
     4},
    {"by an unknown cookie: nothing",
     [] { return LogonSession_RemoveByCookie(65); },
     {u"alice2", u"bob", u"service"},
     4},
    {"all", [] { return LogonSession_ClearAll(); }, {u"-", u"-", u"-"}, 0},
};

TEST_F(LogonSessionsTest, RemovalsTakeEveryMatchingEntryOutOfBothLists) {
  for (const Removal& removal : kRemovals) {
    SCOPED_TRACE(removal.why);
    ASSERT_EQ(add(kAlice, 1, u"alice1"), STATUS_SUCCESS);
    ASSERT_EQ(add(kBob, 33, u"bob"), STATUS_SUCCESS);
    ASSERT_EQ(add(kAlice, 2, u"alice2"), STATUS_SUCCESS);
    ASSERT_EQ(add(kService, 1, u"service"), STATUS_SUCCESS);

    EXPECT_EQ(removal.remove(), STATUS_SUCCESS);
    const std::vector<std::u16string> found = {query_name(kAlice), query_name(kBob), query_name(kService)};
    EXPECT_EQ(found, removal.found);
    EXPECT_EQ(entries(), removal.left);
    ASSERT_EQ(LogonSession_ClearAll(), STATUS_SUCCESS);
    EXPECT_EQ(entries(), 0);
  }
}

TEST_F(LogonSessionsTest, RemovingFromEmptyListsSucceeds) {
  EXPECT_EQ(LogonSession_Remove(&kAlice), STATUS_SUCCESS);
  EXPECT_EQ(LogonSession_RemoveByCookie(1), STATUS_SUCCESS);
  EXPECT_EQ(LogonSession_ClearAll(), STATUS_SUCCESS);
  EXPECT_EQ(entries(), 0);
}

TEST_F(LogonSessionsTest, AnObjectHandedOutOutlivesItsEntryUntilReleased) {
  using Remove = NTSTATUS (*)();
  for (Remove remove : {+[] { return LogonSession_Remove(&kAlice); }, +[] { return LogonSession_RemoveByCookie(1); },
                        +[] { return LogonSession_ClearAll(); }}) {
    ASSERT_EQ(add(kAlice, 1, u"alice"), STATUS_SUCCESS);
    LogonSessionInfo* info = nullptr;
    ASSERT_EQ(LogonSession_QueryInfo(&kAlice, &info), STATUS_SUCCESS);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(obj_header(info)->count, 3);  // both lists and the reader

    ASSERT_EQ(remove(), STATUS_SUCCESS);
    EXPECT_EQ(entries(), 0);
    EXPECT_EQ(obj_header(info)->count, 1);
    EXPECT_EQ(name_of(info), u"alice");
    EXPECT_EQ(info->user_name.Buffer[5], u'\0');
    LogonSession_ReleaseInfo(info);
  }
  LogonSession_ReleaseInfo(nullptr);
}

TEST_F(LogonSessionsTest, TheUnloadReleasesWhatTheListsStillHold) {
  ASSERT_EQ(add(kAlice, 1, u"alice"), STATUS_SUCCESS);
  ASSERT_EQ(add(kBob, 2, u"bob"), STATUS_SUCCESS);
  unload_corbel();
  EXPECT_EQ(count_lines("Removed 2 of 2 items from hashlist hlLogonSessionInfoBySessionID"), 1u);
  EXPECT_EQ(count_lines("Removed 2 of 2 items from hashlist hlLogonSessionInfoByCookie"), 1u);
}

// ---- Refused additions

TEST_F(LogonSessionsTest, BadArgumentsAreRefused) {
  const std::u16string alice = u"alice";
  struct Case {
    const char* why;
    const SessionIdentity* identity;
    UNICODE_STRING name;
    bool with_name;
  };
  const Case cases[] = {
      {"no identity", nullptr, counted(alice), true},
      {"no name", &kAlice, {}, false},
      {"half a character", &kAlice, {3, 4, const_cast<PWCH>(alice.data())}, true},
      {"characters without a buffer", &kAlice, {4, 4, nullptr}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LogonSession_Add(c.identity, 1, c.with_name ? &c.name : nullptr), STATUS_INVALID_PARAMETER) << c.why;
  }
  EXPECT_EQ(entries(), 0);

  EXPECT_EQ(LogonSession_Remove(nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(LogonSession_QueryInfo(&kAlice, nullptr), STATUS_INVALID_PARAMETER);
  LogonSessionInfo* info = reinterpret_cast<LogonSessionInfo*>(&info);
  EXPECT_EQ(LogonSession_QueryInfo(nullptr, &info), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(info, nullptr);
}

// The copy takes the name's length + 2 bytes, and a counted string holds at most 65534.
TEST_F(LogonSessionsTest, NamesLongerThan65532BytesAreTooLong) {
  struct Case {
    USHORT length;
    NTSTATUS status;
  };
  const std::u16string longest(65534 / sizeof(char16_t), u'n');
  for (Case c : {Case{65532, STATUS_SUCCESS}, Case{65534, STATUS_NAME_TOO_LONG}}) {
    UNICODE_STRING name{c.length, 65534, const_cast<PWCH>(longest.data())};
    EXPECT_EQ(LogonSession_Add(&kAlice, 1, &name), c.status) << c.length;
  }
  EXPECT_EQ(entries(), 1);
  LogonSessionInfo* info = nullptr;
  ASSERT_EQ(LogonSession_QueryInfo(&kAlice, &info), STATUS_SUCCESS);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->user_name.Length, 65532);
  EXPECT_EQ(info->user_name.MaximumLength, 65534);
  LogonSession_ReleaseInfo(info);
}

// Adding takes the object ("tAls") and the name copy ("tUSn", served from a size class up to 4096
// bytes). The insertions take nothing: both lists link the object through its own fields.
TEST_F(LogonSessionsTest, AFailedAdditionLeavesBothListsAsTheyWere) {
  struct Case {
    const char* why;
    ULONG failing_tag;
    size_t name_characters;
  };
  const Case cases[] = {
      {"the object", km::pool_tag("tAls"), 5},
      {"a short name's copy", km::pool_tag("tb01"), 5},
      {"a long name's copy", km::pool_tag("tUSn"), 3000},
  };
  ASSERT_EQ(add(kAlice, 1, u"alice"), STATUS_SUCCESS);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    km::control::fail_allocations(c.failing_tag, true);
    EXPECT_EQ(add(kAlice, 2, std::u16string(c.name_characters, u'x')), STATUS_INSUFFICIENT_RESOURCES);
    km::control::reset_pool_failures();
    EXPECT_EQ(entries(), 1);
    EXPECT_EQ(query_name(kAlice), u"alice");
  }
}

// ---- Many threads at once

// Each worker adds, finds and removes entries of its own identities, and reads the entries of a
// shared identity that another thread keeps adding and removing; the shared entries it holds must
// stay readable while that thread removes them.
constexpr SessionIdentity kShared = {kSessionKindService, 0, 0};
constexpr ULONG kRounds = 200;

struct Worker {
  ULONG index;  // 0 writes the shared identity
};

std::u16string numbered(const char16_t* prefix, ULONG number) {
  std::u16string text = prefix;
  for (char c : std::to_string(number)) text.push_back(static_cast<char16_t>(c));
  return text;
}

VOID run_worker(PVOID context) {
  auto* worker = static_cast<Worker*>(context);
  const SessionIdentity own = {kSessionKindUser, worker->index + 1, 0};
  for (ULONG round = 0; round < kRounds; ++round) {
    const ULONG64 cookie = (ULONG64{worker->index + 1} << 32) | round;
    EXPECT_EQ(add(own, cookie, numbered(u"user", round)), STATUS_SUCCESS);

    LogonSessionInfo* mine = nullptr;
    EXPECT_EQ(LogonSession_QueryInfo(&own, &mine), STATUS_SUCCESS);
    LogonSessionInfo* shared = nullptr;
    EXPECT_EQ(LogonSession_QueryInfo(&kShared, &shared), STATUS_SUCCESS);
    if (mine != nullptr) {
      EXPECT_EQ(name_of(mine), numbered(u"user", round));
    }
    EXPECT_NE(mine, nullptr);

    // Every other entry goes by its cookie at once; the rest stay until the identity goes.
    if (round % 2 == 0) {
      EXPECT_EQ(LogonSession_RemoveByCookie(cookie), STATUS_SUCCESS);
    }
    if (round % 50 == 49) {
      EXPECT_EQ(LogonSession_Remove(&own), STATUS_SUCCESS);
    }
    if (shared != nullptr) {
      EXPECT_EQ(name_of(shared).substr(0, 6), u"shared");
    }
    LogonSession_ReleaseInfo(shared);
    LogonSession_ReleaseInfo(mine);
  }
}

VOID run_shared_writer(PVOID) {
  for (ULONG round = 0; round < kRounds; ++round) {
    EXPECT_EQ(add(kShared, round, numbered(u"shared", round)), STATUS_SUCCESS);
    if (round % 3 == 2) {
      EXPECT_EQ(LogonSession_Remove(&kShared), STATUS_SUCCESS);
    } else if (round % 3 == 1) {
      EXPECT_EQ(LogonSession_RemoveByCookie(round - 1), STATUS_SUCCESS);
    }
  }
}

VOID run_thread(PVOID context) {
  auto* worker = static_cast<Worker*>(context);
  if (worker->index == 0) {
    run_shared_writer(context);
  } else {
    run_worker(context);
  }
}

TEST_F(LogonSessionsTest, ConcurrentAddsRemovalsAndQueriesKeepBothListsInStep) {
  std::vector<Worker> workers;
  for (ULONG index = 0; index < 5; ++index) workers.push_back({index});
  common_testing::run_system_threads(run_thread, workers);

  // Each worker removed all of its own entries; the writer's last round (199) left one shared one.
  EXPECT_EQ(entries(), 1);
  EXPECT_EQ(query_name(kShared), u"shared199");
  EXPECT_EQ(LogonSession_ClearAll(), STATUS_SUCCESS);
  EXPECT_EQ(entries(), 0);
}

}  // namespace
