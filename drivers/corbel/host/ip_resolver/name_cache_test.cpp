/*
 * Runs the name cache against the fixture's clock and threads. It checks that a record lives for
 * its lifetime from its last write and is removed at the first expiry run after that, and that
 * each run which removes records logs how many. It also checks that clean-up empties the cache and
 * that concurrent writers of one name leave one record. Record counts come from the expiry's log
 * lines: each run that removes records logs once with its count.
 */
#include "name_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "corbel/ip_resolver.h"
#include "km/status.h"
#include "quillon/system_thread.h"
#include "resolver_test_support.h"

namespace {

using peers::quillon::Answer;
using peers::quillon::NameTable;
using peers::quillon::resolved_address;
using peers::quillon::SystemThread;
using platform::seconds;
using resolver_testing::counted;
using resolver_testing::ipv4;
using resolver_testing::kCacheAndClient;
using resolver_testing::Resolution;
using resolver_testing::resolve;
using resolver_testing::ResolverTest;

const std::u16string kName = u"fileserver";
constexpr ULONG kAddress = ipv4(192, 0, 2, 7);
// Just short of a whole period: the expiry that is due at its end has not run yet.
constexpr platform::Time kJustShort = 1;

// The exact line a run logs, so counting it counts the runs that removed exactly `count` records.
std::string removed_line(int count) {
  return "info | IPResolver removed " + std::to_string(count) + " expired item(s) from the cache";
}

// The cache's expiry runs every 5 s from Corbel's start, which is where each case begins. The cases
// stop the clock between two runs, never at one: the test's thread and the expiry's would both go
// on at that instant, in either order.
class NameCacheClockTest : public ResolverTest {};

TEST_F(NameCacheClockTest, AResolvedNameIsServedFromTheCacheFor180SecondsThenAskedAgain) {
  client_answers(NameTable().add(kName, kAddress));
  ASSERT_EQ(resolve(kName, kCacheAndClient).status, STATUS_SUCCESS);

  // The record was stamped at 0. Runs at 5 s through 175 s see ages under 180 s, and the run at
  // 180 s has not yet happened.
  advance(seconds(180) - kJustShort);
  // IPRESOLVER_CACHE only reads, so the record keeps its stamp of 0.
  const Resolution cached = resolve(kName, IPRESOLVER_CACHE);
  EXPECT_EQ(cached.status, STATUS_SUCCESS);
  EXPECT_EQ(cached.address, kAddress);
  EXPECT_EQ(requests(), 1u);

  // Now just short of 185 s: the run at 180 s found an age of 180 s, not less than the lifetime,
  // and removed the record.
  advance(seconds(5));
  EXPECT_EQ(count_lines(removed_line(1)), 1u);
  EXPECT_EQ(resolve(kName, IPRESOLVER_CACHE).status, STATUS_NOT_FOUND);
  EXPECT_EQ(resolve(kName, kCacheAndClient).status, STATUS_SUCCESS);
  EXPECT_EQ(requests(), 2u);
}

TEST_F(NameCacheClockTest, AFailedNameIsAnsweredNoSuchFileFor20SecondsThenAskedAgain) {
  quillon().script(KMTOUM_MSG_RESOLVE_ADDRESS, Answer::failure(STATUS_INVALID_DEVICE_REQUEST));
  ASSERT_EQ(resolve(kName, kCacheAndClient).status, STATUS_INVALID_DEVICE_REQUEST);

  // The negative record stamped at 0 is still there, because the run at 20 s has not happened.
  advance(seconds(20) - kJustShort);
  EXPECT_EQ(resolve(kName, IPRESOLVER_CACHE).status, STATUS_NO_SUCH_FILE);
  EXPECT_EQ(requests(), 1u);

  advance(seconds(5));
  EXPECT_EQ(count_lines(removed_line(1)), 1u);
  client_answers(NameTable().add(kName, kAddress));
  const Resolution asked = resolve(kName, kCacheAndClient);
  EXPECT_EQ(asked.status, STATUS_SUCCESS);
  EXPECT_EQ(asked.address, kAddress);
  EXPECT_EQ(requests(), 2u);
}

// Every resolution that may ask the client writes the record again, a cache hit too, and so
// starts its lifetime anew; one that only reads the cache does not.
TEST_F(NameCacheClockTest, AResolutionThatMayAskTheClientRestampsTheRecord) {
  struct Case {
    const char* why;
    Answer answer;
    platform::Time lifetime;
    NTSTATUS cached_status;
  };
  for (const Case& c :
       {Case{"resolved", Answer::immediate(resolved_address(kAddress)), seconds(180), STATUS_SUCCESS},
        Case{"negative", Answer::failure(STATUS_INVALID_DEVICE_REQUEST), seconds(20), STATUS_NO_SUCH_FILE}}) {
    SCOPED_TRACE(c.why);
    quillon().script(KMTOUM_MSG_RESOLVE_ADDRESS, c.answer);
    // Counts are relative because the second case continues in the same fixture, after the first
    // case's requests.
    const size_t asked = requests();
    resolve(kName, kCacheAndClient);
    ASSERT_EQ(requests(), asked + 1);

    // Resolved case: the record is stamped at 0 and restamped at 177 s by the kCacheAndClient hit.
    // At 357 s less one unit, the run at 355 s sees an age of 178 s and keeps it, where the first
    // stamp would have expired at 180 s. The run at 360 s removes it.
    advance(c.lifetime - seconds(3));
    EXPECT_EQ(resolve(kName, IPRESOLVER_CACHE).status, c.cached_status);
    // The hit neither asks the client nor changes the answer, yet it rewrites the record with the
    // same outcome.
    EXPECT_EQ(resolve(kName, kCacheAndClient).status, c.cached_status) << "answered from the cache, and written";
    EXPECT_EQ(requests(), asked + 1);

    advance(c.lifetime - kJustShort);
    EXPECT_EQ(resolve(kName, IPRESOLVER_CACHE).status, c.cached_status) << "alive for its lifetime from the write";
    advance(seconds(5));
    EXPECT_EQ(resolve(kName, IPRESOLVER_CACHE).status, STATUS_NOT_FOUND);
  }
}

TEST_F(NameCacheClockTest, TheExpiryLogsHowManyRecordsEachRunRemoved) {
  const std::u16string first = u"first", second = u"second", failed = u"failed";
  for (const std::u16string* name : {&first, &second}) {
    const UNICODE_STRING counted_name = counted(*name);
    NameCache_Write(&counted_name, TRUE, kAddress);
  }
  const UNICODE_STRING failed_name = counted(failed);
  NameCache_Write(&failed_name, FALSE, 0);

  // At 21 s, the run at 20 s removed only the failed record.
  advance(seconds(21));
  EXPECT_EQ(count_lines(removed_line(1)), 1u);
  EXPECT_EQ(resolve(failed, IPRESOLVER_CACHE).status, STATUS_NOT_FOUND);
  // At 181 s, the run at 180 s removed both resolved records; the runs in between removed nothing
  // and logged nothing.
  advance(seconds(160));
  EXPECT_EQ(count_lines(removed_line(2)), 1u);
  EXPECT_EQ(count_lines_containing("IPResolver removed"), 2u) << "a run that removes nothing logs nothing";
  EXPECT_EQ(resolve(first, IPRESOLVER_CACHE).status, STATUS_NOT_FOUND);
  EXPECT_EQ(resolve(second, IPRESOLVER_CACHE).status, STATUS_NOT_FOUND);
}

// The clean-up stops the expiry and frees every record: the kernel fixture fails the case when a
// thread or a pool block is left behind, and Corbel started again begins with an empty cache.
TEST_F(NameCacheClockTest, TheCleanUpEmptiesTheCache) {
  client_answers(kAddress);
  ASSERT_EQ(resolve(kName, kCacheAndClient).status, STATUS_SUCCESS);
  ASSERT_EQ(resolve(u"another", IPRESOLVER_ASK_CLIENT).status, STATUS_SUCCESS);
  EXPECT_EQ(quillon().uninstall(), STATUS_SUCCESS);
  unload_corbel();
  // Cleanup_IPResolver cleared the cache before the list's own clean-up, so that clean-up had
  // nothing to report.
  EXPECT_EQ(count_lines_containing("items from hashlist hlNameCache"), 0u) << "emptied before the list's clean-up";

  ASSERT_EQ(corbel_testing::start_corbel(), STATUS_SUCCESS);
  // The restarted module starts with nothing cached.
  EXPECT_EQ(resolve(kName, IPRESOLVER_CACHE).status, STATUS_NOT_FOUND);
  EXPECT_EQ(DllUnload(), STATUS_SUCCESS);
}

class NameCacheRaceTest : public ResolverTest {};

TEST_F(NameCacheRaceTest, TwoResolutionsOfOneNameMakeOneRecord) {
  // Both requests are held unanswered, so both threads pass the cache miss before either one
  // writes.
  quillon().script(KMTOUM_MSG_RESOLVE_ADDRESS, Answer::held());
  quillon().script(KMTOUM_MSG_RESOLVE_ADDRESS, Answer::held());
  std::atomic<NTSTATUS> results[2] = {STATUS_PENDING, STATUS_PENDING};
  std::vector<std::unique_ptr<SystemThread>> resolvers;
  for (auto& result : results) {
    resolvers.push_back(std::make_unique<SystemThread>([&result] { result = resolve(kName, kCacheAndClient).status; }));
  }
  run_until_idle();
  ASSERT_EQ(quillon().held_count(), 2u) << "both missed the cache and asked";
  // Different addresses. NameCache_Write finds and inserts under one lock, so the second write
  // rewrites the first writer's record instead of adding another.
  quillon().release_held(Answer::immediate(resolved_address(kAddress)));
  quillon().release_held(Answer::immediate(resolved_address(ipv4(192, 0, 2, 8))));
  for (auto& resolver : resolvers) resolver->join();
  EXPECT_EQ(results[0], STATUS_SUCCESS);
  EXPECT_EQ(results[1], STATUS_SUCCESS);

  // The run at 180 s removes the single record: one line with count 1 and no other line.
  advance(seconds(183));
  EXPECT_EQ(count_lines(removed_line(1)), 1u) << "one record for the name";
  EXPECT_EQ(count_lines_containing("IPResolver removed"), 1u);
}

TEST_F(NameCacheRaceTest, ConcurrentWritersAndReadersKeepOneRecordPerName) {
  const std::u16string names[] = {u"alpha", u"beta", u"gamma"};
  constexpr int kThreads = 6;
  constexpr int kRounds = 200;
  std::atomic<int> wrong{0};
  std::vector<std::unique_ptr<SystemThread>> threads;
  for (int thread = 0; thread < kThreads; ++thread) {
    threads.push_back(std::make_unique<SystemThread>([&, thread] {
      for (int round = 0; round < kRounds; ++round) {
        // Names rotate with (thread + round) % 3, so each name is written by several threads at
        // once. Even rounds write resolved with kAddress, odd rounds write negative with 0.
        const std::u16string& name = names[(thread + round) % 3];
        const UNICODE_STRING counted_name = counted(name);
        NameCache_Write(&counted_name, round % 2 == 0, round % 2 == 0 ? kAddress : 0);
        const Resolution read = resolve(name, IPRESOLVER_CACHE);
        // Other threads write the same name between this write and this read, so either kind
        // passes; a success must still carry kAddress.
        const bool whole = (read.status == STATUS_SUCCESS && read.address == kAddress) ||
                           (read.status == STATUS_NO_SUCH_FILE && read.address == 0);
        if (!whole) ++wrong;
      }
    }));
  }
  for (auto& thread : threads) thread->join();
  EXPECT_EQ(wrong, 0) << "a reader saw a record half written";

  // The negative records go after 20 s, the resolved ones after 180 s: one or two runs remove them.
  advance(seconds(183));
  int removed = 0;
  // Worked sum: if one name's last write was negative and two were resolved, there is a line of 1
  // at 20 s and a line of 2 at 180 s, giving 1 + 2 = 3. Three records of one kind give a single
  // line of 3.
  for (int count = 1; count <= 3; ++count) removed += count * static_cast<int>(count_lines(removed_line(count)));
  EXPECT_EQ(removed, 3) << "one record per name";
}

}  // namespace
