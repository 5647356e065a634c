// libFuzzer target of the signature check (CfgIDSSignatures), over arbitrary bytes taken as one
// IDSSignatureRecord, the way a signature base hands its records over.
//
// A record the check accepts becomes a signature; its contents, conditions and text are then read
// as the stream search and the address tests read them, so that every byte they reach lies inside
// the record. A refused record makes no signature. After Corbel unloads, the pool holds what it
// held before the input (fuzz/corbel_run.h).
//
// Links the whole of Corbel; the seeds in fuzz/corpus/ids_signature/ are the record builders' samples
// (sd87_testing::sample_ids_signatures).

#include <cstddef>
#include <cstdint>

#include "common/bytes.h"
#include "common/objects.h"
#include "corbel/ids_signatures.h"
#include "corbel_run.h"
#include "policy/signatures/ids/ids_signatures.h"
#include "sd87/record_layout.h"

namespace {

using fuzz_corbel::require;

volatile uint64_t gSink;

uint64_t read_signature(const IDSSignature* signature, const uint8_t* data, size_t size) {
  const UCHAR* record = IDSSignature_Record(signature);
  require(signature->record_size == size, "the signature holds the whole record");
  uint64_t sum = 0;
  for (ULONG k = 0; k < IDSSignature_ContentCount(signature); ++k) {
    const UCHAR* content = nullptr;
    ULONG content_size = 0;
    require(IDSSignature_Content(signature, k, &content, &content_size), "every content is there");
    require(content >= record && content + content_size <= record + size, "a content lies inside the record");
    const ULONG length = read_le32(content + kIDSSigContentPatternLengthOffset);
    const UCHAR* pattern =
        content + kIDSSigContentVariablePartOffset + read_le32(content + kIDSSigContentPatternOffsetOffset);
    require(pattern + length <= content + content_size, "a pattern lies inside its content");
    for (ULONG byte = 0; byte < length; ++byte) sum += pattern[byte];
  }
  for (const ULONG ref : {kIDSSignatureSide0ConditionsRef, kIDSSignatureSide1ConditionsRef, kIDSSignatureTextRef}) {
    const UCHAR* item = nullptr;
    ULONG length = 0;
    require(RecordLayout_GetBlob(data, size, &kLayoutIDSSignature, ref, &item, &length), "the references hold");
    for (ULONG byte = 0; byte < length; ++byte) sum += item[byte];
  }
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_corbel::CorbelRun corbel;
  const bool accepted = IDSSignature_CheckRecord(data, size) != FALSE;
  IDSSignature* signature = nullptr;
  const NTSTATUS status = IDSSignature_Create(data, size, IDS_SIGNATURE_FROM_BASE, nullptr, &signature);
  require(NT_SUCCESS(status) == accepted || (accepted && status == STATUS_INSUFFICIENT_RESOURCES),
          "a signature is made exactly from an accepted record");
  if (signature != nullptr) {
    gSink = read_signature(signature, data, size);
    obj_release(signature);
  }
  return 0;
}
