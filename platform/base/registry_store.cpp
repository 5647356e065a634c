// The registry tree and its API: lookups, changes, enumeration, loading and writing its text, and
// keeping a live file in step. Any thread: one mutex guards the tree.
#include <algorithm>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <utility>

#include "base/registry.h"
#include "base/shared_state.h"
#include "base/text.h"

namespace platform {

// One key of the tree. The subkeys map orders and finds names by NoCaseLess, so "SOFTWARE" finds a
// key created as "Software"; both the map key and `name` keep the spelling the key was created
// with.
struct RegistryNode {
  std::u16string name;  // as first written
  std::map<std::u16string, std::unique_ptr<RegistryNode>, NoCaseLess> subkeys;
  std::vector<RegValue> values;  // in insertion order, as Windows enumerates them
  bool is_volatile = false;      // gone at the next reboot
};

namespace {

// The names below \Registry of a key path: {"Machine", "Software", ...}.
using KeyParts = std::vector<std::u16string>;

// The top node's name; key_parts relies on its length to strip the leading "\Registry".
constexpr std::u16string_view kTopName = u"Registry";

// Splits the canonical path into names. Example: "HKLM\\Software\\Demo" becomes
// "\Registry\Machine\Software\Demo"; dropping the first 9 units leaves "\Machine\Software\Demo",
// which gives {"Machine", "Software", "Demo"}. Every result has at least the root name, and no
// name is empty, because canonical_key_path refuses empty names.
std::optional<KeyParts> key_parts(std::u16string_view path) {
  const std::optional<std::u16string> canonical = canonical_key_path(path);
  if (!canonical) return std::nullopt;
  std::u16string_view rest = *canonical;
  rest.remove_prefix(1 + kTopName.size());  // "\Registry"
  KeyParts parts;
  while (!rest.empty()) {
    rest.remove_prefix(1);
    const std::size_t end = rest.find(u'\\');
    parts.emplace_back(rest.substr(0, end));
    rest.remove_prefix(parts.back().size());
  }
  return parts;
}

// Holds only the Machine and User roots; keys below them, such as User\.DEFAULT that HKCU maps to,
// exist only once they are created.
std::unique_ptr<RegistryNode> new_tree() {
  auto top = std::make_unique<RegistryNode>();
  top->name = kTopName;
  for (std::u16string_view root : {u"Machine", u"User"}) {
    top->subkeys.emplace(root, std::make_unique<RegistryNode>(RegistryNode{std::u16string(root), {}, {}}));
  }
  return top;
}

// Each step is a case-insensitive map lookup; the first missing name ends the walk with nullptr.
const RegistryNode* find_key(const RegistryNode& top, const KeyParts& parts) {
  const RegistryNode* node = &top;
  for (const std::u16string& part : parts) {
    const auto child = node->subkeys.find(part);
    if (child == node->subkeys.end()) return nullptr;
    node = child->second.get();
  }
  return node;
}

// The const_cast only gives back the mutability that the caller's non-const `top` already has.
RegistryNode* find_key(RegistryNode& top, const KeyParts& parts) {
  return const_cast<RegistryNode*>(find_key(std::as_const(top), parts));
}

// Makes the missing keys of the path; with `volatile_key` the last one is volatile (the keys on the
// way are lasting, unless their parent is volatile).
RegStatus create_node(RegistryNode& top, const KeyParts& parts, bool volatile_key = false) {
  // Stays Ok when every key existed and becomes Created once any key is made.
  RegStatus status = RegStatus::Ok;
  RegistryNode* node = &top;
  for (const std::u16string& part : parts) {
    auto child = node->subkeys.find(part);
    if (child == node->subkeys.end()) {
      // Compares addresses, not names, so an earlier name that repeats the last one is not taken
      // for the last.
      const bool last = &part == &parts.back();
      const bool make_volatile = (volatile_key && last) || (volatile_key && node->is_volatile);
      // A refusal can only happen at a volatile key that already existed. A key made in this call
      // has no children, so nothing has yet been made below that point, and a refused call leaves
      // the tree untouched.
      if (node->is_volatile && !make_volatile) return RegStatus::ChildMustBeVolatile;
      auto created = std::make_unique<RegistryNode>();
      created->name = part;
      created->is_volatile = make_volatile;
      child = node->subkeys.emplace(part, std::move(created)).first;
      status = RegStatus::Created;
    }
    node = child->second.get();
  }
  return status;
}

RegStatus delete_node(RegistryNode& top, const KeyParts& parts, bool with_subtree) {
  // A single name is a root (Machine or User), which can never be deleted.
  if (parts.size() == 1) return RegStatus::RootKey;
  RegistryNode* parent = find_key(top, KeyParts(parts.begin(), parts.end() - 1));
  if (parent == nullptr) return RegStatus::KeyNotFound;
  const auto key = parent->subkeys.find(parts.back());
  if (key == parent->subkeys.end()) return RegStatus::KeyNotFound;
  // Only subkeys block a plain delete; values go with the key.
  if (!with_subtree && !key->second->subkeys.empty()) return RegStatus::HasSubkeys;
  parent->subkeys.erase(key);
  return RegStatus::Ok;
}

// One template serves const and non-const keys alike; it returns the first value whose name
// matches without regard to case, or values.end().
template <typename Node>
auto find_value(Node& key, std::u16string_view name) {
  return std::find_if(key.values.begin(), key.values.end(),
                      [name](const RegValue& value) { return equal_nocase(value.name, name); });
}

// Replacing keeps the value's place in the enumeration order and the spelling of its name; a new
// value is appended at the end.
void set_node_value(RegistryNode& key, std::u16string_view name, RegType type, std::span<const std::uint8_t> data) {
  const auto existing = find_value(key, name);
  if (existing == key.values.end()) {
    key.values.push_back({std::u16string(name), type, {data.begin(), data.end()}});
  } else {
    existing->type = type;
    existing->data.assign(data.begin(), data.end());
  }
}

RegStatus delete_node_value(RegistryNode& key, std::u16string_view name) {
  const auto existing = find_value(key, name);
  if (existing == key.values.end()) return RegStatus::ValueNotFound;
  key.values.erase(existing);
  return RegStatus::Ok;
}

// Sections are applied in order, so a later section or line overrides an earlier one. Failed
// deletions (a missing key or value, a root) are ignored, not reported.
void apply_sections(RegistryNode& top, std::span<const RegTextSection> sections) {
  for (const RegTextSection& section : sections) {
    const KeyParts parts = *key_parts(section.key);  // the parser gave canonical paths
    if (section.remove) {
      delete_node(top, parts, true);
      continue;
    }
    // A lasting section below a volatile key comes only from a hand-written file: its keys are
    // made volatile too rather than refused.
    if (create_node(top, parts, section.volatile_key) == RegStatus::ChildMustBeVolatile) create_node(top, parts, true);
    // Whichever create_node call ran, the key now exists, so the dereference cannot be null.
    RegistryNode& key = *find_key(top, parts);
    for (const RegTextValue& entry : section.values) {
      if (entry.remove) {
        delete_node_value(key, entry.value.name);
      } else {
        set_node_value(key, entry.value.name, entry.value.type, entry.value.data);
      }
    }
  }
}

// Every key in tree order, so the text recreates the same tree, down to the order of values.
void collect_sections(const RegistryNode& key, const std::u16string& path, std::vector<RegTextSection>& sections) {
  // The section is filled completely before the recursive calls, because their emplace_back may
  // reallocate `sections` and leave this reference dangling.
  RegTextSection& section = sections.emplace_back();
  section.key = path;
  section.volatile_key = key.is_volatile;
  for (const RegValue& value : key.values) section.values.push_back({value, false});
  for (const auto& [name, subkey] : key.subkeys) {
    collect_sections(*subkey, path + u'\\' + subkey->name, sections);
  }
}

// The top "\Registry" gets no section of its own; the sections start at each root, Machine before
// User in NoCaseLess order.
std::string text_of(const RegistryNode& top) {
  std::vector<RegTextSection> sections;
  for (const auto& [name, root] : top.subkeys) {
    collect_sections(*root, u"\\" + top.name + u'\\' + root->name, sections);
  }
  return format_registry_text(sections);
}

// The tree is built from scratch: only the two roots plus the text's sections. A parse error
// throws before anything is built, so a caller that assigns the result keeps its old tree.
std::unique_ptr<RegistryNode> tree_of(std::string_view text, std::string_view origin) {
  const std::vector<RegTextSection> sections = parse_registry_text(text, origin);
  std::unique_ptr<RegistryNode> tree = new_tree();
  apply_sections(*tree, sections);
  return tree;
}

}  // namespace

std::string_view to_string(RegStatus status) {
  switch (status) {
    case RegStatus::Ok:
      return "ok";
    case RegStatus::Created:
      return "created";
    case RegStatus::KeyNotFound:
      return "key not found";
    case RegStatus::ValueNotFound:
      return "value not found";
    case RegStatus::HasSubkeys:
      return "key has subkeys";
    case RegStatus::RootKey:
      return "root key";
    case RegStatus::ChildMustBeVolatile:
      return "a child of a volatile key must be volatile";
    case RegStatus::InvalidPath:
      return "invalid key path";
    case RegStatus::InvalidName:
      return "invalid name";
  }
  // Reached only for a value outside the named enumerators, such as one made by a cast.
  return "unknown status";
}

std::ostream& operator<<(std::ostream& out, RegStatus status) { return out << to_string(status); }

// A deletion changed the tree exactly when it succeeded.
Registry::Outcome Registry::deleted(RegStatus status) { return {status, status == RegStatus::Ok}; }

// A new store is detached: its tree is the only copy until attach.
Registry::Registry() : tree_(new_tree()) {}

Registry::~Registry() = default;

// Also detaches: the file keeps its content but is no longer followed or written.
void Registry::clear() {
  std::lock_guard lock(mutex_);
  live_.reset();
  live_text_.clear();
  tree_ = new_tree();
}

// Reads need the mutex held; the live file, when there is one, may have moved on.
const RegistryNode& Registry::fresh_tree() const {
  // Detached, the in-memory tree is the whole truth.
  if (!live_) return *tree_;
  const std::optional<std::string> text = live_->read_if_changed();
  // Content equal to what was last taken in is not parsed again.
  if (text && *text != live_text_) {
    try {
      take_in(*text);
    } catch (const RegistryFileError&) {
      live_->forget();  // so the next read fails too, rather than serve the old tree as current
      throw;
    }
  }
  return *tree_;
}

// Adopts the live file's content; on a parse error the tree stays as it was.
void Registry::take_in(const std::string& text) const {
  // tree_of throws before either assignment, so a failed parse leaves both the tree and live_text_
  // as they were.
  tree_ = tree_of(text, live_->path().string());
  live_text_ = text;
}

// Runs `apply` on the tree, and with a live file, does so on the file's current content and writes
// the result back under the file lock, unless `apply` changed nothing.
RegStatus Registry::change(const std::function<Outcome(RegistryNode& top)>& apply) {
  std::lock_guard guard(mutex_);
  // Detached: the change applies to memory only, and its `changed` flag is not needed.
  if (!live_) return apply(*tree_).status;
  RegStatus status = RegStatus::Ok;
  try {
    live_text_ = live_->update([&](std::string_view current) {
      // Runs under the file lock: if another writer replaced the file since it was last seen, its
      // content becomes the tree first, so `apply` works on the latest state. A parse error here
      // propagates as RegistryFileError.
      if (current != live_text_) take_in(std::string(current));
      const Outcome outcome = apply(*tree_);
      status = outcome.status;
      // Returning the current text unchanged makes update write nothing, as for a failed status.
      return outcome.changed ? text_of(*tree_) : std::string(current);
    });
  } catch (...) {
    // The change may be in the tree without being in the file: go back to what the file holds.
    tree_ = tree_of(live_text_, live_->path().string());
    throw;
  }
  return status;
}

// The path is checked before any lock is taken; a missing key yields KeyNotFound and no write.
RegStatus Registry::change_key(std::u16string_view path, const std::function<Outcome(RegistryNode& key)>& apply) {
  const std::optional<KeyParts> parts = key_parts(path);
  if (!parts) return RegStatus::InvalidPath;
  return change([&](RegistryNode& top) {
    RegistryNode* key = find_key(top, *parts);
    return key == nullptr ? Outcome{RegStatus::KeyNotFound, false} : apply(*key);
  });
}

// For an invalid path or a missing key, `read` is never called, so each caller's default (false,
// 0, empty, nullopt) is its answer. A broken live file throws RegistryFileError out of fresh_tree.
void Registry::read_key(std::u16string_view path, const std::function<void(const RegistryNode& key)>& read) const {
  const std::optional<KeyParts> parts = key_parts(path);
  if (!parts) return;
  std::lock_guard guard(mutex_);
  if (const RegistryNode* key = find_key(fresh_tree(), *parts)) read(*key);
}

RegStatus Registry::create_key(std::u16string_view path) { return create_key(path, false); }

// Reports Created only when at least one key was made, and only then is the file written.
RegStatus Registry::create_key(std::u16string_view path, bool volatile_key) {
  const std::optional<KeyParts> parts = key_parts(path);
  if (!parts) return RegStatus::InvalidPath;
  return change([&](RegistryNode& top) {
    const RegStatus status = create_node(top, *parts, volatile_key);
    return Outcome{status, status == RegStatus::Created};
  });
}

// False also for a missing key or an invalid path.
bool Registry::key_is_volatile(std::u16string_view path) const {
  bool is_volatile = false;
  read_key(path, [&](const RegistryNode& key) { is_volatile = key.is_volatile; });
  return is_volatile;
}

// A volatile key goes with its whole subtree, without descending into it; lasting keys are
// searched below. The file is written only if something was dropped.
void Registry::reboot() {
  change([](RegistryNode& top) {
    bool changed = false;
    // A std::function so the lambda can call itself.
    const std::function<void(RegistryNode&)> drop = [&](RegistryNode& key) {
      for (auto child = key.subkeys.begin(); child != key.subkeys.end();) {
        if (child->second->is_volatile) {
          child = key.subkeys.erase(child);
          changed = true;
        } else {
          drop(*child->second);
          ++child;
        }
      }
    };
    drop(top);
    return Outcome{RegStatus::Ok, changed};
  });
}

bool Registry::key_exists(std::u16string_view path) const {
  bool exists = false;
  read_key(path, [&](const RegistryNode&) { exists = true; });
  return exists;
}

RegStatus Registry::delete_key(std::u16string_view path) {
  const std::optional<KeyParts> parts = key_parts(path);
  if (!parts) return RegStatus::InvalidPath;
  return change([&](RegistryNode& top) { return deleted(delete_node(top, *parts, false)); });
}

RegStatus Registry::delete_tree(std::u16string_view path) {
  const std::optional<KeyParts> parts = key_parts(path);
  if (!parts) return RegStatus::InvalidPath;
  return change([&](RegistryNode& top) { return deleted(delete_node(top, *parts, true)); });
}

// Names come in their stored spelling, in NoCaseLess order.
std::vector<std::u16string> Registry::subkeys(std::u16string_view path) const {
  std::vector<std::u16string> names;
  read_key(path, [&](const RegistryNode& key) {
    for (const auto& [name, subkey] : key.subkeys) names.push_back(subkey->name);
  });
  return names;
}

std::size_t Registry::subkey_count(std::u16string_view path) const {
  std::size_t count = 0;
  read_key(path, [&](const RegistryNode& key) { count = key.subkeys.size(); });
  return count;
}

// Returns a copy of the value, made while the lock is held.
std::optional<RegValue> Registry::get_value(std::u16string_view key_path, std::u16string_view name) const {
  std::optional<RegValue> found;
  read_key(key_path, [&](const RegistryNode& key) {
    const auto value = find_value(key, name);
    if (value != key.values.end()) found = *value;
  });
  return found;
}

RegStatus Registry::set_value(std::u16string_view key_path, std::u16string_view name, RegType type,
                              std::span<const std::uint8_t> data) {
  // A bad name is reported as InvalidName only when the path is valid; an invalid path takes
  // precedence.
  if (!is_line_text(name)) return key_parts(key_path) ? RegStatus::InvalidName : RegStatus::InvalidPath;
  // Unlike put_value, this never creates the key, so a missing key gives KeyNotFound.
  return change_key(key_path, [&](RegistryNode& key) {
    set_node_value(key, name, type, data);
    // Always counts as changed; rewriting identical data produces identical text, and update
    // writes nothing.
    return Outcome{RegStatus::Ok, true};
  });
}

RegStatus Registry::put_value(std::u16string_view key_path, std::u16string_view name, RegType type,
                              std::span<const std::uint8_t> data) {
  const std::optional<KeyParts> parts = key_parts(key_path);
  if (!parts) return RegStatus::InvalidPath;
  if (!is_line_text(name)) return RegStatus::InvalidName;
  return change([&](RegistryNode& top) {
    // Missing keys are made lasting, so under a volatile key this fails with ChildMustBeVolatile
    // and nothing is written.
    const RegStatus created = create_node(top, *parts);
    if (!succeeded(created)) return Outcome{created, false};
    set_node_value(*find_key(top, *parts), name, type, data);
    return Outcome{RegStatus::Ok, true};
  });
}

RegStatus Registry::delete_value(std::u16string_view key_path, std::u16string_view name) {
  return change_key(key_path, [&](RegistryNode& key) { return deleted(delete_node_value(key, name)); });
}

std::vector<RegValue> Registry::values(std::u16string_view key_path) const {
  std::vector<RegValue> found;
  read_key(key_path, [&](const RegistryNode& key) { found = key.values; });
  return found;
}

std::size_t Registry::value_count(std::u16string_view key_path) const {
  std::size_t count = 0;
  read_key(key_path, [&](const RegistryNode& key) { count = key.values.size(); });
  return count;
}

// The UTF-8 helpers convert with to_utf16, so malformed bytes become U+FFFD rather than failing.
RegStatus Registry::put_dword(std::string_view key, std::string_view name, std::uint32_t value) {
  return put_value(to_utf16(key), to_utf16(name), RegType::Dword, dword_data(value));
}

RegStatus Registry::put_sz(std::string_view key, std::string_view name, std::string_view text) {
  return put_value(to_utf16(key), to_utf16(name), RegType::Sz, sz_data(to_utf16(text)));
}

RegStatus Registry::put_multi_sz(std::string_view key, std::string_view name, const std::vector<std::string>& strings) {
  std::vector<std::u16string> wide;
  for (const std::string& text : strings) wide.push_back(to_utf16(text));
  return put_value(to_utf16(key), to_utf16(name), RegType::MultiSz, multi_sz_data(wide));
}

RegStatus Registry::put_binary(std::string_view key, std::string_view name, std::span<const std::uint8_t> data) {
  return put_value(to_utf16(key), to_utf16(name), RegType::Binary, data);
}

std::optional<std::uint32_t> Registry::get_dword(std::string_view key, std::string_view name) const {
  const std::optional<RegValue> value = get_value(to_utf16(key), to_utf16(name));
  // Missing, and typed other than Dword, both give nullopt; otherwise the answer is whatever
  // parse_dword_data makes of the bytes.
  if (!value || value->type != RegType::Dword) return std::nullopt;
  return parse_dword_data(value->data);
}

std::optional<std::string> Registry::get_sz(std::string_view key, std::string_view name) const {
  const std::optional<RegValue> value = get_value(to_utf16(key), to_utf16(name));
  // ExpandSz is accepted like Sz and returned as stored.
  if (!value || (value->type != RegType::Sz && value->type != RegType::ExpandSz)) return std::nullopt;
  const std::optional<std::u16string> text = parse_sz_data(value->data);
  if (!text) return std::nullopt;
  return to_utf8(*text);
}

std::optional<std::vector<std::string>> Registry::get_multi_sz(std::string_view key, std::string_view name) const {
  const std::optional<RegValue> value = get_value(to_utf16(key), to_utf16(name));
  if (!value || value->type != RegType::MultiSz) return std::nullopt;
  const std::optional<std::vector<std::u16string>> wide = parse_multi_sz_data(value->data);
  if (!wide) return std::nullopt;
  std::vector<std::string> strings;
  for (const std::u16string& text : *wide) strings.push_back(to_utf8(text));
  return strings;
}

std::optional<std::vector<std::uint8_t>> Registry::get_binary(std::string_view key, std::string_view name) const {
  std::optional<RegValue> value = get_value(to_utf16(key), to_utf16(name));
  if (!value || value->type != RegType::Binary) return std::nullopt;
  return std::move(value->data);
}

void Registry::load_text(std::string_view text, std::string_view origin) {
  // Parsing comes before change takes any lock, so a parse error leaves both the tree and the live
  // file untouched.
  const std::vector<RegTextSection> sections = parse_registry_text(text, origin);
  change([&](RegistryNode& top) {
    apply_sections(top, sections);
    // Always counts as changed; if the merged text is identical, update writes nothing anyway.
    return Outcome{RegStatus::Ok, true};
  });
}

void Registry::load_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream content;
  if (!in || !(content << in.rdbuf())) {
    throw RegistryFileError(file.string(), 0, "cannot read the file");
  }
  load_text(content.str(), file.string());
}

