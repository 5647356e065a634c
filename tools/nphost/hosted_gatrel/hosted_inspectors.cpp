/*
 * Lets nphost attach a factory that gives each new virtual connection an InspectorDouble scripted
 * with answers, and later reach one of those doubles to give back absorbed bytes.
 * HostedVconnInspectors must attach before a script or detach. One HostedInspectors object holds
 * the current answers, every double it made, and the controls lent to the doubles. A mutex guards
 * all of that state. The doubles borrow their connection's control by cookie through the
 * ControlLender overrides, and each borrow is matched by a give-back.
 */
#include "hosted_gatrel/hosted_inspectors.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "inspector/inspector_double.h"
#include "km/status.h"
#include "vconn/interim/inspector_factory.h"
#include "vconn/manager/vconn_obj.h"

namespace {

using peers::inspector::InspectAnswer;
using peers::inspector::InspectorDouble;

// Maps a hosted answer to the double's form: Disconnect becomes BLOCK with the disconnect flag,
// and Pass becomes ABSORB with pass_through. An unknown value yields nullopt, which makes the
// script refuse the whole script.
std::optional<InspectAnswer> inspect_answer(ULONG answer) {
  switch (answer) {
    case kHostedInspectAccept:
    case kHostedInspectBlock:
    case kHostedInspectAbsorb:
    case kHostedInspectNotAccepted:
      return InspectAnswer{.result = answer};
    case kHostedInspectFail:
      return InspectAnswer{.status = STATUS_UNSUCCESSFUL};
    case kHostedInspectDisconnect:
      return InspectAnswer{.result = kVconnInspectBlock, .disconnect = true};
    case kHostedInspectPass:
      return InspectAnswer{.result = kVconnInspectAbsorb, .pass_through = true};
    default:
      return std::nullopt;
  }
}

// The inspector doubles the manager's creations get, each lent its connection's control by the
// manager for the length of one call.
class HostedInspectors final : public peers::inspector::ControlLender {
 public:
  // False for a script the doubles cannot follow.
  bool script(const HostedInspectorScript& script) {
    // The whole script is converted before the lock is taken and before answers_ is replaced, so a
    // bad answer at any position leaves the previous script in force.
    if (script.count > kHostedInspectAnswersMax) return false;
    std::vector<InspectAnswer> answers;
    for (ULONG i = 0; i < script.count; ++i) {
      const std::optional<InspectAnswer> answer = inspect_answer(script.answers[i]);
      if (!answer) return false;
      answers.push_back(*answer);
    }
    std::lock_guard lock(mutex_);
    answers_ = std::move(answers);
    // Doubles made under earlier scripts are skipped by life_inspector. For example, with 3 made
    // so far, the next double (index 3) is the life's inspector.
    life_first_ = made_.size();
    return true;
  }

  // The factory's work: an inspector for the vconn when the script asks for one.
  NTSTATUS create(VconnObj* vconn, VconnDataInspector** inspector) {
    std::lock_guard lock(mutex_);
    // With a count-0 script, *inspector is left untouched and creation still succeeds, so the
    // connection goes uninspected.
    if (answers_.empty()) return STATUS_SUCCESS;
    auto made = std::make_unique<InspectorDouble>(*this, vconn->cookie);
    // Every answer but the last is queued once, in order, and the last stands for all later calls.
    // For example, [Absorb, Accept, Block] queues Absorb and Accept, and every call after them
    // answers Block.
    for (size_t i = 0; i + 1 < answers_.size(); ++i) made->answer_next(answers_[i]);
    made->answer_always(answers_.back());
    *inspector = made->inspector();
    made_.push_back(std::move(made));
    return STATUS_SUCCESS;
  }

  // The first inspector made since the last script.
  InspectorDouble* life_inspector() {
    std::lock_guard lock(mutex_);
    return life_first_ < made_.size() ? made_[life_first_].get() : nullptr;
  }

