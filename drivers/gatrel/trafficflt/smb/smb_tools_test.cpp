// The SMB text routines: share names of tree paths, pipe names, the IPC$ share, and texts for log
// lines.

#include "smb_tools.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "km/control/pool.h"
#include "km/pool.h"
#include "km/status.h"
#include "testing/common/mem_test_support.h"
#include "testing/smb/test_stream.h"

namespace {

// Builds a std::u16string from the counted text; Length is in bytes, so a Length of 8 gives four
// UTF-16 units.
std::u16string text_of(const UNICODE_STRING& text) { return {text.Buffer, text.Length / sizeof(WCHAR)}; }

// One table row: the path to parse and the name expected from it, or no name when the routine must
// refuse the path.
struct NameCase {
  std::u16string path;
  std::optional<std::u16string> name;  // none: refused with STATUS_INVALID_PARAMETER
};

// The name a routine gives for the path, checked to be a view into the path's characters.
template <typename Parse>
void check_names(Parse parse, std::initializer_list<NameCase> cases) {
  // Each path is copied into a local string so that the view, and the name that points into it,
  // refer to memory whose end the last check can compare against.
  for (const NameCase& c : cases) {
    std::u16string path = c.path;
    SCOPED_TRACE(std::string(path.begin(), path.end()));
    const UNICODE_STRING view = smb_testing::unicode_view(path);
    // The output starts with odd lengths and a null Buffer, so a refused path must leave Buffer
    // null, and a successful parse must overwrite every field.
    UNICODE_STRING name = {0xEE, 0xEE, nullptr};
    const NTSTATUS status = parse(&view, &name);
    // The same path is parsed a second time with a null output, and it must give the same status,
    // because both routines check the path before they look at the output.
    EXPECT_EQ(parse(&view, nullptr), status) << "without an output the path is only checked";
    if (!c.name.has_value()) {
      EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
      EXPECT_EQ(name.Buffer, nullptr) << "nothing written";
      continue;
    }
    ASSERT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(text_of(name), *c.name);
    EXPECT_EQ(name.MaximumLength, name.Length);
    // Both routines only drop a prefix, so the name must end exactly where the path ends.
    EXPECT_EQ(name.Buffer + name.Length / sizeof(WCHAR), path.data() + path.size()) << "a view of the path's tail";
  }
}

TEST(SmbToolsTest, TheShareOfATreePath) {
  // Only paths longer than 5 bytes that start with two backslashes take the server form. "\\\\" is
  // 4 bytes and stays whole. "\\\\a" (6 bytes) and "\\\\srv" have no third backslash and are
  // refused. In "\\\\\\" the scan finds a backslash right at index 2, so 3 units are skipped and
  // the share is empty.
  check_names(Smb_ParseShareName, {
                                      {u"\\\\srv\\Docs", u"Docs"},
                                      {u"\\\\srv\\Docs\\sub", u"Docs\\sub"},
                                      {u"\\\\192.0.2.7\\IPC$", u"IPC$"},
                                      {u"\\\\srv\\", u""},
                                      {u"\\\\srv", std::nullopt},
                                      {u"\\\\a", std::nullopt},
                                      {u"IPC$", u"IPC$"},
                                      {u"Docs\\", u"Docs\\"},
                                      {u"\\Docs", u"\\Docs"},
                                      {u"\\\\", u"\\\\"},
                                      {u"\\\\\\", u""},
                                      {u"\\\\\\x", u"x"},
                                      {u"", u""},
                                  });
}

TEST(SmbToolsTest, ThePipeOfAPipePath) {
  // "\\PIPE\\" is exactly 6 units, not more, so only its leading backslash goes. In
  // "\\PIPEX\\srvsvc" the prefix comparison fails at index 5, so only one unit is dropped. In
  // "\\PIPE\\\\x" the prefix matches and 6 units go, which leaves "\\x".
  check_names(Smb_ParsePipeName, {
                                     {u"\\PIPE\\srvsvc", u"srvsvc"},
                                     {u"\\pipe\\srvsvc", u"srvsvc"},
                                     {u"\\Pipe\\srvsvc", u"srvsvc"},
                                     {u"\\pIpE\\x", u"x"},
                                     {u"\\srvsvc", u"srvsvc"},
                                     {u"srvsvc", u"srvsvc"},
                                     {u"\\PIPE\\", u"PIPE\\"},
                                     {u"\\pipe\\", u"pipe\\"},
                                     {u"\\PIPE", u"PIPE"},
                                     {u"\\PIPEX\\srvsvc", u"PIPEX\\srvsvc"},
                                     {u"\\PIPE\\\\x", u"\\x"},
                                     {u"PIPE\\srvsvc", u"PIPE\\srvsvc"},
                                     {u"\\", u""},
                                     {u"", u""},
                                 });
}

// A Length without a Buffer is refused, while {0, 0, nullptr} counts as a valid empty text.
TEST(SmbToolsTest, ALengthWithoutCharactersIsRefused) {
  const UNICODE_STRING broken = {4, 4, nullptr};
  UNICODE_STRING name = {};
  EXPECT_EQ(Smb_ParseShareName(&broken, &name), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Smb_ParsePipeName(&broken, &name), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Smb_ParseShareName(nullptr, &name), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Smb_ParsePipeName(nullptr, &name), STATUS_INVALID_PARAMETER);
  const UNICODE_STRING empty = {0, 0, nullptr};
  // With zero units there is no leading backslash to drop, so the result is an empty view.
  EXPECT_EQ(Smb_ParsePipeName(&empty, &name), STATUS_SUCCESS);
  EXPECT_EQ(name.Length, 0u);
}

// Only an exact length of 8 bytes can match, so "IPC$x", "IPC", "" and the backslash forms fail on
// length alone. "IPC%" and "JPC$" fail on a character.
TEST(SmbToolsTest, TheIpcShareInAnyLetterCase) {
  const struct {
    std::u16string share;
    BOOLEAN ipc;
  } cases[] = {
      {u"IPC$", TRUE},  {u"ipc$", TRUE},  {u"Ipc$", TRUE}, {u"iPc$", TRUE},    {u"IPC$x", FALSE},  {u"IPC", FALSE},
      {u"IPC%", FALSE}, {u"JPC$", FALSE}, {u"", FALSE},    {u"IPC$\\", FALSE}, {u"\\IPC$", FALSE},
  };
  for (const auto& c : cases) {
    std::u16string share = c.share;
    SCOPED_TRACE(std::string(share.begin(), share.end()));
    const UNICODE_STRING view = smb_testing::unicode_view(share);
    EXPECT_EQ(Smb_IsIpcShare(&view), c.ipc);
  }
  EXPECT_EQ(Smb_IsIpcShare(nullptr), FALSE);
}

class SmbLogTextTest : public mem_testing::MemUtilsTest {};

// 0x7F is 127 and is kept, while 0x80 becomes '?'. The expected literal is split after "\x7f"
// because otherwise the hex escape would also take in the following 'b'.
TEST_F(SmbLogTextTest, CharactersAbove127ShowAsQuestionMarks) {
  const struct {
    std::u16string text;
    const char* shown;
  } cases[] = {
      {u"Docs\\", "Docs\\"},
      {u"caf\u00e9", "caf?"},
      {u"\u0416\u0443\u0440\u043d\u0430\u043b", "??????"},
      {u"a\u007fb\u0080c",
       "a\x7f"
       "b?c"},
      {u"", ""},
  };
  for (const auto& c : cases) {
    std::u16string text = c.text;
    SCOPED_TRACE(c.shown);
    const UNICODE_STRING view = smb_testing::unicode_view(text);
    MemBuf buffer = {};
    EXPECT_STREQ(SmbLogUnicodeText(&view, &buffer), c.shown);
    membuf_free(&buffer);
  }
  MemBuf buffer = {};
  // A null text has zero units, so only the terminator is written and the result is "".
  EXPECT_STREQ(SmbLogUnicodeText(nullptr, &buffer), "");
  membuf_free(&buffer);
}

TEST_F(SmbLogTextTest, WithoutABufferTheTextIsInvalid) {
  std::u16string text = u"Docs";
  const UNICODE_STRING view = smb_testing::unicode_view(text);
  // Without a MemBuf there is nowhere to copy the text.
  EXPECT_STREQ(SmbLogUnicodeText(&view, nullptr), "<invalid>");

  // Allocations under "tbtf" are made to fail, so the reserve of 5 bytes fails, and the test
  // expects the block to stay null.
  km::control::fail_allocations(km::pool_tag("tbtf"), true);
  MemBuf buffer = {};
  EXPECT_STREQ(SmbLogUnicodeText(&view, &buffer), "<invalid>");
  EXPECT_EQ(buffer.block, nullptr);
  km::control::fail_allocations(km::pool_tag("tbtf"), false);

  // A text longer than a page takes its buffer from "tbtv".
  std::u16string long_text(5000, u'x');
  // 5000 units need 5001 bytes including the terminator.
  const UNICODE_STRING long_view = smb_testing::unicode_view(long_text);
  km::control::fail_allocations(km::pool_tag("tbtv"), true);
  EXPECT_STREQ(SmbLogUnicodeText(&long_view, &buffer), "<invalid>");
  km::control::fail_allocations(km::pool_tag("tbtv"), false);
  // The same buffer is used again once allocations succeed, and the full 5000-character copy must
  // come back.
  EXPECT_EQ(std::string(SmbLogUnicodeText(&long_view, &buffer)), std::string(5000, 'x'));
  membuf_free(&buffer);
}

}  // namespace
