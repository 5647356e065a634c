// libFuzzer target of the SD87 reader: the container walk (DeserializeAuthModConfiguration) and
// the record-layout validator with its checked readers, over arbitrary bytes.
//
// Each input is walked twice: as it is, and resealed (its magic, size field and checksum made right), so
// that mutated records get past the header and the checksum and reach the record handler. Every
// record is then checked strictly: its layout, its nested records, every array item. The input
// is also validated directly as a record of each of the nine layouts.
//
// Links the SD87 reader alone; the seeds in
// fuzz/corpus/sd87/ are the SD87 writer's sample blobs (sd87::writer::sample_blobs).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

#include "sd87/format.h"
#include "sd87/reader.h"
#include "sd87/record_layout.h"
#include "sd87/strict_check.h"

namespace {

const RecordLayout* const kAllLayouts[] = {
    &kLayoutConfigInformation, &kLayoutCurrentServerPolicy, &kLayoutIDSConfig,
    &kLayoutAccessRule,        &kLayoutRuleActions,         &kLayoutAuthRule,
    &kLayoutServerAuthPolicy,  &kLayoutTranslationRule,     &kLayoutStreamFiltrationRule,
};

void walk(const uint8_t* data, size_t size) {
  SD87ErrorInfo info;
  DeserializeAuthModConfiguration(data, size, sd87::writer::strict_record_handler, nullptr, &info);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  walk(data, size);

  if (size >= SD87_HEADER_SIZE && size <= UINT32_MAX) {
    std::vector<uint8_t> resealed(data, data + size);
    std::copy(std::begin(SD87_MAGIC), std::end(SD87_MAGIC), resealed.begin());
    write_le32(resealed.data() + SD87_SIZE_OFFSET, static_cast<ULONG>(size));
    write_le32(resealed.data() + SD87_CHECKSUM_OFFSET, SD87_Checksum(resealed.data(), resealed.size()));
    walk(resealed.data(), resealed.size());
  }

  for (const RecordLayout* layout : kAllLayouts) {
    if (RecordLayout_Validate(data, size, layout)) {
      sd87::writer::array_items_reachable(data, size, *layout);
    }
  }
  return 0;
}
