#include "vconn/interim/inspector_factory.h"

#include "km/interlocked.h"
#include "km/status.h"

namespace {

PVOID volatile gFactory;

}  // namespace

VOID VconnSetInspectorFactory(VconnInspectorFactory factory) {
  InterlockedExchangePointer(&gFactory, reinterpret_cast<PVOID>(factory));
}

NTSTATUS CreateVconnDataInspectorForStreamProvider(VconnObj* vconn, VconnDataInspector** inspector) {
  if (vconn == nullptr || inspector == nullptr) return STATUS_INVALID_PARAMETER;
  *inspector = nullptr;
  auto factory = reinterpret_cast<VconnInspectorFactory>(ReadPointerNoFence(&gFactory));
  if (factory == nullptr || vconn->protocol != kIpProtocolTcp) return STATUS_SUCCESS;
  return factory(vconn, inspector);
}
