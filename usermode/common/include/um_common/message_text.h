// Message texts of HRESULTs: from the product's message library ("Lustrel.dll", loaded as a data
// file from the directory the product key's "ProductInstallPath" names) first, then from the
// system, in the language the product key's "Language" names. The process keeps one language
// cache and one message library, which it frees when it unloads.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "um/com.h"
#include "um/message.h"
#include "um/types.h"

namespace um_common {

// How long a "Language" read stays in use before the registry is asked again.
inline constexpr uint64_t kMessageLanguageCacheMs = 30000;
// The language of message texts until "Language" names another.
inline constexpr LANGID kDefaultMessageLanguage = 0x409;
// Characters of the language list that BuildPreferredUILanguages writes: four entries of four
// digits, each with its zero, and the zero that ends the list.
inline constexpr size_t kPreferredUILanguagesChars = 21;

// The language of message texts: "Language" when it was last read as a nonzero REG_DWORD (its low
// 16 bits), else kDefaultMessageLanguage. The registry is read again once kMessageLanguageCacheMs
// have passed since the last read, or when the clock reads earlier than it. Threads share it
// without a lock: a refresh racing another only stores another fresh copy of the same value.
class MessageLanguage {
 public:
  LANGID Get();

 private:
  std::atomic<LANGID> language_{kDefaultMessageLanguage};
  // GetTickCount64 at the last read; 0 before the first.
  std::atomic<uint64_t> readAt_{0};
};

// The message library, loaded on the first text asked for and freed when this object goes. A load
// that failed is tried again at the next text.
class MessageLibrary {
 public:
  MessageLibrary() = default;
  MessageLibrary(const MessageLibrary&) = delete;
  MessageLibrary& operator=(const MessageLibrary&) = delete;
  ~MessageLibrary();

  // The library's text of the code, else the system's, without one trailing CR LF; the empty
  // BSTR when neither has one. E_OUTOFMEMORY through AtlThrow when memory runs out.
  BSTR MessageText(HRESULT code);

 private:
  // Loads the library unless it is loaded; only the load is serialised, not the formatting.
  HMODULE Module();

  std::mutex lock_;
  HMODULE module_ = nullptr;
};

}  // namespace um_common

// The process's message language (um_common::MessageLanguage).
LANGID GetMessageLanguage();

// Loads "Lustrel.dll" as a data file from the directory "ProductInstallPath" names, taken as
// stored (not expanded): '\' is put between them unless the directory is empty or ends with '\'
// or '/'. An empty value gives the bare file name, which the loader looks for; a missing value,
// one of another type or one without data gives no module (null).
HMODULE LoadMessageModule();

// The text of a message from the module (FORMAT_MESSAGE_FROM_HMODULE) or the system
// (FORMAT_MESSAGE_FROM_SYSTEM), inserts kept as written; empty when there is none. The thread's
// preferred UI languages become the list of BuildPreferredUILanguages for the call, so the text
// comes in the first of them that has it; when the list cannot be set, in the message language,
// else in the user's. The thread's list is put back on every way out.
std::u16string FormatMessageText(DWORD messageId, DWORD source, HMODULE module);

// Writes the language list for FormatMessageText: "%04X" entries, each ended by a zero, and a
// final zero. With a console window: the message language, the user's and the system's UI
// languages and 0x409; without one: the message language, 0x409 and the system's.
void BuildPreferredUILanguages(bool console, WCHAR (&list)[um_common::kPreferredUILanguagesChars]);

// Makes the saved list (as GetThreadPreferredUILanguages gave it; empty for none) the thread's
// preferred UI languages again, and frees it.
void RestoreThreadUILanguages(std::vector<WCHAR> saved);

// The message text of a code from the process's message library (um_common::MessageLibrary).
BSTR GetMessageText(HRESULT code);

// The text of a code for a tool's output line, as UTF-8: from a message library of its own (the
// product's, else the system's; um_common::MessageLibrary), else "(no message text)". A Win32
// error is asked for as HRESULT_FROM_WIN32.
std::string MessageTextForOutput(HRESULT code);
