// A module's limit lowered through its testing hook for one test, so that the test reaches the
// limit in a few steps instead of thousands; the limit it replaced comes back at the end. The hook
// takes the new limit and returns the one it replaced.
#pragma once

namespace common_testing {

template <typename Limit>
class LoweredLimit {
 public:
  using Hook = Limit (*)(Limit limit);

  LoweredLimit(Hook hook, Limit lowered) : hook_(hook), replaced_(hook(lowered)) {}
  ~LoweredLimit() { hook_(replaced_); }
  LoweredLimit(const LoweredLimit&) = delete;
  LoweredLimit& operator=(const LoweredLimit&) = delete;

  // What the module enforced before: its real limit.
  Limit replaced() const { return replaced_; }

 private:
  Hook hook_;
  Limit replaced_;
};

}  // namespace common_testing
