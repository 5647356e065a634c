// What a program or test sets about the languages and the console of um/language.h and
// um/console.h.
#pragma once

#include "um/language.h"

namespace um::control {

// What GetUserDefaultUILanguage and GetSystemDefaultUILanguage answer (0x409 at first).
void set_user_default_ui_language(LANGID language);
void set_system_default_ui_language(LANGID language);

// Whether the process has a console window (GetConsoleWindow; none at first).
void set_console_window(bool present);

// Both defaults 0x409, no console window, and the calling thread's preferred list empty with its
// console filter off.
void reset_languages();

}  // namespace um::control
