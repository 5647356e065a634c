// libFuzzer target of the stream filtration rules (CfgIDSSignatures), over arbitrary bytes taken as
// the payload of one configuration record of type 6.
//
// The record goes the way the policy service's records go: alone in a sealed configuration blob
// that "USN" names, through Config_Refresh, so the store checks its layout and hands it to the
// module, which keeps the rule and converts it into a signature, and then builds the signature
// table. Then:
//   - a refused record leaves the snapshot that was active before active;
//   - a loaded one is the snapshot's only rule, with at most one signature, which passes the
//     signature check and whose contents and conditions are read as the search and the address
//     tests read them;
//   - after Corbel unloads, the pool holds what it held before the input (fuzz/corbel_run.h).
//
// Links the whole of Corbel; the seeds in fuzz/corpus/stream_rule/ are the record builders' samples
// (sd87_testing::sample_stream_rules).

#include <cstddef>
#include <cstdint>

#include "common/bytes.h"
#include "corbel/config.h"
#include "corbel/ids_signatures.h"
#include "corbel_run.h"
#include "policy/signatures/ids/ids_signatures.h"

namespace {

using fuzz_corbel::require;

constexpr char kBlobName[] = "{00000000-0000-0000-0000-0000000f0261}";

volatile uint64_t gSink;

void read_as_the_search_does(AuthModCfg* cfg) {
  require(SigIDS_StreamRuleCount(cfg) == 1, "a loaded record is the snapshot's only rule");
  require(SigIDS_SignatureCount(cfg) <= 1, "a rule gives at most one signature");
  uint64_t sum = 0;
  for (ULONG kind = 0; kind < 4; ++kind) {
    ULONG64 count = 0;
    IDSSignature** signatures = nullptr;
    require(SigIDS_GetSignataturesForParser(cfg, 1, kind == 1 || kind == 2, kind >= 2, 0, &count, &signatures,
                                            nullptr) == STATUS_SUCCESS,
            "the raw-stream entries exist");
    for (ULONG64 i = 0; i < count; ++i) {
      const IDSSignature* signature = signatures[i];
      require(IDSSignature_CheckRecord(IDSSignature_Record(signature), signature->record_size),
              "a converted signature passes the signature check");
      for (ULONG k = 0; k < IDSSignature_ContentCount(signature); ++k) {
        const UCHAR* content = nullptr;
        ULONG size = 0;
        require(IDSSignature_Content(signature, k, &content, &size), "every content is there");
        const ULONG length = read_le32(content + kIDSSigContentPatternLengthOffset);
        const UCHAR* pattern =
            content + kIDSSigContentVariablePartOffset + read_le32(content + kIDSSigContentPatternOffsetOffset);
        for (ULONG byte = 0; byte < length; ++byte) sum += pattern[byte];
      }
      const NetAddr address = {{1, 0, 0, 10}, 6, 80, kNetAddrFamilyIPv4};
      UCHAR matched = 0;
      require(SigIDS_MatchSignatureAddr(cfg, signatures[i], 1, FALSE, kind == 1 || kind == 2, kind >= 2, &address,
                                        &address, TRUE, &matched) == STATUS_SUCCESS,
              "the address test succeeds");
      sum += matched;
    }
  }
  gSink = sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_corbel::CorbelRun corbel;
  fuzz_corbel::refresh_with_record(AUTHMODCFG_STREAM_FILTRATION_RULE, data, size, kBlobName, read_as_the_search_does,
                                   [](AuthModCfg*) {});
  return 0;
}
