/*
 * Tests path splitting and the element walk on small parsed documents. Each ResolveCase parses its
 * XML, walks from the root element, and checks both the found element's "id" and the whole printed
 * document. The second check catches a rename, or a change where none was expected.
 */
#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <string>
#include <vector>

#include "report_test_support.h"
#include "tallyrin/report_builders.h"

namespace tallyrin_node_paths_test {

using tallyrin_testing::Compact;

struct SplitCase {
  const char* path;
  std::vector<std::string> parts;
};

class SplitRequestPathTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitRequestPathTest, KeepsOnlyTheNonEmptyParts) {
  // Starts non-empty so each case also checks that earlier contents are cleared.
  std::vector<std::string> parts = {"left", "over"};
  SplitRequestPath(GetParam().path, parts);
  EXPECT_EQ(parts, GetParam().parts);
}

// Null, empty and slash-only paths all give no parts. Spaces, "Node:", "<first>" and "-->" pass
// through unsplit, since only '/' separates.
INSTANTIATE_TEST_SUITE_P(Paths, SplitRequestPathTest,
                         ::testing::Values(SplitCase{"", {}}, SplitCase{nullptr, {}}, SplitCase{"/", {}},
                                           SplitCase{"//", {}}, SplitCase{"state", {"state"}},
                                           SplitCase{"state/status", {"state", "status"}},
                                           SplitCase{"/state", {"state"}}, SplitCase{"state/", {"state"}},
                                           SplitCase{"state//status", {"state", "status"}},
                                           SplitCase{"//a///b//", {"a", "b"}},
                                           SplitCase{"Node:a b/Node:<first>-->c", {"Node:a b", "Node:<first>-->c"}}));

// A document, a path walked from its root element, the "id" of the element found ("" for none)
// and the document printed compactly afterwards ("" when the walk leaves it unchanged).
struct ResolveCase {
  const char* name;
  const char* xml;
  const char* path;
  const char* found;
  const char* after;
};

class ResolveNodePathTest : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveNodePathTest, Walks) {
  tinyxml2::XMLDocument document;
  ASSERT_EQ(document.Parse(GetParam().xml), tinyxml2::XML_SUCCESS);
  const std::string before = Compact(document);
  // Walks from the root element, not the document, so the first component names a child of the
  // root.
  const tinyxml2::XMLElement* found = ResolveNodePath(document.FirstChildElement(), GetParam().path);
  // A found element without "id" compares as "", just like no element found.
  const char* id = found != nullptr ? found->Attribute("id") : nullptr;
  EXPECT_EQ(std::string(id != nullptr ? id : ""), GetParam().found);
  EXPECT_EQ(Compact(document), *GetParam().after != '\0' ? std::string(GetParam().after) : before);
}

// Three levels of "path"-named elements over two servers, each carrying an "id" for the check.
constexpr char kServers[] =
    "<r id='root'><x path='auth-mod-cfg' id='cfg'><y path='servers' id='servers'>"
    "<s path='s1' id='first'/><s path='s2' id='second'/></y></x></r>";
// Like kServers, but the first server lacks "path" and the upper levels have no "id".
constexpr char kFirstWithoutPath[] =
    "<r id='root'><x path='auth-mod-cfg'><y path='servers'><s id='first'/><s path='s2' id='second'/></y></x></r>";

