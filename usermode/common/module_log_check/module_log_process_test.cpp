// The module log of an executable and of a library, each set up by its static initialisation.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/text.h"
#include "testing/um/user_mode_fixture.h"
#include "testing/um_common/product_values.h"
#include "um/control/command_line.h"
#include "um/control/exceptions.h"
#include "um/control/modules.h"
#include "um_common/crt_format.h"
#include "um_common/module_log.h"

namespace module_log_process_test {

// This executable's module log, set up as a deliverable sets up its own: before any test runs, so
// with the settings' defaults (no registry values, no sandbox): its file is in the temporary
// directory, named after the executable's file.
[[maybe_unused]] const um_common::ModuleLog& g_moduleLog = um_common::SetUpModuleLog();

std::filesystem::path ExecutableFile() { return std::filesystem::read_symlink("/proc/self/exe"); }

std::string Utf16Text(const std::string& bytes) {
  std::u16string text;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    text += static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | static_cast<uint8_t>(bytes[i + 1]) << 8);
  }
  return platform::to_utf8(text);
}

std::string Address(const void* address) { return platform::to_utf8(um_common::FormatAddress(address)); }

// Every case turns level 1 on through the registry (read again after 10 s of the tick count; a
// reading from an earlier case that is not due yet said the same).
class ModuleLogProcessTest : public testing_support::UserModeTest {
 protected:
  void SetUp() override {
    UserModeTest::SetUp();
    um_common_testing::PutRegistry({um_common_testing::Dword(u"LogLevel", 1)});
    advance(platform::milliseconds(10001));
  }
  std::string LogText(const std::u16string& windowsPath) const {
    std::ifstream in(host_path(windowsPath), std::ios::binary);
    return Utf16Text(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  }
};

TEST_F(ModuleLogProcessTest, TheExecutableLogsToTheFileItsNameGives) {
  const std::u16string file = u"C:\\Windows\\Temp\\" + platform::to_utf16(ExecutableFile().filename().string()) +
                              u"(" + platform::to_utf16(std::to_string(getpid())) + u").log";
  const void* address = reinterpret_cast<const void*>(&ExecutableFile);
  const std::array<ULONG_PTR, 2> words = {1, 0x20};
  um::control::raise_exception(EXCEPTION_ACCESS_VIOLATION, address, words);
  EXPECT_NE(LogText(file).find("| DBG   | *** Exception: ACCESS_VIOLATION at " + Address(address) +
                               " in module: " + Address(GetModuleHandleW(nullptr)) + "\r\n"),
            std::string::npos)
      << LogText(file);
}

// Loads the test library, which sets up its module log as it loads, and unloads it at the end.
class LoadedLibrary {
 public:
  LoadedLibrary() : handle_(dlopen((ExecutableFile().parent_path() / NP_MODULE_LOG_TEST_LIBRARY).c_str(), RTLD_NOW)) {
    EXPECT_NE(handle_, nullptr) << dlerror();
  }
  ~LoadedLibrary() { Unload(); }
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;

  template <class Routine>
  Routine Find(const char* name) const {
    return reinterpret_cast<Routine>(dlsym(handle_, name));
  }
  void Unload() {
    if (handle_ != nullptr) dlclose(handle_);
    handle_ = nullptr;
  }

 private:
  void* handle_;
};

TEST_F(ModuleLogProcessTest, ALibraryLogsToTheFileItsNameGivesAndItsHandlerGoesWithIt) {
  um_common_testing::PutRegistry({um_common_testing::Text(u"ProductDataPath", u"C:\\ProgramData\\Np")});
  um::control::set_command_line(u"host.exe /run -name Report host");
  um::control::set_current_process_id(4242);
  LoadedLibrary library;
  const auto fail = library.Find<size_t (*)(char16_t*, size_t)>("module_log_test_library_fail");
  const auto handler = library.Find<PVOID (*)()>("module_log_test_library_handler");
  ASSERT_NE(fail, nullptr);
  ASSERT_NE(handler, nullptr);
  // lib<stem>.so is the module "<stem>.dll", whose log is in the data path's log directory.
  const std::string library_file = NP_MODULE_LOG_TEST_LIBRARY;
  const std::u16string stem = platform::to_utf16(library_file.substr(3, library_file.find(".so") - 3));
  const HMODULE module = GetModuleHandleW((stem + u".dll").c_str());
  ASSERT_NE(module, nullptr);
  const std::u16string file = u"C:\\ProgramData\\Np\\Logs\\" + stem + u"_Report host(4242).log";

  std::array<char16_t, 512> text{};
  ASSERT_LT(fail(text.data(), text.size()), text.size());
  const std::string line =
      "| DBG   | *** Exception: " + platform::to_utf8(text.data()) + " in module: " + Address(module) + "\r\n";
  EXPECT_NE(LogText(file).find(line), std::string::npos) << LogText(file);

  const PVOID registered = handler();
  library.Unload();
  // Its exit routine removed the handler: raising again reaches no unloaded code.
  EXPECT_EQ(RemoveVectoredExceptionHandler(registered), 0u);
  const std::array<ULONG_PTR, 2> words = {1, 0x20};
  um::control::raise_exception(EXCEPTION_ACCESS_VIOLATION, nullptr, words);
}

}  // namespace module_log_process_test
