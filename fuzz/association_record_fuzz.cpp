// libFuzzer target of the security-association record checks, over arbitrary bytes.
//
// A record the checks pass is then read as the look-ups read it, inside a copy of exactly the
// record's size, so that any read a sound verdict lets through beyond the record stops under
// AddressSanitizer: every reference's bytes, and each address list's header, index and entries
// with their values.
//
// Links the checks alone; the seeds in fuzz/corpus/association_record/ are the record builder's
// samples (association_testing::sample_records).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "association_record/record_check.h"
#include "common/bytes.h"

namespace {

volatile uint64_t gSink;

constexpr size_t kReferences[] = {
    offsetof(SecurityAssociation, local),         offsetof(SecurityAssociation, remote),
    offsetof(SecurityAssociation, pipeline_data), offsetof(SecurityAssociation, pipeline_data) + sizeof(SaBlobRef),
    offsetof(SecurityAssociation, pipeline_keys), offsetof(SecurityAssociation, pipeline_keys) + sizeof(SaBlobRef),
};

uint64_t read_list(const UCHAR* list) {
  const UCHAR* body = list + sizeof(AddressAttributeList);
  const UCHAR* index = body + read_le32(list + offsetof(AddressAttributeList, index_offset));
  uint64_t sum = 0;
  for (ULONG n = 0; n < read_le32(list + offsetof(AddressAttributeList, count)); ++n) {
    const UCHAR* entry = body + read_le32(index + n * sizeof(AddrAttrIndexEntry));
    const ULONG length = read_le32(index + n * sizeof(AddrAttrIndexEntry) + offsetof(AddrAttrIndexEntry, length));
    sum += read_le32(entry);
    for (ULONG byte = 4; byte < length; ++byte) sum += entry[byte];
  }
  return sum;
}

void read_as_lookups_do(const UCHAR* record) {
  const UCHAR* variable = record + kSaFixedPartBytes;
  uint64_t sum = 0;
  for (size_t ref : kReferences) {
    const ULONG length = read_le32(record + ref + offsetof(SaBlobRef, length));
    const UCHAR* piece = variable + read_le32(record + ref + offsetof(SaBlobRef, offset));
    for (ULONG byte = 0; byte < length; ++byte) sum += piece[byte];
    if (length != 0 && ref <= offsetof(SecurityAssociation, remote)) sum += read_list(piece);
  }
  gSink = sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (SaRecord_Check(data, size) != SA_RECORD_SOUND) return 0;
  const std::vector<UCHAR> copy(data, data + SaRecord_Size(data));
  read_as_lookups_do(copy.data());
  return 0;
}
