// A compiler of fast-match automata (sd87/fast_match_format.h) for tests, the policy compiler and
// the benchmarks: patterns with their output indices become a description of any of the six
// kinds, case-sensitive or not. On request it builds one broken form per refusal of FM_CreateObj's
// checks. The naive search beside it is the oracle the automata are held to.
//
// Never shipped: the policy service compiles the automata of the real bases. Plain C++.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fast_match_compiling {

// One pattern (non-empty) and the output it reports: a signature index of the base.
struct Pattern {
  std::string bytes;
  uint32_t output = 0;
};

// What FM_CreateObj refuses, one broken form each. The pre-check reads only the header; the full
// check walks the nodes. Forms that a kind cannot have (a fail link in kind 1, a tree in kind 3)
// are not built for it.
enum class Refusal {
  // Pre-check.
  ShortDescription,  // fewer than 16 bytes
  SizeAboveLength,   // the header's size is above the description's length
  NoNodes,           // node count 0
  FlagsTwo,          // flags 2
  KindZero,          // kind 0
  KindSeven,         // kind 7
  CountBeyondBytes,  // more nodes than the bytes could hold, even at the smallest node size
  // Full check, first pass.
  SizeBelowLength,         // the header's size is one less than the length
  TruncatedNode,           // the last 4 bytes cut (the size with them): the last node runs past the end
  CountTooSmall,           // the node count is one less: bytes are left over
  CountTooLarge,           // the node count is one more: the bytes run out
  OutputAtSignatureCount,  // an output index equal to the signature count
  MapOutOfOrder,           // kinds 3 to 6: a node's second block numbered 3
  TreeTooLarge,            // kind 2: m above 256
  TreeOutOfOrder,          // kind 2: a node's symbols not in search-tree pre-order
  SymbolOutsideAlphabet,   // kind 2, case-insensitive: a symbol above 0xE5
  // Full check, second pass.
  TargetNotNode,          // a transition target that is no node's offset
  FailNotNode,            // kinds 2 to 6: a fail offset that is no node's offset
  OutputLinkNotNode,      // kinds 1, 5, 6: an output link that is no node's offset
  EmptyBlock,             // kinds 3 to 6: a block of zeros
  OutputLinkForward,      // kind 1: an output link not below the node's own offset
  FailForward,            // kinds 5, 6: a fail offset not below the node's own offset
  OutputLinkPastFail,     // kinds 5, 6: an output link above the fail offset
  OutputLinkWithoutFail,  // kinds 5, 6: an output link on a node that fails to the root
  FailCycle,              // kinds 2 to 4: fail links that go round without reaching the root
};

// Every refusal, in the order above.
std::span<const Refusal> all_refusals();
const char* refusal_name(Refusal refusal);
// True for the pre-check's refusals ("AhoCorasickPreCheck failed"), false for the full check's.
bool refused_by_pre_check(Refusal refusal);

struct CompileRequest {
  std::span<const Pattern> patterns;
  bool case_insensitive = false;
  uint32_t kind = 1;
};

// The description of the patterns' automaton: nodes in breadth-first order (each node's children by
// symbol), outputs of a node are its own patterns' (in pattern order). Throws std::invalid_argument
// for an empty pattern or a kind outside 1 to 6.
std::vector<uint8_t> compile(const CompileRequest& request);

// The same description broken as `refusal` says, or nothing when the kind cannot have that fault
// or the patterns give no place for it (see each refusal). `signature_count` is what FM_CreateObj
// will be given: OutputAtSignatureCount uses it.
std::optional<std::vector<uint8_t>> compile_broken(const CompileRequest& request, Refusal refusal,
                                                   uint64_t signature_count);

// One report: the end of the match in the data (one past its last byte), and the output.
struct Hit {
  uint64_t end = 0;
  uint32_t output = 0;
  friend bool operator==(const Hit&, const Hit&) = default;
  friend auto operator<=>(const Hit&, const Hit&) = default;
};

// Every occurrence of every pattern in `data`, by end then output, ASCII letters folded when
// case-insensitive (as the automaton folds: bytes above 0x7F only match themselves).
std::vector<Hit> naive_search(std::span<const Pattern> patterns, bool case_insensitive, std::string_view data);

// The fuzz target's seeds: one small automaton of every kind in both cases ("kind1_exact",
// "kind1_folded", ...), its outputs below kSampleSignatureCount.
constexpr uint32_t kSampleSignatureCount = 8;
std::vector<std::pair<std::string, std::vector<uint8_t>>> sample_descriptions();

// The header fields of a description, for dumps: kind, flags and node count (0s when too short).
struct DescriptionSummary {
  uint32_t kind = 0;
  uint32_t flags = 0;
  uint32_t node_count = 0;
};
DescriptionSummary summarize(std::span<const uint8_t> description);

}  // namespace fast_match_compiling
