// The block page base: its reloads (enabled, disabled, refused, unchanged), the snapshot's piece,
// and the rendering of the page for a blocked URL.

#include "policy/bases/block_page/block_page.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/objects.h"
#include "content/compressed_streams.h"
#include "corbel/config.h"
#include "km/control/pool.h"
#include "km/control/system.h"
#include "km/irql.h"
#include "km/status.h"
#include "sd87/block_page_writer.h"
#include "sd87/writer.h"
#include "testing/corbel/corbel_fixture.h"
#include "testing/sd87/faults.h"
#include "testing/sd87/samples.h"
#include "testing/support/fuzz_seeds.h"

namespace {

using sd87::writer::block_page_fragment;
using sd87::writer::BlockPageRecord;
using sd87::writer::Bytes;
using sd87::writer::compressed_literal_fragment;
using sd87::writer::ConfigInformationRecord;
using sd87::writer::ContainerBuilder;
using sd87::writer::CurrentServerPolicyRecord;
using sd87::writer::IDSConfigRecord;
using sd87::writer::literal_fragment;
using sd87::writer::url_fragment;
using sd87_testing::ContainerFault;
using sd87_testing::RecordFault;

// The writer calls of one rendering, each a string; the call numbered `fail_at` (from 0) fails.
struct Recorder {
  // One string per writer call, in order, each holding a copy of its bytes.
  std::vector<std::string> calls;
  // SIZE_MAX means that no call fails.
  size_t fail_at = SIZE_MAX;

  static NTSTATUS write(PVOID context, const VOID* data, ULONG64 length) {
    auto* recorder = static_cast<Recorder*>(context);
    recorder->calls.emplace_back(static_cast<const char*>(data), length);
    // calls.size() - 1 is the index of the call just recorded. A failing call is still recorded,
    // so the call counts in the tests include it.
    return recorder->calls.size() - 1 == recorder->fail_at ? STATUS_DEVICE_BUSY : STATUS_SUCCESS;
  }
};

// Views: the parts must outlive the URL.
BlockedUrl url_of(std::string_view scheme, std::string_view host, std::string_view path) {
  // The URL holds pointers into the views. An empty view has length 0, and RenderPage then writes
  // the fallback: "http" for the scheme and "n/a" for the host.
  return {{scheme.data(), scheme.size()}, {host.data(), host.size()}, {path.data(), path.size()}};
}

// A base reference of the test's own.
class HeldBase {
 public:
  // Takes its own reference to the current base and releases it on destruction. Comparing get()
  // across reloads shows whether the current base was replaced.
  HeldBase() : base_(HTTPBlockedPageData_GetCurrent()) {}
  ~HeldBase() { obj_release(base_); }
  HeldBase(const HeldBase&) = delete;
  HeldBase& operator=(const HeldBase&) = delete;
  const HTTPBlockedPageData* get() const { return base_; }
  const HTTPBlockedPageData* operator->() const { return base_; }

 private:
  HTTPBlockedPageData* base_;
};

constexpr char kBuiltIn[] = "<html><body>URL BLOCKED</body></html>";

class HTTPBlockedPageTest : public corbel_testing::CorbelTest {
 protected:
  void SetUp() override {
    CorbelTest::SetUp();
    clear_debug_lines();
  }

  void TearDown() override {
    km::control::reset_pool_failures();
    km::control::set_safe_boot_mode(0);
    CorbelTest::TearDown();
  }

  static std::string value_name(uint32_t kind, uint32_t generation) {
    char name[64];
    // Zero-padded decimal fields: kind 1 and generation 3 give
    // "{00000001-0000-0000-0000-000000000003}". Kind 1 names bases and kind 2 names
    // configurations, so the two never share a name.
    std::snprintf(name, sizeof name, "{%08u-0000-0000-0000-%012u}", kind, generation);
    return name;
  }

  // The base under a new value name, "USN-HTTPBP" moved to it.
  void publish_base(const Bytes& blob) {
    // A new generation gives a new name each time. Every publish is then a change the next reload
    // acts on, unlike a reload with the pointer unchanged.
    const std::string name = value_name(1, base_generation_++);
    ASSERT_EQ(platform::registry().put_binary(kCorbelParametersKeyUtf8, name, blob), platform::RegStatus::Ok);
    ASSERT_EQ(platform::registry().put_sz(kCorbelParametersKeyUtf8, "USN-HTTPBP", name), platform::RegStatus::Ok);
  }

