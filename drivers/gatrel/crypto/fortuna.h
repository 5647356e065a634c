// The Fortuna generator behind the random table: 32 entropy pools hashed with SHA-256, output
// from AES-256 in counter mode, reseeds driven by pool 0 and spaced by at least 0.1 s, fed from
// the kernel's entropy sources at start and by a reseed thread of its own every 5 to 15 minutes.
//
// Kernel mode: Fortuna_Init, Fortuna_GatherEntropy and Fortuna_StopThread at PASSIVE_LEVEL (above
// it Fortuna_Init starts and gathers nothing and only answers); Fortuna_AddEntropy, Fortuna_Bytes,
// Fortuna_Status and Fortuna_Clear up to DISPATCH_LEVEL. FortunaLock serialises every use of the
// state; gathering takes it once per input.
#pragma once

#include "common/recursive_locks.h"
#include "crypto/aes.h"
#include "crypto/rand.h"
#include "crypto/sha256.h"
#include "km/types.h"

constexpr ULONG kFortunaPools = 32;
constexpr ULONG kFortunaKeySize = 32;
// Pool 0 holds this many bytes of input before it drives a reseed.
constexpr ULONG kFortunaPool0ReseedBytes = 32;
// The least system time between two reseeds, in 100-ns units (about 0.1 s).
constexpr ULONG64 kFortunaReseedSpacing = 1'000'010;
// One request rekeys after every this many blocks (1 MiB and one block).
constexpr ULONG kFortunaBlocksPerRekey = 65'537;
// An input at least this long makes the generator seeded.
constexpr SIZE_T kFortunaSeedingInput = 128;

// The generator's whole state: one global instance, cleared as a whole at the first init.
struct FortunaState {
  UCHAR counter[kAesBlockSize];  // four 32-bit little-endian words, carried from the first
  UCHAR result[kAesBlockSize];   // the last output block
  UCHAR key[kFortunaKeySize];
  AesKey key_schedule;  // the encryption schedule of `key`, with its round count
  Sha256State pools[kFortunaPools];
  ULONG pool0_bytes;  // input bytes added to pool 0 since the last reseed
  ULONG reseed_count;
  ULONG pool_position;       // 0 to 31: the key byte that chooses the next input's pool
  ULONG64 last_reseed_time;  // system time
  BOOLEAN shuffle_done;      // the start-up shuffle ran before the first output
  BOOLEAN initialised;
  BOOLEAN seeded;
};

extern FortunaState gFortunaState;
extern RecursiveSpinLock FortunaLock;
extern const RandMethods gFortunaMethods;

// Starts the generator once: clears the state, starts the pools and the reseed thread (0, staying
// uninitialised, when the thread cannot be started); then gathers entropy while it is not
// seeded. 1 when initialised and seeded.
ULONG Fortuna_Init();
// Hashes the input into one pool: pool 0 until the first reseed, afterwards the pool that the
// next key byte names. Ignored before init.
VOID Fortuna_AddEntropy(const VOID* data, SIZE_T length);
// `length` bytes of output, reseeding first when pool 0 is full (or nothing was reseeded yet) and
// the spacing allows. 0 with nothing written before init, else 1.
ULONG Fortuna_Bytes(UCHAR* out, SIZE_T length);
// Uninitialises the generator and zeroes its state.
VOID Fortuna_Clear();
// 1 when Fortuna_Init answers 1.
ULONG Fortuna_Status();
// Ends the reseed thread, when it runs, and waits for it.
VOID Fortuna_StopThread();
// Adds each of the kernel's entropy sources as an input of its own: times and counters, the
// system information classes that answer, and every entry of the process list. 0 before init.
ULONG Fortuna_GatherEntropy();

// The reseed thread's wait after it drew the byte `r`: 300,000 + r × 600,000 / 255 ms, in
// 100-ns units.
constexpr LONG64 Fortuna_ReseedWait(UCHAR r) { return (300'000 + LONG64{r} * 600'000 / 255) * 10'000; }
