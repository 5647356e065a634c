/*
 * Lets tests replace the packet-creation routine through the linker's wrap names. A live InPlace
 * stores its factory in an atomic global; the wrapper calls it while set, and the real routine
 * otherwise. The InPlace destructor sets the global back to null, so nesting two InPlace objects
 * leaves no factory in place.
 */
#include "testing/link_doubles/packet_factory.h"

#include <atomic>

namespace packet_factory_double {

namespace {

std::atomic<Factory> gFactory{nullptr};

}  // namespace

InPlace::InPlace(Factory factory) { gFactory = factory; }

InPlace::~InPlace() { gFactory = nullptr; }

// The linker's names for the routine itself and for what its callers reach in its place.
NTSTATUS gatrel_create(ULONG64 capacity, UCHAR inbound, VconnAppPacketData** packet) __asm__(
    "__real__Z36CreatePreallocatedVconnAppPacketDatamhPP18VconnAppPacketData");
NTSTATUS wrapped_create(ULONG64 capacity, UCHAR inbound, VconnAppPacketData** packet) __asm__(
    "__wrap__Z36CreatePreallocatedVconnAppPacketDatamhPP18VconnAppPacketData");

NTSTATUS create_packet(ULONG64 capacity, UCHAR inbound, VconnAppPacketData** packet) {
  return gatrel_create(capacity, inbound, packet);
}

// gFactory is read once, so a null stored between the check and the call cannot be called.
NTSTATUS wrapped_create(ULONG64 capacity, UCHAR inbound, VconnAppPacketData** packet) {
  const Factory factory = gFactory;
  return factory != nullptr ? factory(capacity, inbound, packet) : gatrel_create(capacity, inbound, packet);
}

}  // namespace packet_factory_double
