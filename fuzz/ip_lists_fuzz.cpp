// libFuzzer target of the IP black and white lists loader (IPBlackWhiteLists), over arbitrary bytes
// taken as the whole "USN-ILBW" blob, then the checks of what it takes.
//
// A blob the loader takes becomes the current base, which must agree with a linear search over the
// list records the container walk finds: one entry per list, black lists first, with the list's
// name and text; and for the ends of every address and range and their neighbours, the answer of
// IPBlackWhiteLists_CheckAddrEx (white wins over black) and a reported entry that is a black list
// holding the address. A refused blob leaves the base that was current. After Corbel unloads, the
// pool holds what it held before the input (fuzz/corbel_run.h).
//
// Links the whole of Corbel; the seeds in fuzz/corpus/ip_lists/ are the builders' samples
// (sd87_testing::sample_ip_lists).

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "common/bytes.h"
#include "common/objects.h"
#include "corbel_run.h"
#include "km/status.h"
#include "policy/bases/ip_lists/ip_lists.h"
#include "sd87/reader.h"
#include "sd87/record_layout.h"

namespace {

using fuzz_corbel::require;

constexpr char kBlobName[] = "{00000000-0000-0000-0000-0000000F0017}";
// Probes per input at most, so that a blob of many lists stays quick.
constexpr size_t kMaxProbes = 512;

using Address = std::array<UCHAR, kNetAddrBytes>;

struct Range {
  USHORT family;
  Address first;
  Address last;
};

struct List {
  bool black;
  const UCHAR* payload;
  ULONG64 size;
  std::vector<Range> ranges;  // single addresses as ranges of one
};

int compare(const Address& a, const Address& b, USHORT family) {
  if (family == kNetAddrFamilyIPv6) return std::memcmp(a.data(), b.data(), kNetAddrBytes);
  const ULONG x = read_le32(a.data());
  const ULONG y = read_le32(b.data());
  return x < y ? -1 : x > y ? 1 : 0;
}

bool holds(const List& list, USHORT family, const Address& address) {
  return std::any_of(list.ranges.begin(), list.ranges.end(), [&](const Range& r) {
    return r.family == family && compare(r.first, address, family) <= 0 && compare(address, r.last, family) <= 0;
  });
}

BOOLEAN collect(UCHAR type, const UCHAR* payload, ULONG64 size, PVOID context) {
  if (type == IP_LISTS_INFORMATION) return RecordLayout_Validate(payload, size, &kLayoutIPListsInformation);
  if (type != IP_LISTS_LIST || !RecordLayout_Validate(payload, size, &kLayoutIPList)) return FALSE;
  List list{(read_le32(payload + kIPListFlagsOffset) & kIPListFlagBlack) != 0, payload, size, {}};
  for (ULONG kind = 0; kind < 4; ++kind) {
    const UCHAR* data = nullptr;
    ULONG length = 0;
    RecordLayout_GetBlob(payload, size, &kLayoutIPList, kIPListAddressArraysRef + kind * BLOB_REF_SIZE, &data, &length);
    const USHORT family = kind < 2 ? kNetAddrFamilyIPv4 : kNetAddrFamilyIPv6;
    const ULONG address_size = kind < 2 ? 4 : kNetAddrBytes;
    const bool range = kind % 2 == 1;
    const ULONG element = range ? 2 * address_size : address_size;
    for (ULONG at = 0; at + element <= length; at += element) {
      Range r{family, {}, {}};
      std::memcpy(r.first.data(), data + at, address_size);
      std::memcpy(r.last.data(), data + at + (range ? address_size : 0), address_size);
      list.ranges.push_back(r);
    }
  }
  static_cast<std::vector<List>*>(context)->push_back(std::move(list));
  return TRUE;
}

// The text Corbel copies: the reference's bytes, even, without a final zero unit, cut to 65534.
bool same_text(const List& list, ULONG ref_offset, const UNICODE_STRING& copy) {
  const UCHAR* data = nullptr;
  ULONG length = 0;
  RecordLayout_GetBlob(list.payload, list.size, &kLayoutIPList, ref_offset, &data, &length);
  length &= ~1u;
  if (length >= 2 && read_le16(data + length - 2) == 0) length -= 2;
  length = std::min<ULONG>(length, 65534);
  return copy.Length == length && (length == 0 || std::memcmp(copy.Buffer, data, length) == 0);
}

Address neighbour(Address address, USHORT family, bool above) {
  if (family == kNetAddrFamilyIPv4) {
    write_le32(address.data(), read_le32(address.data()) + (above ? 1 : -1));
    return address;
  }
  for (int i = kNetAddrBytes - 1; i >= 0; --i) {
    const UCHAR before = address[i];
    address[i] = static_cast<UCHAR>(above ? before + 1 : before - 1);
    if (above ? address[i] != 0 : before != 0) break;
  }
  return address;
}

void check_base(const IPBlackWhiteLists* base, const std::vector<List>& lists) {
  std::vector<const List*> ordered;
  for (const List& list : lists) {
    if (list.black) ordered.push_back(&list);
  }
  const size_t black_lists = ordered.size();
  for (const List& list : lists) {
    if (!list.black) ordered.push_back(&list);
  }
  require(base->entry_count == ordered.size(), "one entry per list");
  for (size_t i = 0; i < ordered.size(); ++i) {
    require(same_text(*ordered[i], kIPListNameRef, base->entries[i].name), "the entry has the list's name");
    require(same_text(*ordered[i], kIPListTextRef, base->entries[i].text), "the entry has the list's text");
  }
  size_t probes = 0;
  for (const List& source : lists) {
    for (const Range& r : source.ranges) {
      for (const Address& end : {r.first, r.last}) {
        for (const Address& probe : {end, neighbour(end, r.family, false), neighbour(end, r.family, true)}) {
          if (++probes > kMaxProbes) return;
          bool black = false;
          bool white = false;
          for (size_t i = 0; i < ordered.size(); ++i) {
            const bool held = holds(*ordered[i], r.family, probe);
            (i < black_lists ? black : white) |= held;
          }
          NetAddr address{};
          std::memcpy(address.address, probe.data(), kNetAddrBytes);
          const IPBlackWhiteListEntry* entry = nullptr;
          const ULONG answer = IPBlackWhiteLists_CheckAddrEx(base, r.family, &address, nullptr, &entry);
          require(answer == (white   ? kIPListWhiteListed
                             : black ? kIPListBlackListed
                                     : kIPListNotListed),
                  "the check answers as the linear search");
          require((entry != nullptr) == black, "an entry exactly for a black-listed address");
          if (entry != nullptr) {
            const size_t index = static_cast<size_t>(entry - base->entries);
            require(entry >= base->entries && index < black_lists, "the entry is a black list's");
            require(holds(*ordered[index], r.family, probe), "the entry's list holds the address");
          }
          require(IPBlackWhiteLists_CheckAddr(base, r.family, &address) == (black && !white ? FALSE : TRUE),
                  "allowed unless only black-listed");
        }
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_corbel::CorbelRun corbel;
  platform::registry().put_binary(kCorbelParametersKeyUtf8, kBlobName, std::span<const uint8_t>(data, size));
  platform::registry().put_sz(kCorbelParametersKeyUtf8, "USN-ILBW", kBlobName);

  IPBlackWhiteLists* before = IPBlackWhiteLists_GetCurrent();
  const NTSTATUS status = IPBlackWhiteLists_Reload(nullptr, TRUE);
  IPBlackWhiteLists* after = IPBlackWhiteLists_GetCurrent();
  std::vector<List> lists;
  const bool sound = DeserializeAuthModConfiguration(data, size, collect, &lists, nullptr) != FALSE;
  require(NT_SUCCESS(status) == sound, "the loader takes exactly the blobs the walk takes");
  if (NT_SUCCESS(status)) {
    require(after != nullptr && after != before, "a taken blob makes a new base");
    check_base(after, lists);
  } else {
    require(after == before, "a refused blob leaves the base");
  }
  obj_release(after);
  obj_release(before);
  return 0;
}
