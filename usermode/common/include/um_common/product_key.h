// The product's registry key, HKEY_LOCAL_MACHINE "Software\Halvorn\Tellmark\Client\Network
// Protection" (a few values live under the same path of HKEY_CURRENT_USER too), which the user-mode
// code always opens for reading. Each read opens and closes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "um/registry.h"
#include "um/types.h"

namespace um_common {

inline constexpr const WCHAR* kProductKey = u"Software\\Halvorn\\Tellmark\\Client\\Network Protection";

// A string value as stored (REG_SZ, or REG_EXPAND_SZ without expansion), up to its first zero.
// nullopt when the key or the value is missing, the value has another type or no data at all; a
// value holding only its terminator is the empty text. Nothing past the size the registry reports
// is read, so a value stored without its terminator ends where its data ends. `hive` chooses the
// root the key is under.
std::optional<std::u16string> ReadProductString(const WCHAR* valueName, HKEY hive = HKEY_LOCAL_MACHINE);

// A REG_DWORD value; 0 on any failure, another type or size included.
uint32_t ReadProductNumber(const WCHAR* valueName);

}  // namespace um_common
