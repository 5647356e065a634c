// Periodic workers: one dedicated thread that runs a predicate-guarded action at once and then one
// period after the end of each run, until it is stopped. A worker that does not end within ten
// minutes of a stop request is written to a dump (um_common/dump.h) and terminated.
//
//   CDeferredAction<WPSkipFirstWait<WPSleep>, 0xFFFFFFFF> poller;
//   poller.m_period = 5000;
//   poller.Start([this] { Poll(); });
//   ...
//   poller.Stop();
#pragma once

#include <atomic>
#include <memory>
#include <utility>

#include "um/objbase.h"
#include "um/synch.h"
#include "um/last_error.h"
#include "um_common/dump.h"
#include "um_common/hrxex.h"
#include "um_common/log.h"

// The base wait policy: a wait of one period on the stop event. The owner may change the period
// while the worker runs; each wait reads it anew.
class WPSleep {
 public:
  std::atomic<DWORD> m_period{500};

 protected:
  // True when the period passed without a stop; a signalled stop event or a failed wait ends the
  // loop.
  bool Wait(HANDLE stopEvent) { return WaitForSingleObject(stopEvent, m_period.load()) == WAIT_TIMEOUT; }
};

// The first wait returns at once; every later wait is the base policy's. The owner clears the flag
// to make the next started worker run its first cycle at once.
template <class Base>
class WPSkipFirstWait : public Base {
 public:
  std::atomic<bool> m_firstWaitDone{false};

 protected:
  bool Wait(HANDLE stopEvent) {
    if (!m_firstWaitDone.exchange(true)) return true;
    return Base::Wait(stopEvent);
  }
};

// COMinit is what the worker thread gives CoInitializeEx, or 0xFFFFFFFF for a thread that does not
// join COM.
template <class WaitPolicy, DWORD COMinit>
class CDeferredAction : public WaitPolicy {
 public:
  class IPredAction {
   public:
    virtual void Action() = 0;
    virtual bool Predicate() = 0;
    virtual ~IPredAction() = default;
  };

  template <class Pred, class Act>
  class CPredAction : public IPredAction {
   public:
    CPredAction(Pred pred, Act act) : pred_(std::move(pred)), act_(std::move(act)) {}
    void Action() override { act_(); }
    bool Predicate() override { return pred_(); }

   private:
    Pred pred_;
    Act act_;
  };

