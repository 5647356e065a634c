// libFuzzer target of the RAS connections list over arbitrary bytes taken as a pushed buffer: its
// checks (RASConnections_Update), then the enumeration of what they accept.
//
// The input is pushed as a copy of exactly the bytes its header claims (an input shorter than that
// breaks the pusher's side of the contract and is skipped), so any read beyond the buffer stops
// under AddressSanitizer; so does any read of an accepted list beyond its copy, since every entry
// and both its texts are read as the adapter connections read them. A sound buffer becomes the
// current list and is announced; a refused one changes nothing. After Corbel unloads, the pool
// holds what it held before the input (fuzz/corbel_run.h).
//
// Links the whole of Corbel; the seeds in fuzz/corpus/ras_connections/ are the buffer builder's
// samples (ras_testing::sample_buffers).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/bytes.h"
#include "corbel/ras_connections.h"
#include "corbel_run.h"
#include "km/status.h"
#include "ras_buffer/buffer_check.h"

namespace {

using fuzz_corbel::require;

volatile uint64_t gSink;

struct Reading {
  uint64_t entries = 0;
  uint64_t sum = 0;
  const UCHAR* first = nullptr;
};

BOOLEAN read_entry(PVOID context, const RASConnectionEntry* entry) {
  auto* reading = static_cast<Reading*>(context);
  const auto* bytes = reinterpret_cast<const UCHAR*>(entry);
  const UCHAR* texts = bytes + sizeof(RASConnectionEntry);
  for (size_t field : {offsetof(RASConnectionEntry, name_length), offsetof(RASConnectionEntry, string_length)}) {
    const UCHAR* text = texts + read_le32(bytes + field + 4);
    for (ULONG byte = 0; byte < read_le32(bytes + field); ++byte) reading->sum += text[byte];
  }
  for (size_t byte = 0; byte < sizeof(GUID); ++byte) reading->sum += bytes[byte];
  if (reading->first == nullptr) reading->first = bytes;
  ++reading->entries;
  return TRUE;
}

VOID note_list(PVOID list, PVOID context) { *static_cast<PVOID*>(context) = list; }

Reading read_current() {
  Reading reading;
  require(RASConnections_Enum(nullptr, &reading, read_entry) == STATUS_SUCCESS, "enumeration succeeds");
  return reading;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < sizeof(RASConnectionsHeader) || size < RasBuffer_Size(data)) return 0;
  const std::vector<UCHAR> buffer(data, data + RasBuffer_Size(data));
  const bool sound = RasBuffer_Check(buffer.data(), buffer.size()) == RAS_BUFFER_SOUND;

  fuzz_corbel::CorbelRun corbel;
  PVOID announced = nullptr;
  ULONG64 cookie = 0;
  require(RASConnections_Updates_Subsribe(note_list, &announced, &cookie) == STATUS_SUCCESS, "subscribed");
  require(RASConnections_Update(reinterpret_cast<const RASConnectionsHeader*>(buffer.data())) == STATUS_SUCCESS,
          "every push succeeds");
  require((announced != nullptr) == sound, "a sound buffer, and only one, is announced");

  const Reading reading = read_current();
  const ULONG data_size = read_le32(buffer.data());
  const ULONG count = read_le32(buffer.data() + offsetof(RASConnectionsHeader, count));
  require(reading.entries == (sound && data_size != 0 ? count : 0), "the current list presents every entry");
  if (reading.first != nullptr) {
    GUID guid;
    memcpy(&guid, reading.first, sizeof guid);
    Reading found;
    require(RASConnections_LookupByGUID(nullptr, &guid, &found, read_entry) == STATUS_SUCCESS, "its GUID is found");
  }
  gSink = reading.sum;
  require(RASConnections_Updates_Unsubscribe(cookie) == STATUS_SUCCESS, "unsubscribed");
  return 0;
}
