/*
 * Implements the Win32 registry calls on top of the process's platform::registry() store. The
 * three predefined HKEYs map to fixed kernel paths; any other HKEY is a value handed out by a
 * handle table that stores the key's kernel path and nothing else. Each call turns the handle and
 * sub-key into a canonical kernel path through sub_key_path, asks the store, and runs inside
 * unless_unreadable so that a store exception becomes ERROR_CANTREAD. A mutex-guarded list of
 * kernel paths makes opens and creates that ask for writing access fail with ERROR_ACCESS_DENIED,
 * and control::set_key_writes_denied edits that list.
 */
#include "um/registry.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/registry.h"
#include "base/text.h"
#include "handle_table.h"
#include "um/control/registry.h"

namespace um {

namespace {

// An open key is its path in kernel form; the key may be deleted behind it, as on Windows.
HandleTable<std::u16string>& keys() {
  // A function-local static, so the table is built on first use by any registry call.
  static HandleTable<std::u16string> table;
  return table;
}

// HKEY_CURRENT_USER is this key under HKEY_USERS, so HKCU\X and HKU\.DEFAULT\X name the same store
// key.
constexpr std::u16string_view kCurrentUserPath = u"\\Registry\\User\\.DEFAULT";

// The predefined keys always exist, as on Windows, even while the store holds no key for
// HKEY_CURRENT_USER.
bool key_exists(const std::u16string& path) {
  // The compare ignores case, so a path reached through HKEY_USERS with ".default" also counts as
  // existing.
  return platform::equal_nocase(path, kCurrentUserPath) || platform::registry().key_exists(path);
}

// The handle's bits become the table's lookup value, and the reverse cast in the open and create
// calls turns a table value back into a handle.
ULONG_PTR value_of(HKEY key) { return reinterpret_cast<ULONG_PTR>(key); }

// The kernel path `key` stands for; nullopt for a handle that is neither predefined nor open.
std::optional<std::u16string> key_path(HKEY key) {
  if (key == HKEY_LOCAL_MACHINE) return u"\\Registry\\Machine";
  if (key == HKEY_USERS) return u"\\Registry\\User";
  if (key == HKEY_CURRENT_USER) return std::u16string(kCurrentUserPath);
  // A handle that was closed or never issued is not in the table, so the lookup yields nullopt;
  // RegCloseKey removes the entry.
  return keys().find(value_of(key));
}

// Runs a call on the store. A live file that no longer parses, or that cannot be read, makes the
// store throw; a Win32 caller gets ERROR_CANTREAD instead.
template <typename Call>
LSTATUS unless_unreadable(Call call) {
  // Only std::exception is caught; the throwing store call is the only step whose failure is
  // turned into a status here.
  try {
    return call();
  } catch (const std::exception&) {
    return ERROR_CANTREAD;
  }
}

// The kernel path of `sub_key` below `key`: ERROR_INVALID_HANDLE or ERROR_BAD_PATHNAME otherwise.
LSTATUS sub_key_path(HKEY key, LPCWSTR sub_key, std::u16string& path) {
  const std::optional<std::u16string> base = key_path(key);
  if (!base) return ERROR_INVALID_HANDLE;
  std::u16string joined = *base;
  // A null or empty sub-key leaves the base path itself. HKEY_LOCAL_MACHINE with "Software\Vendor"
  // joins to "\Registry\Machine\Software\Vendor"; a leading, doubled or trailing backslash fails
  // canonicalization, as the tests show.
  if (sub_key != nullptr && *sub_key != u'\0') joined += u'\\' + std::u16string(sub_key);
  const std::optional<std::u16string> canonical = platform::canonical_key_path(joined);
  if (!canonical) return ERROR_BAD_PATHNAME;
  // `path` is written only on success, so callers can reuse it without clearing it.
  path = *canonical;
  return ERROR_SUCCESS;
}

// Keys whose opening for writing is denied (um/control/registry.h), in kernel form.
constexpr REGSAM kWritingAccess = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | 0x0020 | 0x00010000 | 0x00040000 | 0x00080000;
// Guards denied_keys, which writes_denied reads and set_key_writes_denied edits.
std::mutex denied_mutex;
// Canonical kernel paths; set_key_writes_denied removes any entry equal ignoring case before
// adding, so each key appears at most once.
std::vector<std::u16string> denied_keys;

bool writes_denied(const std::u16string& path, REGSAM desired) {
  // A request with no writing bit returns before taking the lock. The match is on the whole path,
  // so a key's parent and its sub-keys stay writable.
  if ((desired & kWritingAccess) == 0) return false;
  std::lock_guard lock(denied_mutex);
  return std::any_of(denied_keys.begin(), denied_keys.end(),
                     [&](const std::u16string& denied) { return platform::equal_nocase(denied, path); });
}

}  // namespace

namespace control {

// Only the three predefined roots are accepted, never an opened handle. Passing false removes the
// key's entry, and repeating true does not add a second one.
bool set_key_writes_denied(HKEY root, const std::u16string& sub_key, bool denied) {
  if (root != HKEY_LOCAL_MACHINE && root != HKEY_USERS && root != HKEY_CURRENT_USER) return false;
  std::u16string path;
  if (sub_key_path(root, sub_key.c_str(), path) != ERROR_SUCCESS) return false;
  std::lock_guard lock(denied_mutex);
  std::erase_if(denied_keys, [&](const std::u16string& listed) { return platform::equal_nocase(listed, path); });
  if (denied) denied_keys.push_back(path);
  return true;
}

}  // namespace control

// One line per handle still open, naming the kernel path it stands for.
std::vector<std::string> describe_open_keys() {
  std::vector<std::string> lines;
  for (const std::u16string& path : keys().entries())
    lines.push_back("registry key still open: " + platform::to_utf8(path));
  return lines;
}

// Every handle issued so far becomes unknown; closing one afterwards returns ERROR_INVALID_HANDLE.
void close_open_keys() { keys().remove_all(); }

}  // namespace um

