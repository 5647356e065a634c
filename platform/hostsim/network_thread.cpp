/*
 * Runs callers' work on one dedicated system thread. A caller of run takes the mutex, publishes a
 * pointer to its work, signals work_ready_ and blocks on work_done_, while the thread loop runs
 * the work and signals back. Both are synchronization events, so each signal releases one wait.
 * The destructor sets stopping_, wakes the loop and waits for the thread to end.
 */
#include "network_thread.h"

#include <stdexcept>

#include "km/km.h"

namespace hostsim {

NetworkThread::NetworkThread() {
  KeInitializeMutex(&handing_, 0);
  KeInitializeEvent(&work_ready_, SynchronizationEvent, FALSE);
  KeInitializeEvent(&work_done_, SynchronizationEvent, FALSE);
  HANDLE handle;
  if (!NT_SUCCESS(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, main, this))) {
    throw std::runtime_error("the network thread cannot be created");
  }
  // The referenced thread object, unlike the closed handle, lets the destructor wait for the
  // thread to end.
  const NTSTATUS status = ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread_, nullptr);
  ZwClose(handle);
  if (!NT_SUCCESS(status)) throw std::runtime_error("the network thread cannot be referenced");
}

NetworkThread::~NetworkThread() {
  stopping_ = true;  // read by the thread only after the event below wakes it
  KeSetEvent(&work_ready_, 0, FALSE);
  KeWaitForSingleObject(thread_, Executive, KernelMode, FALSE, nullptr);
  ObDereferenceObject(thread_);
}

void NetworkThread::run(const std::function<void()>& work) {
  KeWaitForSingleObject(&handing_, Executive, KernelMode, FALSE, nullptr);
  // Pointing at the caller's function is enough because run does not return until the thread has
  // called it.
  work_ = &work;
  KeSetEvent(&work_ready_, 0, FALSE);
  KeWaitForSingleObject(&work_done_, Executive, KernelMode, FALSE, nullptr);
  work_ = nullptr;
  KeReleaseMutex(&handing_, FALSE);
}

VOID NetworkThread::main(PVOID context) {
  auto* self = static_cast<NetworkThread*>(context);
  for (;;) {
    KeWaitForSingleObject(&self->work_ready_, Executive, KernelMode, FALSE, nullptr);
    if (self->stopping_) return;
    (*self->work_)();
    KeSetEvent(&self->work_done_, 0, FALSE);
  }
}

}  // namespace hostsim
