/*
 * Runs an inspection script's timed actions on a system thread: the constructor sorts them, holds
 * injection completions for a slow consumer and starts the thread; run sleeps until each due time,
 * acts and records the outcome; join waits, hands back completions still held and restores in-call
 * completion.
 */
#include "host/life_actions.h"

#include <algorithm>
#include <stdexcept>

#include "base/scheduler.h"
#include "km/km.h"
#include "output/report.h"
#include "wfp/control/transport_injection.h"

namespace nphost {
namespace {

const char* direction_text(const HostedVconnGiveBackRequest& request) {
  return request.inbound != 0 ? "inbound" : "outbound";
}

}  // namespace

LifeActions::LifeActions(const InspectionScript& script, const ScriptedInspectors* inspectors, platform::Time start)
    : actions_(script.actions), inspectors_(inspectors), start_(start), slow_consumer_(script.slow_consumer()) {
  // stable_sort keeps file order among equal times, so two actions both at 100 ms run as written.
  std::stable_sort(actions_.begin(), actions_.end(),
                   [](const TimedAction& a, const TimedAction& b) { return a.at_ms < b.at_ms; });
  // With no actions, neither the thread nor the held completion mode is set up, and join returns
  // at once.
  if (actions_.empty()) return;
  if (slow_consumer_) wfp::control::set_completion_mode(wfp::control::CompletionMode::kHeld);
  HANDLE handle = nullptr;
  if (!NT_SUCCESS(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, thread_main, this))) {
    // The completion mode is restored before throwing, because the destructor does not run for a
    // constructor that throws.
    if (slow_consumer_) wfp::control::set_completion_mode(wfp::control::CompletionMode::kInsideCall);
    throw std::runtime_error("no thread for the life's timed actions");
  }
  ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread_, nullptr);
  ZwClose(handle);
}

LifeActions::~LifeActions() { join(); }

VOID LifeActions::thread_main(PVOID context) { static_cast<LifeActions*>(context)->run(); }

void LifeActions::run() {
  for (TimedAction& action : actions_) {
    const platform::Time due = start_ + platform::milliseconds(action.at_ms);
    const platform::Time now = platform::scheduler().interrupt_time();
    if (due > now) {
      LARGE_INTEGER interval;
      // A negative interval asks for a relative wait of the time still left.
      interval.QuadPart = -static_cast<LONGLONG>(due - now);
      KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
    std::string text;
    if (action.kind == TimedAction::kConsumer) {
      text = "the application takes injected data: " + std::to_string(wfp::control::release_held_completions()) +
             " list(s) handed back";
    } else {
      HostedVconnGiveBackRequest& request = action.give_back;
      // Without the scripted inspectors, a give-back reports STATUS_INVALID_DEVICE_STATE rather
      // than calling through a null pointer.
      const NTSTATUS status = inspectors_ != nullptr ? inspectors_->give_back(&request) : STATUS_INVALID_DEVICE_STATE;
      text = request.kind == kHostedGiveBackEnd
                 ? std::string("the inspector ends the ") + direction_text(request) + " stream"
                 : "the inspector gives back " + std::to_string(request.given) + " " + direction_text(request) +
                       " byte(s)";
      text += ": " + status_text(status);
    }
    records_.push_back({platform::scheduler().interrupt_time(), std::move(text)});
  }
}

void LifeActions::join() {
  if (thread_ == nullptr) return;
  KeWaitForSingleObject(thread_, Executive, KernelMode, FALSE, nullptr);
  ObDereferenceObject(thread_);
  thread_ = nullptr;
  // Only a slow consumer changed the completion mode, so only then are held completions released
  // and the mode reset.
  if (!slow_consumer_) return;
  const size_t left = wfp::control::release_held_completions();
  if (left != 0) {
    records_.push_back({platform::scheduler().interrupt_time(),
                        std::to_string(left) + " injected list(s) still held at the life's end, handed back"});
  }
  wfp::control::set_completion_mode(wfp::control::CompletionMode::kInsideCall);
}

std::vector<ActionRecord> LifeActions::finish() {
  join();
  // The records are moved out only after join, once the thread that wrote them has ended.
  return std::move(records_);
}

}  // namespace nphost
