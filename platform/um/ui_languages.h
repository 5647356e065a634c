// What FormatMessageW takes from the user-interface languages (language.cpp).
#pragma once

#include <vector>

#include "um/language.h"

namespace um {

// English (United States): the system's texts' language and the default UI languages' first value.
inline constexpr LANGID kEnglish = 0x409;

// The calling thread's preferred UI languages as GetThreadPreferredUILanguages reports them with
// MUI_THREAD_LANGUAGES: the console filter applied when it is on and there is a console window.
std::vector<LANGID> thread_ui_languages();

}  // namespace um
