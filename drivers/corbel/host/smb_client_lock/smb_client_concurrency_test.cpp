// Contexts under concurrent use: first acquires racing to create a server's context, releases
// racing acquires (a context in use is never marked released), the expiry racing users, and
// accesses negotiating at once with a client that moves the lock to each asker.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "km/dispatcher.h"
#include "smb_client_test_support.h"
#include "testing/kernel/background_thread.h"

namespace {

using namespace smb_client_testing;
using peers::quillon::LockDecision;
using peers::quillon::NameTable;
using peers::quillon::SmbLockClient;
using testing_support::BackgroundThread;

constexpr int kThreads = 8;

class SmbClientRaceTest : public SmbClientTest {};

// Threads released together on the host's scheduler, each running `body(index)`.
template <typename Body>
void run_together(int count, Body body) {
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int index = 0; index < count; ++index) {
    threads.emplace_back([&, index] {
      while (!go.load()) std::this_thread::yield();
      body(index);
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
}

TEST_F(SmbClientRaceTest, ConcurrentFirstAcquiresByAddressMakeOneContext) {
  std::array<SMBClientContext*, kThreads> acquired{};
  run_together(kThreads,
               [&](int index) { EXPECT_EQ(SMBClientAcquireCtxByServerIP(kServer, &acquired[index]), STATUS_SUCCESS); });
  EXPECT_EQ(context_count(), 1);
  for (SMBClientContext* context : acquired) EXPECT_EQ(context, acquired[0]);
  for (SMBClientContext* context : acquired) SMBClientReleaseCtx(context);
  EXPECT_NE(state_of(acquired[0]).released_time, 0u);
}

TEST_F(SmbClientRaceTest, ConcurrentFirstAcquiresByNameMakeOneContextWithOneName) {
  names_resolve(NameTable().add(u"fileserver", kServer));
  const std::u16string server = u"fileserver";
  const UNICODE_STRING name = counted(server);
  std::array<SMBClientContext*, kThreads> acquired{};
  run_together(kThreads, [&](int index) { EXPECT_EQ(SMBClientAcquireCtx(&name, &acquired[index]), STATUS_SUCCESS); });
  EXPECT_EQ(context_count(), 1);
  for (SMBClientContext* context : acquired) EXPECT_EQ(context, acquired[0]);
  EXPECT_EQ(state_of(acquired[0]).names, std::vector<std::u16string>{u"fileserver"});
  for (SMBClientContext* context : acquired) SMBClientReleaseCtx(context);
}

// A release that leaves only the list's reference marks the context released; an acquire in the
// same instant clears the mark. Whatever their order, a holder never sees its context marked.
TEST_F(SmbClientRaceTest, ReleasesRacingAcquiresNeverMarkAContextInUse) {
  SMBClientReleaseCtx(acquire(kServer));
  std::atomic<int> marked_in_use{0};
  run_together(kThreads, [&](int) {
    for (int round = 0; round < 2000; ++round) {
      SMBClientContext* context = nullptr;
      if (!NT_SUCCESS(SMBClientAcquireCtxByServerIP(kServer, &context))) continue;
      const ContextState state = state_of(context);
      if (state.released_time != 0 || !state.listed) ++marked_in_use;
      SMBClientReleaseCtx(context);
    }
  });
  EXPECT_EQ(marked_in_use, 0);
  EXPECT_EQ(context_count(), 1);
  SMBClientContext* context = acquire(kServer);
  SMBClientReleaseCtx(context);
  EXPECT_NE(state_of(context).released_time, 0u) << "marked once nobody holds it";
}

VOID delay(platform::Time duration) {
  LARGE_INTEGER interval;
  interval.QuadPart = -duration;
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// With a lifetime of 0 a released context expires at the next pass after its release; users
// holding it across passes never lose it, and every removal is told.
TEST_F(SmbClientRaceTest, TheExpiryNeverRemovesAContextInUse) {
  set_intervals(30000, 0, 30000);
  quillon();
  std::atomic<int> lost{0};
  std::vector<std::unique_ptr<BackgroundThread>> users;
  for (int index = 0; index < 4; ++index) {
    users.push_back(std::make_unique<BackgroundThread>([&, index] {
      for (int round = 0; round < 600; ++round) {
        SMBClientContext* context = nullptr;
        if (!NT_SUCCESS(SMBClientAcquireCtxByServerIP(kServer, &context))) continue;
        if (!state_of(context).listed) ++lost;
        delay(milliseconds(7) * (index + 1));
        if (!state_of(context).listed) ++lost;
        SMBClientReleaseCtx(context);
        delay(milliseconds(3 + index));
      }
    }));
  }
  advance(seconds(40));
  for (auto& user : users) user->join();
  EXPECT_EQ(lost, 0);
  advance(seconds(4));
  EXPECT_EQ(context_count(), 0);
  EXPECT_EQ(cleanup_notices().size(), static_cast<size_t>(count_lines_containing("Session lock removed")));
}

// Every other user's access asks, and the client moves the lock to the asker each time: the
// negotiations run one at a time and each access ends on a state its own client decision left.
TEST_F(SmbClientRaceTest, AccessesNegotiatingAtOnceRunOneAtATime) {
  const SessionIdentity sessions[] = {kAlice, kBob, kCarol, user_session(4)};
  const char16_t* users[] = {u"alice", u"bob", u"carol", u"dave"};
  for (int index = 0; index < 4; ++index) logon(sessions[index], users[index]);
  ASSERT_EQ(SMBClientLockAccess(kServer, &kAlice, 0, 0, nullptr, 1, 1), STATUS_SUCCESS);
  SmbLockClient client(peers::quillon::linked_smb_lock_routines());
  client.otherwise(LockDecision::lock().blocking().weak());
  client_answers(client);
  SMBClientContext* context = acquire(kServer);
  // Every intention goes out while its sender holds the context's mutex, so no two overlap.
  std::atomic<int> unguarded{0};
  std::atomic<int> asked{0};
  quillon().on_message([&](const peers::quillon::ReceivedMessage& message) {
    if (!peers::quillon::lock_intention_of(message)) return;
    ++asked;
    if (KeReadStateMutex(&context->mutex) > 0) ++unguarded;
  });
  std::atomic<int> failures{0};
  run_together(4, [&](int index) {
    for (int round = 0; round < 50; ++round) {
      const Access decided = access(context, sessions[index]);
      if (decided.status != STATUS_SUCCESS) ++failures;
      SMBClientReleaseDataToReport(decided.report);
    }
  });
  quillon().on_message(nullptr);
  EXPECT_EQ(failures, 0);
  EXPECT_GT(asked, 0);
  EXPECT_EQ(unguarded, 0);
  const ContextState state = state_of(context);
  EXPECT_EQ(state.update_pending, 0);
  EXPECT_EQ(KeReadStateMutex(&context->mutex), 1);
  for (const auto& applied : client.applied()) EXPECT_EQ(applied.status, STATUS_SUCCESS);
  SMBClientReleaseCtx(context);
}

}  // namespace
