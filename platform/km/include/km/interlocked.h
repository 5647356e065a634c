// Interlocked operations on shared integers and pointers, any IRQL. The Windows ones are full
// barriers, and code written against them leans on that (a flag set with InterlockedExchange
// publishes the writes before it), so every read-modify-write here is sequentially consistent.
// Increment, decrement and Add return the new value; Exchange, ExchangeAdd, Or, And, Xor and the
// CompareExchange forms return the value found before.
#pragma once

#include "km/types.h"

namespace km::interlocked_detail {

constexpr int kFull = __ATOMIC_SEQ_CST;

template <typename T>
inline T compare_exchange(T volatile* destination, T exchange, T comparand) {
  // On failure the builtin stores the value it found into comparand, which is what we return.
  __atomic_compare_exchange_n(destination, &comparand, exchange, false, kFull, kFull);
  return comparand;
}

}  // namespace km::interlocked_detail

// 32-bit.
inline LONG InterlockedIncrement(LONG volatile* addend) {
  return __atomic_add_fetch(addend, 1, km::interlocked_detail::kFull);
}
inline LONG InterlockedDecrement(LONG volatile* addend) {
  return __atomic_sub_fetch(addend, 1, km::interlocked_detail::kFull);
}
inline LONG InterlockedExchange(LONG volatile* target, LONG value) {
  return __atomic_exchange_n(target, value, km::interlocked_detail::kFull);
}
inline LONG InterlockedExchangeAdd(LONG volatile* addend, LONG value) {
  return __atomic_fetch_add(addend, value, km::interlocked_detail::kFull);
}
inline LONG InterlockedAdd(LONG volatile* addend, LONG value) {
  return __atomic_add_fetch(addend, value, km::interlocked_detail::kFull);
}
inline LONG InterlockedCompareExchange(LONG volatile* destination, LONG exchange, LONG comparand) {
  return km::interlocked_detail::compare_exchange(destination, exchange, comparand);
}
inline LONG InterlockedOr(LONG volatile* destination, LONG value) {
  return __atomic_fetch_or(destination, value, km::interlocked_detail::kFull);
}
inline LONG InterlockedAnd(LONG volatile* destination, LONG value) {
  return __atomic_fetch_and(destination, value, km::interlocked_detail::kFull);
}
inline LONG InterlockedXor(LONG volatile* destination, LONG value) {
  return __atomic_fetch_xor(destination, value, km::interlocked_detail::kFull);
}

// 64-bit.
inline LONG64 InterlockedIncrement64(LONG64 volatile* addend) {
  return __atomic_add_fetch(addend, 1, km::interlocked_detail::kFull);
}
inline LONG64 InterlockedDecrement64(LONG64 volatile* addend) {
  return __atomic_sub_fetch(addend, 1, km::interlocked_detail::kFull);
}
inline LONG64 InterlockedExchange64(LONG64 volatile* target, LONG64 value) {
  return __atomic_exchange_n(target, value, km::interlocked_detail::kFull);
}
inline LONG64 InterlockedExchangeAdd64(LONG64 volatile* addend, LONG64 value) {
  return __atomic_fetch_add(addend, value, km::interlocked_detail::kFull);
}
inline LONG64 InterlockedAdd64(LONG64 volatile* addend, LONG64 value) {
  return __atomic_add_fetch(addend, value, km::interlocked_detail::kFull);
}
inline LONG64 InterlockedCompareExchange64(LONG64 volatile* destination, LONG64 exchange, LONG64 comparand) {
  return km::interlocked_detail::compare_exchange(destination, exchange, comparand);
}
inline LONG64 InterlockedOr64(LONG64 volatile* destination, LONG64 value) {
  return __atomic_fetch_or(destination, value, km::interlocked_detail::kFull);
}
inline LONG64 InterlockedAnd64(LONG64 volatile* destination, LONG64 value) {
  return __atomic_fetch_and(destination, value, km::interlocked_detail::kFull);
}
inline LONG64 InterlockedXor64(LONG64 volatile* destination, LONG64 value) {
  return __atomic_fetch_xor(destination, value, km::interlocked_detail::kFull);
}

