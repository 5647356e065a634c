// libFuzzer target of the message-table reader: any bytes as a file that LoadLibraryExW loads as
// data, then every message it took through FormatMessageW.
//
// A read past the file stops under AddressSanitizer; what the routines answer is held to what the
// file holds: a refused file is a bad image that the reader refuses too; a loaded one gives each
// message's text in its own language exactly (but LANG_NEUTRAL's, as 0 asks for any), some text
// for language 0, refuses a buffer one unit short, and leaves nothing held once its buffers are
// freed and it is unloaded.
//
// The seeds in fuzz/corpus/message_table/ are Lustrel as the build compiles it and a table of one
// message written by npmc.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <system_error>

#include "base/sandbox.h"
#include "um/control/handles.h"
#include "um/language.h"
#include "um/last_error.h"
#include "um/message.h"
#include "um/message_table.h"

namespace {

constexpr const WCHAR* kTable = u"C:\\fuzz\\table.dll";
constexpr DWORD kFlags = FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS;

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "message_table_fuzz: %s\n", what);
    __builtin_trap();
  }
}

// A sandbox directory of its own, removed when the run ends.
struct SandboxDirectory {
  std::string root = (std::filesystem::temp_directory_path() / "message_table_fuzz-XXXXXX").string();
  SandboxDirectory() { require(mkdtemp(root.data()) != nullptr, "no sandbox directory"); }
  ~SandboxDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
};

// The file in the run's sandbox, with German then Russian as the thread's languages.
const std::filesystem::path& table_file() {
  static const SandboxDirectory directory;
  static const std::filesystem::path file = [] {
    platform::set_sandbox_root(directory.root);
    const std::filesystem::path mapped = *platform::sandbox()->map(kTable);
    std::filesystem::create_directories(mapped.parent_path());
    require(SetThreadPreferredUILanguages(MUI_LANGUAGE_ID, u"0407\0" u"0419\0", nullptr), "no thread languages");
    return mapped;
  }();
  return file;
}

// The text FormatMessageW allocates, freed; empty when it fails.
std::u16string format(HMODULE module, DWORD id, DWORD language) {
  LPWSTR text = nullptr;
  const DWORD units = FormatMessageW(kFlags | FORMAT_MESSAGE_ALLOCATE_BUFFER, module, id, language,
                                     reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  if (units == 0) return {};
  std::u16string result(text, units);
  require(LocalFree(text) == nullptr, "LocalFree refused FormatMessageW's buffer");
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream out(table_file(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const std::optional<std::vector<um::message_table::Message>> messages =
      um::message_table::decode(std::span<const BYTE>(data, size));
  const HMODULE module = LoadLibraryExW(kTable, nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (module == nullptr) {
    require(GetLastError() == ERROR_BAD_EXE_FORMAT, "a refused file is not a bad image");
    require(!messages.has_value(), "the loader refused a table the reader takes");
    return 0;
  }
  require(messages.has_value(), "the loader took a file the reader refuses");
  require(um::message_table::decode(um::message_table::encode(*messages)) == *messages,
          "the messages do not survive writing and reading");
  for (const um::message_table::Message& message : *messages) {
    // LANG_NEUTRAL is language 0, which may choose another of the message's languages.
    const std::u16string text = format(module, message.id, message.language);
    require(message.language == LANG_NEUTRAL || text == message.text, "a message's own language gives another text");
    require(!format(module, message.id, 0).empty(), "language 0 finds no text of a message");
    std::u16string buffer(text.size(), u'?');
    require(FormatMessageW(kFlags, module, message.id, message.language, buffer.data(),
                           static_cast<DWORD>(buffer.size()), nullptr) == 0 &&
                GetLastError() == ERROR_INSUFFICIENT_BUFFER,
            "a buffer without room for the terminator was taken");
  }
  require(FreeLibrary(module), "FreeLibrary refused the module");
  require(um::control::describe_open_handles().empty(), "something is still held");
  return 0;
}
