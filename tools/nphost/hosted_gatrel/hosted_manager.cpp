#include "hosted_manager.h"

#include <atomic>
#include <optional>

#include "km/status.h"
#include "testing/vconn_manager/vconn_manager_double.h"

namespace {

using vconn_testing::AsyncAnswer;
using vconn_testing::CreateRecord;
using vconn_testing::CreationScript;
using vconn_testing::InspectAnswer;
using vconn_testing::InspectorDouble;
using vconn_testing::VconnManagerDouble;

// Not a static object: an image left mapped after a failed unload must not destroy the double at
// exit, when the kernel is gone.
VconnManagerDouble* g_manager = nullptr;
// The creations made before the current life's answer; its connection comes after them. Read by
// the give-backs, which run on another thread than the answers.
std::atomic<size_t> g_creations_before_life{0};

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
    default:
      return std::nullopt;
  }
}

// Null for an answer the manager cannot follow.
std::optional<CreationScript> creation_script(const HostedVconnAnswer& answer) {
  if (answer.timing > kHostedVconnNever || answer.inspect_count > kHostedInspectAnswersMax) return std::nullopt;
  CreationScript script;
  if (answer.timing == kHostedVconnLater) {
    script.async = AsyncAnswer{static_cast<LONGLONG>(answer.delay_ms), answer.refuse != 0, false};
  } else if (answer.timing == kHostedVconnNever) {
    script.async = AsyncAnswer{0, false, true};
  }
  // Without inspector answers stream data goes uninspected, as with the interim answers.
  script.inspector = answer.inspect_count != 0;
  for (ULONG i = 0; i < answer.inspect_count; ++i) {
    const std::optional<InspectAnswer> inspect = inspect_answer(answer.inspect[i]);
    if (!inspect) return std::nullopt;
    if (i + 1 < answer.inspect_count) {
      script.inspector_answers.push_back(*inspect);
    } else {
      script.inspector_standing = *inspect;
    }
  }
  return script;
}

InspectorDouble* life_inspector() {
  const std::vector<CreateRecord> creations = g_manager->creations();
  for (size_t i = g_creations_before_life; i < creations.size(); ++i) {
    if (InspectorDouble* inspector = g_manager->inspector(creations[i].cookie)) return inspector;
  }
  return nullptr;
}

}  // namespace

NTSTATUS HostedVconnManager(ULONG request, const HostedVconnAnswer* answer) {
  switch (request) {
    case kHostedVconnInstall:
      if (g_manager != nullptr) return STATUS_INVALID_DEVICE_STATE;
      g_manager = new VconnManagerDouble();
      return STATUS_SUCCESS;
    case kHostedVconnAnswer: {
      if (g_manager == nullptr) return STATUS_INVALID_DEVICE_STATE;
      const std::optional<CreationScript> script = answer != nullptr ? creation_script(*answer) : std::nullopt;
      if (!script) return STATUS_INVALID_PARAMETER;
      g_creations_before_life = g_manager->creations().size();
      g_manager->create_always(*script);
      // The access check answers for every connection, held or not; only an answer at the
      // announcement refuses there.
      g_manager->allow(answer->timing == kHostedVconnAtAnnouncement && answer->refuse != 0 ? 0 : 1);
      return STATUS_SUCCESS;
    }
    case kHostedVconnRemove:
      if (g_manager == nullptr) return STATUS_INVALID_DEVICE_STATE;
      delete g_manager;
      g_manager = nullptr;
      return STATUS_SUCCESS;
    default:
      return STATUS_INVALID_PARAMETER;
  }
}

NTSTATUS HostedVconnGiveBack(HostedVconnGiveBackRequest* request) {
  if (g_manager == nullptr) return STATUS_INVALID_DEVICE_STATE;
  if (request == nullptr || request->kind > kHostedGiveBackEnd) return STATUS_INVALID_PARAMETER;
  request->given = 0;
  InspectorDouble* inspector = life_inspector();
  if (inspector == nullptr) return STATUS_NOT_FOUND;
  const bool inbound = request->inbound != 0;
  if (request->kind == kHostedGiveBackEnd) return inspector->inject_end_of_stream(inbound);
  size_t given = 0;
  const NTSTATUS status = inspector->inject_kept(
      inbound, request->kind == kHostedGiveBackAll ? std::nullopt : std::optional<size_t>(request->bytes), &given);
  request->given = given;
  return status;
}