// 16-bit.
inline SHORT InterlockedIncrement16(SHORT volatile* addend) {
  return __atomic_add_fetch(addend, 1, km::interlocked_detail::kFull);
}
inline SHORT InterlockedDecrement16(SHORT volatile* addend) {
  return __atomic_sub_fetch(addend, 1, km::interlocked_detail::kFull);
}
inline SHORT InterlockedCompareExchange16(SHORT volatile* destination, SHORT exchange, SHORT comparand) {
  return km::interlocked_detail::compare_exchange(destination, exchange, comparand);
}

// 8-bit.
inline CHAR InterlockedExchange8(CHAR volatile* target, CHAR value) {
  return __atomic_exchange_n(target, value, km::interlocked_detail::kFull);
}
inline CHAR InterlockedOr8(CHAR volatile* destination, CHAR value) {
  return __atomic_fetch_or(destination, value, km::interlocked_detail::kFull);
}
inline CHAR InterlockedAnd8(CHAR volatile* destination, CHAR value) {
  return __atomic_fetch_and(destination, value, km::interlocked_detail::kFull);
}

// Pointers.
inline PVOID InterlockedExchangePointer(PVOID volatile* target, PVOID value) {
  return __atomic_exchange_n(target, value, km::interlocked_detail::kFull);
}
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* destination, PVOID exchange, PVOID comparand) {
  return km::interlocked_detail::compare_exchange(destination, exchange, comparand);
}

// Plain reads and writes of shared fields, each one access that is never torn. An acquire read
// pairs with a release write to publish data without the cost of a full barrier; the NoFence
// forms promise nothing about order, for flags and counters read on their own. A field that
// other threads change is read and written only through these or the interlocked routines.
inline LONG ReadAcquire(LONG const volatile* source) { return __atomic_load_n(source, __ATOMIC_ACQUIRE); }
inline LONG64 ReadAcquire64(LONG64 const volatile* source) { return __atomic_load_n(source, __ATOMIC_ACQUIRE); }
inline PVOID ReadPointerAcquire(PVOID const volatile* source) { return __atomic_load_n(source, __ATOMIC_ACQUIRE); }
inline VOID WriteRelease(LONG volatile* destination, LONG value) {
  __atomic_store_n(destination, value, __ATOMIC_RELEASE);
}
inline VOID WriteRelease64(LONG64 volatile* destination, LONG64 value) {
  __atomic_store_n(destination, value, __ATOMIC_RELEASE);
}
inline VOID WritePointerRelease(PVOID volatile* destination, PVOID value) {
  __atomic_store_n(destination, value, __ATOMIC_RELEASE);
}
inline VOID WriteRelease16(SHORT volatile* destination, SHORT value) {
  __atomic_store_n(destination, value, __ATOMIC_RELEASE);
}
inline LONG ReadNoFence(LONG const volatile* source) { return __atomic_load_n(source, __ATOMIC_RELAXED); }
inline VOID WriteNoFence(LONG volatile* destination, LONG value) {
  __atomic_store_n(destination, value, __ATOMIC_RELAXED);
}
inline LONG64 ReadNoFence64(LONG64 const volatile* source) { return __atomic_load_n(source, __ATOMIC_RELAXED); }
inline VOID WriteNoFence64(LONG64 volatile* destination, LONG64 value) {
  __atomic_store_n(destination, value, __ATOMIC_RELAXED);
}
inline VOID WriteNoFence16(SHORT volatile* destination, SHORT value) {
  __atomic_store_n(destination, value, __ATOMIC_RELAXED);
}
inline UCHAR ReadUCharNoFence(UCHAR const volatile* source) { return __atomic_load_n(source, __ATOMIC_RELAXED); }
inline VOID WriteUCharNoFence(UCHAR volatile* destination, UCHAR value) {
  __atomic_store_n(destination, value, __ATOMIC_RELAXED);
}
inline PVOID ReadPointerNoFence(PVOID const volatile* source) { return __atomic_load_n(source, __ATOMIC_RELAXED); }
inline VOID WritePointerNoFence(PVOID volatile* destination, PVOID value) {
  __atomic_store_n(destination, value, __ATOMIC_RELAXED);
}
