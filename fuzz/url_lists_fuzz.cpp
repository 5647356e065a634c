// libFuzzer target of the URL list loader (URLBlackWhiteLists), over arbitrary bytes taken as the
// payload of one list record (type 33) in a "USN-ULB" blob, after an information record.
//
// A loaded list is checked: for every suffix entry it holds, hosts made of the entry's text under
// one-, three- and seven-byte labels taken from the input, with the input's tail as the path, so
// that the search reaches the ranges, label keys and rule blocks (plain or inflated) the loader
// accepted. A refused list leaves the empty base the start installed. After Corbel unloads, the
// pool holds what it held before the input (fuzz/corbel_run.h).
//
// Links the whole of Corbel; the seeds in fuzz/corpus/url_lists/ are the record builders' samples
// (sd87_testing::sample_url_lists).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/objects.h"
#include "corbel_run.h"
#include "policy/bases/url_lists/url_lists.h"
#include "sd87/url_list_writer.h"

namespace {

using fuzz_corbel::require;

constexpr char kBlobName[] = "{00000000-0000-0000-0000-0000000F0033}";

volatile uint64_t gSink;

STRING counted(const std::string& text) {
  return {static_cast<USHORT>(text.size()), static_cast<USHORT>(text.size()), const_cast<char*>(text.data())};
}

uint64_t check_list(const URLBlackWhiteLists* base, const URLListObject* list, const uint8_t* data, size_t size) {
  uint64_t answers = 0;
  const std::string input(reinterpret_cast<const char*>(data), std::min<size_t>(size, 64));
  const STRING path = counted(input);
  for (ULONG i = 0; i < list->suffix_count; ++i) {
    const std::string suffix(reinterpret_cast<const char*>(list->suffixes[i].text), list->suffixes[i].length);
    for (size_t label : {1, 3, 7}) {
      const std::string host = input.substr(0, label) + "." + suffix;
      const STRING host_string = counted(host);
      const URLRuleInformation* information = nullptr;
      const ULONG answer = URLBlackWhiteLists_CheckURL(base, &host_string, &path, nullptr, &information);
      require(answer == kURLNotListed || answer == kURLBlackListed, "no white list: 0 or 3");
      require(answer == kURLBlackListed || information == nullptr, "information only with a match");
      if (information != nullptr) answers += information->text1_length + information->text2_length;
      answers += answer;
    }
  }
  return answers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_corbel::CorbelRun corbel;
  const auto blob = sd87::writer::ContainerBuilder()
                        .add(sd87::writer::URLListInformationRecord())
                        .add(URL_LISTS_LIST, std::span<const uint8_t>(data, size))
                        .build();
  platform::registry().put_binary(kCorbelParametersKeyUtf8, kBlobName, blob);
  platform::registry().put_sz(kCorbelParametersKeyUtf8, "USN-ULB", kBlobName);
  const NTSTATUS status = URLBlackWhiteLists_Reload(nullptr, TRUE, FALSE);
  URLBlackWhiteLists* current = URLBlackWhiteLists_GetCurrent();
  require(current != nullptr, "the start installs a base");
  if (NT_SUCCESS(status)) {
    require(current->black.count <= 1, "one record, at most one list");
    for (ULONG l = 0; l < current->black.count; ++l) gSink = check_list(current, current->black.lists[l], data, size);
  } else {
    require(current->black.count == 0, "a refused list leaves the empty base");
  }
  obj_release(current);
  return 0;
}