// Cases worth tracing: in ANodeComponentMatchingNothingEndsTheWalk, "Node:cfg" finds the second x,
// which has no children, so the walk ends empty although the first x holds a servers child. In
// FirstNeedsThePathAttributeInAttributeMode, the first s has no "path" and is passed over, and the
// second s is no longer first. In RenamingOnlyAfterTheFirstArrow, SetName writes "b-->c" verbatim.
INSTANTIATE_TEST_SUITE_P(
    Paths, ResolveNodePathTest,
    ::testing::Values(
        ResolveCase{"NullPathIsTheStart", "<r id='root'><a id='a'/></r>", nullptr, "root", ""},
        ResolveCase{"EmptyPathIsTheStart", "<r id='root'><a id='a'/></r>", "", "root", ""},
        ResolveCase{"SlashesAloneAreTheStart", "<r id='root'><a id='a'/></r>", "//", "root", ""},
        ResolveCase{"NamesMatchElements", "<r><state><x id='no'/><status id='s'/></state></r>", "state/status", "s",
                    ""},
        ResolveCase{"LeadingDoubledAndTrailingSlashes", "<r><state><status id='s'/></state></r>",
                    "/state//status/", "s", ""},
        ResolveCase{"NamesMatchExactly", "<r><State id='s'/></r>", "state", "", ""},
        ResolveCase{"AttributesMatchPaths", kServers, "Node:auth-mod-cfg/Node:servers/Node:s2", "second", ""},
        ResolveCase{"ANodeComponentMatchingNothingEndsTheWalk",
                    "<r><x path='other'><y path='servers' id='servers'/></x><x path='cfg'/></r>", "Node:cfg/Node:servers",
                    "", ""},
        ResolveCase{"AMissingStepEndsTheWalkThoughALaterOneWouldMatch",
                    "<r><a><b id='b'/></a><b id='top'/></r>", "z/b", "", ""},
        ResolveCase{"FirstMatchesTheFirstChildElement", kServers, "Node:auth-mod-cfg/Node:servers/Node:<first>",
                    "first", ""},
        ResolveCase{"FirstPassesOverTextNodes", "<r> text <a id='a'/><b id='b'/></r>", "<first>", "a", ""},
        ResolveCase{"FirstNeedsThePathAttributeInAttributeMode", kFirstWithoutPath,
                    "Node:auth-mod-cfg/Node:servers/Node:<first>", "", ""},
        ResolveCase{"ChildrenWithoutAPathArePassedOver", kFirstWithoutPath, "Node:auth-mod-cfg/Node:servers/Node:s2",
                    "second", ""},
        ResolveCase{"RenamingAPathAttribute", kServers, "Node:auth-mod-cfg/Node:servers/Node:<first>-->current",
                    "first",
                    "<r id=\"root\"><x path=\"auth-mod-cfg\" id=\"cfg\"><y path=\"servers\" id=\"servers\">"
                    "<s path=\"current\" id=\"first\"/><s path=\"s2\" id=\"second\"/></y></x></r>"},
        ResolveCase{"RenamingAnElement", "<r><state><status id='s'/></state></r>", "state-->condition/status", "s",
                    "<r><condition><status id=\"s\"/></condition></r>"},
        ResolveCase{"RenamingOnlyAfterTheFirstArrow", "<r><a id='a'/></r>", "a-->b-->c", "a",
                    "<r><b-->c id=\"a\"/></r>"},
        ResolveCase{"NoRenameWithoutAMatch", kFirstWithoutPath, "Node:auth-mod-cfg/Node:servers/Node:<first>-->current",
                    "", ""}),
    [](const ::testing::TestParamInfo<ResolveCase>& param_info) { return std::string(param_info.param.name); });

// An empty path gives no components and a null path returns at once, so start itself comes back. A
// non-empty path stops at the null element before stepping.
TEST(ResolveNodePathNullTest, ANullStartIsNullUnlessThePathIsEmpty) {
  EXPECT_EQ(ResolveNodePath(nullptr, "a"), nullptr);
  EXPECT_EQ(ResolveNodePath(nullptr, ""), nullptr);
  EXPECT_EQ(ResolveNodePath(nullptr, nullptr), nullptr);
}

// The rename persists in the document, so a second walk must use the new "path" value to reach the
// same server.
TEST(ResolveNodePathRenameTest, ARenamedServerIsFoundAgainAsTheCurrentOne) {
  tinyxml2::XMLDocument document;
  ASSERT_EQ(document.Parse(kServers), tinyxml2::XML_SUCCESS);
  ResolveNodePath(document.FirstChildElement(), "Node:auth-mod-cfg/Node:servers/Node:<first>-->current");
  const tinyxml2::XMLElement* found =
      ResolveNodePath(document.FirstChildElement(), "Node:auth-mod-cfg/Node:servers/Node:current");
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found->Attribute("id"), "first");
}

}  // namespace tallyrin_node_paths_test
