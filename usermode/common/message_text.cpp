/*
 * Looks up the text of an HRESULT, first in a resource-only message library found under the
 * product's installation path, then among the system's messages. MessageLibrary loads that library
 * once, under a lock, and frees it when it is destroyed; a shared instance serves GetMessageText,
 * and MessageTextForOutput builds its own. The message language comes from the product's
 * "Language" value and is kept for a cache time by MessageLanguage. FormatMessageText puts that
 * language first in the thread's preferred UI languages for one FormatMessageW call, and
 * SavedThreadUILanguages puts the thread's own list back when the call returns.
 */
#include "um_common/message_text.h"

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "um/console.h"
#include "um/time.h"
#include "um_common/bstr.h"
#include "um_common/load_order.h"
#include "um_common/out_of_memory.h"
#include "um_common/product_key.h"
#include "path_separator.h"

namespace {

constexpr const WCHAR* kMessageLibraryName = u"Lustrel.dll";

// The process's language cache and message library; the library is freed as the process unloads.
UM_LOAD_ORDER(UM_LOAD_ORDER_MESSAGES) um_common::MessageLanguage g_messageLanguage;
UM_LOAD_ORDER(UM_LOAD_ORDER_MESSAGES) um_common::MessageLibrary g_messageLibrary;

// The thread's preferred UI languages as they were, put back when the scope ends.
class SavedThreadUILanguages {
 public:
  // Nothing is saved (and nothing will be put back) when the thread's list cannot be read.
  SavedThreadUILanguages() {
    // The first call asks only for the size in characters; the second fills a buffer of that size.
    // If either fails, list_ stays empty and nothing is restored.
    ULONG count = 0;
    ULONG chars = 0;
    if (!GetThreadPreferredUILanguages(MUI_LANGUAGE_ID | MUI_THREAD_LANGUAGES, &count, nullptr, &chars)) return;
    std::vector<WCHAR> list(chars);
    if (!GetThreadPreferredUILanguages(MUI_LANGUAGE_ID | MUI_THREAD_LANGUAGES, &count, list.data(), &chars)) return;
    list_ = std::move(list);
  }
  SavedThreadUILanguages(const SavedThreadUILanguages&) = delete;
  SavedThreadUILanguages& operator=(const SavedThreadUILanguages&) = delete;
  ~SavedThreadUILanguages() {
    // Moves the saved list into the restore call, so the destructor never copies it.
    if (list_) RestoreThreadUILanguages(std::move(*list_));
  }

  bool saved() const { return list_.has_value(); }

