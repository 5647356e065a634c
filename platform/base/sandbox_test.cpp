/*
 * Tests FileSandbox with a table of Windows spellings, each expected either to map to one path
 * under a fixed root or to be refused. Every mapped result is also checked to stay strictly inside
 * the root. Further tests cover making a relative root absolute, several spellings reaching one
 * real file on disk, and the process-wide sandbox. The process-wide tests cover both the error
 * before any root is chosen and replacing the root while old holders keep theirs.
 */
#include "base/sandbox.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base_test_support.h"

namespace platform {
namespace {

using testing_support::PrintTo;

using testing_support::ScratchDir;

// The table cases only map paths and never touch the disk, so this root need not exist.
const std::filesystem::path kRoot = "/sandbox/root";

// below_root is written relative to kRoot with '/' separators. why is printed with any failure so
// the failing case can be identified.
struct MapCase {
  std::u16string windows_path;
  std::optional<std::string> below_root;  // nullopt: refused
  const char* why;
};

class SandboxMapping : public ::testing::TestWithParam<MapCase> {};

// Besides exact equality, the test checks that the result sits below the root: lexically_relative
// must not be empty and must not begin with "..". For example, /sandbox/root/c/dir gives c/dir,
// whose first element is c.
TEST_P(SandboxMapping, MapsIntoTheRootOrRefuses) {
  const MapCase& c = GetParam();
  const FileSandbox sandbox(kRoot);
  const std::optional<std::filesystem::path> mapped = sandbox.map(c.windows_path);
  if (!c.below_root) {
    EXPECT_EQ(mapped, std::nullopt) << c.why;
    return;
  }
  ASSERT_TRUE(mapped) << c.why;
  EXPECT_EQ(*mapped, kRoot / *c.below_root) << c.why;
  const auto relative = mapped->lexically_relative(kRoot);
  EXPECT_FALSE(relative.empty() || *relative.begin() == "..") << c.why;
}

// The cases run from accepted spellings and their normalization, through climbing and relative
// forms, to shares and refused characters. The NUL case is built with an explicit length of 6 so
// that the embedded zero stays in the string.
INSTANTIATE_TEST_SUITE_P(
    Sandbox, SandboxMapping,
    ::testing::Values(
        MapCase{u"C:\\dir\\f.txt", "c/dir/f.txt", "Win32 drive path"},
        MapCase{u"\\??\\C:\\dir\\f.txt", "c/dir/f.txt", "NT object path"},
        MapCase{u"\\DosDevices\\C:\\dir\\f.txt", "c/dir/f.txt", "DosDevices"},
        MapCase{u"\\dosdevices\\c:\\dir\\f.txt", "c/dir/f.txt", "prefixes ignore case"},
        MapCase{u"\\\\?\\C:\\dir\\f.txt", "c/dir/f.txt", "Win32 long-path prefix"},
        MapCase{u"\\SystemRoot\\System32\\drivers\\x.sys", "c/windows/system32/drivers/x.sys",
                "SystemRoot is C:\\Windows"},
        MapCase{u"\\SYSTEMROOT", "c/windows", "SystemRoot alone"},
        MapCase{u"D:\\Data\\Report.TXT", "d/data/report.txt", "names are lower-cased"},
        MapCase{u"d:\\DATA\\report.txt", "d/data/report.txt", "another spelling, same file"},
        MapCase{u"C:\\\u00C9T\u00C9\\\u0416", "c/\xC3\xA9t\xC3\xA9/\xD0\xB6", "non-ASCII names are lower-cased too"},
        MapCase{u"C:\\", "c", "drive root"}, MapCase{u"C:/dir/f.txt", "c/dir/f.txt", "'/' separates"},
        MapCase{u"C:\\dir\\\\f.txt", "c/dir/f.txt", "doubled separator"},
        MapCase{u"C:\\dir\\", "c/dir", "trailing separator"},
        MapCase{u"C:\\dir\\.\\f.txt", "c/dir/f.txt", "'.' dropped"},
        MapCase{u"C:\\dir\\sub\\..\\f.txt", "c/dir/f.txt", "'..' inside the drive"},
        MapCase{u"C:\\dir\\..", "c", "'..' back to the drive root"},
        MapCase{u"C:\\a b\\f.tar.gz", "c/a b/f.tar.gz", "spaces and dots are ordinary"},
        MapCase{u"C:\\...", "c/...", "three dots is a name"},
        MapCase{u"C:\\..", std::nullopt, "'..' above the drive root"},
        MapCase{u"C:\\dir\\..\\..\\etc\\passwd", std::nullopt, "climbing out via the drive root"},
        MapCase{u"\\??\\C:\\..\\..\\x", std::nullopt, "climbing out of an NT path"},
        MapCase{u"\\SystemRoot\\..\\..\\x", std::nullopt, "climbing out of SystemRoot"},
        MapCase{u"C:", std::nullopt, "drive-relative: no current directory"},
        MapCase{u"C:f.txt", std::nullopt, "drive-relative name"}, MapCase{u"dir\\f.txt", std::nullopt, "relative"},
        MapCase{u"\\dir\\f.txt", std::nullopt, "rooted without a drive"},
        MapCase{u"\\\\server\\share\\f", "unc/server/share/f", "share"},
        MapCase{u"\\??\\UNC\\Server\\Share\\Dir\\F.exe", "unc/server/share/dir/f.exe", "NT share path"},
        MapCase{u"\\DosDevices\\unc\\server\\share\\f", "unc/server/share/f", "DosDevices share path"},
        MapCase{u"\\\\?\\UNC\\server\\share\\f", "unc/server/share/f", "long-path share"},
        MapCase{u"\\\\server\\share", "unc/server/share", "share root"},
        MapCase{u"\\\\server\\share\\d\\..\\f", "unc/server/share/f", "'..' inside the share"},
        MapCase{u"\\\\server\\share\\..\\other\\f", std::nullopt, "'..' above the share"},
        MapCase{u"\\\\server\\..\\f", std::nullopt, "'..' as the share"},
        MapCase{u"\\\\server", std::nullopt, "server without share"},
        MapCase{u"\\\\server\\", std::nullopt, "empty share name"},
        MapCase{u"\\\\\\share\\f", std::nullopt, "empty server name"},
        MapCase{u"\\\\ser:ver\\share\\f", std::nullopt, "bad server name"},
        MapCase{u"1:\\f", std::nullopt, "not a drive letter"},
        MapCase{u"\\??\\dir\\f", std::nullopt, "NT path without a drive"},
        MapCase{u"\\SystemRootX\\f", std::nullopt, "only the whole word SystemRoot"},
        MapCase{u"", std::nullopt, "empty"}, MapCase{u"C:\\a:b", std::nullopt, "':' outside the drive prefix"},
        MapCase{u"C:\\a<b", std::nullopt, "'<'"}, MapCase{u"C:\\a>b", std::nullopt, "'>'"},
        MapCase{u"C:\\a\"b", std::nullopt, "'\"'"}, MapCase{u"C:\\a|b", std::nullopt, "'|'"},
        MapCase{u"C:\\a?b", std::nullopt, "'?'"}, MapCase{u"C:\\*.txt", std::nullopt, "'*'"},
        MapCase{u"C:\\a\tb", std::nullopt, "control character"},
        MapCase{std::u16string(u"C:\\a\0b", 6), std::nullopt, "NUL"},
        MapCase{u"C:\\a" + std::u16string(1, 0xDC00), std::nullopt, "unpaired surrogate"}));

// The ".." is folded away and the rest is joined to the current directory, so
// "relative/dir/../root" becomes cwd/relative/root.
TEST(Sandbox, RelativeRootIsMadeAbsolute) {
  const FileSandbox sandbox("relative/dir/../root");
  EXPECT_TRUE(sandbox.root().is_absolute());
  EXPECT_EQ(sandbox.root(), (std::filesystem::current_path() / "relative/root").lexically_normal());
}

// Spellings that differ in prefix and letter case must reach one file on disk. ScratchDir supplies
// a real directory for it.
TEST(Sandbox, SpellingsReachOneRealFile) {
  ScratchDir dir;
  const FileSandbox sandbox(dir.path());
  const auto written = sandbox.map(u"C:\\ProgramData\\Audit.LOG");
  ASSERT_TRUE(written);
  // map only computes a path, so the test creates the directories itself.
  std::filesystem::create_directories(written->parent_path());
  std::ofstream(*written) << "entry";
  const auto read = sandbox.map(u"\\??\\c:\\PROGRAMDATA\\audit.log");
  ASSERT_TRUE(read);
  // Reads back one whitespace-delimited word, which is enough for the single word written.
  std::ifstream in(*read);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "entry");
}

// Whether a root was ever set is the process's, so the first call is watched in a process of its own
// (the executable run again for this case alone), whatever this one ran before.
TEST(SandboxDeathTest, ProcessSandboxMustBeChosen) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        try {
          // Exits with 0 only when sandbox() throws logic_error. A return, or any other outcome,
          // ends with 1 or fails in some other way.
          sandbox();
        } catch (const std::logic_error&) {
          // std::_Exit skips exit handlers and destructors, so the exit code reflects only which
          // branch ran.
          std::_Exit(0);
        }
        std::_Exit(1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(Sandbox, ProcessSandboxCanBeReplaced) {
  // The roots need not exist, since mapping is purely lexical.
  set_sandbox_root("/first");
  const std::shared_ptr<const FileSandbox> first = sandbox();
  set_sandbox_root("/second");
  // The held pointer still maps under /first even after the root has been replaced.
  EXPECT_EQ(first->map(u"C:\\f"), std::filesystem::path("/first/c/f")) << "old holders stay valid";
  EXPECT_EQ(sandbox()->map(u"C:\\f"), std::filesystem::path("/second/c/f"));
}

}  // namespace
}  // namespace platform
