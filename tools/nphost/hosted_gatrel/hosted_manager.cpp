#include "hosted_manager.h"

#include "km/status.h"
#include "testing/vconn_manager/vconn_manager_double.h"

namespace {

using vconn_testing::AsyncAnswer;
using vconn_testing::CreationScript;
using vconn_testing::VconnManagerDouble;

// Not a static object: an image left mapped after a failed unload must not destroy the double at
// exit, when the kernel is gone.
VconnManagerDouble* g_manager = nullptr;

CreationScript creation_script(const HostedVconnAnswer& answer) {
  CreationScript script;
  script.inspector = false;  // stream data goes uninspected, as with the interim answers
  if (answer.timing == kHostedVconnLater) {
    script.async = AsyncAnswer{static_cast<LONGLONG>(answer.delay_ms), answer.refuse != 0, false};
  } else if (answer.timing == kHostedVconnNever) {
    script.async = AsyncAnswer{0, false, true};
  }
  return script;
}

}  // namespace

NTSTATUS HostedVconnManager(ULONG request, const HostedVconnAnswer* answer) {
  switch (request) {
    case kHostedVconnInstall:
      if (g_manager != nullptr) return STATUS_INVALID_DEVICE_STATE;
      g_manager = new VconnManagerDouble();
      return STATUS_SUCCESS;
    case kHostedVconnAnswer:
      if (g_manager == nullptr) return STATUS_INVALID_DEVICE_STATE;
      if (answer == nullptr || answer->timing > kHostedVconnNever) return STATUS_INVALID_PARAMETER;
      g_manager->create_always(creation_script(*answer));
      // The access check answers for every connection, held or not; only an answer at the
      // announcement refuses there.
      g_manager->allow(answer->timing == kHostedVconnAtAnnouncement && answer->refuse != 0 ? 0 : 1);
      return STATUS_SUCCESS;
    case kHostedVconnRemove:
      if (g_manager == nullptr) return STATUS_INVALID_DEVICE_STATE;
      delete g_manager;
      g_manager = nullptr;
      return STATUS_SUCCESS;
    default:
      return STATUS_INVALID_PARAMETER;
  }
}
