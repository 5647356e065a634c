// libFuzzer target of the telemetry base loader (WinTMBases), over arbitrary bytes taken as the
// "USN-WINTM" blob: its size field and checksum are set to what the bytes need, so that the input
// reaches the records rather than the checksum.
//
// A blob the loader takes becomes the current base, and what it holds is checked: one entry per
// list, every IPv4 and IPv6 address of every address list found in the table with the entry of an
// address list as its tag, every DNS list's trie sound, every name in it found by the match when
// it matches exactly, and names cut from the input walked through each trie. (A range whose last
// address lies below its first is skipped: the table answers nothing for it.) A refused blob leaves
// no base. After Corbel unloads, the pool holds what it held before the input (fuzz/corbel_run.h).
//
// Links the whole of Corbel; the seeds in fuzz/corpus/telemetry/ are the builders' samples
// (sd87_testing::sample_telemetry_bases).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/objects.h"
#include "corbel_run.h"
#include "km/status.h"
#include "policy/bases/telemetry/telemetry_bases.h"
#include "sd87/format.h"
#include "sd87/name_trie.h"
#include "sd87/reader.h"
#include "sd87/telemetry_writer.h"

namespace {

using fuzz_corbel::require;

constexpr char kBlobName[] = "{00000000-0000-0000-0000-000000000082}";

volatile uint64_t gSink;

struct AddressList {
  const UCHAR* payload;
  ULONG64 size;
};

BOOLEAN collect_address_lists(UCHAR type, const UCHAR* payload, ULONG64 size, PVOID context) {
  if (type == TELEMETRY_ADDRESS_LIST) static_cast<std::vector<AddressList>*>(context)->push_back({payload, size});
  return TRUE;
}

bool tag_is_address_entry(const WinTMBases* base, ULONG64 tag) {
  for (ULONG64 i = 0; i < base->address_list_count; ++i) {
    if (tag == reinterpret_cast<ULONG64>(&base->entries[i])) return true;
  }
  return false;
}

void check_addresses(const WinTMBases* base, const std::vector<uint8_t>& blob) {
  std::vector<AddressList> lists;
  DeserializeAuthModConfiguration(blob.data(), blob.size(), collect_address_lists, &lists, nullptr);
  require(lists.size() == base->address_list_count, "one entry per address list");
  struct Kind {
    ULONG ref;
    ULONG element;
    USHORT family;
  };
  const Kind kinds[] = {{kTelemetryIPv4AddressesRef, 4, kNetAddrFamilyIPv4},
                        {kTelemetryIPv4RangesRef, 8, kNetAddrFamilyIPv4},
                        {kTelemetryIPv6AddressesRef, 16, kNetAddrFamilyIPv6},
                        {kTelemetryIPv6RangesRef, 32, kNetAddrFamilyIPv6}};
  for (const AddressList& list : lists) {
    for (const Kind& kind : kinds) {
      const UCHAR* data = nullptr;
      ULONG length = 0;
      RecordLayout_GetBlob(list.payload, list.size, &kLayoutTelemetryAddressList, kind.ref, &data, &length);
      for (ULONG at = 0; at + kind.element <= length && at < 64 * kind.element; at += kind.element) {
        // An address, or a range's first and last (which the range keeps, trimmed, or the earlier
        // range that took them over covers), as NetAddr holds them: IPv4 a host-order number. A
        // range whose last address lies below its first covers no address.
        const ULONG width = kind.family == kNetAddrFamilyIPv4 ? 4 : kNetAddrBytes;
        const UCHAR* first = data + at;
        const UCHAR* last = kind.element == width ? first : first + width;
        const int order = kind.family == kNetAddrFamilyIPv4
                              ? (read_le32(first) > read_le32(last)) - (read_le32(first) < read_le32(last))
                              : std::memcmp(first, last, kNetAddrBytes);
        if (order > 0) continue;
        for (const UCHAR* bytes : {first, last}) {
          UCHAR address[kNetAddrBytes] = {};
          if (kind.family == kNetAddrFamilyIPv4) {
            const ULONG value = read_le32(bytes);
            std::memcpy(address, &value, sizeof value);
          } else {
            std::memcpy(address, bytes, kNetAddrBytes);
          }
          ULONG64 tag = 0;
          const bool found = base->address_table_count == 1 &&
                             IPRangeTable_Lookup(base->address_tables[0], kind.family, address, &tag);
          require(found, "every listed address is in the table");
          require(tag_is_address_entry(base, tag), "its tag is an address list's entry");
        }
      }
    }
  }
}

void check_names(const WinTMBases* base, const uint8_t* data, size_t size) {
  for (ULONG64 i = 0; i < base->dns_list_count; ++i) {
    const NameTrie trie = WinTMDNSList_Trie(base->dns_lists[i]);
    NameTrieScratch scratch;
    ULONG names = 0;
    require(NameTrie_Check(&trie, &scratch, &names) == NAME_TRIE_SOUND, "a kept trie is sound");
    require(names == read_le32(base->dns_lists[i] + kTelemetryDNSListCountOffset), "it holds what it counts");
    const sd87::writer::DecodedTrie decoded = sd87::writer::decode_name_trie(trie);
    require(decoded.names.size() == names, "the reader finds every name");
    for (const sd87::writer::TrieName& name : decoded.names) {
      const bool matched =
          NameTrie_Match(&trie, reinterpret_cast<const UCHAR*>(name.name.data()), name.name.size()) != FALSE;
      require(matched || (name.flags & kNameTrieExact) == 0 || name.name.empty(), "an exact name matches itself");
    }
    for (size_t cut = 1; cut <= size && cut <= 48; cut += 7) gSink = gSink + NameTrie_Match(&trie, data, cut);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_corbel::CorbelRun corbel;
  std::vector<uint8_t> blob(data, data + size);
  if (blob.size() >= SD87_HEADER_SIZE) {
    const auto total = static_cast<uint32_t>(blob.size());
    std::memcpy(blob.data() + SD87_SIZE_OFFSET, &total, sizeof total);
    sd87::writer::seal(blob);
  }
  platform::registry().put_binary(kCorbelParametersKeyUtf8, kBlobName, blob);
  platform::registry().put_sz(kCorbelParametersKeyUtf8, "USN-WINTM", kBlobName);

  const NTSTATUS status = WinTMBases_Reload(nullptr, TRUE);
  WinTMBases* base = WinTMBases_GetCurrent();
  if (NT_SUCCESS(status)) {
    require(base != nullptr, "a taken blob makes a base");
    require(base->entry_count == base->address_list_count + base->dns_list_count, "one entry per list");
    require(base->address_table_count <= 1, "one table at most");
    check_addresses(base, blob);
    check_names(base, data, size);
  } else {
    require(base == nullptr, "a refused blob leaves no base");
  }
  obj_release(base);
  return 0;
}
