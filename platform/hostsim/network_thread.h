// The System thread the simulated stack indicates inbound traffic on: the threads that play
// connections hand it one piece of work at a time, each waiting, through stand-in waits, until its
// piece is done.
#pragma once

#include <functional>

#include "km/dispatcher.h"

namespace hostsim {

class NetworkThread {
 public:
  NetworkThread();
  ~NetworkThread();
  NetworkThread(const NetworkThread&) = delete;
  NetworkThread& operator=(const NetworkThread&) = delete;

  // Runs `work` on the thread (at PASSIVE_LEVEL, in the System process) and returns when it has.
  void run(const std::function<void()>& work);

 private:
  static VOID main(PVOID context);

  KMUTEX handing_;  // one piece of work at a time
  KEVENT work_ready_;
  KEVENT work_done_;
  const std::function<void()>* work_ = nullptr;
  bool stopping_ = false;
  PVOID thread_ = nullptr;
};

}  // namespace hostsim
