// The block page base in the JSON policy: compiled into its own container, dumped back with its
// compressed literals inflated, refused where it is wrong, and carried by the registry file.

#include "block_page_json.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "corbel/block_page.h"
#include "corbel/config.h"
#include "km/status.h"
#include "policy.h"
#include "sd87/block_page_writer.h"
#include "sd87/writer.h"
#include "content/compressed_streams.h"
#include "testing/corbel/corbel_fixture.h"

namespace sd87c {
namespace {

namespace writer = sd87::writer;

// Covers each fragment form: two literals, both escapings, a deflate, a null element and a raw
// flags/hex item, with "third" present and "second" left out.
constexpr char kPage[] = R"j({"block_page": {
  "page": [{"text": "<html><body>Blocked: "}, {"url": "html"}, {"deflate": "<p>a long explanation</p>"},
           {"url": "percent"}, null, {"flags": 3, "hex": "0102"}, {"text": "</body></html>"}],
  "third": [{"text": "kept"}]}})j";

// Copies the characters as bytes, for building the expected compressed stream.
Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The expected blob is built straight through the writer, so this checks both the fragment mapping
// (null to empty Bytes) and that "third" lands as list 2.
TEST(BlockPageJson, CompilesOnePageRecord) {
  const auto blob = compile_block_page(parse_policy(kPage));
  ASSERT_TRUE(blob);
  const Bytes expected =
      writer::ContainerBuilder()
          .add(
              writer::BlockPageRecord()
                  .page({writer::literal_fragment("<html><body>Blocked: "), writer::url_fragment(kHTTPBlockPageUrlHtml),
                         writer::compressed_literal_fragment(content_making::compress(
                             text_bytes("<p>a long explanation</p>"), content_making::StreamFraming::kRawDeflate)),
                         writer::url_fragment(kHTTPBlockPageUrlPercent), Bytes{},
                         writer::block_page_fragment(3, Bytes{1, 2}), writer::literal_fragment("</body></html>")})
                  .list(2, {writer::literal_fragment("kept")}))
          .build();
  EXPECT_EQ(*blob, expected);
}

// A policy without the block_page key compiles no side blob, and this is no error.
TEST(BlockPageJson, NoBaseWithoutTheKey) { EXPECT_FALSE(compile_block_page(parse_policy(R"j({"AccessRules": []})j"))); }

// A full round trip: the dump equals the input exactly (the deflate text inflated, "second" still
// absent), has no notes and recompiles to the same bytes.
TEST(BlockPageJson, DumpInflatesAndCompilesBack) {
  const Json policy = parse_policy(kPage);
  const Bytes blob = *compile_block_page(policy);
  std::vector<std::string> notes;
  const Json dumped = dump_block_page(blob, &notes);
  EXPECT_EQ(notes, std::vector<std::string>{});
  EXPECT_EQ(dumped, policy["block_page"]);
  Json again = Json::object();
  again["block_page"] = dumped;
  EXPECT_EQ(compile_block_page(again), blob);
}

// The non-ASCII literal and the broken stream dump raw and recompile to the same bytes, so they
// have no note; the stream compressed with the extra argument 0 inflates to the same text but
// recompiles differently, giving one note; two records give two notes.
TEST(BlockPageJson, DumpShowsWhatJsonCannotCarry) {
  struct Case {
    const char* name;
    Bytes blob;
    Json expected;
    size_t notes;
  };
  const Case cases[] = {
      {"a literal that is not ASCII",
       writer::ContainerBuilder().add(writer::BlockPageRecord().page({writer::literal_fragment("a\xE9")})).build(),
       Json::parse(R"j({"page": [{"flags": 0, "hex": "61e9"}]})j"), 0},
      {"a broken stream",
       writer::ContainerBuilder()
           .add(writer::BlockPageRecord().page({writer::compressed_literal_fragment(Bytes{0xFF})}))
           .build(),
       Json::parse(R"j({"page": [{"flags": 16, "hex": "ff"}]})j"), 0},
      {"another compressor's stream",
       writer::ContainerBuilder()
           .add(writer::BlockPageRecord().page({writer::compressed_literal_fragment(
               content_making::compress(text_bytes("abc"), content_making::StreamFraming::kRawDeflate, 0))}))
           .build(),
       Json::parse(R"j({"page": [{"deflate": "abc"}]})j"), 1},
      {"two records: the last",
       writer::ContainerBuilder()
           .add(writer::BlockPageRecord().page({writer::literal_fragment("first")}))
           .add(writer::BlockPageRecord().page({writer::literal_fragment("second")}))
           .build(),
       Json::parse(R"j({"page": [{"text": "second"}]})j"), 2},
  };
  // SCOPED_TRACE names the case in any failure inside the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> notes;
    EXPECT_EQ(dump_block_page(c.blob, &notes), c.expected);
    EXPECT_EQ(notes.size(), c.notes);
  }
}

// Two refusals: a container whose only record has type 47, and a page record with an array element
// past its end; both must surface as DumpError.
TEST(BlockPageJson, RefusedBlobsAreDumpErrors) {
  const Bytes page = writer::BlockPageRecord().build();
  EXPECT_THROW(dump_block_page(writer::ContainerBuilder().add(47, page).build()), DumpError);
  EXPECT_THROW(dump_block_page(writer::ContainerBuilder()
                                   .add(writer::BlockPageRecord::kType,
                                        broken(writer::BlockPageRecord().page({writer::literal_fragment("x")}),
                                               sd87_testing::RecordFault::ArrayElementBeyondEnd))
                                   .build()),
               DumpError);
}

