/*
 * Checks that several system threads can search one pattern tree at the same time. One PatternSet
 * builds the tree. Each StreamWorker points at that shared tree and at the same stream, but gets a
 * chunk size of its own. search_stream then feeds the stream to a private PatternSet, so only the
 * tree is shared. Every worker must succeed and report the same hits.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "km/status.h"
#include "km/thread.h"
#include "policy/signatures/patterns/patterns.h"
#include "patterns_test_support.h"
#include "testing/common/system_threads.h"
#include "testing/corbel/corbel_fixture.h"

namespace {

using pattern_testing::Hit;
using pattern_testing::PatternSet;

class PatternConcurrencyTest : public corbel_testing::CorbelTest {};

// One thread's input and output. The tree and stream are borrowed from the test. hits and status
// are written only by the thread that owns the worker.
struct StreamWorker {
  const PatternTree* tree = nullptr;
  const std::string* stream = nullptr;
  size_t chunk = 0;
  std::vector<Hit> hits;
  NTSTATUS status = STATUS_SUCCESS;
};

VOID search_stream(PVOID context) {
  auto* worker = static_cast<StreamWorker*>(context);
  PatternSet own;
  // The loop stops at the first failing search, so status holds that failure. The last substr may
  // be shorter than chunk.
  for (size_t at = 0; at < worker->stream->size() && NT_SUCCESS(worker->status); at += worker->chunk) {
    worker->status = own.search_tree(*worker->tree, worker->stream->substr(at, worker->chunk));
  }
  worker->hits = own.sorted_hits();
}

// Searches of several streams walk one tree at once, each with its own tail.
TEST_F(PatternConcurrencyTest, SearchesShareOneTree) {
  PatternSet shared;
  ASSERT_EQ(shared.build({{"abc"}, {"ABD", kPatternCaseInsensitive}, {"a?c", kPatternWildcard}}), STATUS_SUCCESS);
  std::string stream;
  for (int i = 0; i < 50; ++i) stream += "xabcyAbDz";
  std::vector<StreamWorker> workers(4);
  // Chunk sizes run from 1 to 4 bytes, so each worker meets chunk borders at different places in
  // the 9-byte repeat.
  for (size_t i = 0; i < workers.size(); ++i) workers[i] = {&shared.tree(), &stream, i + 1, {}, STATUS_SUCCESS};
  common_testing::run_system_threads(search_stream, workers);
  std::vector<Hit> expected;
  // In repeat i, which starts at 9 * i, "a?c" and "abc" both match at offset 1. The
  // case-insensitive "ABD" matches "AbD" at offset 5. The two hits at offset 1 are listed with
  // "a?c" first.
  for (ULONG64 i = 0; i < 50; ++i) {
    expected.push_back({"a?c", 9 * i + 1});
    expected.push_back({"abc", 9 * i + 1});
    expected.push_back({"ABD", 9 * i + 5});
  }
  for (const StreamWorker& worker : workers) {
    EXPECT_EQ(worker.status, STATUS_SUCCESS);
    EXPECT_EQ(worker.hits, expected) << "chunks of " << worker.chunk;
  }
}

}  // namespace
