// Values of the product's registry key (HKEY_LOCAL_MACHINE "Software\Halvorn\Tellmark\Client\Network
// Protection") as the registry stores them, put there by a test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/registry.h"

namespace um_common_testing {

inline constexpr std::u16string_view kProductKey =
    u"\\Registry\\Machine\\Software\\Halvorn\\Tellmark\\Client\\Network Protection";

// One value of the product key.
struct RegistryEntry {
  std::u16string name;
  platform::RegType type;
  std::vector<uint8_t> data;
};

inline RegistryEntry Dword(std::u16string name, uint32_t value) {
  std::vector<uint8_t> data(sizeof(value));
  std::memcpy(data.data(), &value, sizeof(value));
  return {std::move(name), platform::RegType::Dword, std::move(data)};
}

// UTF-16LE bytes of the text, with its terminating zero unless told otherwise.
inline RegistryEntry Text(std::u16string name, std::u16string_view text, platform::RegType type = platform::RegType::Sz,
                          bool terminated = true) {
  std::u16string units(text);
  if (terminated) units += u'\0';
  std::vector<uint8_t> data(units.size() * sizeof(char16_t));
  if (!data.empty()) std::memcpy(data.data(), units.data(), data.size());
  return {std::move(name), type, std::move(data)};
}

inline void PutRegistry(const std::vector<RegistryEntry>& entries) {
  for (const RegistryEntry& entry : entries) {
    ASSERT_EQ(platform::registry().put_value(kProductKey, entry.name, entry.type, entry.data), platform::RegStatus::Ok);
  }
}

}  // namespace um_common_testing
