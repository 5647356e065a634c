// The registry store: one tree of keys and typed values that the kernel stand-in, user-mode
// programs and tools all read, with its text file (docs/registry-file.md) and, once attached to a
// live file, shared between processes. Any thread, at any time: the kernel stand-in enforces the
// IRQL rules before it gets here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class SharedState;
struct RegistryNode;  // a key of the tree; the store's own business

// The Windows value types with their numbers. Any other number is kept and written back as it is.
enum class RegType : std::uint32_t {
  None = 0,
  Sz = 1,
  ExpandSz = 2,
  Binary = 3,
  Dword = 4,
  DwordBigEndian = 5,
  Link = 6,
  MultiSz = 7,
  ResourceList = 8,
  Qword = 11,
};

// One value. Strings are stored as Windows stores them: UTF-16LE with their terminating zero. The
// default value of a key has the empty name.
struct RegValue {
  std::u16string name;
  RegType type = RegType::None;
  std::vector<std::uint8_t> data;

  bool operator==(const RegValue&) const = default;
};

enum class RegStatus : std::uint8_t {
  Ok,
  Created,  // create_key made the key (Ok: it was there already)
  KeyNotFound,
  ValueNotFound,
  HasSubkeys,   // delete_key refuses a key with subkeys, as Windows does
  RootKey,      // \Registry\Machine and \Registry\User cannot be deleted
  InvalidPath,  // see canonical_key_path
  InvalidName,  // see is_line_text
  ChildMustBeVolatile,  // a lasting key cannot be made below a volatile one, as on Windows
};

inline bool succeeded(RegStatus status) { return status == RegStatus::Ok || status == RegStatus::Created; }
std::string_view to_string(RegStatus status);
std::ostream& operator<<(std::ostream& out, RegStatus status);

// ---- Paths ----------------------------------------------------------------------------------
// Turns any accepted spelling of a key path into the kernel form: "\Registry\Machine\..." or
// "\Registry\User\...". Accepted roots, case-insensitively: \Registry\Machine, \Registry\User,
// HKLM, HKEY_LOCAL_MACHINE, HKU, HKEY_USERS, and HKCU, HKEY_CURRENT_USER, which stand for
// \Registry\User\.DEFAULT (the stand-in has no logged-on user). The roots come out in that
// spelling; the other components keep the caller's. nullopt for an unknown root or an empty
// component: a doubled, leading (in the HK forms) or trailing backslash is refused, not
// normalized, so every key has exactly one spelling per case. Names must pass is_line_text.
std::optional<std::u16string> canonical_key_path(std::u16string_view path);

// Text the registry file can carry on one line inside quotes: valid UTF-16 (no unpaired
// surrogate) without NUL, CR or LF. Key and value names must be such text; a string value that is
// not is still stored, and the file writes it as hex.
bool is_line_text(std::u16string_view text);

// ---- Value data ----------------------------------------------------------------------------
std::vector<std::uint8_t> dword_data(std::uint32_t value);
std::vector<std::uint8_t> qword_data(std::uint64_t value);
// The exact inverses of dword_data and qword_data: nullopt unless the size is 4 or 8 bytes.
std::optional<std::uint32_t> parse_dword_data(std::span<const std::uint8_t> data);
std::optional<std::uint64_t> parse_qword_data(std::span<const std::uint8_t> data);
// UTF-16LE with the terminating zero.
std::vector<std::uint8_t> sz_data(std::u16string_view text);
// Each string followed by its zero, then the closing zero: {"a","b"} is a\0b\0\0, {} is \0.
std::vector<std::uint8_t> multi_sz_data(std::span<const std::u16string> strings);
// The exact inverses of sz_data and multi_sz_data: nullopt for bytes they would not produce
// (odd length, no terminator, a zero inside a REG_SZ, a MULTI_SZ not closed by its double zero).
std::optional<std::u16string> parse_sz_data(std::span<const std::uint8_t> data);
std::optional<std::vector<std::u16string>> parse_multi_sz_data(std::span<const std::uint8_t> data);

// ---- Text file -----------------------------------------------------------------------------
// A parsed file is a list of sections, in file order; applying them in order gives its effect.
struct RegTextValue {
  RegValue value;
  bool remove = false;  // "name"=- : value.type and value.data are unused

  bool operator==(const RegTextValue&) const = default;
};

struct RegTextSection {
  std::u16string key;   // canonical kernel form
  bool remove = false;  // [-path]: the key and its subtree go; such a section has no values
  std::vector<RegTextValue> values;
  // "[path] volatile": the keys the section creates are volatile (Registry::reboot drops them).
  bool volatile_key = false;

  bool operator==(const RegTextSection&) const = default;
};

// A file that cannot be read or parsed. line() is 1-based, 0 when the whole file is at fault;
// what() reads "origin:line: reason".
class RegistryFileError : public std::runtime_error {
 public:
  RegistryFileError(std::string origin, std::size_t line, std::string reason);
  const std::string& origin() const noexcept { return origin_; }
  std::size_t line() const noexcept { return line_; }
  const std::string& reason() const noexcept { return reason_; }

 private:
  std::string origin_;
  std::size_t line_;
  std::string reason_;
};

