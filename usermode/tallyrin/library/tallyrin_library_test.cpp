// The library as an outside host loads it: by name, reaching only its exports.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>

#include "base/text.h"
#include "recording_sink_test_support.h"
#include "rovan/fixture_writer.h"
#include "rovan/rovan.h"
#include "testing/support/scratch.h"
#include "testing/um/user_mode_fixture.h"
#include "testing/um_common/product_values.h"
#include "um/control/command_line.h"
#include "um/control/modules.h"
#include "um/module.h"

namespace tallyrin_library_test {

// /proc/self/exe names the running test binary, so the library is found beside it whatever
// directory the build puts both in.
std::filesystem::path LibraryFile() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / NP_TALLYRIN_LIBRARY;
}

std::string FileBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The names of the global symbols the shared object defines in its dynamic symbol table.
std::set<std::string> DefinedDynamicSymbols(const std::string& image) {
  std::set<std::string> names;
  // The image is read in place as 64-bit ELF: the header gives the section table's offset
  // (e_shoff) and its entry count (e_shnum).
  const auto* header = reinterpret_cast<const Elf64_Ehdr*>(image.data());
  const auto* sections = reinterpret_cast<const Elf64_Shdr*>(image.data() + header->e_shoff);
  for (unsigned i = 0; i < header->e_shnum; ++i) {
    if (sections[i].sh_type != SHT_DYNSYM) continue;
    // A dynamic symbol section's sh_link is the index of its string table, and each symbol's
    // st_name is an offset into that table.
    const char* strings = image.data() + sections[sections[i].sh_link].sh_offset;
    const auto* symbols = reinterpret_cast<const Elf64_Sym*>(image.data() + sections[i].sh_offset);
    for (size_t s = 0; s < sections[i].sh_size / sizeof(Elf64_Sym); ++s) {
      const unsigned char binding = ELF64_ST_BIND(symbols[s].st_info);
      // Only symbols defined here (a section other than SHN_UNDEF) with global or weak binding
      // count, so imports and local symbols drop out of the set.
      if (symbols[s].st_shndx != SHN_UNDEF && (binding == STB_GLOBAL || binding == STB_WEAK)) {
        names.insert(strings + symbols[s].st_name);
      }
    }
  }
  return names;
}

// The whole set is compared, so an extra exported name fails the test just as a missing entry
// point does.
TEST(TallyrinLibraryExportsTest, ExportsTheThreeEntryPointsAlone) {
  EXPECT_EQ(DefinedDynamicSymbols(FileBytes(LibraryFile())),
            (std::set<std::string>{"BuildReport_FW", "BuildReport_NIPS", "BuildReport_NETAUTH"}));
}

// The deleter makes the library unload, and run its unload work, even when an ASSERT ends the test
// early.
struct Dlclose {
  void operator()(void* handle) const { dlclose(handle); }
};

// The library loaded into a process named "reports" on its command line, with its log at level 3
// under the product's data path.
class TallyrinLibraryTest : public testing_support::UserModeTest {
 protected:
  // The registry values have to be in place before dlopen, since the module log is set up as the
  // library loads; the test expects the log's name to come from the "-name" word and the process
  // id, as in "Tallyrin_reports(4242).log".
  void SetUp() override {
    UserModeTest::SetUp();
    um_common_testing::PutRegistry({um_common_testing::Dword(u"LogLevel", 3),
                                    um_common_testing::Text(u"ProductDataPath", u"C:\\ProgramData\\Np")});
    um::control::set_command_line(u"host.exe FW -name reports");
    um::control::set_current_process_id(4242);
    peers::rovan::set_fixture_directory(fixtures_.path());
  }
  // Clearing the fixture directory keeps later tests from answering out of this test's scratch
  // directory, which is removed with the fixture.
  void TearDown() override {
    peers::rovan::set_fixture_directory({});
    UserModeTest::TearDown();
  }

  testing_support::ScratchDir fixtures_;
};

TEST_F(TallyrinLibraryTest, ItsModuleIsTallyrinDllAndItLogsToItsOwnFile) {
  // For the "state" filter the report carries s.xml's children under ComponentStatus and t.xml's
  // root under status, as the expected text shows; NETPROTECTION gets an empty answers file.
  peers::rovan::write_component(fixtures_.path(), "FW", "answer ComponentStatus 2 s.xml\nanswer status 2 t.xml\n",
                                {{"s.xml", "<s><On/></s>"}, {"t.xml", "<t/>"}});
  peers::rovan::write_component(fixtures_.path(), "NETPROTECTION", "");
  // RTLD_NOW binds every symbol at load, so an unresolved import fails here with dlerror's text
  // instead of at the first call.
  const std::unique_ptr<void, Dlclose> library(dlopen(LibraryFile().c_str(), RTLD_NOW));
  ASSERT_NE(library, nullptr) << dlerror();

  const HMODULE module = GetModuleHandleW(u"Tallyrin.dll");
  ASSERT_NE(module, nullptr);
  WCHAR path[512];
  // The returned length bounds the view because the rest of the buffer is never cleared.
  const DWORD length = GetModuleFileNameW(module, path, 512);
  EXPECT_TRUE(std::u16string_view(path, length).ends_with(u"\\Tallyrin.dll"));

  using Export = HRESULT (*)(IReportSink*, const WCHAR*);
  const auto report = reinterpret_cast<Export>(dlsym(library.get(), "BuildReport_FW"));
  ASSERT_NE(report, nullptr);
  tallyrin_testing::RecordingSink sink;
  EXPECT_EQ(report(&sink, u"state"), S_OK);
  ASSERT_EQ(sink.data.size(), 1u);
  EXPECT_EQ(sink.data[0], u"<FW>\n    <state>\n        <ComponentStatus>\n            <On/>\n        </ComponentStatus>\n"
                          u"        <status/>\n    </state>\n</FW>\n");
  EXPECT_EQ(peers::rovan::live_objects(), 0u);

  const std::string log = FileBytes(host_path(u"C:\\ProgramData\\Np\\Logs\\Tallyrin_reports(4242).log"));
  std::u16string text;
  // The log is UTF-16LE: each byte pair becomes one unit, low byte first; the i + 1 bound drops an
  // odd trailing byte.
  for (size_t i = 0; i + 1 < log.size(); i += 2) {
    text += static_cast<char16_t>(static_cast<uint8_t>(log[i]) | static_cast<uint8_t>(log[i + 1]) << 8);
  }
  EXPECT_NE(text.find(u"[Tallyrin] Entering BuildReport(sComponent='FW'; filter='state')"), std::u16string::npos)
      << platform::to_utf8(text);
  EXPECT_NE(text.find(u"[Tallyrin] Exiting BuildReport"), std::u16string::npos);
}

}  // namespace tallyrin_library_test
