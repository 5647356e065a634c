/*
 * Checks both splitters against tables of texts. Empty runs between separators are dropped, and a
 * text with no content gives one empty piece. Each piece points into the text, and the array ends
 * in an empty entry. Null arguments, a text whose Buffer is null and a failed allocation are
 * checked separately, with the outputs preset to show that they are cleared.
 */
#include "common/split.h"

#include <string>
#include <string_view>
#include <vector>

#include "common/memory.h"
#include "km/control/pool.h"
#include "testing/common/mem_test_support.h"

namespace {

using SplitTest = mem_testing::MemUtilsTest;

// Wraps a view without copying it. Length counts bytes, two per character, and equals
// MaximumLength.
UNICODE_STRING counted_text(std::u16string_view text) {
  return {static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2), const_cast<PWCH>(text.data())};
}

ANSI_STRING counted_text(std::string_view text) {
  return {static_cast<USHORT>(text.size()), static_cast<USHORT>(text.size()), const_cast<PCHAR>(text.data())};
}

// What every split must give: the expected pieces in order, each pointing into the text with
// MaximumLength = Length, then one empty entry. Frees the array.
template <typename Counted, typename Char>
void expect_pieces(const Counted& text, ULONG count, Counted* pieces,
                   const std::vector<std::basic_string_view<Char>>& expected) {
  ASSERT_EQ(count, expected.size());
  // One past the text's last character. A piece may start exactly here when the text ends in
  // separators: in ";;" the one empty piece starts at index 2, which equals end, and still passes
  // the bounds check.
  const Char* end = text.Buffer + text.Length / sizeof(Char);
  for (ULONG i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::basic_string_view<Char>(pieces[i].Buffer, pieces[i].Length / sizeof(Char)), expected[i]);
    EXPECT_EQ(pieces[i].MaximumLength, pieces[i].Length);
    EXPECT_TRUE(pieces[i].Buffer >= text.Buffer && pieces[i].Buffer + pieces[i].Length / sizeof(Char) <= end)
        << "pieces point into the text";
  }
  EXPECT_EQ(pieces[count].Buffer, nullptr) << "room for one more entry, left empty";
  EXPECT_EQ(pieces[count].Length, 0);
  // The helper owns the array from here and frees it with the same allocator that split used.
  mem_free_n(&gTbanAlloc, pieces);
}

TEST_F(SplitTest, BySemicolon) {
  struct {
    std::u16string_view text;
    std::vector<std::u16string_view> pieces;
    const char* why;
  } cases[] = {
      {u"a;;b;", {u"a", u"b"}, "empty runs are dropped"},
      {u"", {u""}, "an empty text gives one empty piece"},
      {u";;", {u""}, "so does a text of separators only"},
      {u";", {u""}, "or of one"},
      {u"abc", {u"abc"}, "no separator: the whole text"},
      {u";abc", {u"abc"}, "a leading separator"},
      {u"one;two;three", {u"one", u"two", u"three"}, "the usual list"},
      {u"a b; c", {u"a b", u" c"}, "blanks are kept"},
      {u"a*b", {u"a*b"}, "only semicolons separate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    UNICODE_STRING text = counted_text(c.text);
    // Preset so the test shows that count is overwritten.
    ULONG count = 99;
    PUNICODE_STRING pieces = nullptr;
    ASSERT_EQ(ustr_split_by_semicolon(&text, &count, &pieces), STATUS_SUCCESS);
    expect_pieces(text, count, pieces, c.pieces);
  }
}

TEST_F(SplitTest, ByStar) {
  struct {
    std::string_view text;
    std::vector<std::string_view> pieces;
    const char* why;
  } cases[] = {
      {"GET*HTTP/1.1", {"GET", "HTTP/1.1"}, "content around a star"},
      {"*abc**def*", {"abc", "def"}, "stars at both ends and doubled"},
      {"*", {""}, "a lone star gives one empty piece"},
      {"", {""}, "as does nothing"},
      {"a;b", {"a;b"}, "only stars separate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ANSI_STRING text = counted_text(c.text);
    ULONG count = 99;
    PANSI_STRING pieces = nullptr;
    ASSERT_EQ(astr_split_by_star(&text, &count, &pieces), STATUS_SUCCESS);
    expect_pieces(text, count, pieces, c.pieces);
  }
}

TEST_F(SplitTest, NullArguments) {
  UNICODE_STRING text = counted_text(u"a;b");
  ULONG count = 7;
  PUNICODE_STRING pieces = reinterpret_cast<PUNICODE_STRING>(0x1234);
  EXPECT_EQ(ustr_split_by_semicolon(nullptr, &count, &pieces), STATUS_INVALID_PARAMETER);
  // Outputs are cleared before the null check, so they are reset even when the text is null.
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(pieces, nullptr);
  EXPECT_EQ(ustr_split_by_semicolon(&text, nullptr, &pieces), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ustr_split_by_semicolon(&text, &count, nullptr), STATUS_INVALID_PARAMETER);
  ANSI_STRING star = counted_text(std::string_view("a*b"));
  // The ANSI splitter also refuses both outputs null together.
  EXPECT_EQ(astr_split_by_star(&star, nullptr, nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(SplitTest, TextWithoutBufferIsEmpty) {
  // Length says 6 bytes but Buffer is null. split treats this text as empty, so it gives one empty
  // piece of length 0.
  UNICODE_STRING text{6, 6, nullptr};
  ULONG count = 0;
  PUNICODE_STRING pieces = nullptr;
  ASSERT_EQ(ustr_split_by_semicolon(&text, &count, &pieces), STATUS_SUCCESS);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(pieces[0].Length, 0);
  mem_free_n(&gTbanAlloc, pieces);
}

TEST_F(SplitTest, AllocationFailureLeavesNothing) {
  UNICODE_STRING text = counted_text(u"a;b;c");
  // split makes one allocation, for the pieces array after counting, so this makes that allocation
  // fail.
  km::control::fail_all_allocations(true);
  ULONG count = 7;
  PUNICODE_STRING pieces = reinterpret_cast<PUNICODE_STRING>(0x1234);
  EXPECT_EQ(ustr_split_by_semicolon(&text, &count, &pieces), STATUS_INSUFFICIENT_RESOURCES);
  km::control::reset_pool_failures();
  // Checked after the reset: count and pieces were cleared at entry and stay that way.
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(pieces, nullptr);
}

}  // namespace
