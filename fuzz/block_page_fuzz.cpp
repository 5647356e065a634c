// libFuzzer target of the block page base loader (HTTPBlockedPageData), over arbitrary bytes taken
// as the whole "USN-HTTPBP" blob, then the rendering of what it takes.
//
// A blob the loader takes becomes the current base: every fragment's data lies inside the blob,
// and the page renders whole, its URL texts within their cut. A refused blob leaves the base that
// was current. After Corbel unloads, the pool holds what it held before the input
// (fuzz/corbel_run.h), so a reference a load or a rendering forgot shows up.
//
// Links the whole of Corbel; the seeds in fuzz/corpus/block_page/ are the builders' samples
// (sd87_testing::sample_block_pages).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/objects.h"
#include "corbel_run.h"
#include "km/status.h"
#include "policy/bases/block_page/block_page.h"

namespace {

using fuzz_corbel::require;

constexpr char kBlobName[] = "{00000000-0000-0000-0000-000000000048}";

void check_base(const HTTPBlockedPageData* base, const UCHAR* blob, size_t size) {
  for (const BlockPageFragments& list : base->lists) {
    for (ULONG64 n = 0; n < list.count; ++n) {
      const BlockPageFragment& fragment = list.items[n];
      require(fragment.data > blob && fragment.data + fragment.length <= blob + size,
              "a fragment lies inside the blob");
    }
  }
}

NTSTATUS count_bytes(PVOID context, const VOID* data, ULONG64 length) {
  require(data != nullptr || length == 0, "the writer gets bytes");
  *static_cast<ULONG64*>(context) += length;
  return STATUS_SUCCESS;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_corbel::CorbelRun corbel;
  platform::registry().put_binary(kCorbelParametersKeyUtf8, kBlobName, std::span<const uint8_t>(data, size));
  platform::registry().put_sz(kCorbelParametersKeyUtf8, "USN-HTTPBP", kBlobName);

  HTTPBlockedPageData* before = HTTPBlockedPageData_GetCurrent();
  const NTSTATUS status = HTTPBlockedPageData_Reload(nullptr, TRUE);
  HTTPBlockedPageData* after = HTTPBlockedPageData_GetCurrent();
  require(after != nullptr, "a base is current");
  if (NT_SUCCESS(status)) {
    require(after != before, "a taken blob makes a new base");
    check_base(after, static_cast<const UCHAR*>(after->blob), size);
  } else {
    require(after == before, "a refused blob leaves the base");
  }

  // The URL's bytes come from the input too, so each escaping meets what the fuzzer finds.
  const std::string text(reinterpret_cast<const char*>(data), size < 64 ? size : 64);
  const BlockedUrl url = {{text.data(), text.size() / 3}, {text.data(), text.size() / 2}, {text.data(), text.size()}};
  ULONG64 written = 0;
  require(HTTPBlockedPageData_RenderPage(after, &url, &written, count_bytes) == STATUS_SUCCESS,
          "a page renders with a writer that takes everything");
  require(!HTTPBlockedPageData_IsEmpty(after) || written == 37, "the built-in page without a template");
  obj_release(after);
  obj_release(before);
  return 0;
}
