// The current base under concurrent use: renderers at DISPATCH_LEVEL take, render and drop the base
// while reloads replace it from two threads at once.

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "policy/bases/block_page/block_page.h"
#include "common/objects.h"
#include "km/irql.h"
#include "km/status.h"
#include "sd87/block_page_writer.h"
#include "sd87/writer.h"
#include "testing/corbel/corbel_fixture.h"
#include "testing/kernel/background_thread.h"

namespace {

using sd87::writer::BlockPageRecord;
using sd87::writer::Bytes;
using sd87::writer::ContainerBuilder;
using sd87::writer::literal_fragment;
using sd87::writer::url_fragment;
using testing_support::BackgroundThread;

// Two value names for two page blobs. The reloads switch "USN-HTTPBP" between them.
constexpr char kFirstPage[] = "{00000004-0000-0000-0000-000000000001}";
constexpr char kSecondPage[] = "{00000004-0000-0000-0000-000000000002}";
constexpr char kBuiltInPageText[] = "<html><body>URL BLOCKED</body></html>";

Bytes page_of(const char* word) {
  return ContainerBuilder()
      .add(BlockPageRecord().page({literal_fragment(word), url_fragment(kHTTPBlockPageUrlHtml)}))
      .build();
}

// A writer that appends every call to a string, so that a whole rendering can be compared at once.
NTSTATUS append(PVOID context, const VOID* data, ULONG64 length) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), length);
  return STATUS_SUCCESS;
}

using HTTPBlockedPageConcurrencyTest = corbel_testing::CorbelTest;

// Whatever base a renderer gets is whole: one of the published pages, or the built-in one.
TEST_F(HTTPBlockedPageConcurrencyTest, RenderersSeeWholePagesWhileReloadsReplaceThem) {
  ASSERT_EQ(platform::registry().put_binary(kCorbelParametersKeyUtf8, kFirstPage, page_of("one")),
            platform::RegStatus::Ok);
  ASSERT_EQ(platform::registry().put_binary(kCorbelParametersKeyUtf8, kSecondPage, page_of("two")),
            platform::RegStatus::Ok);
  ASSERT_EQ(platform::registry().put_sz(kCorbelParametersKeyUtf8, "USN-HTTPBP", kFirstPage), platform::RegStatus::Ok);

  // done stops the renderers. bad counts each rendering that failed or produced any other text.
  std::atomic<bool> done = false;
  std::atomic<int> bad = 0;
  const auto render = [&] {
    const std::string host = "a<b";
    const BlockedUrl url = {{nullptr, 0}, {host.data(), host.size()}, {nullptr, 0}};
    while (!done.load()) {
      KIRQL irql;
      // The get, render and release all run at DISPATCH_LEVEL. This way a renderer may drop the
      // last reference of a base that a reload has just replaced.
      KeRaiseIrql(DISPATCH_LEVEL, &irql);
      HTTPBlockedPageData* base = HTTPBlockedPageData_GetCurrent();
      std::string page;
      const NTSTATUS status = HTTPBlockedPageData_RenderPage(base, &url, &page, append);
      obj_release(base);
      KeLowerIrql(irql);
      // The built-in page is accepted because a disabled reload may have left an empty base
      // current.
      if (status != STATUS_SUCCESS ||
          (page != "onehttp://a&lt;b" && page != "twohttp://a&lt;b" && page != kBuiltInPageText)) {
        ++bad;
      }
    }
  };
  BackgroundThread renderers[] = {BackgroundThread(render), BackgroundThread(render), BackgroundThread(render)};
  // Forty disabled reloads on a second thread race the forty enabled reloads of the main thread,
  // and each reload must succeed.
  BackgroundThread disabler([&] {
    for (int round = 0; round < 40; ++round) EXPECT_EQ(HTTPBlockedPageData_Reload(nullptr, FALSE), STATUS_SUCCESS);
  });
  for (int round = 0; round < 40; ++round) {
    // round % 2 alternates the value: round 0 names kSecondPage and round 1 names kFirstPage. Each
    // enabled reload therefore sees a changed pointer.
    EXPECT_EQ(platform::registry().put_sz(kCorbelParametersKeyUtf8, "USN-HTTPBP", round % 2 ? kFirstPage : kSecondPage),
              platform::RegStatus::Ok);
    EXPECT_EQ(HTTPBlockedPageData_Reload(nullptr, TRUE), STATUS_SUCCESS);
  }
  disabler.join();
  // done is set only after both reload loops end, so the renderers run through every reload.
  done = true;
  for (BackgroundThread& renderer : renderers) renderer.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
