// One fast-match object matched by several system threads at once at DISPATCH_LEVEL, each with its
// own state, as the stream handlers of several connections use the snapshot's automaton.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "fast_match_test_support.h"
#include "km/irql.h"
#include "testing/common/system_threads.h"
#include "testing/corbel/corbel_fixture.h"

namespace {

using namespace fast_match_test;

class FastMatchConcurrencyTest : public corbel_testing::CorbelTest {};

// Holds one thread's input and result; piece is the size of the pieces its text is matched in.
struct MatchWorker {
  const FastMatchObject* object = nullptr;
  std::string data;
  size_t piece = 0;
  std::vector<uint32_t> outputs;
};

// Runs on a system thread and does the match at DISPATCH_LEVEL, the level at which the stream
// handlers use the automaton.
VOID match_at_dispatch(PVOID context) {
  auto* worker = static_cast<MatchWorker*>(context);
  KIRQL old_irql;
  KeRaiseIrql(DISPATCH_LEVEL, &old_irql);
  worker->outputs = match_outputs(worker->object, worker->data, worker->piece);
  KeLowerIrql(old_irql);
}

TEST_F(FastMatchConcurrencyTest, ThreadsShareOneObject) {
  // A fixed seed makes the patterns and texts the same on every run.
  std::mt19937 random(37);
  const std::vector<Pattern> patterns = random_patterns(random, 40);
  Signatures signatures(patterns.size());
  for (const Encoding& encoding : {Encoding{2, true}, Encoding{5, false}}) {
    const auto description = fast_match_compiling::compile({patterns, encoding.case_insensitive, encoding.kind});
    // One object per encoding, shared by all four workers.
    ObjectPtr object = make_object(description, signatures);
    ASSERT_NE(object, nullptr);
    std::vector<MatchWorker> workers(4);
    // Piece sizes run from 13 to 16, one per thread, so each thread's state crosses piece
    // boundaries at its own places.
    for (size_t i = 0; i < workers.size(); ++i) workers[i] = {object.get(), random_text(random, 2000), 13 + i, {}};
    common_testing::run_system_threads(match_at_dispatch, workers);
    for (const MatchWorker& worker : workers) {
      // Each thread's outputs must equal a naive search of the same text, showing that sharing the
      // object changed no result.
      EXPECT_EQ(worker.outputs,
                outputs_of(fast_match_compiling::naive_search(patterns, encoding.case_insensitive, worker.data)))
          << encoding_name(encoding) << ", pieces of " << worker.piece;
    }
  }
}

}  // namespace