std::string Registry::to_text() const {
  std::lock_guard guard(mutex_);
  return text_of(fresh_tree());
}

void Registry::save_file(const std::filesystem::path& file) const {
  // The text comes from the fresh tree, so an attached store saves what its live file holds now.
  const std::string text = to_text();
  // A SharedState of its own, so the target is replaced whole under that file's lock.
  SharedState(file).update([&](std::string_view) { return text; });
}

void Registry::attach(const std::filesystem::path& file) {
  std::lock_guard guard(mutex_);
  auto live = std::make_unique<SharedState>(file);
  std::unique_ptr<RegistryNode> adopted;
  // A missing or empty file receives the store's text; otherwise the file's content is parsed and
  // adopted as it stands. A parse error throws out of update, leaving the file untouched.
  std::string text = live->update([&](std::string_view current) {
    if (current.empty()) return text_of(*tree_);
    adopted = tree_of(current, file.string());
    return std::string(current);
  });
  if (adopted) tree_ = std::move(adopted);
  live_text_ = std::move(text);
  // live_ is set last, so a store whose attach threw stays detached with its own tree.
  live_ = std::move(live);
}

Registry& registry() {
  // A function-local static: one store for the whole process, built on the first call.
  static Registry store;
  return store;
}

}  // namespace platform
