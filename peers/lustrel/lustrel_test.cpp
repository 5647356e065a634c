// Lustrel as the build compiles it: its texts through the message routines, and the example
// registry's installation folder naming the file the build made.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/registry.h"
#include "base/sandbox.h"
#include "base/text.h"
#include "testing/um/user_mode_fixture.h"
#include "um/last_error.h"
#include "um/message.h"

namespace lustrel_test {

using testing_support::UserModeTest;

// One row of the suite: the test-name suffix, the message code and language to look up, and the
// text expected in front of the line end.
struct TextCase {
  const char* name;
  DWORD code;
  LANGID language;
  std::u16string text;
};

class LustrelTextTest : public UserModeTest, public ::testing::WithParamInterface<TextCase> {
 protected:
  // The built file beside the executable ("C:\Program Files\Test\test.exe"), as a bare name finds it.
  void SetUp() override {
    UserModeTest::SetUp();
    const std::filesystem::path beside = host_path(u"C:\\Program Files\\Test\\Lustrel.dll");
    // The folder must exist before copy_file, which does not create directories.
    std::filesystem::create_directories(beside.parent_path());
    std::filesystem::copy_file(LUSTREL_FILE, beside);
  }
};

TEST_P(LustrelTextTest, EachCodeInBothLanguagesEndingWithOneLineEnd) {
  // Loaded as a data file, only the resources are mapped and none of its code runs, which is all
  // FormatMessageW needs to read the message table.
  const HMODULE lustrel = LoadLibraryExW(u"Lustrel.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(lustrel, nullptr) << GetLastError();
  LPWSTR text = nullptr;
  // ALLOCATE_BUFFER makes FormatMessageW allocate the text itself and store the pointer through
  // the cast of &text, and IGNORE_INSERTS leaves any %n inserts as written. The return value is
  // the length in UTF-16 units without the terminating null, and zero on failure.
  const DWORD units = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER |
                                         FORMAT_MESSAGE_IGNORE_INSERTS,
                                     lustrel, GetParam().code, GetParam().language, reinterpret_cast<LPWSTR>(&text),
                                     0, nullptr);
  ASSERT_NE(units, 0u) << GetLastError();
  // The comparison uses the returned length, so the text must be followed by exactly one CR LF: a
  // missing line end or a second one fails.
  EXPECT_EQ(std::u16string(text, units), GetParam().text + u"\r\n");
  // LocalFree returns null when it succeeds.
  EXPECT_EQ(LocalFree(text), nullptr);
  EXPECT_TRUE(FreeLibrary(lustrel));
}

// Each code is checked twice, under language 0x409 (US English) and 0x407 (German). The lambda
// names each instance after its row's name field.
INSTANTIATE_TEST_SUITE_P(
    Codes, LustrelTextTest,
    ::testing::Values(
        TextCase{"InactiveEnglish", 0x80040D03, 0x409,
                 u"The network protection component is not running, so it has no report data."},
        TextCase{"InactiveGerman", 0x80040D03, 0x407,
                 u"Die Netzwerkschutz-Komponente l\u00E4uft nicht und hat daher keine Berichtsdaten."},
        TextCase{"NotSupportedEnglish", 0x80070032, 0x409, u"The component does not support reports."},
        TextCase{"NotSupportedGerman", 0x80070032, 0x407, u"Die Komponente unterst\u00FCtzt keine Berichte."},
        TextCase{"InvalidArgumentEnglish", 0x80070057, 0x409, u"The report request is not valid."},
        TextCase{"InvalidArgumentGerman", 0x80070057, 0x407, u"Die Berichtsanforderung ist ung\u00FCltig."},
        TextCase{"UnexpectedEnglish", 0x8000FFFF, 0x409, u"An unexpected error stopped the report."},
        TextCase{"UnexpectedGerman", 0x8000FFFF, 0x407, u"Ein unerwarteter Fehler hat den Bericht abgebrochen."}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The folder read from the registry must end in a backslash because the file name is appended to
// it directly. The sandbox maps that Windows path to a host path, which must be the very file the
// build made.
TEST(LustrelExampleTest, TheInstallPathOfTheExampleRegistryNamesTheBuiltFile) {
  platform::Registry example;
  example.load_file(EXAMPLE_REGISTRY);
  const std::optional<std::string> folder =
      example.get_sz("HKLM\\Software\\Halvorn\\Tellmark\\Client\\Network Protection", "ProductInstallPath");
  ASSERT_TRUE(folder.has_value());
  ASSERT_TRUE(folder->ends_with('\\'));
  const std::optional<std::filesystem::path> mapped =
      platform::FileSandbox(LUSTREL_SANDBOX).map(platform::to_utf16(*folder + "Lustrel.dll"));
  ASSERT_TRUE(mapped.has_value());
  EXPECT_TRUE(std::filesystem::equivalent(*mapped, LUSTREL_FILE));
}

}  // namespace lustrel_test
