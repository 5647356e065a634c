// A pattern set under test: its tree, one stream direction's tail, the extra patterns an owner
// would keep, and every hit in the order the search reported it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "km/control/system.h"
#include "policy/signatures/patterns/patterns.h"

namespace pattern_testing {

struct PatternSpec {
  std::string text;
  ULONG flags = 0;
};

// A hit: the pattern's text ("+" in front for an extra pattern) and its stream offset.
using Hit = std::pair<std::string, ULONG64>;

// Sets the system's ANSI code page for the test and puts back the default afterwards.
class CodePageGuard {
 public:
  explicit CodePageGuard(UINT code_page) { EXPECT_TRUE(km::control::set_ansi_code_page(code_page)); }
  ~CodePageGuard() { km::control::set_ansi_code_page(1252); }
  CodePageGuard(const CodePageGuard&) = delete;
  CodePageGuard& operator=(const CodePageGuard&) = delete;
};

class PatternSet {
 public:
  // Built and searched with `alphabet`, whose items are the set's pattern specs.
  explicit PatternSet(const PatternAlphabet* alphabet = &gBytePatternAlphabet)
      : context_{alphabet, report_through_tokens, enumerate, this, &tail_} {}
  PatternSet(const PatternSet&) = delete;
  PatternSet& operator=(const PatternSet&) = delete;
  ~PatternSet() {
    pattern_tree_release(&tree_.root, TRUE);
    pattern_desc_array_free(&tree_.descs);
    stream_tail_free(tail_);
  }

  NTSTATUS build(const std::vector<PatternSpec>& specs) {
    for (const PatternSpec& spec : specs) {
      PatternSpec& kept = patterns_.emplace_back(spec);
      PatternDesc desc{reinterpret_cast<const UCHAR*>(kept.text.data()), kept.text.size(), kept.flags, &kept};
      NTSTATUS status = pattern_desc_append(&tree_.descs, &desc);
      if (!NT_SUCCESS(status)) return status;
    }
    return pattern_tree_rebuild(&tree_, context_.alphabet);
  }

  NTSTATUS search(const std::string& chunk) {
    return pattern_stream_search(&tree_, reinterpret_cast<const UCHAR*>(chunk.data()), chunk.size(), &context_);
  }

  // Searches a chunk with another tree, through this set's tail and extra patterns.
  NTSTATUS search_tree(const PatternTree& tree, const std::string& chunk) {
    return pattern_stream_search(&tree, reinterpret_cast<const UCHAR*>(chunk.data()), chunk.size(), &context_);
  }

  // Searches the chunks in turn; stops at the first failure.
  NTSTATUS search_all(const std::vector<std::string>& chunks) {
    for (const std::string& chunk : chunks) {
      NTSTATUS status = search(chunk);
      if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
  }

  // An extra pattern that the owner adds once the tree pattern `after` is found.
  void add_extra_after(const std::string& after, const PatternSpec& extra) { planned_.emplace_back(after, extra); }
  void add_extra(const PatternSpec& extra) { extras_.push_back(extra); }

  std::vector<Hit> sorted_hits() const {
    std::vector<Hit> sorted = hits_;
    std::sort(sorted.begin(), sorted.end(), [](const Hit& a, const Hit& b) {
      return a.second != b.second ? a.second < b.second : a.first < b.first;
    });
    return sorted;
  }
  const std::vector<Hit>& hits() const { return hits_; }
  const PatternTree& tree() const { return tree_; }
  const StreamTailState* tail() const { return tail_; }

 private:
  static VOID report(PVOID context, PVOID item, ULONG64 offset, BOOLEAN extra, UCHAR* changed) {
    auto* self = static_cast<PatternSet*>(context);
    const auto* spec = static_cast<const PatternSpec*>(item);
    self->hits_.emplace_back(extra ? "+" + spec->text : spec->text, offset);
    if (extra) return;
    for (const auto& [after, planned] : self->planned_) {
      if (after != spec->text) continue;
      self->extras_.push_back(planned);
      *changed = 1;
    }
  }

  static BOOLEAN enumerate(PVOID context, PVOID* token, BOOLEAN next, PatternDesc* out) {
    auto* self = static_cast<PatternSet*>(context);
    size_t index = next ? reinterpret_cast<size_t>(*token) : 0;
    if (index >= self->extras_.size()) return FALSE;
    const PatternSpec& spec = self->extras_[index];
    *out = {reinterpret_cast<const UCHAR*>(spec.text.data()), spec.text.size(), spec.flags, nullptr};
    *token = reinterpret_cast<PVOID>(index + 1);
    return TRUE;
  }

  // The token of an extra pattern is its index + 1; the report turns it back into the spec.
  static VOID report_through_tokens(PVOID context, PVOID item, ULONG64 offset, BOOLEAN extra, UCHAR* changed) {
    auto* self = static_cast<PatternSet*>(context);
    if (extra) item = &self->extras_[reinterpret_cast<size_t>(item) - 1];
    report(context, item, offset, extra, changed);
  }

  std::deque<PatternSpec> patterns_;  // stable addresses: the descriptors point into them
  std::deque<PatternSpec> extras_;
  std::vector<std::pair<std::string, PatternSpec>> planned_;
  std::vector<Hit> hits_;
  PatternTree tree_{};
  StreamTailState* tail_ = nullptr;
  PatternSearchContext context_;
};

}  // namespace pattern_testing
