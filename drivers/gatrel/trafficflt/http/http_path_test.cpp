/*
 * Table-driven tests of HttpNormalizeUrlPath through normalized(). Each target is compared with
 * its expected text, its reason is traced on failure, and no header block may stay live
 * afterwards. A last test requires that a length whose copy size would wrap is refused, leaving
 * the output text null.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "http_test_support.h"
#include "km/status.h"
#include "trafficflt/http/http_message.h"

namespace {

using http_testing::HttpTest;
using http_testing::normalized;

struct PathCase {
  std::string_view target;
  std::string_view expected;
  const char* why;
};

// The rows fix the order of steps. The fragment is cut first, then escapes before the '?' are
// decoded, and that part is lower-cased and resolved, so "%2f" separates segments and "%2e%2E" is
// a dot segment. The query is only lower-cased.
const PathCase kPathCases[] = {
    {"/A/./b/../%63?Q=1#F", "/a/c?q=1", "dot segments, an escape, the query lower-cased, the fragment cut"},
    {"/%41", "/a", "an escaped capital is lower-cased after decoding"},
    {"/%C0%c1", "/\xE0\xE1", "escaped code-page 1251 capitals too"},
    {"/%zz%4", "/%zz%4", "a '%' without two hex digits stays"},
    {"/a%2fb", "/a/b", "an escaped '/' separates segments"},
    {"/a%5Cb", "/a/b", "an escaped backslash too"},
    {"/%2e%2E/x", "/x", "an escaped dot segment"},
    {"/a\\b\\", "/a/b", "backslashes"},
    {"//a///b//", "/a/b", "runs of '/'"},
    {"/a/b/?x", "/a/b/?x", "a trailing '/' stays before a query"},
    {"/a/b/", "/a/b", "a trailing '/' goes without a query"},
    {"/..", "/", "'..' at the root"},
    {"/../../a", "/a", "'..' past the root"},
    {"/a/b/..", "/a", "a trailing '..'"},
    {"/a/b/..?q", "/a/?q", "a trailing '..' leaves a '/' before the query"},
    {"/a/.?q", "/a/?q", "a trailing '.' leaves a '/' before the query"},
    {"/a/./b/.", "/a/b", "'.' segments"},
    {"/a/.../b", "/a/.../b", "three dots are a name"},
    {"/.a/..b", "/.a/..b", "dots inside names"},
    {"a/B", "/a/b", "a '/' in front"},
    {"", "/", "nothing"},
    {"?Q", "/?q", "only a query"},
    {"#F", "/", "only a fragment"},
    {"/a#b?c", "/a", "a '?' after the '#' is no query"},
    {"/a?x/../%41#f", "/a?x/../%41", "the query is not decoded nor resolved"},
    {"/a?b?c", "/a?b?c", "the first '?' starts the query"},
};

TEST_F(HttpTest, PathsNormaliseAsTheTableSays) {
  for (const PathCase& c : kPathCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(normalized(HttpNormalizeUrlPath, c.target), c.expected) << c.target;
  }
  EXPECT_EQ(http_testing::live_header_blocks(), 0u);
}

TEST_F(HttpTest, APathWhoseCopyWouldWrapIsRefused) {
  PCHAR text = nullptr;
  SIZE_T length = 0;
  // ~SIZE_T{0} plus the one byte added for the copy wraps, so the call returns
  // STATUS_INSUFFICIENT_RESOURCES without allocating or copying.
  EXPECT_EQ(HttpNormalizeUrlPath("/", ~SIZE_T{0}, &text, &length), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(text, nullptr);
}

}  // namespace
