// Several threads match with one stored pattern at once, at DISPATCH_LEVEL, each with PCRE's
// memory from the shared non-paged allocator (a back reference makes every match allocate).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corbel/regex.h"
#include "km/control/pool.h"
#include "km/irql.h"
#include "km/pool.h"
#include "km/status.h"
#include "testing/common/system_threads.h"
#include "content/compiled_patterns.h"
#include "testing/corbel/corbel_fixture.h"

namespace {

class RegexGlueConcurrencyTest : public corbel_testing::CorbelTest {};

// One record per thread: all four point at the same compiled pattern, while `matches` and
// `last_start` are written only by the thread handed this record and read by the test after
// `run_system_threads` returns.
struct MatchWorker {
  const std::vector<uint8_t>* pattern = nullptr;
  std::string subject;
  size_t rounds = 0;
  size_t matches = 0;
  ULONG last_start = 0;
};

VOID match_at_dispatch(PVOID context) {
  auto* worker = static_cast<MatchWorker*>(context);
  KIRQL old_irql;
  // The whole loop runs at DISPATCH_LEVEL, so every allocation PCRE makes during a match is
  // requested at that level; the saved IRQL is restored once all rounds are done.
  KeRaiseIrql(DISPATCH_LEVEL, &old_irql);
  for (size_t i = 0; i < worker->rounds; ++i) {
    SigMatchSpan span{};
    if (SRE_Match_Simple(worker->pattern->data(), worker->pattern->size(), 0, worker->subject.data(),
                         static_cast<ULONG>(worker->subject.size()), &span)) {
      ++worker->matches;
      worker->last_start = span.start;
    }
  }
  KeLowerIrql(old_irql);
}

TEST_F(RegexGlueConcurrencyTest, MatchesShareOneStoredPattern) {
  const std::vector<uint8_t> pattern = content_making::compile_pattern("(\\w)(\\w)\\2\\1");
  std::vector<MatchWorker> workers(4);
  for (size_t i = 0; i < workers.size(); ++i) {
    // Worker i gets i*10 dashes, which `\w` never matches, then "xabba" or "xabab". For i = 2 that
    // is 20 dashes + "xabba", where "abba" starts at 21. "xabab" holds no "xyyx" run, so odd
    // workers never match.
    workers[i] = {&pattern, std::string(i * 10, '-') + (i % 2 == 0 ? "xabba" : "xabab"), 200, 0, 0};
  }
  const km::control::TagStats before = km::control::pool_stats(km::pool_tag("tpna"));
  common_testing::run_system_threads(match_at_dispatch, workers);
  for (size_t i = 0; i < workers.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(workers[i].matches, i % 2 == 0 ? 200u : 0u);
    // For even workers the start is i*10 + 1, e.g. 1 for worker 0 and 21 for worker 2. Odd workers
    // keep the initial 0.
    EXPECT_EQ(workers[i].last_start, i % 2 == 0 ? i * 10 + 1 : 0u);
  }
  const km::control::TagStats after = km::control::pool_stats(km::pool_tag("tpna"));
  // 4 workers × 200 rounds = 800 calls, so each call must allocate at least once, whether it
  // matches or not.
  EXPECT_GE(after.allocations - before.allocations, 800u);
  // Every block PCRE allocated during the matches has been freed again.
  EXPECT_EQ(after.live_blocks, before.live_blocks);
}

}  // namespace
