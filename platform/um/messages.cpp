// Message texts: message-table files loaded as data, the system's table, FormatMessageW and the
// buffers it allocates.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/text.h"
#include "handle_table.h"
#include "host_path.h"
#include "ui_languages.h"
#include "um/last_error.h"
#include "um/message.h"
#include "um/message_table.h"
#include "um/resource.h"
#include "um/winsvc.h"

namespace um {

namespace {

using message_table::Message;
using Messages = std::vector<Message>;

constexpr DWORD kLongestPath = 32768;

// One LoadLibraryExW result, whose table is read whole at load, so the file is no longer needed
// afterwards.
struct DataModule {
  std::u16string name;  // as the program gave it, for the report of what is left loaded
  // Shared, so the copy that module_text takes of an entry keeps the table alive even if
  // FreeLibrary removes the entry meanwhile.
  std::shared_ptr<const Messages> messages;
};

HandleTable<DataModule>& data_modules() {
  static HandleTable<DataModule> table;
  return table;
}

// Data-file handles are the table's values with the low bit set, as Windows marks them, so none is
// ever a module's (page-aligned) handle.
HMODULE handle_of(ULONG_PTR value) { return reinterpret_cast<HMODULE>(value | 1); }
// An even handle, including null and any module's handle, yields nullopt and so is never looked up
// in the table.
std::optional<ULONG_PTR> value_of(HMODULE module) {
  const auto bits = reinterpret_cast<ULONG_PTR>(module);
  if ((bits & 1) == 0) return std::nullopt;
  return bits & ~ULONG_PTR{1};
}

// The system's texts of the codes this system uses, in English. A Win32 code stands for its
// HRESULT (0x8007xxxx) too.
const Messages& system_messages() {
  // Built once on first call. find_text needs all entries of an identifier next to each other,
  // which the sort by identifier gives.
  static const Messages messages = [] {
    const std::pair<DWORD, std::u16string_view> texts[] = {
        {ERROR_SUCCESS, u"The operation completed successfully."},
        {ERROR_INVALID_FUNCTION, u"Incorrect function."},
        {ERROR_FILE_NOT_FOUND, u"The system cannot find the file specified."},
        {ERROR_PATH_NOT_FOUND, u"The system cannot find the path specified."},
        {ERROR_ACCESS_DENIED, u"Access is denied."},
        {ERROR_INVALID_HANDLE, u"The handle is invalid."},
        {ERROR_NOT_ENOUGH_MEMORY, u"Not enough memory resources are available to process this command."},
        {ERROR_OUTOFMEMORY, u"Not enough memory resources are available to complete this operation."},
        {ERROR_NOT_SUPPORTED, u"The request is not supported."},
        {ERROR_INVALID_PARAMETER, u"The parameter is incorrect."},
        {ERROR_INSUFFICIENT_BUFFER, u"The data area passed to a system call is too small."},
        {ERROR_MOD_NOT_FOUND, u"The specified module could not be found."},
        {ERROR_MORE_DATA, u"More data is available."},
        {ERROR_NO_MORE_ITEMS, u"No more data is available."},
        {ERROR_INVALID_SERVICE_CONTROL, u"The requested control is not valid for this service."},
        {ERROR_SERVICE_REQUEST_TIMEOUT,
         u"The service did not respond to the start or control request in a timely fashion."},
        {ERROR_SERVICE_ALREADY_RUNNING, u"An instance of the service is already running."},
        {ERROR_SERVICE_DOES_NOT_EXIST, u"The specified service does not exist as an installed service."},
        {ERROR_SERVICE_CANNOT_ACCEPT_CTRL, u"The service cannot accept control messages at this time."},
        {ERROR_SERVICE_NOT_ACTIVE, u"The service has not been started."},
        {ERROR_SERVICE_MARKED_FOR_DELETE, u"The specified service has been marked for deletion."},
        {ERROR_SERVICE_EXISTS, u"The specified service already exists."},
        {static_cast<DWORD>(E_NOTIMPL), u"Not implemented"},
        {static_cast<DWORD>(E_NOINTERFACE), u"No such interface supported"},
        {static_cast<DWORD>(E_POINTER), u"Invalid pointer"},
        {static_cast<DWORD>(E_ABORT), u"Operation aborted"},
        {static_cast<DWORD>(E_FAIL), u"Unspecified error"},
        {static_cast<DWORD>(E_UNEXPECTED), u"Catastrophic failure"},
    };
    Messages all;
    for (const auto& [id, text] : texts) all.push_back({id, kEnglish, std::u16string(text) + u"\r\n"});
    std::sort(all.begin(), all.end(), [](const Message& a, const Message& b) { return a.id < b.id; });
    return all;
  }();
  return messages;
}

// The languages language 0 tries, in order.
std::vector<LANGID> neutral_order() {
  // The thread's list comes first, then the user, system, English and neutral 0 languages; repeats
  // are harmless because the first hit wins.
  std::vector<LANGID> order = thread_ui_languages();
  for (const LANGID language : {GetUserDefaultUILanguage(), GetSystemDefaultUILanguage(), kEnglish, LANGID{0}}) {
    order.push_back(language);
  }
  return order;
}

// The message's text in the language FormatMessageW's rules choose, or the Win32 error.
std::variant<std::u16string, DWORD> find_text(const Messages& messages, DWORD id, DWORD language_id) {
  // first and last bound the run of entries with this identifier, which relies on entries being
  // grouped by identifier. An unknown identifier fails before any language is tried, whatever
  // language_id is.
  const auto first = std::find_if(messages.begin(), messages.end(), [id](const Message& m) { return m.id == id; });
  if (first == messages.end()) return ERROR_MR_MID_NOT_FOUND;
  const auto last = std::find_if(first, messages.end(), [id](const Message& m) { return m.id != id; });
  auto in = [&](LANGID language) {
    return std::find_if(first, last, [language](const Message& m) { return m.language == language; });
  };
  std::vector<LANGID> order;
  if (language_id == 0) {
    // Ending with the first entry's own language means language 0 always succeeds once the
    // identifier exists. Example: message 300 exists only in 0x40C, the list holds 0x419, and user
    // and system are 0x409. None of those, English or 0 matches, so the 0x40C text is returned.
    order = neutral_order();
    order.push_back(first->language);
  } else if (language_id == LANG_USER_DEFAULT) {
    order = {GetUserDefaultUILanguage()};
  } else if (language_id == LANG_SYSTEM_DEFAULT) {
    order = {GetSystemDefaultUILanguage()};
  } else if (language_id <= 0xFFFF) {
    order = {static_cast<LANGID>(language_id)};
  }
  for (const LANGID language : order) {
    if (const auto found = in(language); found != last) return found->text;
  }
  return ERROR_RESOURCE_LANG_NOT_FOUND;
}

std::variant<std::u16string, DWORD> module_text(HMODULE module, DWORD id, DWORD language_id) {
  const std::optional<ULONG_PTR> value = value_of(module);
  const std::optional<DataModule> data = value ? data_modules().find(*value) : std::nullopt;
  if (data) return find_text(*data->messages, id, language_id);
  // A module of the process (null: the executable) holds no message table.
  const DWORD saved = GetLastError();
  WCHAR unit = 0;
  const bool loaded = module == nullptr || GetModuleFileNameW(module, &unit, 1) != 0;
  SetLastError(saved);
  return loaded ? ERROR_RESOURCE_TYPE_NOT_FOUND : ERROR_INVALID_HANDLE;
}

// The blocks FormatMessageW handed out and LocalFree has not taken back, with their sizes in units.
struct LocalBlocks {
  std::mutex mutex;
  // Keyed by the address handed to the caller; the unit count serves only the leak report.
  std::map<void*, size_t> sizes;
};

LocalBlocks& local_blocks() {
  static LocalBlocks instance;
  return instance;
}

WCHAR* local_alloc(size_t units) {
  // calloc zeroes the block, so units past the terminator read as NUL, and a failed allocation is
  // not recorded.
  auto* block = static_cast<WCHAR*>(std::calloc(units, sizeof(WCHAR)));
  if (block != nullptr) {
    std::lock_guard lock(local_blocks().mutex);
    local_blocks().sizes.emplace(block, units);
  }
  return block;
}

// Returns 0, FormatMessageW's failure result, so each failure is a single return statement.
DWORD fail_message(DWORD error) {
  SetLastError(error);
  return 0;
}

}  // namespace

// Each data module is listed by the name the program passed, and each unfreed block by its units,
// e.g. 10 for a 9-unit text asked with size 0.
std::vector<std::string> describe_message_resources() {
  std::vector<std::string> lines;
  for (const DataModule& module : data_modules().entries()) {
    lines.push_back("module loaded as data still loaded: " + platform::to_utf8(module.name));
  }
  std::lock_guard lock(local_blocks().mutex);
  for (const auto& [block, units] : local_blocks().sizes) {
    lines.push_back("FormatMessageW buffer not freed: " + std::to_string(units) + " units");
  }
  return lines;
}

void free_message_resources() {
  // Afterwards, old handles and block addresses are unknown, so FreeLibrary and LocalFree on them
  // fail with ERROR_INVALID_HANDLE.
  data_modules().remove_all();
  std::lock_guard lock(local_blocks().mutex);
  for (const auto& [block, units] : local_blocks().sizes) std::free(block);
  local_blocks().sizes.clear();
}

}  // namespace um

