// Packet identifications. Stamps count 32 ticks (half a second at the usual tick) and wrap after
// 65536, so their age is the 16-bit wrapping difference: an identification stored just before the
// stamp wraps stays as fresh as any other.

#include "packet_ids.h"

#include "common/log.h"
#include "common/utils.h"
#include "corbel/options.h"
#include "km/time.h"

namespace {

constexpr ULONG kTicksPerStamp = 32;
constexpr ULONG64 k100nsPerMs = 10'000;

// Whether `elapsed` (100-ns units) is below the window option 1 gives in milliseconds; dividing
// rather than multiplying the window keeps any option value from overflowing.
bool within_match_window(ULONG64 elapsed) {
  return elapsed / k100nsPerMs < GetFastOptionsTablePtr()->PacketIdMatchWindowMs;
}

}  // namespace

USHORT PacketIds_Stamp() { return static_cast<USHORT>(CurrentTickCount() / kTicksPerStamp); }

VOID PacketIds_Store_Locked(PacketIdSlot* slots, USHORT first, USHORT last) {
  const USHORT stamp = PacketIds_Stamp();
  for (USHORT id = first;; ++id) {
    PacketIdSlot& slot = slots[id / 16];
    slot.bitmap = static_cast<USHORT>(slot.bitmap | (1u << (id % 16)));
    slot.stamp = stamp;
    if (id == last) break;
  }
}

bool PacketIds_Consume_Locked(PacketIdSlot* slots, USHORT identification) {
  PacketIdSlot& slot = slots[identification / 16];
  const USHORT bit = static_cast<USHORT>(1u << (identification % 16));
  if ((slot.bitmap & bit) == 0) return false;
  slot.bitmap = static_cast<USHORT>(slot.bitmap & ~bit);

  const USHORT age = static_cast<USHORT>(PacketIds_Stamp() - slot.stamp);
  const ULONG64 elapsed = ULONG64{age} * kTicksPerStamp * KeQueryTimeIncrement();
  if (within_match_window(elapsed) && !(slot.stamp == 0 && identification == 0)) return true;
  LOG_WARN("Warning: not found packet with such packet ID (%#x)", identification);
  return false;
}