// Each case expects the path of the deepest value at fault: the two-key object fails at the
// fragment, an unknown key at the key, 256 at flags, and the one-digit hex at hex.
TEST(BlockPageJson, WrongPoliciesNameTheValue) {
  struct Case {
    const char* json;
    const char* path;
  };
  const Case cases[] = {
      {R"j({"block_page": []})j", "/block_page"},
      {R"j({"block_page": {"fourth": []}})j", "/block_page/fourth"},
      {R"j({"block_page": {"page": {}}})j", "/block_page/page"},
      {R"j({"block_page": {"page": [7]}})j", "/block_page/page/0"},
      {R"j({"block_page": {"page": [{"url": "plain"}]}})j", "/block_page/page/0/url"},
      {R"j({"block_page": {"page": [{"text": 1}]}})j", "/block_page/page/0/text"},
      {R"j({"block_page": {"page": [{"text": "a", "url": "html"}]}})j", "/block_page/page/0"},
      {R"j({"block_page": {"page": [{"image": "a"}]}})j", "/block_page/page/0/image"},
      {R"j({"block_page": {"page": [{"flags": 256, "hex": ""}]}})j", "/block_page/page/0/flags"},
      {R"j({"block_page": {"page": [{"flags": 0, "hex": "0"}]}})j", "/block_page/page/0/hex"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    try {
      compile_block_page(parse_policy(c.json));
      // Reached only when compiling did not throw, which is itself a failure.
      ADD_FAILURE() << "compiled";
    } catch (const PolicyError& error) {
      EXPECT_EQ(error.path(), c.path);
    }
  }
}

// kPage carries no other base, so exactly one side container is expected; writing it into registry
// text under a fixed GUID and reading it back by its pointer value must give the same blob.
TEST(BlockPageJson, TheRegistryFileCarriesItUnderItsPointer) {
  const Json policy = parse_policy(kPage);
  const std::vector<SideContainer> side = compile_side_containers(policy);
  ASSERT_EQ(side.size(), 1u);
  EXPECT_EQ(side[0].pointer, kBlockPagePointerValue);
  const std::string text = registry_text(compile_policy(policy), "{00000000-0000-0000-0000-000000000001}", side);
  EXPECT_EQ(side_container_from_registry_text(text, "test", kBlockPagePointerValue), side[0].blob);
}

// Reads the example policy whole, in binary so the bytes are kept as they are.
std::string read_block_page_example() {
  std::ifstream in(std::string(SD87C_EXAMPLES_DIR) + "/block_page.json", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Render callback: each chunk is appended to the std::string passed as context, and every chunk is
// accepted.
NTSTATUS append_page(PVOID context, const VOID* data, ULONG64 length) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), length);
  return STATUS_SUCCESS;
}

TEST(BlockPageJson, TheExampleRoundTrips) {
  const Json policy = parse_policy(read_block_page_example());
  const Bytes blob = *compile_block_page(policy);
  std::vector<std::string> notes;
  EXPECT_EQ(dump_block_page(blob, &notes), policy["block_page"]);
  EXPECT_EQ(notes, std::vector<std::string>{});
}

// Runs against the configuration loader's test fixture, so the compiled policy is loaded as a
// configuration would be.
class Sd87cBlockPageLoad : public corbel_testing::CorbelTest {};

// The example turns the URL lists on, so its snapshot renders its page.
TEST_F(Sd87cBlockPageLoad, TheExamplePageIsRendered) {
  const Json policy = parse_policy(read_block_page_example());
  const Bytes config = compile_policy(policy);
  // The registry text is loaded under a GUID derived from the blob, together with the side
  // containers, which include the block page.
  platform::registry().load_text(registry_text(config, derive_guid(config), compile_side_containers(policy)), "policy");
  // Refresh makes the loaded registry text the active configuration that Config_Get_Active_Cfg
  // returns.
  ASSERT_EQ(Config_Refresh(), STATUS_SUCCESS);
  AuthModCfg* cfg = nullptr;
  ASSERT_EQ(Config_Get_Active_Cfg(&cfg), STATUS_SUCCESS);
  const std::string host = "bad.example";
  const std::string path = "/a b";
  // The path holds a space, so the two escapings differ in the expected page: the html one gives
  // "&#x2F;a b", the percent one "/a%20b".
  const BlockedUrl url = {{nullptr, 0}, {host.data(), host.size()}, {path.data(), path.size()}};
  std::string page;
  EXPECT_EQ(HTTPBlockedPageData_RenderPage(HTTPBlockedPageData_OfConfig(cfg), &url, &page, append_page),
            STATUS_SUCCESS);
  // The page has already been copied into the string, so the configuration can be released before
  // the comparison.
  Config_Release_Cfg(&cfg);
  EXPECT_EQ(page,
            "<html><head><title>Blocked</title></head><body><h1>Access denied</h1><p>The address "
            "http://bad.example&#x2F;a b is on the list of blocked sites. Ask your administrator if you "
            "need it.</p><p><a href=\"https://help.example/blocked?url=http://bad.example/a%20b\">Why?</a></p>"
            "</body></html>");
}

}  // namespace
}  // namespace sd87c
