/*
 * Holds one driver-wide inspector factory pointer, swapped atomically by the setter and read
 * without a fence by the getter.
 */
#include "vconn/interim/inspector_factory.h"

#include "km/interlocked.h"

namespace {

PVOID volatile gFactory;

}  // namespace

VOID VconnSetInspectorFactory(VconnInspectorFactory factory) {
  InterlockedExchangePointer(&gFactory, reinterpret_cast<PVOID>(factory));
}

VconnInspectorFactory VconnAttachedInspectorFactory() {
  return reinterpret_cast<VconnInspectorFactory>(ReadPointerNoFence(&gFactory));
}