  // Takes a strong reference to the connection only long enough to fetch its control. It returns
  // null without recording anything on either failure. Controls stack per cookie, so nested
  // borrows of the same connection are given back last-first.
  VConnControl* borrow_control(ULONG64 cookie) override {
    VconnObj* vconn = nullptr;
    if (!NT_SUCCESS(VconnGetConnectionStrongPtrByCookie(cookie, &vconn))) return nullptr;
    VConnControl* control = nullptr;
    const NTSTATUS status = VconnObjGetVConnControl(vconn, &control);
    VconnRelease(&vconn);
    if (!NT_SUCCESS(status)) return nullptr;
    std::lock_guard lock(mutex_);
    borrowed_[cookie].push_back(control);
    return control;
  }

  // Expects an earlier borrow_control for the same cookie. The entry is erased when its stack
  // empties, and release runs outside the lock.
  void give_back_control(ULONG64 cookie) override {
    VConnControl* control = nullptr;
    {
      std::lock_guard lock(mutex_);
      std::vector<VConnControl*>& controls = borrowed_[cookie];
      control = controls.back();
      controls.pop_back();
      if (controls.empty()) borrowed_.erase(cookie);
    }
    control->ops->release(control);
  }

 private:
  std::mutex mutex_;
  std::vector<InspectAnswer> answers_;
  std::vector<std::unique_ptr<InspectorDouble>> made_;  // kept until detached: the manager holds them until then
  size_t life_first_ = 0;
  std::map<ULONG64, std::vector<VConnControl*>> borrowed_;  // referenced, by cookie
};

// Not a static object: an image left mapped after a failed unload must not destroy the doubles at
// exit, when the kernel is gone.
HostedInspectors* g_inspectors = nullptr;

// A plain function for the factory seam, forwarding to the attached object.
NTSTATUS create_inspector(VconnObj* vconn, VconnDataInspector** inspector) {
  return g_inspectors->create(vconn, inspector);
}

}  // namespace

NTSTATUS HostedVconnInspectors(ULONG request, const HostedInspectorScript* script) {
  switch (request) {
    case kHostedInspectorsAttach:
      if (g_inspectors != nullptr) return STATUS_INVALID_DEVICE_STATE;
      g_inspectors = new HostedInspectors();
      VconnSetInspectorFactory(create_inspector);
      return STATUS_SUCCESS;
    case kHostedInspectorsScript:
      if (g_inspectors == nullptr) return STATUS_INVALID_DEVICE_STATE;
      // A missing script and a refused script both give STATUS_INVALID_PARAMETER.
      return script != nullptr && g_inspectors->script(*script) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    case kHostedInspectorsDetach:
      if (g_inspectors == nullptr) return STATUS_INVALID_DEVICE_STATE;
      // The factory is cleared before the object is deleted, so no later creation reaches freed
      // state.
      VconnSetInspectorFactory(nullptr);
      delete g_inspectors;
      g_inspectors = nullptr;
      return STATUS_SUCCESS;
    default:
      return STATUS_INVALID_PARAMETER;
  }
}

NTSTATUS HostedVconnGiveBack(HostedVconnGiveBackRequest* request) {
  if (g_inspectors == nullptr) return STATUS_INVALID_DEVICE_STATE;
  // given is zeroed here, so the caller reads 0 on STATUS_NOT_FOUND and on the end-of-stream path.
  if (request == nullptr || request->kind > kHostedGiveBackEnd) return STATUS_INVALID_PARAMETER;
  request->given = 0;
  InspectorDouble* inspector = g_inspectors->life_inspector();
  if (inspector == nullptr) return STATUS_NOT_FOUND;
  const bool inbound = request->inbound != 0;
  if (request->kind == kHostedGiveBackEnd) return inspector->inject_end_of_stream(inbound);
  size_t given = 0;
  // All passes nullopt, meaning no limit, and Bytes passes the requested count.
  const NTSTATUS status = inspector->inject_kept(
      inbound, request->kind == kHostedGiveBackAll ? std::nullopt : std::optional<size_t>(request->bytes), &given);
  request->given = given;
  return status;
}
