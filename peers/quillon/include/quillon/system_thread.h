// A system thread that runs one body and can be joined: how tests send through component 1 from
// kernel threads while their own thread moves virtual time, as Corbel's senders run on threads
// and work items of their own.
#pragma once

#include <functional>

#include "km/types.h"

namespace peers::quillon {

class SystemThread {
 public:
  // Starts the thread; std::runtime_error when the kernel refuses.
  explicit SystemThread(std::function<void()> body);
  ~SystemThread();  // joins
  SystemThread(const SystemThread&) = delete;
  SystemThread& operator=(const SystemThread&) = delete;

  // Whether the body has returned; never waits.
  bool finished() const;
  // Waits through the stand-in until the body has returned.
  void join();

 private:
  static VOID run(PVOID context);

  std::function<void()> body_;
  PVOID thread_ = nullptr;  // the referenced thread object until joined
};

}  // namespace peers::quillon
