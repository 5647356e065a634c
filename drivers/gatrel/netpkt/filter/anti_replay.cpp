// The anti-replay window of each association, in its driver context: the top (the highest
// sequence number seen, rounded up to a multiple of 8), a ring of W / 8 bitmap bytes whose byte at
// `head` holds the oldest eight numbers. A number n inside the window (top - W < n <= top) has the
// index i = n - 1 + W - top and lives in bit i mod 8 of the ring byte (head + i / 8) mod B.
//
// The arithmetic is 64-bit, so neither the rounding of the top nor the window's lower edge wrap;
// the last number a window can take is 0xFFFFFFF8, the highest multiple of 8 below 2^32.
//
// Kernel mode, up to DISPATCH_LEVEL. AntiReplayLock guards every window.

#include "common/log.h"
#include "km/irql.h"
#include "km/rtl.h"
#include "km/spinlock.h"
#include "km/status.h"
#include "netpkt/filter/packet_transform.h"
#include "netpkt/transform_support.h"
#include "packet_filter_internal.h"

namespace {

KSPIN_LOCK AntiReplayLock = 0;

bool at_dispatch(const FilteringContext* filtering) {
  return filtering->processing != nullptr && (filtering->processing->mode & 1) != 0;
}

// Moves the top to `top`, clearing the bytes that leave the window.
VOID advance(SaDriverContext* window, ULONG64 top) {
  const ULONG64 shift = (top - window->window_top) / 8;
  const ULONG bytes = window->window_bytes;
  if (shift >= bytes) {
    RtlZeroMemory(window->window, bytes);
    window->window_head = 0;
  } else {
    for (ULONG64 k = 0; k < shift; ++k) window->window[(window->window_head + k) % bytes] = 0;
    window->window_head = static_cast<ULONG>((window->window_head + shift) % bytes);
  }
  window->window_top = static_cast<ULONG>(top);
}

// True: the number is accepted and its bit set.
bool accept(SaDriverContext* window, ULONG64 sequence) {
  const ULONG64 bits = window->window_bits;
  if (window->window_bytes == 0 || window->window_bytes > sizeof window->window || bits != window->window_bytes * 8ULL ||
      sequence > kTransformLastSequence) {
    return false;
  }
  if (sequence > window->window_top) {
    advance(window, (sequence + 7) & ~ULONG64{7});
  } else if (sequence + bits <= window->window_top) {
    return false;
  }
  // 0 <= i < W: the number is above top - W and at most top.
  const ULONG64 index = sequence + bits - 1 - window->window_top;
  UCHAR& byte = window->window[(window->window_head + index / 8) % window->window_bytes];
  const UCHAR bit = static_cast<UCHAR>(1u << (index % 8));
  if ((byte & bit) != 0) return false;
  byte = static_cast<UCHAR>(byte | bit);
  return true;
}

}  // namespace

NTSTATUS CheckPacketSequence(FilteringContext* filtering, ULONG* stop_code) {
  const SecurityAssociation* association = filtering->association;
  if (association == nullptr || association->no_replay_check != 0) {
    filtering->auth_state |= kAuthStateNotReplay;
    return STATUS_SUCCESS;
  }
  if (filtering->transform_sequence == nullptr) return STATUS_UNSUCCESSFUL;
  const ULONG sequence = FilterReadBe32(filtering->transform_sequence);
  SaDriverContext* window = Config_Association_Get_Driver_Context(association);
  KIRQL old_irql = DISPATCH_LEVEL;
  if (at_dispatch(filtering)) {
    KeAcquireSpinLockAtDpcLevel(&AntiReplayLock);
  } else {
    old_irql = KeAcquireSpinLockRaiseToDpc(&AntiReplayLock);
  }
  const bool accepted = accept(window, sequence);
  const ULONG64 top = window->window_top;
  const ULONG64 bits = window->window_bits;
  if (accepted) {
    filtering->auth_state |= kAuthStateNotReplay;
  } else {
    filtering->auth_state &= static_cast<UCHAR>(~kAuthStateNotReplay);
  }
  if (at_dispatch(filtering)) {
    KeReleaseSpinLockFromDpcLevel(&AntiReplayLock);
  } else {
    KeReleaseSpinLock(&AntiReplayLock, old_irql);
  }
  if (accepted) return STATUS_SUCCESS;
  LOG_DBG("Replayed packet detected, SPI=0x%08X, sequence: %u, current window [%u..%u]", association->spi, sequence,
          static_cast<ULONG>(top >= bits ? top - bits + 1 : 0), static_cast<ULONG>(top));
  *stop_code = kFilterStopReplayed;
  return STATUS_UNSUCCESSFUL;
}
