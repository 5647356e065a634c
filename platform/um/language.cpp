// The user-interface languages: the settable defaults, the console window, and each thread's
// preferred list with its console filter.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <optional>
#include <string_view>

#include "ui_languages.h"
#include "um/console.h"
#include "um/control/language.h"
#include "um/last_error.h"

namespace um {

namespace {

// A sixth entry makes the whole list invalid; it is not dropped.
constexpr size_t kMostLanguages = 5;

// Process-wide values are atomic so any thread can read them while a control setter changes them;
// reset_languages puts back kEnglish and no console window.
std::atomic<LANGID> user_default{kEnglish};
std::atomic<LANGID> system_default{kEnglish};
std::atomic<bool> console_window{false};

// The list is stored unfiltered; thread_ui_languages applies the filter on each read. Turning the
// filter off, or the console window going away, therefore restores the original entries without
// setting the list again.
struct ThreadLanguages {
  std::vector<LANGID> list;
  bool console_filter = false;
};

// thread_local, so a new thread starts with an empty list and the filter off.
ThreadLanguages& thread_languages() {
  thread_local ThreadLanguages languages;
  return languages;
}

// Languages whose scripts the console cannot show: Arabic, Hebrew, Thai, Urdu, Persian and the
// Indic languages, by primary language.
bool console_can_show(LANGID language) {
  // Compared with PRIMARYLANGID, so the sublanguage bits of an identifier play no part.
  constexpr std::array<WORD, 15> kComplexScripts = {0x01, 0x0D, 0x1E, 0x20, 0x29, 0x39, 0x45, 0x46,
                                                    0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4E};
  return std::find(kComplexScripts.begin(), kComplexScripts.end(), PRIMARYLANGID(language)) == kComplexScripts.end();
}

// A double-NUL list of four-hexadecimal-digit identifiers, or nullopt when it is not one or holds
// more than five.
std::optional<std::vector<LANGID>> parse_list(PCZZWSTR text) {
  std::vector<LANGID> list;
  // A null list parses as empty, and storing it clears the thread's languages.
  if (text == nullptr) return list;
  // The pointer steps past each entry and its NUL, and an empty entry (the closing NUL) ends the
  // loop. "0419\0" "0409\0\0" gives two entries.
  for (std::u16string_view entry(text); !entry.empty(); text += entry.size() + 1, entry = text) {
    // "409" fails on length; an entry arriving when five are held fails on count.
    if (entry.size() != 4 || list.size() == kMostLanguages) return std::nullopt;
    LANGID value = 0;
    for (const char16_t c : entry) {
      int digit = -1;
      if (c >= u'0' && c <= u'9') digit = c - u'0';
      if (c >= u'A' && c <= u'F') digit = c - u'A' + 10;
      if (c >= u'a' && c <= u'f') digit = c - u'a' + 10;
      if (digit < 0) return std::nullopt;
      // Four digits fill 16 bits exactly: "040c" gives ((4 * 16 + 0) * 16) + 12 = 0x040C.
      value = static_cast<LANGID>(value << 4 | digit);
    }
    list.push_back(value);
  }
  return list;
}

BOOL refuse(DWORD error) {
  SetLastError(error);
  return FALSE;
}

}  // namespace

// Works on a copy, so the stored list keeps its entries. Unshowable entries become kEnglish in
// place, keeping count and order, so duplicates can appear.
std::vector<LANGID> thread_ui_languages() {
  std::vector<LANGID> list = thread_languages().list;
  if (thread_languages().console_filter && GetConsoleWindow() != nullptr) {
    for (LANGID& language : list) {
      if (!console_can_show(language)) language = kEnglish;
    }
  }
  return list;
}

}  // namespace um

