// The kernel registry routines over the process's registry store. PASSIVE_LEVEL only.
//
// A key handle refers to a key object that holds the key's path, spelled as the store spells it;
// the access granted lives in the handle, as on Windows. The routines take one lock for the
// length of a call, so a check and the change it guards see the same store (other users of the
// store - user-mode programs, other processes - are not held off by it; the store keeps each of
// its own calls consistent).

#include "km/registry.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/registry.h"
#include "base/text.h"
#include "kernel/object_manager.h"
#include "kernel/zw_routine.h"
#include "km/pool.h"
#include "km/security.h"

namespace {

// The mapping that turns generic rights into key rights when open_handle works out a handle's
// granted access, given in the order read, write, execute, all.
constexpr GENERIC_MAPPING kKeyMapping = {KEY_READ, KEY_WRITE, KEY_EXECUTE, KEY_ALL_ACCESS};
// The only create options ZwCreateKey accepts; any other bit fails as STATUS_INVALID_PARAMETER
// before the lock is taken, and of these REG_OPTION_CREATE_LINK is then refused as
// STATUS_NOT_SUPPORTED while the other three have no further effect here.
constexpr ULONG kCreateOptions =
    REG_OPTION_VOLATILE | REG_OPTION_CREATE_LINK | REG_OPTION_BACKUP_RESTORE | REG_OPTION_OPEN_LINK;
// Keys here never carry a class, so KeyNodeInformation and KeyFullInformation report this offset
// and deliver no class bytes.
constexpr ULONG kNoClass = 0xFFFFFFFF;  // the class offset of a key without a class
// The only roots a name may start with when no RootDirectory is given; stored_spelling also spells
// the root of every key path as it is written here.
constexpr std::u16string_view kRoots[] = {u"\\Registry\\Machine", u"\\Registry\\User"};

// The body of a key object, made by open_handle and reached through a handle by reference_key; the
// handle, not this object, holds the granted access.
struct RegistryKey {
  std::u16string path;  // canonical, each name as the store spells it
  // Compared by reference_key with the current count on each use: a handle opened at 0 sees 1
  // after ZwDeleteKey and reports STATUS_KEY_DELETED, even once the key is created again.
  uint64_t deletions;   // of this path when the key was opened: a later one deleted it
};

// The type each handle is checked against in reference_key, published to other code through
// CmKeyObjectType below.
OBJECT_TYPE key_type = km::make_object_type<RegistryKey>("Key");
POBJECT_TYPE key_type_pointer = &key_type;

// Held for the whole of each exported routine, so resolving a path, checking existence or
// deletion, and the store change that follows run with no other kernel caller in between.
std::mutex registry_mutex;
// How often ZwDeleteKey deleted each path (case-folded), so that a handle opened before a
// deletion sees its key deleted even when a key of the same name has been created since.
std::map<std::u16string, uint64_t> deletions;  // under registry_mutex

// The case-folded text is the key of `deletions`, so "\Registry\Machine\Foo" and
// "\REGISTRY\machine\foo" share one count.
std::u16string folded(std::u16string_view path) {
  std::u16string text(path);
  for (char16_t& c : text) c = platform::fold_case(c);
  return text;
}

// A path never deleted counts 0; find does not insert, so reading a count never grows the map.
uint64_t deletions_of(std::u16string_view path) {
  const auto found = deletions.find(folded(path));
  return found == deletions.end() ? 0 : found->second;
}

// "\Registry\Machine\Foo" gives "Foo"; with no backslash rfind gives npos, npos + 1 wraps to 0,
// and the whole text is returned.
std::u16string_view last_name(std::u16string_view path) { return path.substr(path.rfind(u'\\') + 1); }

// "\Registry\Machine\Foo" gives "\Registry\Machine"; ZwCreateKey uses it to require that the
// parent already exists.
std::u16string_view parent_of(std::u16string_view path) { return path.substr(0, path.rfind(u'\\')); }

// True for a root itself or a root followed by a backslash, ignoring case; "\Registry\MachineX"
// fails because the character after the root is not a backslash.
bool has_kernel_root(std::u16string_view name) {
  return std::ranges::any_of(kRoots, [name](std::u16string_view root) {
    return name.size() >= root.size() && platform::equal_nocase(name.substr(0, root.size()), root) &&
           (name.size() == root.size() || name[root.size()] == u'\\');
  });
}

// `path` (canonical, of an existing key) with each name below the root as the store spells it.
std::u16string stored_spelling(std::u16string_view path) {
  // Starts as the root the path begins with, spelled as in kRoots, then grows by one stored name
  // per pass of the loop.
  std::u16string stored;
  for (std::u16string_view root : kRoots) {
    if (platform::equal_nocase(path.substr(0, root.size()), root)) stored = root;
  }
  // Empty for a root itself; otherwise it begins at the backslash before the first name below the
  // root.
  std::u16string_view rest = path.substr(stored.size());
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the backslash
    const std::u16string_view name = rest.substr(0, rest.find(u'\\'));
    rest.remove_prefix(name.size());
    std::u16string spelled(name);
    // Each name is looked up among the subkeys of the key built so far and takes the store's
    // spelling; one with no match keeps the caller's spelling, e.g. "software" becomes "Software"
    // when the store lists "Software".
    for (const std::u16string& subkey : platform::registry().subkeys(stored)) {
      if (platform::equal_nocase(subkey, name)) spelled = subkey;
    }
    stored += u'\\' + spelled;
  }
  return stored;
}

