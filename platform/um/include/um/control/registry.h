// What a test sets about the registry routines of um/registry.h.
#pragma once

#include <string>

#include "um/registry.h"

namespace um::control {

// Opening or creating the key `sub_key` below `root` (the key itself, not those below it) for any
// writing access (KEY_SET_VALUE, KEY_CREATE_SUB_KEY, KEY_CREATE_LINK, DELETE, WRITE_DAC,
// WRITE_OWNER) gives ERROR_ACCESS_DENIED while denied; opening it to read still works. False for a
// root that is not predefined or a path that is not valid.
bool set_key_writes_denied(HKEY root, const std::u16string& sub_key, bool denied);

}  // namespace um::control