extern "C" {

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR sub_key, DWORD options, REGSAM desired, PHKEY result) {
  // Checked before the store is touched, so a null result or any option bit never reaches the path
  // logic.
  if (result == nullptr || options != 0) return ERROR_INVALID_PARAMETER;
  return um::unless_unreadable([&]() -> LSTATUS {
    std::u16string path;
    if (const LSTATUS status = um::sub_key_path(key, sub_key, path); status != ERROR_SUCCESS) return status;
    // Existence is checked before denial, so opening a missing key that is on the denied list
    // reports ERROR_FILE_NOT_FOUND.
    if (!um::key_exists(path)) return ERROR_FILE_NOT_FOUND;
    if (um::writes_denied(path, desired)) return ERROR_ACCESS_DENIED;
    *result = reinterpret_cast<HKEY>(um::keys().insert(path));
    return ERROR_SUCCESS;
  });
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR value_name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD data_bytes) {
  // Reserved must be null, and a data buffer needs a size to bound it; a size may come without a
  // buffer.
  if (reserved != nullptr || (data != nullptr && data_bytes == nullptr)) return ERROR_INVALID_PARAMETER;
  const std::optional<std::u16string> path = um::key_path(key);
  // The handle is resolved before the store is asked, so an unknown handle returns
  // ERROR_INVALID_HANDLE without a store call.
  if (!path) return ERROR_INVALID_HANDLE;
  return um::unless_unreadable([&]() -> LSTATUS {
    const std::optional<platform::RegValue> value = platform::registry().get_value(
        *path, value_name == nullptr ? std::u16string_view() : std::u16string_view(value_name));
    // A missing value under an existing key is ERROR_FILE_NOT_FOUND. If the key itself is gone, as
    // after a delete behind an open handle, the result is ERROR_KEY_DELETED.
    if (!value) return um::key_exists(*path) ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
    if (type != nullptr) *type = static_cast<DWORD>(value->type);
    // Without a size pointer only the type is reported; this is also the null-data, null-size
    // case.
    if (data_bytes == nullptr) return ERROR_SUCCESS;
    const DWORD size = static_cast<DWORD>(value->data.size());
    // The caller's room is read before it is replaced by the value's size. A REG_DWORD with room 3
    // reports 4 bytes and returns ERROR_MORE_DATA, copying nothing.
    const DWORD room = *data_bytes;
    *data_bytes = size;
    if (data == nullptr) return ERROR_SUCCESS;
    if (room < size) return ERROR_MORE_DATA;
    // For an empty value, memcpy is skipped entirely rather than given a zero size.
    if (size != 0) std::memcpy(data, value->data.data(), size);
    return ERROR_SUCCESS;
  });
}

LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR sub_key, DWORD reserved, LPWSTR /*key_class*/, DWORD options,
                        REGSAM desired, LPSECURITY_ATTRIBUTES /*security*/, PHKEY result, LPDWORD disposition) {
  // Only the REG_OPTION_VOLATILE bit is allowed. REG_OPTION_NON_VOLATILE is zero and passes, while
  // options 4 is rejected.
  if (result == nullptr || reserved != 0 || (options & ~DWORD{REG_OPTION_VOLATILE}) != 0) return ERROR_INVALID_PARAMETER;
  return um::unless_unreadable([&]() -> LSTATUS {
    std::u16string path;
    if (const LSTATUS status = um::sub_key_path(key, sub_key, path); status != ERROR_SUCCESS) return status;
    // Denial comes before creation, so a denied create leaves no key behind.
    if (um::writes_denied(path, desired)) return ERROR_ACCESS_DENIED;
    // An existing key reports Ok rather than Created, so it opens with REG_OPENED_EXISTING_KEY and
    // keeps its volatility whatever the options say.
    const platform::RegStatus created =
        um::key_exists(path) ? platform::RegStatus::Ok
                             : platform::registry().create_key(path, (options & REG_OPTION_VOLATILE) != 0);
    // The store refuses a lasting key below a volatile one; any other failed status becomes
    // ERROR_BAD_PATHNAME.
    if (created == platform::RegStatus::ChildMustBeVolatile) return ERROR_CHILD_MUST_BE_VOLATILE;
    if (!platform::succeeded(created)) return ERROR_BAD_PATHNAME;
    if (disposition != nullptr) {
      *disposition = created == platform::RegStatus::Created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    }
    *result = reinterpret_cast<HKEY>(um::keys().insert(path));
    return ERROR_SUCCESS;
  });
}

LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR sub_key) {
  return um::unless_unreadable([&]() -> LSTATUS {
    std::u16string path;
    if (const LSTATUS status = um::sub_key_path(key, sub_key, path); status != ERROR_SUCCESS) return status;
    // Handles already open on the deleted key stay in the table, and their later value calls
    // report ERROR_KEY_DELETED.
    switch (platform::registry().delete_key(path)) {
      case platform::RegStatus::Ok:
        return ERROR_SUCCESS;
      case platform::RegStatus::KeyNotFound:
        return ERROR_FILE_NOT_FOUND;
      default:  // subkeys, a root
        return ERROR_ACCESS_DENIED;
    }
  });
}

LSTATUS RegDeleteValueW(HKEY key, LPCWSTR value_name) {
  const std::optional<std::u16string> path = um::key_path(key);
  if (!path) return ERROR_INVALID_HANDLE;
  return um::unless_unreadable([&]() -> LSTATUS {
    const platform::RegStatus status = platform::registry().delete_value(
        *path, value_name == nullptr ? std::u16string_view() : std::u16string_view(value_name));
    if (status == platform::RegStatus::Ok) return ERROR_SUCCESS;
    // The same rule as in RegQueryValueExW: a live key means the value was missing, and a gone key
    // means the key was deleted.
    return um::key_exists(*path) ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
  });
}

LSTATUS RegCloseKey(HKEY key) {
  // Closing a predefined key always succeeds and changes nothing. Any other handle succeeds once
  // and then returns ERROR_INVALID_HANDLE.
  if (key == HKEY_LOCAL_MACHINE || key == HKEY_USERS || key == HKEY_CURRENT_USER) return ERROR_SUCCESS;
  return um::keys().remove(um::value_of(key)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

}  // extern "C"