using KeyReference = km::ObjectReference<RegistryKey>;

// The key behind a handle, for a call that needs `access` on it. Under registry_mutex.
NTSTATUS reference_key(HANDLE handle, ACCESS_MASK access, KeyReference& key) {
  ACCESS_MASK granted = 0;
  const NTSTATUS status = km::reference_handle(handle, &key_type, key, granted);
  if (!NT_SUCCESS(status)) return status;
  // An access of 0 always passes, which lets target_path, ZwFlushKey and a KeyNameInformation
  // query use a handle whatever it was granted.
  if ((granted & access) != access) return STATUS_ACCESS_DENIED;
  // Deleted either way: ZwDeleteKey has removed this path since the handle was opened, even if it
  // has been created again since, or the store no longer holds the path, which another user of the
  // store may cause outside this lock.
  if (deletions_of(key->path) != key->deletions || !platform::registry().key_exists(key->path)) {
    return STATUS_KEY_DELETED;
  }
  return STATUS_SUCCESS;
}

// The canonical path the object attributes name. Under registry_mutex.
NTSTATUS target_path(const OBJECT_ATTRIBUTES* attributes, std::u16string& path) {
  // Both a null attributes block and a null ObjectName are argument errors, reported before any
  // handle is looked at.
  if (attributes == nullptr || attributes->ObjectName == nullptr) return STATUS_INVALID_PARAMETER;
  const std::optional<std::u16string_view> name = km::counted_text(*attributes->ObjectName);
  if (!name) return STATUS_OBJECT_NAME_INVALID;
  std::u16string full;
  if (attributes->RootDirectory != nullptr) {
    KeyReference root;
    const NTSTATUS status = reference_key(attributes->RootDirectory, 0, root);
    if (!NT_SUCCESS(status)) return status;
    // A relative name must not start with a backslash; an empty relative name names the root key
    // itself, so RootDirectory with "" opens that key again.
    if (!name->empty() && name->front() == u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
    full = root->path;
    if (!name->empty()) full += u'\\' + std::u16string(*name);
  } else {
    // Without a RootDirectory the name must be absolute under one of kRoots, else
    // STATUS_OBJECT_PATH_SYNTAX_BAD.
    if (!has_kernel_root(*name)) return STATUS_OBJECT_PATH_SYNTAX_BAD;
    full = *name;
  }
  // A joined path the platform does not accept as a key path fails as STATUS_OBJECT_NAME_INVALID
  // and leaves `path` untouched.
  std::optional<std::u16string> canonical = platform::canonical_key_path(full);
  if (!canonical) return STATUS_OBJECT_NAME_INVALID;
  path = std::move(*canonical);
  return STATUS_SUCCESS;
}

// A handle to the existing key at `path`. Under registry_mutex.
HANDLE open_handle(std::u16string_view path, ACCESS_MASK desired_access) {
  // The object keeps the store's spelling, so later answers give names as stored, and the path's
  // current deletion count, so a later ZwDeleteKey of it is noticed through this handle.
  auto* key = km::create_object<RegistryKey>(&key_type, stored_spelling(path), deletions_of(path));
  const HANDLE handle = km::insert_handle(key, km::granted_access(desired_access, kKeyMapping));
  ObDereferenceObject(key);  // the handle holds it now
  return handle;
}

// Shared by ZwOpenKey and ZwOpenKeyEx; `routine` names the caller for the IRQL check, and
// *key_handle is written only when the key exists.
NTSTATUS open_key(const char* routine, PHANDLE key_handle, ACCESS_MASK desired_access,
                  POBJECT_ATTRIBUTES object_attributes) {
  km::require_passive_level(routine);
  if (key_handle == nullptr) return STATUS_INVALID_PARAMETER;
  std::lock_guard lock(registry_mutex);
  std::u16string path;
  const NTSTATUS status = target_path(object_attributes, path);
  if (!NT_SUCCESS(status)) return status;
  // Opening never creates a key; ZwCreateKey does that.
  if (!platform::registry().key_exists(path)) return STATUS_OBJECT_NAME_NOT_FOUND;
  *key_handle = open_handle(path, desired_access);
  return STATUS_SUCCESS;
}

// The routines on an open key: checks the IRQL, then the arguments (`arguments_valid`, else
// STATUS_INVALID_PARAMETER), then the handle and the access the call needs; runs `body` on the
// key under registry_mutex.
template <typename Body>
NTSTATUS with_key(const char* routine, HANDLE handle, ACCESS_MASK access, bool arguments_valid, Body body) {
  // Argument errors are reported before handle errors, so a bad handle passed with a null
  // result_length gives STATUS_INVALID_PARAMETER.
  km::require_passive_level(routine);
  if (!arguments_valid) return STATUS_INVALID_PARAMETER;
  std::lock_guard lock(registry_mutex);
  KeyReference key;
  const NTSTATUS status = reference_key(handle, access, key);
  // `body` runs with the lock held and the key referenced, and its status is returned unchanged.
  return NT_SUCCESS(status) ? body(*key) : status;
}

// A value name; nullopt for a missing or malformed one.
std::optional<std::u16string_view> value_text(PUNICODE_STRING value_name) {
  return value_name == nullptr ? std::nullopt : km::counted_text(*value_name);
}

// --- Answers to queries ---------------------------------------------------------------------------

// A variable part of an answer: bytes that follow the fixed part at `offset` in the buffer.
struct Tail {
  // Measured from the start of the caller's buffer, not from the end of the fixed part.
  ULONG offset;
  const void* bytes;
  ULONG length;
};

// Writes an answer by the buffer protocol of km/registry.h: `fixed_length` bytes of `fixed`
// (the structure up to its first variable field), then the tails.
NTSTATUS deliver(const void* fixed, ULONG fixed_length, std::initializer_list<Tail> tails, PVOID buffer, ULONG length,
                 PULONG result_length) {
  // `needed` is the end of the farthest tail and never less than the fixed part; it goes to
  // *result_length on every path, failures included, so the caller can retry with that size. E.g.
  // KEY_VALUE_PARTIAL_INFORMATION has Data at 12, so 8 data bytes need 20.
  ULONG needed = fixed_length;
  for (const Tail& tail : tails) needed = std::max(needed, tail.offset + tail.length);
  *result_length = needed;
  // A buffer shorter than the fixed part receives nothing at all.
  if (length < fixed_length) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(buffer, fixed, fixed_length);
  // A buffer holding the fixed part but not every tail gets the fixed part alone, with its
  // lengths; in the example above a length of 16 gets 12 bytes and STATUS_BUFFER_OVERFLOW.
  if (length < needed) return STATUS_BUFFER_OVERFLOW;
  for (const Tail& tail : tails) {
    // Empty tails are skipped, so the data pointer of an empty name or value is never handed to
    // memcpy.
    if (tail.length != 0) std::memcpy(static_cast<UCHAR*>(buffer) + tail.offset, tail.bytes, tail.length);
  }
  return STATUS_SUCCESS;
}

// Lengths in the answers are in bytes and count no terminator.
ULONG byte_length(std::u16string_view text) { return static_cast<ULONG>(text.size() * sizeof(WCHAR)); }

NTSTATUS answer_value(const platform::RegValue& value, KEY_VALUE_INFORMATION_CLASS information_class, PVOID buffer,
                      ULONG length, PULONG result_length) {
  const auto type = static_cast<ULONG>(value.type);
  const ULONG name_length = byte_length(value.name);
  const auto data_length = static_cast<ULONG>(value.data.size());
  switch (information_class) {
    case KeyValueBasicInformation: {
      constexpr ULONG kName = offsetof(KEY_VALUE_BASIC_INFORMATION, Name);
      // TitleIndex is always 0.
      const KEY_VALUE_BASIC_INFORMATION fixed{0, type, name_length, {}};
      return deliver(&fixed, kName, {{kName, value.name.data(), name_length}}, buffer, length, result_length);
    }
    case KeyValueFullInformation: {
      constexpr ULONG kName = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
      // Data starts at the next multiple of 4 after the name: with Name at 20 and a 6-byte name,
      // (20 + 6 + 3) & ~3 = 28.
      const ULONG data_offset = (kName + name_length + 3) & ~3u;
      const KEY_VALUE_FULL_INFORMATION fixed{0, type, data_offset, data_length, name_length, {}};
      return deliver(&fixed, kName,
                     {{kName, value.name.data(), name_length}, {data_offset, value.data.data(), data_length}}, buffer,
                     length, result_length);
    }
    case KeyValuePartialInformation: {
      constexpr ULONG kData = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
      const KEY_VALUE_PARTIAL_INFORMATION fixed{0, type, data_length, {}};
      return deliver(&fixed, kData, {{kData, value.data.data(), data_length}}, buffer, length, result_length);
    }
    default:
      return STATUS_INVALID_PARAMETER;
  }
}

// Counts and maxima for KeyFullInformation, all lengths in bytes; the class fields, times and
// TitleIndex stay zero apart from ClassOffset.
KEY_FULL_INFORMATION full_information(std::u16string_view path) {
  KEY_FULL_INFORMATION fixed{};
  fixed.ClassOffset = kNoClass;
  const std::vector<std::u16string> subkeys = platform::registry().subkeys(path);
  const std::vector<platform::RegValue> values = platform::registry().values(path);
  fixed.SubKeys = static_cast<ULONG>(subkeys.size());
  fixed.Values = static_cast<ULONG>(values.size());
  for (const std::u16string& subkey : subkeys) fixed.MaxNameLen = std::max(fixed.MaxNameLen, byte_length(subkey));
  for (const platform::RegValue& value : values) {
    fixed.MaxValueNameLen = std::max(fixed.MaxValueNameLen, byte_length(value.name));
    fixed.MaxValueDataLen = std::max(fixed.MaxValueDataLen, static_cast<ULONG>(value.data.size()));
  }
  return fixed;
}

// What the key at `path` (stored spelling) answers; KeyNameInformation only when `name_allowed`,
// since ZwEnumerateKey does not offer it.
NTSTATUS answer_key(std::u16string_view path, KEY_INFORMATION_CLASS information_class, bool name_allowed, PVOID buffer,
                    ULONG length, PULONG result_length) {
  const std::u16string_view name = last_name(path);
  const ULONG name_length = byte_length(name);
  switch (information_class) {
    case KeyBasicInformation: {
      constexpr ULONG kName = offsetof(KEY_BASIC_INFORMATION, Name);
      // LastWriteTime and TitleIndex stay zero; only the name length and name are filled.
      KEY_BASIC_INFORMATION fixed{};
      fixed.NameLength = name_length;
      return deliver(&fixed, kName, {{kName, name.data(), name_length}}, buffer, length, result_length);
    }
    case KeyNodeInformation: {
      constexpr ULONG kName = offsetof(KEY_NODE_INFORMATION, Name);
      KEY_NODE_INFORMATION fixed{};
      fixed.ClassOffset = kNoClass;
      fixed.NameLength = name_length;
      return deliver(&fixed, kName, {{kName, name.data(), name_length}}, buffer, length, result_length);
    }
    case KeyFullInformation: {
      const KEY_FULL_INFORMATION fixed = full_information(path);
      // No tail: the answer ends at Class, since no key has a class.
      return deliver(&fixed, offsetof(KEY_FULL_INFORMATION, Class), {}, buffer, length, result_length);
    }
    case KeyNameInformation: {
      if (!name_allowed) return STATUS_INVALID_PARAMETER;
      constexpr ULONG kName = offsetof(KEY_NAME_INFORMATION, Name);
      // Gives the whole stored-spelling path, not just its last name, e.g.
      // "\Registry\Machine\Software" rather than "Software".
      const KEY_NAME_INFORMATION fixed{byte_length(path), {}};
      return deliver(&fixed, kName, {{kName, path.data(), byte_length(path)}}, buffer, length, result_length);
    }
    default:
      return STATUS_INVALID_PARAMETER;
  }
}

// What RTL_REGISTRY_CONTROL paths are relative to.
constexpr std::u16string_view kControlKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control";

// Checks one entry of a direct string query (see RtlQueryRegistryValues).
bool direct_string_entry(const RTL_QUERY_REGISTRY_TABLE& entry) {
  // Only direct entries with no flags beyond these, a name, a target string and no default are
  // served; any other entry makes the caller fail the whole query with STATUS_NOT_SUPPORTED.
  constexpr ULONG kServed = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED | RTL_QUERY_REGISTRY_NOEXPAND;
  return (entry.Flags & RTL_QUERY_REGISTRY_DIRECT) != 0 && (entry.Flags & ~kServed) == 0 && entry.Name != nullptr &&
         entry.EntryContext != nullptr && entry.DefaultType == REG_NONE;
}

// Copies a string value into the entry's UNICODE_STRING, as RtlQueryRegistryValues does.
NTSTATUS deliver_string(const platform::RegValue& value, const RTL_QUERY_REGISTRY_TABLE& entry) {
  // REG_SZ is copied as it is and REG_EXPAND_SZ only under NOEXPAND, since nothing is expanded
  // here; REG_EXPAND_SZ otherwise gives STATUS_NOT_SUPPORTED, and any other type
  // STATUS_OBJECT_TYPE_MISMATCH.
  const bool literal = value.type == platform::RegType::Sz ||
                       (value.type == platform::RegType::ExpandSz && (entry.Flags & RTL_QUERY_REGISTRY_NOEXPAND) != 0);
  if (!literal) {
    return value.type == platform::RegType::ExpandSz ? STATUS_NOT_SUPPORTED : STATUS_OBJECT_TYPE_MISMATCH;
  }
  // An odd trailing byte of the data is dropped by the division.
  size_t units = value.data.size() / sizeof(WCHAR);
  std::u16string text(units, u'\0');
  std::memcpy(text.data(), value.data.data(), units * sizeof(WCHAR));
  // One stored terminator is removed, so Length never counts it; c_str supplies a new one below.
  if (!text.empty() && text.back() == u'\0') text.pop_back();
  // Counts the terminator: "ab" needs (2 + 1) * 2 = 6 bytes.
  const size_t needed = (text.size() + 1) * sizeof(WCHAR);
  auto* string = static_cast<PUNICODE_STRING>(entry.EntryContext);
  // Fails without writing anything if the text does not fit a USHORT length, or does not fit,
  // terminator included, in a buffer the caller supplied.
  if (needed > 0xFFFF || (string->Buffer != nullptr && needed > string->MaximumLength)) return STATUS_BUFFER_TOO_SMALL;
  if (string->Buffer == nullptr) {
    // With no caller buffer, one of exactly `needed` bytes is taken from paged pool and left with
    // the caller's string.
    string->Buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, needed, km::kRtlStringTag));
    if (string->Buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    string->MaximumLength = static_cast<USHORT>(needed);
  }
  // Copies the terminator as well.
  std::memcpy(string->Buffer, text.c_str(), needed);
  // Length excludes the terminator: 4 for "ab".
  string->Length = static_cast<USHORT>(needed - sizeof(WCHAR));
  return STATUS_SUCCESS;
}

}  // namespace

