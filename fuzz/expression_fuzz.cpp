// libFuzzer target of the stored-expression loader (DeserializeExpressionTree), over arbitrary bytes
// taken as the blob an access rule's expression reference points to.
//
// libFuzzer hands the blob in a block of exactly its size, so a read past it stops under
// AddressSanitizer. A tree the loader takes is then evaluated as a rule check evaluates it, with accessors that hand
// back the identifier they are asked for (a variable) or the first argument (a call), so that every
// constant the loader let through reaches the operators, the conversions and the comparisons. A
// refused blob must leave the out pointer as it was. After Corbel unloads, the pool holds what it
// held before the input (fuzz/corbel_run.h).
//
// Links the whole of Corbel; the seeds in fuzz/corpus/expression/ are the tree builders' samples
// (sd87_testing::sample_expressions).

#include <cstddef>
#include <cstdint>

#include "common/objects.h"
#include "corbel/access_checks.h"
#include "corbel_run.h"
#include "km/status.h"
#include "policy/lang/expression.h"

namespace {

using fuzz_corbel::require;

NTSTATUS variable(PVOID, const LangValue* identifier, LangValue** out) {
  if (identifier == nullptr) return STATUS_NOT_FOUND;
  return objex_assign(const_cast<LangValue*>(identifier), reinterpret_cast<PVOID*>(out));
}

NTSTATUS function(PVOID, const LangValue*, LangValue* const* arguments, ULONG64 count, LangValue** out) {
  if (count == 0) return LangValue_FromInt64(0, out);
  return objex_assign(arguments[0], reinterpret_cast<PVOID*>(out));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > UINT32_MAX) return 0;
  fuzz_corbel::CorbelRun corbel;
  auto* const untouched = reinterpret_cast<LangExpressionTree*>(1);
  LangExpressionTree* tree = untouched;
  const NTSTATUS status = DeserializeExpressionTree(data, static_cast<ULONG>(size), &tree);
  if (!NT_SUCCESS(status)) {
    require(status == STATUS_INVALID_PARAMETER, "a malformed tree is refused with STATUS_INVALID_PARAMETER");
    require(tree == untouched, "a refused tree leaves the out pointer as it was");
    return 0;
  }
  require((tree == nullptr) == (size == 0), "only an empty blob is no tree");
  if (tree == nullptr) return 0;

  AccessCheckCallbacks callbacks{};
  callbacks.accessors = {variable, function};
  callbacks.accessors_ready = 1;
  callbacks.accessor_context_ready = 1;
  LangExpressionEvaluateTree(tree, &callbacks);
  obj_release(tree);
  return 0;
}
