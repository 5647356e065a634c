// The Hyperscan reference of the benchmarks that search literals: one database of the literals
// (literal i has id i) in the mode asked for, with its scratch space, and the match handler that
// counts occurrences into a uint64_t.
#pragma once

#include <hs/hs.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bench_support {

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

  // A match handler: one more occurrence in the uint64_t at `context`.
  static int count_hit(unsigned, unsigned long long, unsigned long long, unsigned, void* context) {
    ++*static_cast<uint64_t*>(context);
    return 0;
  }

 private:
  hs_database_t* database_ = nullptr;
  hs_scratch_t* scratch_ = nullptr;
};

}  // namespace bench_support