  static Bytes page_base(const std::vector<Bytes>& fragments) {
    // A container with one page record whose page list, list 0, holds the fragments.
    return ContainerBuilder().add(BlockPageRecord().page(fragments)).build();
  }

  // Publishes and loads a page; the rendering of the current base.
  Recorder render_loaded(const std::vector<Bytes>& fragments, const BlockedUrl& url, NTSTATUS expected = 0,
                         size_t fail_at = SIZE_MAX) {
    // Each call publishes and reloads a new base. The render's status must equal expected, where 0
    // is STATUS_SUCCESS.
    publish_base(page_base(fragments));
    EXPECT_EQ(HTTPBlockedPageData_Reload(nullptr, TRUE), STATUS_SUCCESS);
    // The held reference keeps the base alive across the rendering.
    HeldBase base;
    Recorder recorder;
    recorder.fail_at = fail_at;
    EXPECT_EQ(HTTPBlockedPageData_RenderPage(base.get(), &url, &recorder, Recorder::write), expected);
    return recorder;
  }

  // A configuration whose IDSConfig has the URL-list and inspection flags, published as "USN" and
  // refreshed.
  NTSTATUS refresh(uint8_t url_flags, uint8_t inspection_flags) {
    // Config_Refresh builds a new snapshot from the "USN" value. Whether that snapshot takes the
    // block page depends on the two flag bytes.
    const Bytes blob = ContainerBuilder()
                           .add(ConfigInformationRecord())
                           .add(CurrentServerPolicyRecord().IDSConfig(
                               IDSConfigRecord().url_list_flags(url_flags).inspection_flags(inspection_flags)))
                           .build();
    const std::string name = value_name(2, config_generation_++);
    EXPECT_EQ(platform::registry().put_binary(kCorbelParametersKeyUtf8, name, blob), platform::RegStatus::Ok);
    EXPECT_EQ(platform::registry().put_sz(kCorbelParametersKeyUtf8, "USN", name), platform::RegStatus::Ok);
    return Config_Refresh();
  }

  // The active snapshot's base: whether it has page fragments, and the page it renders.
  static std::vector<std::string> active_page(bool* empty) {
    AuthModCfg* cfg = nullptr;
    EXPECT_EQ(Config_Get_Active_Cfg(&cfg), STATUS_SUCCESS);
    // The snapshot's base may be null or empty, and IsEmpty covers both cases.
    const HTTPBlockedPageData* base = HTTPBlockedPageData_OfConfig(cfg);
    *empty = HTTPBlockedPageData_IsEmpty(base);
    Recorder recorder;
    const BlockedUrl url = url_of("", "h", "");
    EXPECT_EQ(HTTPBlockedPageData_RenderPage(base, &url, &recorder, Recorder::write), STATUS_SUCCESS);
    // The snapshot is released only after the rendering, because the base belongs to it.
    Config_Release_Cfg(&cfg);
    return recorder.calls;
  }