  CDeferredAction() : m_initEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (m_initEvent == nullptr) AtlThrow(HRESULT_FROM_WIN32(GetLastError()));
    if (!InitializeCriticalSectionAndSpinCount(&m_startLock, 0)) {
      const DWORD error = GetLastError();
      CloseHandle(m_initEvent);
      AtlThrow(HRESULT_FROM_WIN32(error));
    }
  }

  virtual ~CDeferredAction() {
    if (m_action || m_stopEvent.load() != nullptr) {
      Stop();
      m_action.reset();
    }
    if (m_thread != nullptr) CloseHandle(m_thread);
    CloseHandle(m_initEvent);
    CloseStopEvent();
    DeleteCriticalSection(&m_startLock);
  }

  CDeferredAction(const CDeferredAction&) = delete;
  CDeferredAction& operator=(const CDeferredAction&) = delete;

  // Runs the action on a new worker thread; false (the action kept) when the worker already has an
  // action or runs, or when its thread does not start (the action dropped).
  template <class Act>
  bool Start(Act action) {
    struct RetTrue {
      bool operator()() const { return true; }
    };
    return Start(RetTrue{}, std::move(action));
  }

  template <class Pred, class Act>
  bool Start(Pred predicate, Act action) {
    if (m_action || m_stopEvent.load() != nullptr) return false;
    m_action = std::make_shared<CPredAction<Pred, Act>>(std::move(predicate), std::move(action));
    const bool started = StartWorker();
    if (!started) m_action.reset();
    return started;
  }

  bool StartWorker() {
    if (m_thread != nullptr || m_stopEvent.load() != nullptr) return false;
    HANDLE stopEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (stopEvent == nullptr) return false;
    m_stopEvent.store(stopEvent);
    ResetEvent(m_initEvent);
    // Held until the start is over; the new thread runs its body only then (ThreadProc). An action
    // that stops its own worker at once would otherwise close and clear the handle while the start
    // still waits on it and sets its priority.
    EnterCriticalSection(&m_startLock);
    static_assert(sizeof(unsigned) == sizeof(m_threadId));
    m_thread = reinterpret_cast<HANDLE>(
        _beginthreadex(nullptr, 0, ThreadProc, this, 0, reinterpret_cast<unsigned*>(&m_threadId)));
    DWORD error = 0;
    if (m_thread == nullptr) {
      error = GetLastError();
    } else {
      SetThreadPriority(m_thread, THREAD_PRIORITY_ABOVE_NORMAL);
      const HANDLE handles[] = {m_thread, m_initEvent};
      const DWORD waited = WaitForMultipleObjects(2, handles, FALSE, 1000);
      if (waited == WAIT_OBJECT_0) {
        if (!GetExitCodeThread(m_thread, &error)) error = GetLastError();
        CloseHandle(m_thread);
        m_thread = nullptr;
        UM_LOG_AS(1, LogSeverity::kError) << u"Worker thread has been terminated before initialized";
      } else if (waited == WAIT_TIMEOUT) {
        UM_LOG_AS(3, LogSeverity::kWarn) << u"Worker thread initialization timeout. Deadlock?";
      }
      if (m_thread != nullptr) SetThreadPriority(m_thread, THREAD_PRIORITY_NORMAL);
    }
    const bool started = m_thread != nullptr;
    if (started) {
      UM_LOG_AS(2, LogSeverity::kDbg) << u"Thread " << ULONG{m_threadId}
                                      << u" is created for deferred action servicing";
    }
    LeaveCriticalSection(&m_startLock);
    if (started) return true;
    UM_LOG_AS(1, LogSeverity::kError) << u"Couldn't start worker thread. Error: " << ULONG{error};
    CloseStopEvent();
    return false;
  }

  // Stops the worker: the loop ends after its current step. A worker that does not end within the
  // stop limit is dumped and terminated. False when there is no thread.
  bool Stop() {
    if (m_thread == nullptr) return false;
    const ULONG id = m_threadId;
    UM_LOG_AS(2, LogSeverity::kDbg) << u"Stopping thread " << id;
    SetEvent(m_stopEvent.load());
    if (GetCurrentThreadId() != m_threadId) {
      if (WaitForSingleObject(m_thread, kStopLimitMs) == WAIT_TIMEOUT) {
        WriteDump();
        TerminateThread(m_thread, 0);
        // The terminated thread never closes its stop event: it is taken here.
        CloseStopEvent();
        UM_LOG_AS(2, LogSeverity::kDbg) << u"Thread " << id << u" is terminated";
      }
    }
    CloseHandle(m_thread);
    m_thread = nullptr;
    UM_LOG_AS(2, LogSeverity::kDbg) << u"Thread " << id << u" is stopped";
    return true;
  }

  // Drops the action (a stopped worker keeps it until then; Start needs a worker without one).
  void DropAction() { m_action.reset(); }

  static constexpr DWORD kStopLimitMs = 600000;

 protected:
  virtual void Run() {
    UM_LOG_AS(2, LogSeverity::kDbg) << u"Started DoWork thread " << ULONG{m_threadId};
    while (Wait()) DoWork();
    UM_LOG_AS(2, LogSeverity::kDbg) << u"Stopped DoWork thread " << ULONG{m_threadId};
  }

  virtual void DoWork() {
    if (m_action && m_action->Predicate()) m_action->Action();
  }

  virtual bool Wait() { return WaitPolicy::Wait(m_stopEvent.load()); }

 private:
  static unsigned ThreadProc(void* self) {
    auto* worker = static_cast<CDeferredAction*>(self);
    UM_LOG_AS(3, LogSeverity::kDbg) << u"Worker thread initialization";
    if constexpr (COMinit != 0xFFFFFFFF) {
      const HRESULT hr = CoInitializeEx(nullptr, COMinit);
      if (FAILED(hr)) {
        UM_LOG_AS(1, LogSeverity::kError) << u"Unable to start the deferred action: " << LONG{hr};
        return 0xC0000001;
      }
    }
    SetEvent(worker->m_initEvent);
    // The body waits for the start to be over (StartWorker).
    EnterCriticalSection(&worker->m_startLock);
    LeaveCriticalSection(&worker->m_startLock);
    worker->Run();
    worker->CloseStopEvent();
    if constexpr (COMinit != 0xFFFFFFFF) CoUninitialize();
    return 0;
  }

  // The stop event goes to whoever takes it first (the ending thread, a failed start, or a stop
  // after a termination) and is closed once.
  void CloseStopEvent() {
    if (HANDLE stopEvent = m_stopEvent.exchange(nullptr)) CloseHandle(stopEvent);
  }

  std::shared_ptr<IPredAction> m_action;
  std::atomic<HANDLE> m_stopEvent{nullptr};
  HANDLE m_initEvent;
  CRITICAL_SECTION m_startLock;  // held by StartWorker while it starts the thread
  HANDLE m_thread = nullptr;
  DWORD m_threadId = 0;
};
