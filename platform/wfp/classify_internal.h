// The classify driver as the engine's own paths call it: with sections of theirs joined to the
// classification's, so that a step that follows another with nothing but local work between takes
// the engine's lock once.
#pragma once

#include <mutex>

#include "base/short_lock.h"
#include "wfp/control/engine.h"

namespace wfp {

class ClassifySections {
 public:
  // `lock` is the engine's `data`, held or not: the classification takes its candidates under it
  // (taking it when the caller does not hold it) and gives it back before the callouts run.
  explicit ClassifySections(std::unique_lock<platform::ShortLock>& lock) : lock_(lock) {}
  ClassifySections(const ClassifySections&) = delete;
  ClassifySections& operator=(const ClassifySections&) = delete;

  std::unique_lock<platform::ShortLock>& lock() { return lock_; }

  // Runs under the lock that gives back what the classification held, once its callouts have
  // returned and the verdict is made, when nothing is left to run on the thread before the caller
  // would take the lock again (no context removal due, no pended operation's handle, no APC queued
  // to the thread): answers whether it did the caller's next section there.
  virtual bool at_release(const control::ClassifyVerdict& verdict) = 0;

 protected:
  ~ClassifySections() = default;

 private:
  std::unique_lock<platform::ShortLock>& lock_;
};

control::ClassifyVerdict classify_joined(const control::ClassifyRequest& request, ClassifySections& sections);

}  // namespace wfp
