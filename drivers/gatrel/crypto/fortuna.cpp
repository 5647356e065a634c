// The Fortuna generator ("rand-fortuna"): its pools and keys, its output in counter mode, the
// entropy it gathers from the kernel and the reseed thread that gathers again.

#include "fortuna.h"

#include "common/log.h"
#include "common/memory.h"
#include "km/dispatcher.h"
#include "km/interlocked.h"
#include "km/irql.h"
#include "km/object.h"
#include "km/process.h"
#include "km/rtl.h"
#include "km/status.h"
#include "km/system.h"
#include "km/thread.h"
#include "km/time.h"

FortunaState gFortunaState;
RecursiveSpinLock FortunaLock;

const RandMethods gFortunaMethods = {
    Fortuna_AddEntropy, Fortuna_Bytes,  Fortuna_Clear, Fortuna_AddEntropy,
    Fortuna_Bytes,      Fortuna_Status, Fortuna_Init,  Fortuna_StopThread,
};

namespace {

// The reseed thread: its object while it runs, and the event that ends it.
struct FortunaReseedThread {
  PETHREAD thread;
  KEVENT stop_event;
};
FortunaReseedThread fortuna_reseed_thread;

// The system information classes gathered besides the process list, in the order they are added.
struct FortunaInformationClass {
  SYSTEM_INFORMATION_CLASS information_class;
  ULONG length;
};
constexpr FortunaInformationClass kFortunaInformationClasses[] = {
    {SystemPerformanceInformation, sizeof(SYSTEM_PERFORMANCE_INFORMATION)},
    {SystemExceptionInformation, sizeof(SYSTEM_EXCEPTION_INFORMATION)},
    {SystemInterruptInformation, sizeof(SYSTEM_INTERRUPT_INFORMATION)},
    {SystemLookasideInformation, sizeof(SYSTEM_LOOKASIDE_INFORMATION)},
    {SystemTimeOfDayInformation, sizeof(SYSTEM_TIMEOFDAY_INFORMATION)},
};

BOOLEAN fortuna_flag(const BOOLEAN FortunaState::*flag) {
  recursive_spinlock_acquire(&FortunaLock);
  const BOOLEAN value = gFortunaState.*flag;
  recursive_spinlock_release(&FortunaLock);
  return value;
}

// The counter as one 128-bit little-endian number: its four little-endian words carry from the
// first into the next.
VOID increment_counter(FortunaState* state) {
  for (UCHAR& byte : state->counter) {
    if (++byte != 0) break;
  }
}

// Encrypts the counter into `out` (which may be the counter itself), then increments it.
VOID encrypt_counter(FortunaState* state, UCHAR* out) {
  Aes_EncryptBlock(&state->key_schedule, state->counter, out);
  increment_counter(state);
}

VOID expand_key(FortunaState* state) { Aes_SetEncryptKey(state->key, kFortunaKeySize * 8, &state->key_schedule); }

// Two counter blocks become the key, so earlier output cannot be recomputed from the state.
VOID rekey(FortunaState* state) {
  encrypt_counter(state, state->key);
  encrypt_counter(state, state->key + kAesBlockSize);
  expand_key(state);
}

// Reseed r hashes the digests of pools 0 to i, i the lowest set bit of r, and the current key
// into the new key: pool i takes part in every 2^i-th reseed. The pools go on absorbing.
VOID reseed(FortunaState* state) {
  const ULONG r = ++state->reseed_count;
  state->pool0_bytes = 0;
  Sha256State hash;
  UCHAR digest[kSha256DigestSize];
  Sha256_Init(&hash);
  for (ULONG i = 0; i < kFortunaPools; ++i) {
    Sha256_FinalOnCopy(digest, &state->pools[i]);
    Sha256_Update(&hash, digest, sizeof digest);
    if ((r & (1u << i)) != 0) break;
  }
  Sha256_Update(&hash, state->key, kFortunaKeySize);
  Sha256_Final(state->key, &hash);
  expand_key(state);
  RtlSecureZeroMemory(digest, sizeof digest);
}

// Once, before the first output: the counter moves to a block of its own, pools 1 to 31 absorb
// output, and the key is replaced.
VOID startup_shuffle(FortunaState* state) {
  UCHAR blocks[2 * kAesBlockSize];
  encrypt_counter(state, state->counter);
  for (ULONG i = 1; i < kFortunaPools; ++i) {
    encrypt_counter(state, blocks);
    encrypt_counter(state, blocks + kAesBlockSize);
    Sha256_Update(&state->pools[i], blocks, sizeof blocks);
  }
  RtlSecureZeroMemory(blocks, sizeof blocks);
  rekey(state);
  state->shuffle_done = TRUE;
}

// Each entry of the process list as an input of its own: an entry runs to the next one, the last
// to the end of the buffer (and so does an entry whose offset points beyond it).
VOID add_process_entries(const UCHAR* list, ULONG size) {
  for (ULONG offset = 0; offset < size;) {
    ULONG next = 0;
    if (size - offset >= sizeof next) RtlCopyMemory(&next, list + offset, sizeof next);
    const ULONG length = next == 0 || next > size - offset ? size - offset : next;
    Fortuna_AddEntropy(list + offset, length);
    offset += length;
  }
}

VOID add_process_list() {
  ULONG size = 0;
  if (ZwQuerySystemInformation(SystemProcessInformation, nullptr, 0, &size) != STATUS_INFO_LENGTH_MISMATCH ||
      size == 0) {
    return;
  }
  PVOID list = nullptr;
  if (!NT_SUCCESS(mem_alloc_n(&gTbanAlloc, size, &list))) return;
  if (NT_SUCCESS(ZwQuerySystemInformation(SystemProcessInformation, list, size, nullptr))) {
    add_process_entries(static_cast<const UCHAR*>(list), size);
  }
  mem_free_n(&gTbanAlloc, list);
}

VOID FortunaReseedThreadRoutine(PVOID) {
  for (;;) {
    UCHAR r = 0;
    Fortuna_Bytes(&r, 1);
    LARGE_INTEGER timeout;
    timeout.QuadPart = -Fortuna_ReseedWait(r);
    const NTSTATUS status =
        KeWaitForSingleObject(&fortuna_reseed_thread.stop_event, Executive, KernelMode, FALSE, &timeout);
    if (status != STATUS_TIMEOUT) return;
    Fortuna_GatherEntropy();
  }
}

NTSTATUS start_reseed_thread() {
  KeInitializeEvent(&fortuna_reseed_thread.stop_event, NotificationEvent, FALSE);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE handle = nullptr;
  CLIENT_ID id{};
  NTSTATUS status =
      PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, nullptr, &id, FortunaReseedThreadRoutine, nullptr);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("PsCreateSystemThread", status);
    return status;
  }
  PVOID thread = nullptr;
  status = ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("ObReferenceObjectByHandle", status);
    // The thread runs already: it is ended, and waited for by its ID, which the handle still
    // open keeps from being reused; a thread no longer found has ended.
    KeSetEvent(&fortuna_reseed_thread.stop_event, IO_NO_INCREMENT, FALSE);
    PETHREAD by_id = nullptr;
    if (NT_SUCCESS(PsLookupThreadByThreadId(id.UniqueThread, &by_id))) {
      KeWaitForSingleObject(by_id, Executive, KernelMode, FALSE, nullptr);
      ObDereferenceObject(by_id);
    }
    ZwClose(handle);
    return status;
  }
  ZwClose(handle);
  WritePointerRelease(reinterpret_cast<PVOID volatile*>(&fortuna_reseed_thread.thread), thread);
  return STATUS_SUCCESS;
}

}  // namespace

