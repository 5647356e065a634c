// The Moriad double's state file: its strict parser and writer, both driven by one table of keys,
// and its access through the shared-state file. Any thread.

#include "moriad/state_file.h"

#include <charconv>
#include <cstdio>
#include <iterator>
#include <utility>

namespace peers::moriad {
namespace {

// One table serves both mode_name and parse_mode, so the names match exactly and case matters.
constexpr std::pair<Mode, std::string_view> kModes[] = {
    {Mode::answers, "answers"},
    {Mode::fails, "fails"},
    {Mode::absent, "absent"},
};

// One key of the file: its name, what its value must be (said in the error for a bad one), how the
// value is read into a state, and how it is written. The order is the file's order.
struct Key {
  std::string_view name;
  std::string_view expected;
  // Returns false and leaves the state unchanged for a bad value; parse_state then names the key's
  // expected text in MalformedState.
  bool (*read)(std::string_view value, State& state);
  std::string (*write)(const State& state);
};

// Its order is the order format_state writes and the index into parse_state's given flags.
// format_state writes every key, so a written file always has three lines.
constexpr Key kKeys[] = {
    {"mode", "answers, fails or absent",
     [](std::string_view value, State& state) {
       const std::optional<Mode> mode = parse_mode(value);
       if (mode) state.mode = *mode;
       return mode.has_value();
     },
     [](const State& state) { return std::string(mode_name(state.mode)); }},
    {"state", "a 32-bit number, decimal or 0x and hex digits",
     [](std::string_view value, State& state) {
       // state is written in decimal and status in 0x form, and parse_number reads both back.
       const std::optional<uint32_t> number = parse_number(value);
       if (number) state.value = *number;
       return number.has_value();
     },
     [](const State& state) { return std::to_string(state.value); }},
    {"status", "a warning or error NTSTATUS (0x80000000 and above)",
     [](std::string_view value, State& state) {
       // Success codes are refused, so "status=0x00000000" makes the file malformed.
       const std::optional<NTSTATUS> status = parse_failure_status(value);
       if (status) state.failure = *status;
       return status.has_value();
     },
     [](const State& state) { return format_status(state.failure); }},
};

// The text as it can be shown in one line of an error: bytes outside printable ASCII as \xNN.
std::string shown(std::string_view text) {
  std::string result = "\"";
  for (const char c : text) {
    // Only 0x20 through 0x7E pass as they are: a carriage return shows as \x0D, a tab as \x09.
    if (c >= 0x20 && c < 0x7F) {
      result += c;
    } else {
      char escaped[5];
      // Five bytes hold the backslash, x, two hex digits and the terminator. The unsigned char
      // cast makes a byte such as 0xC3 print as C3 instead of a sign-extended value.
      std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(c));
      result += escaped;
    }
  }
  return result + "\"";
}

MalformedState malformed(size_t line, const std::string& what) {
  // Lines count from 1. StateFile::parse puts the path in front.
  return MalformedState("line " + std::to_string(line) + ": " + what);
}

}  // namespace

std::filesystem::path state_file_in(const std::filesystem::path& state_directory) {
  return state_directory / kStateFileName;
}

std::string missing_state_note(const std::filesystem::path& path) {
  return path.string() + " does not exist yet: the Moriad double answers from the defaults, no protection";
}

std::optional<std::string> missing_folder_fault(const std::filesystem::path& path) {
  // A bare file name has an empty parent, meaning the current directory, so "." is checked. With
  // the error_code overload, any failure to check counts as a missing folder instead of throwing.
  const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  std::error_code error;
  if (std::filesystem::is_directory(folder, error)) return std::nullopt;
  return "its folder " + folder.string() + " does not exist, so no state file can be made there";
}

std::string_view mode_name(Mode mode) {
  for (const auto& [known, name] : kModes) {
    if (known == mode) return name;
  }
  // Reached only by a value outside the enum.
  return "?";
}

std::optional<Mode> parse_mode(std::string_view name) {
  for (const auto& [mode, known] : kModes) {
    if (known == name) return mode;
  }
  return std::nullopt;
}

