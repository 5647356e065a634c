// The Moriad double's shared state: how its protection-state device answers, kept in a small text
// file that every process using the double reads (host programs and tests with their stand-in
// kernels, the user-mode service, moriadctl), so that one change reaches all of them. Any thread;
// needs no kernel.
//
// The file is UTF-8 text, one key=value a line, every line ended by a line feed:
//
//   mode=answers        answers | fails | absent
//   state=1             what a query answers in mode answers: decimal, or hex after 0x
//   status=0xC00000A3   what a query fails with in mode fails: a warning or error NTSTATUS
//
// Keys come in any order, each at most once; a key left out keeps its default (answers, 0,
// STATUS_DEVICE_NOT_READY), so a missing or empty file is all defaults. Anything else (an unknown
// key or value, a space, a carriage return, a last line without its line feed) makes the file
// malformed, and the device then fails every query instead of guessing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/shared_state.h"
#include "km/status.h"

namespace peers::moriad {

enum class Mode {
  answers,  // queries succeed with the state value
  fails,    // queries fail with the configured status
  absent,   // the device cannot be opened, as when its driver is not loaded
};

struct State {
  Mode mode = Mode::answers;
  uint32_t value = 0;
  NTSTATUS failure = STATUS_DEVICE_NOT_READY;

  bool operator==(const State&) const = default;
};

// The file's name in the state directory that a program chooses (beside its registry's live file,
// for one): every copy of the double that is to share a state is given the same path.
inline constexpr std::string_view kStateFileName = "moriad.state";
std::filesystem::path state_file_in(const std::filesystem::path& state_directory);

// What a program says of a state file that does not exist yet: "<path> does not exist yet: the
// Moriad double answers from the defaults, no protection".
std::string missing_state_note(const std::filesystem::path& path);

// What a program refuses a state file in a folder that does not exist for, where nothing can make
// the file: "its folder <folder> does not exist, so no state file can be made there"; nullopt when
// the folder exists.
std::optional<std::string> missing_folder_fault(const std::filesystem::path& path);

std::string_view mode_name(Mode mode);
std::optional<Mode> parse_mode(std::string_view name);
// A 32-bit number as the file and moriadctl write it: decimal digits, or 0x and hex digits.
std::optional<uint32_t> parse_number(std::string_view text);
// A status for mode fails: a number as above that is a warning or an error, not a success.
std::optional<NTSTATUS> parse_failure_status(std::string_view text);
// 0x and eight upper-case hex digits, as the file writes a status.
std::string format_status(NTSTATUS status);

// A text that is not in the format above; what() names the line and what is wrong with it.
class MalformedState : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws MalformedState.
State parse_state(std::string_view text);
// Every key, in the order above.
std::string format_state(const State& state);

// The state file at one path. Reads take in whatever another process wrote since; each change is
// applied to the file's current content under its lock and written back whole
// (base/shared_state.h), so concurrent writers never undo each other's keys.
class StateFile {
 public:
  explicit StateFile(std::filesystem::path path);

  const std::filesystem::path& path() const noexcept { return shared_.path(); }

  // Throws MalformedState (what() starts with the path), or std::system_error when the file cannot
  // be read.
  State read();

  // Each changes its part of the state and keeps the rest. A malformed file is left as it is
  // (MalformedState: remove it to start again from the defaults); the directory must exist
  // (std::system_error otherwise).
  void set_value(uint32_t value);
  // `failure`, only with Mode::fails, replaces the status the queries fail with
  // (std::invalid_argument with another mode or a success status).
  void set_mode(Mode mode, std::optional<NTSTATUS> failure = std::nullopt);

 private:
  State parse(std::string_view text) const;
  template <typename Edit>
  void change(Edit edit);

  std::mutex mutex_;
  platform::SharedState shared_;  // under mutex_
  std::string text_;              // the content last read or written, under mutex_
};

}  // namespace peers::moriad
