/*
 * Reads values of the product's registry key kProductKey: strings from a chosen hive and numbers
 * from HKEY_LOCAL_MACHINE. Each read opens the key through OpenProductKey, whose destructor closes
 * it on every return. A missing key, a failed query, a wrong type or empty data gives std::nullopt
 * or 0.
 */
#include "um_common/product_key.h"

#include <string_view>
#include <vector>

#include "um/registry.h"

namespace um_common {

namespace {

// Closes the key on every way out.
class OpenProductKey {
 public:
  // A failed open leaves key_ null, which the readers check through get() before any query.
  explicit OpenProductKey(HKEY hive) {
    if (RegOpenKeyExW(hive, kProductKey, 0, KEY_READ, &key_) != ERROR_SUCCESS) key_ = nullptr;
  }
  OpenProductKey(const OpenProductKey&) = delete;
  OpenProductKey& operator=(const OpenProductKey&) = delete;
  ~OpenProductKey() {
    if (key_ != nullptr) RegCloseKey(key_);
  }

  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

bool IsString(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ; }

}  // namespace

std::optional<std::u16string> ReadProductString(const WCHAR* valueName, HKEY hive) {
  const OpenProductKey key(hive);
  if (key.get() == nullptr) return std::nullopt;
  DWORD type = REG_NONE;
  DWORD bytes = 0;
  // The first query passes no buffer and only learns the size. Fewer than two bytes gives 0 units
  // and counts as missing.
  if (RegQueryValueExW(key.get(), valueName, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS || !IsString(type) ||
      bytes / sizeof(WCHAR) == 0) {
    return std::nullopt;
  }
  // The value may grow between the two reads (another process writing a live store): the buffer
  // doubles until it fits.
  std::vector<WCHAR> buffer(bytes / sizeof(WCHAR));
  LSTATUS status = ERROR_MORE_DATA;
  while (status == ERROR_MORE_DATA) {
    bytes = static_cast<DWORD>(buffer.size() * sizeof(WCHAR));
    status = RegQueryValueExW(key.get(), valueName, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &bytes);
    if (status == ERROR_MORE_DATA) buffer.resize(buffer.size() * 2);
  }
  // The type is checked again, since the value read the second time can differ from the first.
  if (status != ERROR_SUCCESS || !IsString(type)) return std::nullopt;
  const std::u16string_view data(buffer.data(), bytes / sizeof(WCHAR));
  // The text ends at the first zero unit, or at the end of the data when none is stored. An odd
  // last byte is dropped by the division.
  return std::u16string(data.substr(0, data.find(u'\0')));
}

uint32_t ReadProductNumber(const WCHAR* valueName) {
  const OpenProductKey key(HKEY_LOCAL_MACHINE);
  if (key.get() == nullptr) return 0;
  DWORD type = REG_NONE;
  DWORD value = 0;
  DWORD bytes = sizeof(value);
  const LSTATUS status =
      RegQueryValueExW(key.get(), valueName, nullptr, &type, reinterpret_cast<BYTE*>(&value), &bytes);
  // Only a REG_DWORD of exactly four bytes counts, so a missing value and a stored 0 both read as
  // 0.
  return status == ERROR_SUCCESS && type == REG_DWORD && bytes == sizeof(value) ? value : 0;
}

}  // namespace um_common
