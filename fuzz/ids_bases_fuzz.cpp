// libFuzzer target of the IDS signature base loader (IDSSigBases), over arbitrary bytes taken as
// the payload of one base record (type 97) in a "USN-IDSSIG" blob, after a base information record.
//
// A loaded base becomes current: every signature it holds is whole, and each automaton is run over
// the input itself, so that the matcher walks every description the loader accepted. A refused
// base leaves no base current. After Corbel unloads, the pool holds what it held before the input
// (fuzz/corbel_run.h).
//
// Links the whole of Corbel; the seeds in fuzz/corpus/ids_bases/ are the record builders' samples
// (sd87_testing::sample_ids_bases).

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/objects.h"
#include "corbel/fast_match.h"
#include "corbel_run.h"
#include "policy/signatures/bases/ids_sig_bases.h"
#include "sd87/ids_base_writer.h"

namespace {

using fuzz_corbel::require;

constexpr char kBlobName[] = "{00000000-0000-0000-0000-0000000F0097}";

volatile uint64_t gSink;

BOOLEAN count_candidate(IDSSignature* signature, PVOID context, FastMatchCallbackFrame*, ULONG) {
  require(signature != nullptr, "a candidate is a signature");
  ++*static_cast<uint64_t*>(context);
  return TRUE;
}

uint64_t run_base(const IDSSigBase* base, const uint8_t* data, size_t size) {
  uint64_t candidates = 0;
  for (ULONG64 i = 0; i < base->signature_count; ++i) require(base->signatures[i] != nullptr, "no empty entry");
  // Two pieces, so that a match across their boundary is walked too.
  const ULONG half = static_cast<ULONG>(size / 2);
  const FastMatchChunk chunks[2] = {{data, half}, {data + half, static_cast<ULONG>(size - half)}};
  for (PVOID automaton : base->automata) {
    if (automaton == nullptr) continue;
    FastMatchState state;
    FM_MatchStateInit(&state);
    FM_Match(&state, static_cast<const FastMatchObject*>(automaton), chunks, 2, count_candidate, &candidates);
    FM_MatchStateCleanup(&state);
  }
  return candidates;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_corbel::CorbelRun corbel;
  const auto blob = sd87::writer::ContainerBuilder()
                        .add(sd87::writer::IDSBaseInformationRecord())
                        .add(IDS_BASES_BASE, std::span<const uint8_t>(data, size))
                        .build();
  platform::registry().put_binary(kCorbelParametersKeyUtf8, kBlobName, blob);
  platform::registry().put_sz(kCorbelParametersKeyUtf8, "USN-IDSSIG", kBlobName);
  const NTSTATUS status = IDSSigBases_Reload(nullptr, TRUE);
  IDSSigBases* current = IDSSigBases_GetCurrent();
  if (NT_SUCCESS(status)) {
    require(current != nullptr && current->count == 1, "a loaded blob is current with its base");
    gSink = run_base(current->bases[0], data, size);
  } else {
    require(current == nullptr, "a refused blob leaves no base");
  }
  obj_release(current);
  return 0;
}