 private:
  std::optional<std::vector<WCHAR>> list_;
};

// Sets the list of BuildPreferredUILanguages for the calling thread, with the console filter when
// the process has a console window; true when every call succeeded.
bool SetMessageUILanguages(bool console) {
  // The list is built in a fixed array of kPreferredUILanguagesChars characters, which
  // BuildPreferredUILanguages must not overrun.
  WCHAR list[um_common::kPreferredUILanguagesChars];
  BuildPreferredUILanguages(console, list);
  ULONG count = 0;
  if (!SetThreadPreferredUILanguages(MUI_LANGUAGE_ID, list, &count)) return false;
  // The console filter is set only when there is a console; without a console, success of the
  // first call is enough.
  return !console || SetThreadPreferredUILanguages(MUI_CONSOLE_FILTER, nullptr, nullptr);
}

struct LocalFreeBuffer {
  // Buffers from FORMAT_MESSAGE_ALLOCATE_BUFFER are allocated by the system and must be released
  // with LocalFree.
  void operator()(WCHAR* buffer) const { LocalFree(buffer); }
};

// One FormatMessageW call into a buffer the system allocates; the text, or empty when there is
// none.
std::u16string FormatInLanguage(DWORD messageId, DWORD source, HMODULE module, DWORD language) {
  WCHAR* buffer = nullptr;
  // IGNORE_INSERTS leaves any %n placeholders as they are. A language of 0 lets the system search
  // the thread's preferred languages.
  const DWORD chars = FormatMessageW(source | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS, module,
                                     messageId, language, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  // Ownership is taken before the checks, so the buffer is freed on the empty path too.
  const std::unique_ptr<WCHAR, LocalFreeBuffer> owned(buffer);
  if (chars == 0 || buffer == nullptr) return {};
  return std::u16string(buffer, chars);
}

void AppendLanguage(WCHAR*& at, LANGID language) {
  static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
  // Writes four upper-case hex digits and a terminator, leaving `at` just past it: 0x407 becomes
  // "0407" and a NUL.
  for (int shift = 12; shift >= 0; shift -= 4) *at++ = kDigits[(language >> shift) & 0xF];
  *at++ = u'\0';
}

}  // namespace

namespace um_common {

LANGID MessageLanguage::Get() {
  const uint64_t now = GetTickCount64();
  const uint64_t readAt = readAt_.load();
  // A readAt_ of 0 means never read. Requiring readAt <= now forces a fresh read if the clock is
  // earlier than the stored time. Otherwise the cached language serves for up to
  // kMessageLanguageCacheMs after the last read.
  if (readAt != 0 && readAt <= now && now - readAt <= kMessageLanguageCacheMs) return language_.load();
  // A zero result, whether from a missing, unreadable or zero value, keeps the language already
  // held.
  if (const uint32_t value = ReadProductNumber(u"Language"); value != 0) {
    // Only the low 16 bits are kept: 0x00010419 becomes 0x419.
    language_.store(static_cast<LANGID>(value & 0xFFFF));
  }
  // The time is stored even when nothing was read, so the next read waits a full cache time from
  // this attempt.
  readAt_.store(now);
  return language_.load();
}

MessageLibrary::~MessageLibrary() {
  if (module_ != nullptr) FreeLibrary(module_);
}

// The lock makes concurrent callers load once. A failed load leaves module_ null, so the next call
// tries again.
HMODULE MessageLibrary::Module() {
  std::lock_guard hold(lock_);
  if (module_ == nullptr) module_ = LoadMessageModule();
  return module_;
}

BSTR MessageLibrary::MessageText(HRESULT code) {
  std::u16string text;
  // The library's text wins; the system is asked only when the library is missing or has no text
  // for the code.
  OrOutOfMemory([this, code, &text] {
    const auto messageId = static_cast<DWORD>(code);
    if (HMODULE module = Module(); module != nullptr) {
      text = FormatMessageText(messageId, FORMAT_MESSAGE_FROM_HMODULE, module);
    }
    if (text.empty()) text = FormatMessageText(messageId, FORMAT_MESSAGE_FROM_SYSTEM, nullptr);
  });
  std::u16string_view message(text);
  // Removes at most one trailing CR LF: "two\r\n\r\n" keeps one, while a bare "\n" or "\n\r"
  // stays.
  if (message.ends_with(u"\r\n")) message.remove_suffix(2);
  return AllocBstr(message);
}

}  // namespace um_common

LANGID GetMessageLanguage() { return g_messageLanguage.Get(); }

// A missing value, or one that is not a string, leaves `path` empty and returns null. An empty
// directory still gives the bare file name, which LoadLibraryExW then looks for by its usual
// search.
HMODULE LoadMessageModule() {
  std::u16string path;
  um_common::OrOutOfMemory([&path] {
    std::optional<std::u16string> directory = um_common::ReadProductString(u"ProductInstallPath");
    if (!directory) return;
    path = std::move(*directory);
    // A backslash is added unless the directory already ends in a separator, so both "C:\Product"
    // and "C:\Product\" give one separator.
    if (!path.empty() && !um_common::EndsWithSeparator(path)) path += u'\\';
    path += kMessageLibraryName;
  });
  if (path.empty()) return nullptr;
  // Loaded as a data file, so only its resources are used and none of its code runs.
  return LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
}

std::u16string FormatMessageText(DWORD messageId, DWORD source, HMODULE module) {
  const bool console = GetConsoleWindow() != nullptr;
  // Constructed before the list is changed, so its destructor restores the thread's list after the
  // formatting below.
  const SavedThreadUILanguages saved;
  if (saved.saved() && SetMessageUILanguages(console)) {
    // Language 0 uses the list just set, with the message language first.
    return FormatInLanguage(messageId, source, module, 0);
  }
  // When the list could not be saved or set, the message language is asked for directly and then
  // the user's default.
  std::u16string text = FormatInLanguage(messageId, source, module, GetMessageLanguage());
  if (text.empty()) text = FormatInLanguage(messageId, source, module, LANG_USER_DEFAULT);
  return text;
}

// With a console: message language, user UI language, system UI language, then 0x409. Without one:
// message language, 0x409, then the system UI language. Each entry is four hex digits and a NUL,
// and a final NUL ends the list, so 21 or 16 characters are written.
void BuildPreferredUILanguages(bool console, WCHAR (&list)[um_common::kPreferredUILanguagesChars]) {
  WCHAR* at = list;
  AppendLanguage(at, GetMessageLanguage());
  if (console) {
    AppendLanguage(at, GetUserDefaultUILanguage());
    AppendLanguage(at, GetSystemDefaultUILanguage());
    AppendLanguage(at, 0x409);
  } else {
    AppendLanguage(at, 0x409);
    AppendLanguage(at, GetSystemDefaultUILanguage());
  }
  *at = u'\0';
}

void RestoreThreadUILanguages(std::vector<WCHAR> saved) {
  ULONG count = 0;
  // An empty saved list passes null, which clears the thread's list instead of setting an empty
  // one.
  SetThreadPreferredUILanguages(MUI_LANGUAGE_ID, saved.empty() ? nullptr : saved.data(), &count);
}

BSTR GetMessageText(HRESULT code) { return g_messageLibrary.MessageText(code); }

std::string MessageTextForOutput(HRESULT code) {
  // A local library, so the message library is loaded for this call and freed when it returns.
  um_common::MessageLibrary messages;
  const BSTR text = messages.MessageText(code);
  std::string line = text[0] == 0 ? "(no message text)" : platform::to_utf8(text);
  // The BSTR from MessageText is freed here once its text has been converted.
  SysFreeString(text);
  return line;
}