  uint32_t base_generation_ = 0;
  uint32_t config_generation_ = 0;
};

// ---- IsEmpty and the built-in page

TEST_F(HTTPBlockedPageTest, IsEmpty) {
  // A null base counts as empty.
  EXPECT_TRUE(HTTPBlockedPageData_IsEmpty(nullptr)) << "no base";
  {
    HeldBase started;
    ASSERT_NE(started.get(), nullptr);
    // Before any reload, the current base already exists but has no page fragments.
    EXPECT_TRUE(HTTPBlockedPageData_IsEmpty(started.get())) << "the empty base of the start";
  }
  struct Case {
    const char* name;
    std::vector<Bytes> fragments;
    bool empty;
  };
  // Zero-length elements lack even the flags byte, so the loader skips them. "only empty elements"
  // therefore leaves list 0 with a count of 0 and the base empty.
  const Case cases[] = {
      {"one literal", {literal_fragment("x")}, false},
      {"one URL", {url_fragment(kHTTPBlockPageUrlHtml)}, false},
      {"a record without fragments", {}, true},
      {"only empty elements", {Bytes{}, Bytes{}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    publish_base(page_base(c.fragments));
    ASSERT_EQ(HTTPBlockedPageData_Reload(nullptr, TRUE), STATUS_SUCCESS);
    HeldBase base;
    EXPECT_EQ(HTTPBlockedPageData_IsEmpty(base.get()), c.empty);
  }
}

// Both a null base and the empty start base write the built-in page in a single call, without the
// URL.
TEST_F(HTTPBlockedPageTest, WithoutATemplateTheBuiltInPageIsOneCall) {
  HeldBase started;
  for (const HTTPBlockedPageData* base : {static_cast<const HTTPBlockedPageData*>(nullptr), started.get()}) {
    Recorder recorder;
    const BlockedUrl url = url_of("", "a<b", "/");
    EXPECT_EQ(HTTPBlockedPageData_RenderPage(base, &url, &recorder, Recorder::write), STATUS_SUCCESS);
    EXPECT_EQ(recorder.calls, std::vector<std::string>{kBuiltIn});
  }
}

TEST_F(HTTPBlockedPageTest, TheBuiltInPageGivesTheWritersStatus) {
  Recorder recorder;
  recorder.fail_at = 0;
  const BlockedUrl url = url_of("", "", "");
  // The built-in page returns the writer's status, so a failing first call gives
  // STATUS_DEVICE_BUSY.
  EXPECT_EQ(HTTPBlockedPageData_RenderPage(nullptr, &url, &recorder, Recorder::write), STATUS_DEVICE_BUSY);
}

TEST_F(HTTPBlockedPageTest, BadArgumentsAreRefused) {
  Recorder recorder;
  const BlockedUrl url = url_of("", "h", "");
  BlockedUrl no_host_data = url;
  // A host of length 1 with null data is refused. A part that is empty with null data would pass.
  no_host_data.host.data = nullptr;
  EXPECT_EQ(HTTPBlockedPageData_RenderPage(nullptr, nullptr, &recorder, Recorder::write), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(HTTPBlockedPageData_RenderPage(nullptr, &url, &recorder, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(HTTPBlockedPageData_RenderPage(nullptr, &no_host_data, &recorder, Recorder::write),
            STATUS_INVALID_PARAMETER);
  // None of the refused calls reaches the writer.
  EXPECT_TRUE(recorder.calls.empty());
}

// ---- Rendering a template

TEST_F(HTTPBlockedPageTest, FragmentsRenderInOrder) {
  constexpr UCHAR kPercent = kHTTPBlockPageUrlPercent;
  constexpr UCHAR kHtml = kHTTPBlockPageUrlHtml;
  struct Case {
    const char* name;
    std::vector<Bytes> fragments;
    std::string scheme, host, path;
    std::vector<std::string> calls;
  };
  // Percent escaping covers bytes above 127 and the set of blank, quote, percent, apostrophe, plus
  // and the angle brackets, in lowercase hex. That is why 0x7F, "&", "?" and "=" stay. HTML
  // escaping applies to the scheme, host and path but never to the "://" separator. In the last
  // case but one, the 0x10 bit lies outside the kind, so that fragment still writes an HTML URL.
  const Case cases[] = {
      {"literal, HTML URL, literal; no scheme",
       {literal_fragment("<p>"), url_fragment(kHtml), literal_fragment("</p>")},
       "",
       "a<b",
       "",
       {"<p>", "http://a&lt;b", "</p>"}},
      {"percent: blank, quote and a high byte escaped, the slash kept",
       {url_fragment(kPercent)},
       "",
       "h",
       "/x y\"\xE9",
       {"http://h/x%20y%22%e9"}},
      {"percent: the other escaped bytes; letters, digits and controls stay",
       {url_fragment(kPercent)},
       "ftp",
       "Az09",
       "%'+<>&?=\x01\x7F",
       {"ftp://Az09%25%27%2b%3c%3e&?=\x01\x7F"}},
      {"HTML: the six references; the scheme escaped, not the separator",
       {url_fragment(kHtml)},
       "h/s",
       "&",
       "<>\"'/%",
       {"h&#x2F;s://&amp;&lt;&gt;&quot;&#x27;&#x2F;%"}},
      // The stand-in for the host is escaped as the host would be.
      {"an empty host, HTML", {url_fragment(kHtml)}, "https", "", "/p", {"https://n&#x2F;a&#x2F;p"}},
      {"an empty host, percent", {url_fragment(kPercent)}, "https", "", "/p", {"https://n/a/p"}},
      {"other kinds and empty elements write nothing",
       {block_page_fragment(3, Bytes{'x'}), Bytes{}, literal_fragment("a"), block_page_fragment(0x0F),
        block_page_fragment(kHtml | 0x10)},
       "",
       "h",
       "",
       {"a", "http://h"}},
      {"an empty literal is one empty call", {literal_fragment("")}, "", "h", "", {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Recorder recorder = render_loaded(c.fragments, url_of(c.scheme, c.host, c.path));
    EXPECT_EQ(recorder.calls, c.calls);
  }
}

TEST_F(HTTPBlockedPageTest, ACompressedLiteralArrivesInOutputBlocks) {
  // The 40000 inflated bytes come out in blocks of 16384: 16384 + 16384 + 7232 = 40000. Calls 1 to
  // 3 therefore carry the text between the "<" and ">" literals.
  const Bytes text = content_making::sample_text(40000);
  const Recorder recorder = render_loaded(
      {literal_fragment("<"),
       compressed_literal_fragment(content_making::compress(text, content_making::StreamFraming::kRawDeflate)),
       literal_fragment(">")},
      url_of("", "h", ""));
  ASSERT_EQ(recorder.calls.size(), 5u);
  EXPECT_EQ(recorder.calls[1].size(), 16384u);
  EXPECT_EQ(recorder.calls[2].size(), 16384u);
  EXPECT_EQ(recorder.calls[3].size(), 7232u);
  EXPECT_EQ(recorder.calls[1] + recorder.calls[2] + recorder.calls[3], std::string(text.begin(), text.end()));
  EXPECT_EQ(recorder.calls[4], ">");
}

// A broken stream ends only its own fragment: the page goes on.
TEST_F(HTTPBlockedPageTest, ABrokenCompressedLiteralEndsOnlyItself) {
  const Bytes text = content_making::sample_text(40000);
  Bytes deflated = content_making::compress(text, content_making::StreamFraming::kRawDeflate);
  struct Case {
    const char* name;
    Bytes data;
  };
  // The first half of the deflate stream.
  Bytes cut(deflated.begin(), deflated.begin() + deflated.size() / 2);
  const Case cases[] = {
      {"not a deflate stream", Bytes{0xFF, 0xFF, 0xFF, 0xFF}},
      {"cut in the middle", cut},
      {"no data", Bytes{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Recorder recorder =
        render_loaded({compressed_literal_fragment(c.data), literal_fragment("end")}, url_of("", "h", ""));
    // Each broken literal still lets the page go on to "end". The bytes inflated before the error
    // must be a prefix of the text.
    ASSERT_FALSE(recorder.calls.empty());
    EXPECT_EQ(recorder.calls.back(), "end");
    std::string inflated;
    for (size_t n = 0; n + 1 < recorder.calls.size(); ++n) inflated += recorder.calls[n];
    EXPECT_EQ(inflated, std::string(text.begin(), text.begin() + inflated.size()));
  }
}

TEST_F(HTTPBlockedPageTest, TheUrlIsCutWithItsLastEscapingWhole) {
  struct Case {
    const char* name;
    UCHAR kind;
    std::string host, path;
    std::string expected_tail;
    size_t expected_size;
  };
  // The host alone is longer than the 16374-byte cut.
  const std::string long_host(20000, 'a');
  const Case cases[] = {
      {"plain bytes stop at the cut", kHTTPBlockPageUrlHtml, long_host, "/never", "aaaa", 16374},
      // 7 ("http://") + 16366 = 16373 bytes, then the reference is written whole.
      {"an escaping across the cut", kHTTPBlockPageUrlHtml, std::string(16366, 'a'), "&&", "a&amp;", 16378},
      {"a percent escaping across the cut", kHTTPBlockPageUrlPercent, std::string(16366, 'a'), "  ", "a%20", 16376},
      {"just below the cut", kHTTPBlockPageUrlHtml, std::string(16366, 'a'), "", "aaaa", 16373},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Recorder recorder = render_loaded({url_fragment(c.kind)}, url_of("", c.host, c.path));
    ASSERT_EQ(recorder.calls.size(), 1u);
    EXPECT_EQ(recorder.calls[0].size(), c.expected_size);
    // On failure the message shows the text from 16360 onward, around the cut.
    EXPECT_TRUE(recorder.calls[0].ends_with(c.expected_tail)) << recorder.calls[0].substr(16360);
  }
}

TEST_F(HTTPBlockedPageTest, AFailingWriterEndsLiteralsButNotUrls) {
  const Bytes deflated =
      content_making::compress(content_making::sample_text(40000), content_making::StreamFraming::kRawDeflate);
  struct Case {
    const char* name;
    std::vector<Bytes> fragments;
    size_t fail_at;
    size_t calls;
    NTSTATUS result;
  };
  // A URL write that fails does not stop the page, and the result is the status of the last call.
  // When the URL is the last call, its failure is the result. A failing inflated block stops the
  // inflation and the page after that single call.
  const Case cases[] = {
      {"a failing literal ends the page",
       {literal_fragment("a"), literal_fragment("b"), literal_fragment("c")},
       1,
       2,
       STATUS_DEVICE_BUSY},
      {"a failing URL does not; the last call's status is the result",
       {literal_fragment("a"), url_fragment(kHTTPBlockPageUrlHtml), literal_fragment("c")},
       1,
       3,
       STATUS_SUCCESS},
      {"a failing URL as the last call",
       {literal_fragment("a"), url_fragment(kHTTPBlockPageUrlPercent)},
       1,
       2,
       STATUS_DEVICE_BUSY},
      {"a failing inflated block ends the page",
       {compressed_literal_fragment(deflated), literal_fragment("c")},
       0,
       1,
       STATUS_DEVICE_BUSY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Recorder recorder = render_loaded(c.fragments, url_of("", "h", ""), c.result, c.fail_at);
    EXPECT_EQ(recorder.calls.size(), c.calls);
  }
}

TEST_F(HTTPBlockedPageTest, WithoutAWorkBlockNothingIsWritten) {
  publish_base(page_base({literal_fragment("a")}));
  ASSERT_EQ(HTTPBlockedPageData_Reload(nullptr, TRUE), STATUS_SUCCESS);
  HeldBase base;
  Recorder recorder;
  const BlockedUrl url = url_of("", "h", "");
  // With "tbpu" allocations failing there is no work block, so a base with fragments fails before
  // it writes anything. The built-in page needs no work block.
  km::control::fail_allocations(km::pool_tag("tbpu"), true);
  EXPECT_EQ(HTTPBlockedPageData_RenderPage(base.get(), &url, &recorder, Recorder::write),
            STATUS_INSUFFICIENT_RESOURCES);
  km::control::fail_allocations(km::pool_tag("tbpu"), false);
  EXPECT_TRUE(recorder.calls.empty());
}

TEST_F(HTTPBlockedPageTest, RendersAtDispatchLevel) {
  publish_base(page_base({literal_fragment("a"), url_fragment(kHTTPBlockPageUrlPercent)}));
  ASSERT_EQ(HTTPBlockedPageData_Reload(nullptr, TRUE), STATUS_SUCCESS);
  KIRQL irql;
  KeRaiseIrql(DISPATCH_LEVEL, &irql);
  // Taking and releasing the base at DISPATCH_LEVEL must work, just as the rendering does.
  HTTPBlockedPageData* base = HTTPBlockedPageData_GetCurrent();
  Recorder recorder;
  const BlockedUrl url = url_of("", "h", "");
  EXPECT_EQ(HTTPBlockedPageData_RenderPage(base, &url, &recorder, Recorder::write), STATUS_SUCCESS);
  obj_release(base);
  KeLowerIrql(irql);
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"a", "http://h"}));
}

// ---- Reloads

TEST_F(HTTPBlockedPageTest, TheLastOfTwoRecordsIsUsed) {
  // The loader keeps the last page record of the blob, so only "second" is rendered.
  publish_base(ContainerBuilder()
                   .add(BlockPageRecord().page({literal_fragment("first")}))
                   .add(BlockPageRecord().page({literal_fragment("second")}))
                   .build());
  ASSERT_EQ(HTTPBlockedPageData_Reload(nullptr, TRUE), STATUS_SUCCESS);
  HeldBase base;
  Recorder recorder;
  const BlockedUrl url = url_of("", "h", "");
  EXPECT_EQ(HTTPBlockedPageData_RenderPage(base.get(), &url, &recorder, Recorder::write), STATUS_SUCCESS);
  EXPECT_EQ(recorder.calls, std::vector<std::string>{"second"});
}

TEST_F(HTTPBlockedPageTest, AllThreeListsAreKept) {
  // Empty elements are dropped from every list, so "b" moves to index 1 of the page list. List 2's
  // URL element holds only its flags byte, so its length is 0.
  publish_base(ContainerBuilder()
                   .add(BlockPageRecord()
                            .page({literal_fragment("a"), Bytes{}, literal_fragment("b")})
                            .list(1, {literal_fragment("c")})
                            .list(2, {Bytes{}, url_fragment(kHTTPBlockPageUrlHtml), Bytes{}}))
                   .build());
  ASSERT_EQ(HTTPBlockedPageData_Reload(nullptr, TRUE), STATUS_SUCCESS);
  HeldBase base;
  ASSERT_NE(base->record, nullptr);
  ASSERT_EQ(base->lists[0].count, 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(base->lists[0].items[1].data), base->lists[0].items[1].length),
            "b");
  ASSERT_EQ(base->lists[1].count, 1u);
  EXPECT_EQ(base->lists[1].items[0].flags, kHTTPBlockPageLiteral);
  ASSERT_EQ(base->lists[2].count, 1u);
  EXPECT_EQ(base->lists[2].items[0].flags, kHTTPBlockPageUrlHtml);
  EXPECT_EQ(base->lists[2].items[0].length, 0u);
}

// Each refused blob leaves the loaded base current and logs the container's lines.
TEST_F(HTTPBlockedPageTest, RefusedBlobsKeepTheBase) {
  publish_base(page_base({literal_fragment("kept")}));
  ASSERT_EQ(HTTPBlockedPageData_Reload(nullptr, TRUE), STATUS_SUCCESS);
  HeldBase kept;
  struct Case {
    const char* name;
    Bytes blob;
    const char* error_info;
  };
  const BlockPageRecord page_record = BlockPageRecord().page({literal_fragment("x")});
  const Bytes page = page_record.build();
  // Each refused blob logs its container error line once, followed by the two failure lines with
  // 0xC0000001 (STATUS_UNSUCCESSFUL).
  const Case cases[] = {
      {"a record of type 47", ContainerBuilder().add(47, page).build(),
       "HTTP BPD deserialization error info: 11 {0-47}"},
      {"a page record then another type", ContainerBuilder().add(48, page).add(49, page).build(),
       "HTTP BPD deserialization error info: 11 {1-49}"},
      {"below the minimum size",
       ContainerBuilder().add(BlockPageRecord::kType, broken(page_record, RecordFault::BelowMinimumSize)).build(),
       "HTTP BPD deserialization error info: 11 {0-48}"},
      {"a fragment beyond the variable part",
       ContainerBuilder().add(BlockPageRecord::kType, broken(page_record, RecordFault::ArrayElementBeyondEnd)).build(),
       "HTTP BPD deserialization error info: 11 {0-48}"},
      {"an array count that wraps",
       ContainerBuilder().add(BlockPageRecord::kType, broken(page_record, RecordFault::ArrayCountWraps)).build(),
       "HTTP BPD deserialization error info: 11 {0-48}"},
      {"a bad checksum", broken(ContainerBuilder().add(BlockPageRecord()), ContainerFault::BadChecksum),
       "HTTP BPD deserialization error info: 3 {0-0}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_debug_lines();
    publish_base(c.blob);
    EXPECT_EQ(HTTPBlockedPageData_Reload(nullptr, TRUE), STATUS_UNSUCCESSFUL);
    HeldBase now;
    // The refused reload leaves the same base object current.
    EXPECT_EQ(now.get(), kept.get());
    EXPECT_EQ(count_lines(c.error_info), 1u);
    EXPECT_EQ(count_lines("DeserializeAuthModConfiguration failed: 0xC0000001"), 1u);
    EXPECT_EQ(count_lines("HTTPBlockedPageData_Reload failed: 0xC0000001"), 1u);
  }
}

TEST_F(HTTPBlockedPageTest, UnchangedAndDisabledReloads) {
  HeldBase started;
  // A disabled reload over the empty start base keeps that same object.
  ASSERT_EQ(HTTPBlockedPageData_Reload(nullptr, FALSE), STATUS_SUCCESS);
  {
    HeldBase still;
    EXPECT_EQ(still.get(), started.get()) << "disabled over an empty base";
  }
  publish_base(page_base({literal_fragment("a")}));
  ASSERT_EQ(HTTPBlockedPageData_Reload(nullptr, TRUE), STATUS_SUCCESS);
  HeldBase loaded;
  EXPECT_NE(loaded.get(), started.get());
  // A loaded base records the value name it came from.
  EXPECT_NE(loaded->name.Length, 0u);
  // With "USN-HTTPBP" unchanged, the reload keeps the loaded base.
  ASSERT_EQ(HTTPBlockedPageData_Reload(nullptr, TRUE), STATUS_SUCCESS);
  {
    HeldBase same;
    EXPECT_EQ(same.get(), loaded.get()) << "the pointer still names the same value";
  }
  // Disabling replaces the loaded base with a new empty one that has no name and no blob.
  ASSERT_EQ(HTTPBlockedPageData_Reload(nullptr, FALSE), STATUS_SUCCESS);
  HeldBase emptied;
  EXPECT_NE(emptied.get(), loaded.get());
  EXPECT_TRUE(HTTPBlockedPageData_IsEmpty(emptied.get()));
  EXPECT_EQ(emptied->name.Length, 0u);
  EXPECT_EQ(emptied->blob, nullptr);
}

TEST_F(HTTPBlockedPageTest, FailedReadsKeepTheBase) {
  publish_base(page_base({literal_fragment("a")}));
  ASSERT_EQ(HTTPBlockedPageData_Reload(nullptr, TRUE), STATUS_SUCCESS);
  HeldBase kept;
  // The pointer names a value that does not exist, so the read fails with 0xC0000034
  // (STATUS_OBJECT_NAME_NOT_FOUND).
  ASSERT_EQ(
      platform::registry().put_sz(kCorbelParametersKeyUtf8, "USN-HTTPBP", "{00000009-0000-0000-0000-000000000000}"),
      platform::RegStatus::Ok);
  const NTSTATUS status = HTTPBlockedPageData_Reload(nullptr, TRUE);
  EXPECT_FALSE(NT_SUCCESS(status));
  EXPECT_EQ(count_lines("HTTPBlockedPageData_Reload failed: 0xC0000034"), 1u);
  HeldBase now;
  EXPECT_EQ(now.get(), kept.get());
}

TEST_F(HTTPBlockedPageTest, AFragmentArrayThatCannotBeHadKeepsTheBase) {
  publish_base(page_base({literal_fragment("a")}));
  ASSERT_EQ(HTTPBlockedPageData_Reload(nullptr, TRUE), STATUS_SUCCESS);
  HeldBase kept;
  publish_base(page_base({literal_fragment("b")}));
  // The base object is the first "tAhb" allocation, its page array the second.
  km::control::fail_nth_allocation(km::pool_tag("tAhb"), 2);
  // The failed array allocation fails the load with its own status, and the base loaded earlier
  // stays current.
  EXPECT_EQ(HTTPBlockedPageData_Reload(nullptr, TRUE), STATUS_INSUFFICIENT_RESOURCES);
  HeldBase now;
  EXPECT_EQ(now.get(), kept.get());
}

TEST_F(HTTPBlockedPageTest, SafeModeChangesNothing) {
  HeldBase started;
  publish_base(page_base({literal_fragment("a")}));
  // In safe boot mode the reload succeeds and logs the line, but the start base stays current.
  km::control::set_safe_boot_mode(1);
  EXPECT_EQ(HTTPBlockedPageData_Reload(nullptr, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(count_lines("We are in safe mode => all rules are turned off"), 1u);
  HeldBase now;
  EXPECT_EQ(now.get(), started.get());
}

TEST_F(HTTPBlockedPageTest, ReloadsRunOnlyAtPassiveLevel) {
  KIRQL irql;
  KeRaiseIrql(DISPATCH_LEVEL, &irql);
  const NTSTATUS status = HTTPBlockedPageData_Reload(nullptr, TRUE);
  KeLowerIrql(irql);
  // The loader runs only at PASSIVE_LEVEL, so a reload at DISPATCH_LEVEL is refused before
  // anything changes.
  EXPECT_EQ(status, STATUS_INVALID_LEVEL);
}

// ---- The configuration's piece

TEST_F(HTTPBlockedPageTest, TheSnapshotTakesThePageWhenTheUrlListsAreOn) {
  publish_base(page_base({literal_fragment("page")}));
  struct Case {
    const char* name;
    uint8_t url_flags;
    uint8_t inspection_flags;
    bool on;
  };
  // The page is taken only when list bit 0 is set and inspection bits 0 and 4 are both set. 0x11
  // holds bits 0 and 4, while 0x06 lacks bit 0.
  const Case cases[] = {
      {"on", 0x07, 0x11, true},
      {"list bit 0 off", 0x06, 0x11, false},
      {"inspection bit 4 off", 0x07, 0x01, false},
      {"inspection bit 0 off", 0x07, 0x10, false},
      {"on with only bit 0 of the lists", 0x01, 0x11, true},
      {"the defaults", 0x06, 0x00, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(refresh(c.url_flags, c.inspection_flags), STATUS_SUCCESS);
    bool empty = false;
    const std::vector<std::string> page = active_page(&empty);
    EXPECT_EQ(empty, !c.on);
    // A snapshot without the page renders the built-in page.
    EXPECT_EQ(page, std::vector<std::string>{c.on ? "page" : kBuiltIn});
  }
}

// A snapshot keeps its base after the module has moved on.
TEST_F(HTTPBlockedPageTest, ASnapshotKeepsItsBase) {
  publish_base(page_base({literal_fragment("old")}));
  ASSERT_EQ(refresh(0x07, 0x11), STATUS_SUCCESS);
  AuthModCfg* cfg = nullptr;
  // The snapshot held here must keep "old" even after the next refresh installs "new".
  ASSERT_EQ(Config_Get_Active_Cfg(&cfg), STATUS_SUCCESS);
  publish_base(page_base({literal_fragment("new")}));
  ASSERT_EQ(refresh(0x07, 0x11), STATUS_SUCCESS);
  Recorder recorder;
  const BlockedUrl url = url_of("", "h", "");
  EXPECT_EQ(HTTPBlockedPageData_RenderPage(HTTPBlockedPageData_OfConfig(cfg), &url, &recorder, Recorder::write),
            STATUS_SUCCESS);
  Config_Release_Cfg(&cfg);
  EXPECT_EQ(recorder.calls, std::vector<std::string>{"old"});
  bool empty = true;
  EXPECT_EQ(active_page(&empty), std::vector<std::string>{"new"});
}

TEST_F(HTTPBlockedPageTest, AFailedReloadDoesNotFailTheLoad) {
  publish_base(page_base({literal_fragment("page")}));
  ASSERT_EQ(refresh(0x07, 0x11), STATUS_SUCCESS);
  // A record of type 47 makes the reload fail. The refresh still succeeds, logs the failure once
  // and keeps the page loaded before.
  publish_base(ContainerBuilder().add(47, BlockPageRecord().build()).build());
  clear_debug_lines();
  ASSERT_EQ(refresh(0x07, 0x11), STATUS_SUCCESS);
  EXPECT_EQ(count_lines("HTTPBlockedPageData_Reload failed: 0xC0000001"), 1u);
  bool empty = true;
  EXPECT_EQ(active_page(&empty), std::vector<std::string>{"page"});
}

TEST_F(HTTPBlockedPageTest, UnloadLeavesNothing) {
  publish_base(page_base({literal_fragment("a"), url_fragment(kHTTPBlockPageUrlHtml)}));
  ASSERT_EQ(refresh(0x07, 0x11), STATUS_SUCCESS);
  unload_corbel();
  // After the unload, no allocation from either tag may remain.
  EXPECT_TRUE(km::control::describe_pool_leaks().empty()) << km::control::describe_pool_leaks();
}

// ---- The fuzz target's seeds

TEST_F(HTTPBlockedPageTest, SamplesLoad) {
  // Each sample blob must load without error.
  for (const auto& [name, blob] : sd87_testing::sample_block_pages()) {
    publish_base(blob);
    EXPECT_EQ(HTTPBlockedPageData_Reload(nullptr, TRUE), STATUS_SUCCESS) << name;
  }
}

TEST(BlockPageSeedsTest, SeedsAreTheSamples) {
  // The .blob files in the seed directory must match sample_block_pages().
  testing_support::expect_seeds_are_samples(BLOCK_PAGE_SEED_DIR, ".blob", "NP_UPDATE_BLOCK_PAGE_SEEDS",
                                            sd87_testing::sample_block_pages());
}

}  // namespace