extern "C" {

LANGID GetUserDefaultUILanguage() { return um::user_default.load(); }

LANGID GetSystemDefaultUILanguage() { return um::system_default.load(); }

HWND GetConsoleWindow() {
  // A value no window of the stand-in shares, as there are no others.
  return um::console_window.load() ? reinterpret_cast<HWND>(ULONG_PTR{0x10010}) : nullptr;
}

BOOL SetThreadPreferredUILanguages(DWORD flags, PCZZWSTR languages, PULONG count) {
  constexpr DWORD kKnown = MUI_LANGUAGE_ID | MUI_LANGUAGE_NAME | MUI_CONSOLE_FILTER | MUI_RESET_FILTERS;
  // All flag checks run before any state changes, so a refused call leaves both the list and the
  // filter as they were.
  if ((flags & ~kKnown) != 0 || (flags & MUI_LANGUAGE_ID && flags & MUI_LANGUAGE_NAME) ||
      (flags & MUI_CONSOLE_FILTER && flags & MUI_RESET_FILTERS)) {
    return um::refuse(ERROR_INVALID_PARAMETER);
  }
  if (flags & MUI_LANGUAGE_NAME) return um::refuse(ERROR_NOT_SUPPORTED);
  um::ThreadLanguages& thread = um::thread_languages();
  if (flags & MUI_LANGUAGE_ID) {
    // The list is fully parsed before it is assigned, so an invalid list keeps the old one and
    // leaves count unwritten.
    std::optional<std::vector<LANGID>> list = um::parse_list(languages);
    if (!list) return um::refuse(ERROR_INVALID_PARAMETER);
    thread.list = std::move(*list);
    if (count != nullptr) *count = static_cast<ULONG>(thread.list.size());
  } else if (!(flags & (MUI_CONSOLE_FILTER | MUI_RESET_FILTERS))) {
    return um::refuse(ERROR_INVALID_PARAMETER);
  }
  // Applied after the list, so one call can set both. Only these two lines change the filter, so
  // it persists across later list changes.
  if (flags & MUI_CONSOLE_FILTER) thread.console_filter = true;
  if (flags & MUI_RESET_FILTERS) thread.console_filter = false;
  return TRUE;
}

BOOL GetThreadPreferredUILanguages(DWORD flags, PULONG count, PZZWSTR languages, PULONG units) {
  // A null buffer is allowed only with *units at 0, which is the measuring call.
  if ((flags & ~(MUI_LANGUAGE_ID | MUI_LANGUAGE_NAME | MUI_THREAD_LANGUAGES)) != 0 ||
      (flags & MUI_LANGUAGE_ID && flags & MUI_LANGUAGE_NAME) || count == nullptr || units == nullptr ||
      (languages == nullptr && *units != 0)) {
    return um::refuse(ERROR_INVALID_PARAMETER);
  }
  // Only identifiers are answered; a name request, or a request with neither form flag, is
  // refused.
  if (!(flags & MUI_LANGUAGE_ID)) return um::refuse(ERROR_NOT_SUPPORTED);
  std::vector<LANGID> list = um::thread_ui_languages();
  if (!(flags & MUI_THREAD_LANGUAGES)) {
    // User default first, then system default, each only if absent: list 0407, user 0419, system
    // 0407 gives 0407, 0419.
    for (const LANGID fallback : {GetUserDefaultUILanguage(), GetSystemDefaultUILanguage()}) {
      if (std::find(list.begin(), list.end(), fallback) == list.end()) list.push_back(fallback);
    }
  }
  // Five units an entry ("0409" and its NUL), then the list's NUL; an empty list is two NULs.
  const ULONG needed = list.empty() ? 2 : static_cast<ULONG>(list.size() * 5 + 1);
  // Measuring returns TRUE with size and count. A short buffer gets only the size and FALSE, with
  // neither the buffer nor count written.
  if (languages == nullptr || *units < needed) {
    const bool measuring = languages == nullptr;
    *units = needed;
    if (!measuring) return um::refuse(ERROR_INSUFFICIENT_BUFFER);
    *count = static_cast<ULONG>(list.size());
    return TRUE;
  }
  WCHAR* out = languages;
  for (const LANGID language : list) {
    char digits[5];
    // A LANGID always prints as four uppercase digits; the fifth byte holds snprintf's NUL, which
    // is not copied.
    std::snprintf(digits, sizeof(digits), "%04X", language);
    out = std::copy(digits, digits + 4, out);
    *out++ = u'\0';
  }
  // Together with the closing NUL, an empty list is answered as two NULs, matching needed = 2.
  if (list.empty()) *out++ = u'\0';
  *out++ = u'\0';
  *count = static_cast<ULONG>(list.size());
  *units = needed;
  return TRUE;
}

}  // extern "C"

namespace um::control {

void set_user_default_ui_language(LANGID language) { user_default = language; }

void set_system_default_ui_language(LANGID language) { system_default = language; }

void set_console_window(bool present) { console_window = present; }

void reset_languages() {
  user_default = kEnglish;
  system_default = kEnglish;
  console_window = false;
  // Clears only the calling thread's list and filter; other threads keep theirs.
  thread_languages() = {};
}

}  // namespace um::control
