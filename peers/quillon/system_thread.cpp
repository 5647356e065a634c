/*
 * Runs a callable on a kernel system thread and keeps a referenced pointer to the thread object,
 * so the owner can poll it with finished or wait for it with join; the destructor joins.
 */
#include "quillon/system_thread.h"

#include <stdexcept>

#include "km/km.h"

namespace peers::quillon {

SystemThread::SystemThread(std::function<void()> body) : body_(std::move(body)) {
  HANDLE handle;
  // The new thread reaches body_ through `this`, passed as run's context.
  if (!NT_SUCCESS(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, run, this))) {
    throw std::runtime_error("PsCreateSystemThread failed");
  }
  const NTSTATUS status = ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread_, nullptr);
  // The handle can close at once because the object reference now keeps the thread object alive.
  ZwClose(handle);
  if (!NT_SUCCESS(status)) throw std::runtime_error("ObReferenceObjectByHandle failed");
}

SystemThread::~SystemThread() { join(); }

bool SystemThread::finished() const {
  if (thread_ == nullptr) return true;
  LARGE_INTEGER poll{};
  // A zero timeout turns the wait into a poll: STATUS_WAIT_0 only once the thread has exited.
  return KeWaitForSingleObject(thread_, Executive, KernelMode, FALSE, &poll) == STATUS_WAIT_0;
}

void SystemThread::join() {
  if (thread_ == nullptr) return;
  KeWaitForSingleObject(thread_, Executive, KernelMode, FALSE, nullptr);
  ObDereferenceObject(thread_);
  thread_ = nullptr;
}

VOID SystemThread::run(PVOID context) { static_cast<SystemThread*>(context)->body_(); }

}  // namespace peers::quillon
