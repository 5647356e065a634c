// libFuzzer target of the access-token record checks, over arbitrary bytes.
//
// A record the checks pass is then read as its readers read it, inside a copy made as Corbel makes
// one (the bytes the copy takes, then the zero tail), so that any read a sound verdict lets through
// beyond the block stops under AddressSanitizer: the user name as a zero-terminated string from its
// first character, every identifier, every index entry and every item's head and data.
//
// Links the checks alone; the seeds in fuzz/corpus/access_token_record/ are the record builder's
// samples (access_token_testing::sample_records).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "access_token_record/record_check.h"
#include "common/bytes.h"

namespace {

volatile uint64_t gSink;

void read_as_readers_do(const UCHAR* record) {
  const UCHAR* variable = record + kAccessTokenRecordFixedSize;
  uint64_t sum = 0;
  const ULONG name_length = read_le32(record + offsetof(AccessTokenRecord, user_name_length));
  if (name_length > 0) {
    const UCHAR* name = variable + read_le32(record + offsetof(AccessTokenRecord, user_name_offset));
    for (size_t unit = 0; read_le16(name + 2 * unit) != 0; ++unit) sum += read_le16(name + 2 * unit);
  }
  const ULONG identifiers = read_le32(record + offsetof(AccessTokenRecord, identifiers_offset));
  const ULONG identifiers_length = read_le32(record + offsetof(AccessTokenRecord, identifiers_length));
  for (ULONG n = 0; n < identifiers_length / kAccessTokenIdentifierSize; ++n) {
    sum += variable[identifiers + n * kAccessTokenIdentifierSize + kAccessTokenIdentifierSize - 1];
  }
  const ULONG index = read_le32(record + offsetof(AccessTokenRecord, items_index_offset));
  const ULONG count = read_le32(record + offsetof(AccessTokenRecord, item_count));
  for (ULONG n = 0; n < count; ++n) {
    const UCHAR* item = variable + read_le32(variable + index + n * kAccessTokenIndexEntrySize);
    const ULONG data_length = read_le32(item + kAccessTokenItemDataLengthOffset);
    const UCHAR* data = item + kAccessTokenItemHeadSize + read_le32(item + kAccessTokenItemDataOffsetOffset);
    sum += item[kAccessTokenItemKindOffset];
    for (ULONG byte = 0; byte < data_length; ++byte) sum += data[byte];
  }
  gSink = sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (AccessTokenRecord_Check(data, size) != ACCESS_TOKEN_RECORD_SOUND) return 0;
  const ULONG64 copy_size = AccessTokenRecord_CopySize(data);
  std::vector<UCHAR> copy(data, data + copy_size);
  copy.resize(copy_size + kAccessTokenRecordZeroTail);
  read_as_readers_do(copy.data());
  return 0;
}