extern "C" {

HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE file, DWORD flags) {
  // Only a by-name load as a data file is accepted; any other flag, a file handle or a null name
  // gives ERROR_INVALID_PARAMETER.
  if (fileName == nullptr || file != nullptr || flags != LOAD_LIBRARY_AS_DATAFILE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::u16string name(fileName);
  // A name without a slash or backslash is looked for only beside the executable: Lustrel.dll next
  // to C:\Program Files\Test\test.exe becomes C:\Program Files\Test\Lustrel.dll. If the path has
  // no backslash, npos + 1 wraps to 0 and the name stays bare.
  if (name.find_first_of(u"\\/") == std::u16string::npos) {
    std::u16string executable(um::kLongestPath, u'\0');
    const DWORD length = GetModuleFileNameW(nullptr, executable.data(), um::kLongestPath);
    const std::u16string_view path(executable.data(), length);
    name = std::u16string(path.substr(0, path.find_last_of(u'\\') + 1)) + name;
  }
  DWORD error = ERROR_SUCCESS;
  // Relative or otherwise unusable paths are left to host_path, whose error is passed on
  // unchanged.
  const std::optional<std::filesystem::path> host = um::host_path(name.c_str(), error);
  if (!host) {
    SetLastError(error);
    return nullptr;
  }
  std::error_code ignored;
  std::ifstream in(*host, std::ios::binary);
  // is_regular_file refuses a directory, whatever the stream does with it.
  if (!std::filesystem::is_regular_file(*host, ignored) || !in) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  const std::vector<BYTE> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::optional<um::Messages> messages = um::message_table::decode(bytes);
  if (!messages) {
    SetLastError(ERROR_BAD_EXE_FORMAT);
    return nullptr;
  }
  // Each load adds its own entry, so loading one file twice gives two handles that are freed
  // separately. The name kept is the caller's, not the resolved path.
  return um::handle_of(um::data_modules().insert(
      {std::u16string(fileName), std::make_shared<const um::Messages>(std::move(*messages))}));
}

BOOL FreeLibrary(HMODULE module) {
  const std::optional<ULONG_PTR> value = um::value_of(module);
  if (!value || !um::data_modules().remove(*value)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD message_id, DWORD language_id, LPWSTR buffer, DWORD size,
                     va_list* /*arguments*/) {
  constexpr DWORD kKnown = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                           FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
                           FORMAT_MESSAGE_ARGUMENT_ARRAY | FORMAT_MESSAGE_MAX_WIDTH_MASK;
  constexpr DWORD kSources = FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM;
  // This check runs before the support checks, so an unknown flag or a missing source gives
  // ERROR_INVALID_PARAMETER even when an unsupported flag is also set.
  if ((flags & ~kKnown) != 0 || (flags & kSources) == 0 || buffer == nullptr) {
    return um::fail_message(ERROR_INVALID_PARAMETER);
  }
  // Inserts are never expanded, so the caller must ask to ignore them.
  // FORMAT_MESSAGE_MAX_WIDTH_MASK covers the low 8 bits, so any line width, such as 80, is
  // refused.
  if ((flags & (FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY | FORMAT_MESSAGE_MAX_WIDTH_MASK)) != 0 ||
      (flags & FORMAT_MESSAGE_IGNORE_INSERTS) == 0) {
    return um::fail_message(ERROR_NOT_SUPPORTED);
  }
  std::variant<std::u16string, DWORD> found = ERROR_MR_MID_NOT_FOUND;
  if (flags & FORMAT_MESSAGE_FROM_HMODULE) {
    found = um::module_text(static_cast<HMODULE>(const_cast<void*>(source)), message_id, language_id);
  }
  // The system table is tried only if the module gave an error, and the system lookup's error then
  // replaces the module's.
  if (std::holds_alternative<DWORD>(found) && (flags & FORMAT_MESSAGE_FROM_SYSTEM)) {
    found = um::find_text(um::system_messages(), message_id, language_id);
    // A failed Win32-facility HRESULT is retried as its low 16 bits, so E_INVALIDARG, 0x80070057,
    // becomes 87, ERROR_INVALID_PARAMETER. The retry's error is the one reported: in 0x419 that is
    // ERROR_RESOURCE_LANG_NOT_FOUND.
    if (std::holds_alternative<DWORD>(found) && HRESULT_FACILITY(message_id) == FACILITY_WIN32 &&
        FAILED(static_cast<HRESULT>(message_id))) {
      found = um::find_text(um::system_messages(), HRESULT_CODE(message_id), language_id);
    }
  }
  if (const DWORD* error = std::get_if<DWORD>(&found)) return um::fail_message(*error);
  const std::u16string& text = std::get<std::u16string>(found);
  WCHAR* out = buffer;
  // Here buffer really points at the caller's LPWSTR and size is a minimum: size 64 with a 19-unit
  // text gives 64 units, and size 0 gives 20. The caller's pointer is written only after the
  // allocation succeeds.
  if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    out = um::local_alloc(std::max<size_t>(size, text.size() + 1));
    if (out == nullptr) return um::fail_message(ERROR_NOT_ENOUGH_MEMORY);
    *reinterpret_cast<LPWSTR*>(buffer) = out;
  } else if (size < text.size() + 1) {
    return um::fail_message(ERROR_INSUFFICIENT_BUFFER);
  }
  std::copy(text.begin(), text.end(), out);
  out[text.size()] = u'\0';
  return static_cast<DWORD>(text.size());
}

HLOCAL LocalFree(HLOCAL memory) {
  // Null is returned as is. An unrecorded address, including one already freed, is left alone and
  // returned with ERROR_INVALID_HANDLE, and the memory is freed only after the lock is released.
  if (memory == nullptr) return nullptr;
  {
    std::lock_guard lock(um::local_blocks().mutex);
    if (um::local_blocks().sizes.erase(memory) == 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return memory;
    }
  }
  std::free(memory);
  return nullptr;
}

}  // extern "C"