ULONG Fortuna_Init() {
  // Threads and the system's information are for PASSIVE_LEVEL; above it the answer is all.
  if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
    if (!fortuna_flag(&FortunaState::initialised)) {
      recursive_spinlock_acquire(&FortunaLock);
      RtlSecureZeroMemory(&gFortunaState, sizeof gFortunaState);
      expand_key(&gFortunaState);  // the schedule always belongs to the key, the zero key too
      for (Sha256State& pool : gFortunaState.pools) Sha256_Init(&pool);
      recursive_spinlock_release(&FortunaLock);
      // A thread left running by a clean-up without a stop goes on serving.
      if (ReadPointerAcquire(reinterpret_cast<PVOID const volatile*>(&fortuna_reseed_thread.thread)) == nullptr &&
          !NT_SUCCESS(start_reseed_thread())) {
        return 0;
      }
      recursive_spinlock_acquire(&FortunaLock);
      gFortunaState.initialised = TRUE;
      recursive_spinlock_release(&FortunaLock);
    }
    if (!fortuna_flag(&FortunaState::seeded)) {
      const ULONG gathered = Fortuna_GatherEntropy();
      recursive_spinlock_acquire(&FortunaLock);
      gFortunaState.seeded = gathered != 0;
      recursive_spinlock_release(&FortunaLock);
    }
  }
  recursive_spinlock_acquire(&FortunaLock);
  const ULONG ready = gFortunaState.initialised && gFortunaState.seeded ? 1 : 0;
  recursive_spinlock_release(&FortunaLock);
  return ready;
}

