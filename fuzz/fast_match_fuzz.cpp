// libFuzzer target of the fast-match automaton (FastMatch): arbitrary bytes as a description handed
// to FM_CreateObj with eight signatures, and FM_Match run over what it accepts.
//
// An accepted description is matched over a fixed text and over the input itself cut into pieces,
// with one state across both calls: every report must name one of the object's signatures, and
// the matcher must come back (a description that made it loop would time the input out). A
// refused description makes no object. After Corbel unloads, the pool holds what it held before
// the input (fuzz/corbel_run.h).
//
// Links the whole of Corbel; the seeds in fuzz/corpus/fast_match/ are the test compiler's samples
// (fast_match_compiling::sample_descriptions).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/objects.h"
#include "corbel/fast_match.h"
#include "corbel_run.h"
#include "policy/signatures/fastmatch/fast_match.h"
#include "fast_match/signatures.h"

namespace {

using fuzz_corbel::require;

constexpr size_t kSignatures = 8;

struct Reports {
  const FastMatchObject* object = nullptr;
  uint64_t count = 0;
};

BOOLEAN check_report(IDSSignature* signature, PVOID context, FastMatchCallbackFrame* frame, ULONG output) {
  auto* reports = static_cast<Reports*>(context);
  require(frame != nullptr && frame->object == reports->object, "the frame names the object");
  require(output < FM_SignatureCount(reports->object), "an output names one of the object's signatures");
  require(signature == FM_Signature(reports->object, output), "the signature is the output's");
  ++reports->count;
  return (reports->count & 0xFF) != 0;  // now and then a callback that stops its piece
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_corbel::CorbelRun corbel;
  const fast_match_compiling::BaseSignatures signatures(kSignatures);
  require(signatures.ok(kSignatures), "the signatures are made");
  FastMatchObject* object = nullptr;
  const NTSTATUS status = FM_CreateObj(data, size, signatures.data(), kSignatures, &object);
  require(NT_SUCCESS(status) == (object != nullptr), "an object exactly when accepted");
  if (object != nullptr) {
    static const std::string kText = "GET /ushers?She=his&hers={Z} HTTP/1.1\r\nHost: \xE1[0A\r\n\r\n";
    Reports reports{object, 0};
    FastMatchState state;
    FM_MatchStateInit(&state);
    const FastMatchChunk text = {reinterpret_cast<const UCHAR*>(kText.data()), static_cast<ULONG>(kText.size())};
    FM_Match(&state, object, &text, 1, check_report, &reports);
    std::vector<FastMatchChunk> pieces;
    for (size_t at = 0; at < size; at += 7) {
      pieces.push_back({data + at, static_cast<ULONG>(std::min<size_t>(7, size - at))});
    }
    FM_Match(&state, object, pieces.data(), pieces.size(), check_report, &reports);
    FM_MatchStateCleanup(&state);
    obj_release(object);
  }
  return 0;
}