extern "C" {

// Lets other code compare an object's type with the key type used by every handle here.
POBJECT_TYPE* CmKeyObjectType = &key_type_pointer;

NTSTATUS ZwOpenKey(PHANDLE key_handle, ACCESS_MASK desired_access, POBJECT_ATTRIBUTES object_attributes) {
  return open_key("ZwOpenKey", key_handle, desired_access, object_attributes);
}

// The options argument is not used.
NTSTATUS ZwOpenKeyEx(PHANDLE key_handle, ACCESS_MASK desired_access, POBJECT_ATTRIBUTES object_attributes, ULONG) {
  return open_key("ZwOpenKeyEx", key_handle, desired_access, object_attributes);
}

// The TitleIndex and Class arguments are not used.
NTSTATUS ZwCreateKey(PHANDLE key_handle, ACCESS_MASK desired_access, POBJECT_ATTRIBUTES object_attributes, ULONG,
                     PUNICODE_STRING, ULONG create_options, PULONG disposition) {
  km::require_passive_level("ZwCreateKey");
  if (key_handle == nullptr || (create_options & ~kCreateOptions) != 0) return STATUS_INVALID_PARAMETER;
  if ((create_options & REG_OPTION_CREATE_LINK) != 0) return STATUS_NOT_SUPPORTED;
  std::lock_guard lock(registry_mutex);
  std::u16string path;
  const NTSTATUS status = target_path(object_attributes, path);
  if (!NT_SUCCESS(status)) return status;
  platform::Registry& store = platform::registry();
  ULONG outcome = REG_OPENED_EXISTING_KEY;
  // Only a missing key is created; an existing one is opened with REG_OPENED_EXISTING_KEY, and a
  // missing parent fails as STATUS_OBJECT_NAME_NOT_FOUND.
  if (!store.key_exists(path)) {
    // Windows creates the last component only.
    if (!store.key_exists(parent_of(path))) return STATUS_OBJECT_NAME_NOT_FOUND;
    // Any refusal by the store is reported as STATUS_OBJECT_NAME_INVALID.
    if (!platform::succeeded(store.create_key(path))) return STATUS_OBJECT_NAME_INVALID;
    outcome = REG_CREATED_NEW_KEY;
  }
  *key_handle = open_handle(path, desired_access);
  // The disposition is optional and written only on success.
  if (disposition != nullptr) *disposition = outcome;
  return STATUS_SUCCESS;
}

NTSTATUS ZwDeleteKey(HANDLE key_handle) {
  // The handle must hold DELETE.
  return with_key("ZwDeleteKey", key_handle, DELETE, true, [](const RegistryKey& key) {
    switch (platform::registry().delete_key(key.path)) {
      case platform::RegStatus::Ok:
        // Counted only when the store really deleted the key, so every handle opened on it before,
        // in any spelling, then reports STATUS_KEY_DELETED.
        ++deletions[folded(key.path)];
        return STATUS_SUCCESS;
      case platform::RegStatus::KeyNotFound:
        return STATUS_KEY_DELETED;
      default:
        return STATUS_CANNOT_DELETE;  // subkeys, or a root
    }
  });
}

NTSTATUS ZwFlushKey(HANDLE key_handle) {
  // Needs no access and writes nothing; it only checks that the handle names a live key.
  return with_key("ZwFlushKey", key_handle, 0, true, [](const RegistryKey&) { return STATUS_SUCCESS; });
}

NTSTATUS ZwQueryKey(HANDLE key_handle, KEY_INFORMATION_CLASS key_information_class, PVOID key_information, ULONG length,
                    PULONG result_length) {
  // A key's own name is not part of what KEY_QUERY_VALUE protects.
  const ACCESS_MASK access = key_information_class == KeyNameInformation ? 0 : KEY_QUERY_VALUE;
  // A null result_length fails as STATUS_INVALID_PARAMETER before the handle is looked at.
  return with_key("ZwQueryKey", key_handle, access, result_length != nullptr, [&](const RegistryKey& key) {
    return answer_key(key.path, key_information_class, true, key_information, length, result_length);
  });
}

NTSTATUS ZwEnumerateKey(HANDLE key_handle, ULONG index, KEY_INFORMATION_CLASS key_information_class,
                        PVOID key_information, ULONG length, PULONG result_length) {
  return with_key("ZwEnumerateKey", key_handle, KEY_ENUMERATE_SUB_KEYS, result_length != nullptr,
                  [&](const RegistryKey& key) {
                    // Indexes follow the order in which the store lists subkeys, taken afresh on
                    // each call, and the subkey is named in its stored spelling.
                    const std::vector<std::u16string> subkeys = platform::registry().subkeys(key.path);
                    if (index >= subkeys.size()) return STATUS_NO_MORE_ENTRIES;
                    return answer_key(key.path + u'\\' + subkeys[index], key_information_class, false, key_information,
                                      length, result_length);
                  });
}

NTSTATUS ZwQueryValueKey(HANDLE key_handle, PUNICODE_STRING value_name,
                         KEY_VALUE_INFORMATION_CLASS key_value_information_class, PVOID key_value_information,
                         ULONG length, PULONG result_length) {
  const std::optional<std::u16string_view> name = value_text(value_name);
  return with_key(
      "ZwQueryValueKey", key_handle, KEY_QUERY_VALUE, name && result_length != nullptr, [&](const RegistryKey& key) {
        // Matching the value name is left to the store; a missing value gives
        // STATUS_OBJECT_NAME_NOT_FOUND.
        const std::optional<platform::RegValue> value = platform::registry().get_value(key.path, *name);
        if (!value) return STATUS_OBJECT_NAME_NOT_FOUND;
        return answer_value(*value, key_value_information_class, key_value_information, length, result_length);
      });
}

NTSTATUS ZwEnumerateValueKey(HANDLE key_handle, ULONG index, KEY_VALUE_INFORMATION_CLASS key_value_information_class,
                             PVOID key_value_information, ULONG length, PULONG result_length) {
  return with_key(
      "ZwEnumerateValueKey", key_handle, KEY_QUERY_VALUE, result_length != nullptr, [&](const RegistryKey& key) {
        // Listed afresh on each call; an index past the end gives STATUS_NO_MORE_ENTRIES.
        const std::vector<platform::RegValue> values = platform::registry().values(key.path);
        if (index >= values.size()) return STATUS_NO_MORE_ENTRIES;
        return answer_value(values[index], key_value_information_class, key_value_information, length, result_length);
      });
}

// The TitleIndex argument is not used.
NTSTATUS ZwSetValueKey(HANDLE key_handle, PUNICODE_STRING value_name, ULONG, ULONG type, PVOID data, ULONG data_size) {
  const std::optional<std::u16string_view> name = value_text(value_name);
  // A null data pointer is allowed only with a size of 0, so an empty value needs no buffer.
  const bool valid = name && (data != nullptr || data_size == 0);
  return with_key("ZwSetValueKey", key_handle, KEY_SET_VALUE, valid, [&](const RegistryKey& key) {
    const std::span<const uint8_t> bytes(static_cast<const uint8_t*>(data), data_size);
    // The type is passed to the store as given, with no check here.
    switch (platform::registry().set_value(key.path, *name, static_cast<platform::RegType>(type), bytes)) {
      case platform::RegStatus::Ok:
        return STATUS_SUCCESS;
      case platform::RegStatus::KeyNotFound:
        return STATUS_KEY_DELETED;
      default:
        return STATUS_INVALID_PARAMETER;  // a name the store cannot keep
    }
  });
}

NTSTATUS ZwDeleteValueKey(HANDLE key_handle, PUNICODE_STRING value_name) {
  const std::optional<std::u16string_view> name = value_text(value_name);
  return with_key("ZwDeleteValueKey", key_handle, KEY_SET_VALUE, name.has_value(), [&](const RegistryKey& key) {
    switch (platform::registry().delete_value(key.path, *name)) {
      case platform::RegStatus::Ok:
        return STATUS_SUCCESS;
      case platform::RegStatus::KeyNotFound:
        return STATUS_KEY_DELETED;
      default:
        // Any store status other than Ok or KeyNotFound becomes STATUS_OBJECT_NAME_NOT_FOUND.
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
  });
}

// The context argument is not used.
NTSTATUS RtlQueryRegistryValues(ULONG relative_to, PCWSTR path, PRTL_QUERY_REGISTRY_TABLE query_table, PVOID,
                                PVOID environment) {
  km::require_passive_level("RtlQueryRegistryValues");
  if (query_table == nullptr || path == nullptr) return STATUS_INVALID_PARAMETER;
  size_t entries = 0;
  // The table ends at the first entry whose QueryRoutine and Name are both null; every entry
  // before it is checked first, so an unserved table fills no string.
  for (; query_table[entries].QueryRoutine != nullptr || query_table[entries].Name != nullptr; ++entries) {
    if (!direct_string_entry(query_table[entries])) return STATUS_NOT_SUPPORTED;
  }
  // A non-null environment is not served.
  if (environment != nullptr) return STATUS_NOT_SUPPORTED;
  std::lock_guard lock(registry_mutex);
  std::u16string key_path;
  // RTL_REGISTRY_OPTIONAL is masked off to pick the base; only HANDLE, ABSOLUTE and CONTROL are
  // served.
  switch (relative_to & ~RTL_REGISTRY_OPTIONAL) {
    case RTL_REGISTRY_HANDLE: {
      KeyReference key;
      // With RTL_REGISTRY_HANDLE the path argument carries a key handle, which must hold
      // KEY_QUERY_VALUE.
      const NTSTATUS status = reference_key(const_cast<PWSTR>(path), KEY_QUERY_VALUE, key);
      if (!NT_SUCCESS(status)) return status;
      key_path = key->path;
      break;
    }
    case RTL_REGISTRY_ABSOLUTE:
    case RTL_REGISTRY_CONTROL: {
      const std::u16string_view name(path);
      std::optional<std::u16string> canonical;
      // A CONTROL path is joined to kControlKey, so "Foo" becomes "...\Control\Foo"; an ABSOLUTE
      // path not under kRoots leaves `canonical` empty and fails as STATUS_OBJECT_NAME_INVALID.
      if ((relative_to & ~RTL_REGISTRY_OPTIONAL) == RTL_REGISTRY_CONTROL) {
        canonical = platform::canonical_key_path(std::u16string(kControlKey) + u'\\' + std::u16string(name));
      } else if (has_kernel_root(name)) {
        canonical = platform::canonical_key_path(name);
      }
      if (!canonical) return STATUS_OBJECT_NAME_INVALID;
      if (!platform::registry().key_exists(*canonical)) {
        // With RTL_REGISTRY_OPTIONAL a missing key is a success that fills nothing.
        return (relative_to & RTL_REGISTRY_OPTIONAL) != 0 ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
      }
      key_path = std::move(*canonical);
      break;
    }
    default:
      return STATUS_NOT_SUPPORTED;
  }
  // Entries are served in table order; a failing entry stops the query and leaves the strings of
  // earlier entries filled.
  for (size_t i = 0; i < entries; ++i) {
    const RTL_QUERY_REGISTRY_TABLE& entry = query_table[i];
    const std::optional<platform::RegValue> value = platform::registry().get_value(key_path, entry.Name);
    if (!value) {
      // A missing value fails the query only for a REQUIRED entry; otherwise that entry's string
      // is left as it was.
      if ((entry.Flags & RTL_QUERY_REGISTRY_REQUIRED) != 0) return STATUS_OBJECT_NAME_NOT_FOUND;
      continue;
    }
    const NTSTATUS status = deliver_string(*value, entry);
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

}  // extern "C"