std::optional<uint32_t> parse_number(std::string_view text) {
  int base = 10;
  // Only a leading 0x or 0X switches to hex. from_chars itself takes no prefix, no sign and no
  // spaces, so "+1", "-1" and " 1" all fail.
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  uint32_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number, base);
  // The empty check catches "" and a bare "0x". The error check rejects anything above 0xFFFFFFFF,
  // and the end check rejects trailing characters such as "12a" in decimal.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

std::optional<NTSTATUS> parse_failure_status(std::string_view text) {
  const std::optional<uint32_t> number = parse_number(text);
  // NT_SUCCESS holds for 0 through 0x7FFFFFFF, so only 0x80000000 and above pass.
  if (!number || NT_SUCCESS(*number)) return std::nullopt;
  return static_cast<NTSTATUS>(*number);
}

std::string format_status(NTSTATUS status) {
  char text[11];
  // Eleven bytes hold "0x", eight digits and the terminator. The cast prints a negative NTSTATUS
  // as its 32-bit pattern.
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
  return text;
}

State parse_state(std::string_view text) {
  State state;
  // Marks each key seen so a duplicate is refused. Keys never given keep State's defaults.
  bool given[std::size(kKeys)] = {};
  for (size_t line = 1; !text.empty(); ++line) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) throw malformed(line, "no line feed at its end (is the file cut short?)");
    const std::string_view content = text.substr(0, end);
    text.remove_prefix(end + 1);
    // Split at the first '=': any later '=' belongs to the value and fails that key's parser. The
    // key name may be empty, which then fails as an unknown key.
    const size_t equals = content.find('=');
    if (equals == std::string_view::npos) throw malformed(line, shown(content) + " is not key=value");
    const std::string_view name = content.substr(0, equals);
    const std::string_view value = content.substr(equals + 1);
    size_t index = 0;
    while (index < std::size(kKeys) && kKeys[index].name != name) ++index;
    if (index == std::size(kKeys)) throw malformed(line, "unknown key " + shown(name) + " (mode, state or status)");
    const Key& key = kKeys[index];
    if (given[index]) throw malformed(line, std::string(key.name) + " given a second time");
    given[index] = true;
    // E.g. "state=0x1G" gives: state="0x1G" is not a 32-bit number, decimal or 0x and hex digits.
    if (!key.read(value, state)) {
      throw malformed(line, std::string(key.name) + "=" + shown(value) + " is not " + std::string(key.expected));
    }
  }
  return state;
}

std::string format_state(const State& state) {
  std::string text;
  for (const Key& key : kKeys) text += std::string(key.name) + "=" + key.write(state) + "\n";
  return text;
}

StateFile::StateFile(std::filesystem::path path) : shared_(std::move(path)) {}

// parse_state, naming the file in the fault.
State StateFile::parse(std::string_view text) const {
  try {
    return parse_state(text);
  } catch (const MalformedState& error) {
    // Rethrown so what() reads "<path>: line N: ...".
    throw MalformedState(path().string() + ": " + error.what());
  }
}

State StateFile::read() {
  std::lock_guard lock(mutex_);
  // When shared_ returns content, it replaces text_; otherwise the text last read or written is
  // parsed again. Because the text is parsed at every call, a malformed text throws at every read.
  if (std::optional<std::string> content = shared_.read_if_changed()) text_ = std::move(*content);
  return parse(text_);
}

template <typename Edit>
void StateFile::change(Edit edit) {
  std::lock_guard lock(mutex_);
  // The edit works on the content current when update runs, not on text_, so a key another process
  // wrote in between is kept. Malformed content throws out of parse before the edit runs or
  // anything is formatted.
  text_ = shared_.update([&](std::string_view current) {
    State state = parse(current);
    edit(state);
    return format_state(state);
  });
}

void StateFile::set_value(uint32_t value) {
  change([value](State& state) { state.value = value; });
}

void StateFile::set_mode(Mode mode, std::optional<NTSTATUS> failure) {
  // Checked before the file is touched: a failure with any mode but fails, or a success status,
  // throws and leaves the file unchanged.
  if (failure && (mode != Mode::fails || NT_SUCCESS(*failure))) {
    throw std::invalid_argument("a failure status goes with mode fails and is not a success: " +
                                format_status(*failure));
  }
  change([&](State& state) {
    state.mode = mode;
    // Without a failure the file's status is kept, both on a switch to fails and on a switch away
    // from it.
    if (failure) state.failure = *failure;
  });
}

}  // namespace peers::moriad