VOID Fortuna_AddEntropy(const VOID* data, SIZE_T length) {
  UCHAR digest[kSha256DigestSize];
  Sha256State hash;
  Sha256_Init(&hash);
  Sha256_Update(&hash, data, length);
  Sha256_Final(digest, &hash);

  recursive_spinlock_acquire(&FortunaLock);
  FortunaState& state = gFortunaState;
  if (state.initialised) {
    ULONG pool = 0;
    if (state.reseed_count != 0) {
      pool = state.key[state.pool_position] % kFortunaPools;
      state.pool_position = (state.pool_position + 1) % kFortunaPools;
    }
    Sha256_Update(&state.pools[pool], digest, sizeof digest);
    if (pool == 0) state.pool0_bytes += static_cast<ULONG>(length);
    if (length >= kFortunaSeedingInput) state.seeded = TRUE;
  }
  recursive_spinlock_release(&FortunaLock);
  RtlSecureZeroMemory(digest, sizeof digest);
}

ULONG Fortuna_Bytes(UCHAR* out, SIZE_T length) {
  recursive_spinlock_acquire(&FortunaLock);
  FortunaState& state = gFortunaState;
  if (!state.initialised) {
    recursive_spinlock_release(&FortunaLock);
    return 0;
  }
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  const auto time = static_cast<ULONG64>(now.QuadPart);
  if ((state.pool0_bytes >= kFortunaPool0ReseedBytes || state.reseed_count == 0) &&
      time - state.last_reseed_time >= kFortunaReseedSpacing) {
    state.last_reseed_time = time;
    reseed(&state);
  }
  if (!state.shuffle_done) startup_shuffle(&state);
  ULONG blocks = 0;
  while (length != 0) {
    encrypt_counter(&state, state.result);
    if (++blocks == kFortunaBlocksPerRekey) {
      rekey(&state);
      blocks = 0;
    }
    const SIZE_T part = length < kAesBlockSize ? length : kAesBlockSize;
    RtlCopyMemory(out, state.result, part);
    out += part;
    length -= part;
  }
  rekey(&state);
  recursive_spinlock_release(&FortunaLock);
  return 1;
}

VOID Fortuna_Clear() {
  recursive_spinlock_acquire(&FortunaLock);
  RtlSecureZeroMemory(&gFortunaState, sizeof gFortunaState);
  recursive_spinlock_release(&FortunaLock);
}

ULONG Fortuna_Status() { return Fortuna_Init() != 0 ? 1 : 0; }

VOID Fortuna_StopThread() {
  auto* thread = static_cast<PETHREAD>(
      InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&fortuna_reseed_thread.thread), nullptr));
  if (thread == nullptr) return;
  KeSetEvent(&fortuna_reseed_thread.stop_event, IO_NO_INCREMENT, FALSE);
  KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
  ObDereferenceObject(thread);
}

ULONG Fortuna_GatherEntropy() {
  if (!fortuna_flag(&FortunaState::initialised)) return 0;

  LARGE_INTEGER system_time;
  KeQuerySystemTime(&system_time);
  Fortuna_AddEntropy(&system_time, sizeof system_time);
  const LARGE_INTEGER counter = KeQueryPerformanceCounter(nullptr);
  Fortuna_AddEntropy(&counter, sizeof counter);
  ULONG seed = counter.LowPart ^ static_cast<ULONG>(counter.HighPart);
  const ULONG random = RtlRandom(&seed);
  Fortuna_AddEntropy(&random, sizeof random);
  const ULONGLONG interrupt_time = KeQueryInterruptTime();
  Fortuna_AddEntropy(&interrupt_time, sizeof interrupt_time);
  LARGE_INTEGER ticks;
  KeQueryTickCount(&ticks);
  Fortuna_AddEntropy(&ticks, sizeof ticks);

  union {
    SYSTEM_PERFORMANCE_INFORMATION performance;
    SYSTEM_EXCEPTION_INFORMATION exceptions;
    SYSTEM_INTERRUPT_INFORMATION interrupts;
    SYSTEM_LOOKASIDE_INFORMATION lookaside;
    SYSTEM_TIMEOFDAY_INFORMATION time_of_day;
  } record;
  for (const FortunaInformationClass& information : kFortunaInformationClasses) {
    if (NT_SUCCESS(ZwQuerySystemInformation(information.information_class, &record, information.length, nullptr))) {
      Fortuna_AddEntropy(&record, information.length);
    }
  }
  add_process_list();
  return 1;
}