// Pure: text in, sections out, or RegistryFileError naming `origin` and the line. Reads our syntax
// and the platform's export format (UTF-16LE or UTF-8), told apart by the first line.
std::vector<RegTextSection> parse_registry_text(std::string_view text, std::string_view origin);
// The canonical text of `sections`: parse_registry_text gives them back exactly, and every value's
// bytes survive whatever its type. Throws std::invalid_argument for what the format cannot say: a
// name that is not line text, or values in a removal section.
std::string format_registry_text(std::span<const RegTextSection> sections);

// ---- The store -----------------------------------------------------------------------------
// Names compare case-insensitively (fold_case) and keep the case they were first written with.
// Subkeys enumerate in Windows order (sorted by folded name), values in insertion order; setting
// an existing value keeps its place and its name's case. The store starts with the two roots.
class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Back to the two empty roots, detached from any live file: a fresh store for the next test.
  void clear();

  // Keys. create_key creates missing parents too: Created, Ok, InvalidPath.
  RegStatus create_key(std::u16string_view path);
  // A volatile key lives until the next reboot() (the keys made on the way to it are lasting,
  // except below a volatile key); creating an existing key keeps its kind. A lasting key below a
  // volatile one: ChildMustBeVolatile, and so for put_value and the put_* writers.
  RegStatus create_key(std::u16string_view path, bool volatile_key);
  bool key_is_volatile(std::u16string_view path) const;
  // What a restart of the machine does to the store: every volatile key goes, with its subtree.
  void reboot();
  bool key_exists(std::u16string_view path) const;
  // Ok, KeyNotFound, HasSubkeys, RootKey, InvalidPath.
  RegStatus delete_key(std::u16string_view path);
  // The key and everything below it: Ok, KeyNotFound, RootKey, InvalidPath.
  RegStatus delete_tree(std::u16string_view path);
  // Empty for a missing key.
  std::vector<std::u16string> subkeys(std::u16string_view path) const;
  std::size_t subkey_count(std::u16string_view path) const;

  // Values. set_value needs the key: Ok, KeyNotFound, InvalidPath, InvalidName.
  // put_value creates the key first.
  std::optional<RegValue> get_value(std::u16string_view key, std::u16string_view name) const;
  RegStatus set_value(std::u16string_view key, std::u16string_view name, RegType type,
                      std::span<const std::uint8_t> data);
  RegStatus put_value(std::u16string_view key, std::u16string_view name, RegType type,
                      std::span<const std::uint8_t> data);
  // Ok, KeyNotFound, ValueNotFound, InvalidPath.
  RegStatus delete_value(std::u16string_view key, std::u16string_view name);
  std::vector<RegValue> values(std::u16string_view key) const;
  std::size_t value_count(std::u16string_view key) const;

  // Conveniences for tests and tools, with UTF-8 names; the setters create the key. A getter
  // returns nullopt when the value is missing, has another type, or its bytes are not what that
  // type holds (get_sz takes REG_SZ and REG_EXPAND_SZ, unexpanded).
  RegStatus put_dword(std::string_view key, std::string_view name, std::uint32_t value);
  RegStatus put_sz(std::string_view key, std::string_view name, std::string_view text);
  RegStatus put_multi_sz(std::string_view key, std::string_view name, const std::vector<std::string>& strings);
  RegStatus put_binary(std::string_view key, std::string_view name, std::span<const std::uint8_t> data);
  std::optional<std::uint32_t> get_dword(std::string_view key, std::string_view name) const;
  std::optional<std::string> get_sz(std::string_view key, std::string_view name) const;
  std::optional<std::vector<std::string>> get_multi_sz(std::string_view key, std::string_view name) const;
  std::optional<std::vector<std::uint8_t>> get_binary(std::string_view key, std::string_view name) const;

  // Text. A load parses everything first and then applies it at once, so a file with an error
  // changes nothing. Loading several files in turn lets later ones override earlier ones.
  void load_text(std::string_view text, std::string_view origin);
  void load_file(const std::filesystem::path& file);
  std::string to_text() const;
  // Replaces `file` atomically, under the same lock a live file uses.
  void save_file(const std::filesystem::path& file) const;

  // Makes `file` the live copy of this store, shared with every store attached to it. An empty
  // or missing file receives this store's content; otherwise the file is the truth and replaces
  // what this store held (load files after attaching to merge them into a live store). From then
  // on every change is written back under the file lock, on top of whatever another store wrote
  // meanwhile, and every read first takes in the file if it changed. Attaching again moves to
  // the new file. A live file that no longer parses makes calls throw RegistryFileError until it
  // is repaired; failing file I/O throws std::system_error.
  void attach(const std::filesystem::path& file);

 private:
  struct Outcome {
    RegStatus status;
    bool changed;  // whether the tree differs, so a live file needs writing
  };
  static Outcome deleted(RegStatus status);
  RegStatus change(const std::function<Outcome(RegistryNode& top)>& apply);
  // change() on one existing key: InvalidPath and KeyNotFound come from here.
  RegStatus change_key(std::u16string_view path, const std::function<Outcome(RegistryNode& key)>& apply);
  // Calls `read` with the key, under the mutex, if the key exists.
  void read_key(std::u16string_view path, const std::function<void(const RegistryNode& key)>& read) const;
  const RegistryNode& fresh_tree() const;
  void take_in(const std::string& text) const;

  mutable std::mutex mutex_;
  mutable std::unique_ptr<RegistryNode> tree_;  // \Registry, holding the two roots
  std::unique_ptr<SharedState> live_;
  mutable std::string live_text_;  // the live file's content, which tree_ holds
};

// The one store of this process.
Registry& registry();

}  // namespace platform
