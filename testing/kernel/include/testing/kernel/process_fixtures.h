// Processes a test creates for the length of a scope: made from a ProcessSpec, ended and released
// when the holder goes, so a failed assertion leaves nothing running for the kernel fixture's
// leak check.
#pragma once

#include "km/control/process.h"
#include "km/object.h"
#include "km/status.h"

namespace testing_support {

class TestProcess {
 public:
  explicit TestProcess(const km::control::ProcessSpec& spec) : process_(km::control::create_process(spec)) {}
  ~TestProcess() {
    if (process_ == nullptr) return;
    km::control::end_process(process_, STATUS_SUCCESS);
    ObDereferenceObject(process_);
  }
  TestProcess(const TestProcess&) = delete;
  TestProcess& operator=(const TestProcess&) = delete;

  // Null when the kernel refused the spec.
  PEPROCESS get() const { return process_; }
  ULONG_PTR id() const { return km::control::process_id(process_); }
  ULONG_PTR thread_id(ULONG index = 0) const { return km::control::process_thread_id(process_, index); }

 private:
  PEPROCESS process_;
};

}  // namespace testing_support
