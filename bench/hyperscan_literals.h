// The Hyperscan reference of the benchmarks that search literals: one database of the literals
// (literal i has id i) in the mode asked for, with its scratch space, and the match handlers that
// record occurrences into Matches, which the searches compared with it fill too.
#pragma once

#include <hs/hs.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bench_support {

// What a search found: the number of occurrences and a digest of them, each a literal's index and
// where it ends (or 0 where the search does not say), that does not depend on the order they were
// found in.
struct Matches {
  uint64_t count = 0;
  uint64_t digest = 0;

  void add(uint64_t literal, uint64_t end) {
    ++count;
    // splitmix64's finaliser: a sum of well-mixed values tells different sets of pairs apart.
    uint64_t mixed = (literal << 40) ^ end;
    mixed = (mixed ^ (mixed >> 30)) * 0xBF58476D1CE4E5B9ULL;
    mixed = (mixed ^ (mixed >> 27)) * 0x94D049BB133111EBULL;
    digest += mixed ^ (mixed >> 31);
  }
  bool operator==(const Matches&) const = default;
};

class HyperscanLiterals {
 public:
  // `flags` apply to every literal (HS_FLAG_CASELESS, say); `mode` is HS_MODE_BLOCK or HS_MODE_STREAM.
  HyperscanLiterals(const std::vector<std::string>& literals, unsigned flags, unsigned mode) {
    std::vector<const char*> expressions;
    std::vector<size_t> lengths;
    std::vector<unsigned> ids;
    for (size_t i = 0; i < literals.size(); ++i) {
      expressions.push_back(literals[i].data());
      lengths.push_back(literals[i].size());
      ids.push_back(static_cast<unsigned>(i));
    }
    std::vector<unsigned> all_flags(literals.size(), flags);
    hs_compile_error_t* error = nullptr;
    if (hs_compile_lit_multi(expressions.data(), all_flags.data(), ids.data(), lengths.data(),
                             static_cast<unsigned>(literals.size()), mode, nullptr, &database_, &error) != HS_SUCCESS) {
      hs_free_compile_error(error);
      database_ = nullptr;
      return;
    }
    if (hs_alloc_scratch(database_, &scratch_) != HS_SUCCESS) scratch_ = nullptr;
  }
  ~HyperscanLiterals() {
    hs_free_scratch(scratch_);
    hs_free_database(database_);
  }
  HyperscanLiterals(const HyperscanLiterals&) = delete;
  HyperscanLiterals& operator=(const HyperscanLiterals&) = delete;

  bool ok() const { return database_ != nullptr && scratch_ != nullptr; }
  hs_database_t* database() const { return database_; }
  hs_scratch_t* scratch() const { return scratch_; }

  // Match handlers into the Matches at `context`: the literal and where it ends, or the literal alone.
  static int record_match(unsigned id, unsigned long long, unsigned long long to, unsigned, void* context) {
    static_cast<Matches*>(context)->add(id, to);
    return 0;
  }
  static int record_literal(unsigned id, unsigned long long, unsigned long long, unsigned, void* context) {
    static_cast<Matches*>(context)->add(id, 0);
    return 0;
  }

 private:
  hs_database_t* database_ = nullptr;
  hs_scratch_t* scratch_ = nullptr;
};

}  // namespace bench_support
