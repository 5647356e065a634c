// libFuzzer target of the packet-signature base loader (PktSignatures), over arbitrary bytes taken
// as the whole "USN-PKTSIG" blob.
//
// A blob the loader takes becomes the current base: every rule it lists lies inside the blob and
// carries its RuleActions block; a configuration load then builds access rules from them. A refused
// blob leaves the base that was current. After Corbel unloads, the pool holds what it held before
// the input (fuzz/corbel_run.h), so a reference a load forgot shows up.
//
// Links the whole of Corbel; the seeds in fuzz/corpus/pkt_signature/ are the builders' samples
// (sd87_testing::sample_pkt_signature_bases).

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/objects.h"
#include "corbel_run.h"
#include "policy/signatures/packet/pkt_signatures.h"

namespace {

using fuzz_corbel::require;

constexpr char kBlobName[] = "{00000000-0000-0000-0000-000000000064}";
constexpr char kConfigName[] = "{00000000-0000-0000-0000-000000000001}";

void check_base(const PktSignatures* base, size_t size) {
  const auto* blob = static_cast<const UCHAR*>(base->blob);
  for (ULONG64 n = 0; n < base->rule_count; ++n) {
    const UCHAR* record = base->rules[n];
    require(record >= blob && record < blob + size, "a rule lies inside the blob");
    UCHAR* actions = nullptr;
    ULONG length = 0;
    require(PktSignatures_RuleActions(record, &actions, &length) && length != 0, "a rule carries its RuleActions");
    require(actions > record && actions + length <= blob + size, "the RuleActions block lies inside the blob");
    require((actions[kRuleActionsFlagsOffset] & kRuleActionsFlagPktSignature) != 0, "a rule is marked");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_corbel::CorbelRun corbel;
  platform::registry().put_binary(kCorbelParametersKeyUtf8, kBlobName, std::span<const uint8_t>(data, size));
  platform::registry().put_sz(kCorbelParametersKeyUtf8, "USN-PKTSIG", kBlobName);

  PktSignatures* before = PktSignatures_GetCurrent();
  const NTSTATUS status = PktSignatures_Reload(TRUE);
  PktSignatures* after = PktSignatures_GetCurrent();
  require(after != nullptr, "a base is current");
  if (NT_SUCCESS(status)) {
    require(after != before, "a taken blob makes a new base");
    check_base(after, size);
  } else {
    require(after == before, "a refused blob leaves the base");
  }
  obj_release(after);
  obj_release(before);

  // The default IDSConfig enables packet signatures: the load takes the rules (or fails building one).
  const auto config = sd87::writer::ContainerBuilder().add(sd87::writer::ConfigInformationRecord()).build();
  platform::registry().put_binary(kCorbelParametersKeyUtf8, kConfigName, config);
  platform::registry().put_sz(kCorbelParametersKeyUtf8, "USN", kConfigName);
  Config_Refresh();
  return 0;
}
