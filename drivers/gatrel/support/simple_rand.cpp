// The generator's states and their seeding.

#include "support/simple_rand.h"

#include "common/auto_init.h"
#include "km/irql.h"
#include "km/spinlock.h"
#include "km/status.h"
#include "km/time.h"

namespace {

constexpr ULONG kProcessorStates = 32;

// Each state on a cache line of its own, so processors never write to each other's lines.
struct alignas(64) SimpleRandState {
  ULONG seed;
  ULONG x;
  ULONG y;
  ULONG z;
  ULONG w;
};
static_assert(sizeof(SimpleRandState) == 64);

SimpleRandState states[kProcessorStates + 1];  // the last one is shared
SimpleRandState& shared_state = states[kProcessorStates];
KSPIN_LOCK shared_lock;

// The multiply-with-carry sequence whose values seed the states.
struct SeedSequence {
  ULONG words[3] = {123456789, 362436069, 77465321};
  ULONG carry = 13579;

  ULONG next() {
    const ULONG64 v = ULONG64{words[0]} * 916905990 + carry;
    words[0] = words[1];
    words[1] = words[2];
    words[2] = static_cast<ULONG>(v);
    carry = static_cast<ULONG>(v >> 32);
    return words[2];
  }
};

ULONG next_of(SimpleRandState& state) {
  const ULONG t = state.x ^ (state.x << 11);
  state.x = state.y;
  state.y = state.z;
  state.z = state.w;
  state.w = state.w ^ (state.w >> 19) ^ t ^ (t >> 8);
  return state.w ^ state.seed;
}

}  // namespace

GVI_MODULE("Initialize_SimpleRand", nullptr, Initialize_SimpleRand, "Cleanup_SimpleRand", Cleanup_SimpleRand);

NTSTATUS Initialize_SimpleRand() {
  LARGE_INTEGER system_time;
  LARGE_INTEGER ticks;
  KeQuerySystemTime(&system_time);
  KeQueryTickCount(&ticks);
  const auto start = static_cast<ULONG>(system_time.QuadPart ^ ticks.QuadPart);
  SeedSequence sequence;
  for (SimpleRandState& state : states) {
    sequence.next();  // every other value is left out
    state.seed = sequence.next() ^ start;
    state.x = 123456789;
    state.y = 362436069;
    state.z = 521288629;
    state.w = 88675123;
  }
  KeInitializeSpinLock(&shared_lock);
  return STATUS_SUCCESS;
}

VOID Cleanup_SimpleRand() {}

ULONG SimpleRand_Next() {
  // Below DISPATCH_LEVEL the thread may move to another processor between reading its number and
  // using that processor's state, so two threads could step one state at once.
  const KIRQL irql = KeGetCurrentIrql();
  if (irql >= DISPATCH_LEVEL) {
    const ULONG processor = KeGetCurrentProcessorNumberEx(nullptr);
    if (processor < kProcessorStates) return next_of(states[processor]);
    KeAcquireSpinLockAtDpcLevel(&shared_lock);
    const ULONG value = next_of(shared_state);
    KeReleaseSpinLockFromDpcLevel(&shared_lock);
    return value;
  }
  KIRQL old_irql;
  KeAcquireSpinLock(&shared_lock, &old_irql);
  const ULONG value = next_of(shared_state);
  KeReleaseSpinLock(&shared_lock, old_irql);
  return value;
}
