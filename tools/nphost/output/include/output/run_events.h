// A run's events (docs/nphost.md, "Events"): each conversation's verdict, each message component 1
// got and each answer it gave, each audit line, the drivers' log counts, the pool left and each
// row of the summary, as one JSON object a line in the file --events names; and the summary table
// a host run closes with, folded from them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "output/expected_errors.h"

namespace nphost {

// {"event": <kind>, ...}, its fields in the order they were set.
using Event = nlohmann::ordered_json;

// From now on each event recorded is written to `file` too (made, or emptied when it exists).
// std::runtime_error when it cannot be made.
void write_events_to(const std::filesystem::path& file);

// Records one event for the summary (and the events file). Safe from any thread.
void record_event(const Event& event);

// A line the drivers logged, counted by its level ("warn", "err") for the summary.
void count_driver_line(std::string_view line);

// The run holds that set-up, or saw its cause once more: the error lines the table expects under it
// count as expected (expected_errors.h). Safe from any thread.
void note_set_up(SetUp set_up);
// As note_set_up, with the cause in words ("the audit file's folder C:\\ProgramData does not exist
// in the sandbox"), which the summary prints when the run logged a line only that set-up brings.
// The first words noted for a set-up are the ones kept.
void note_set_up(SetUp set_up, std::string words);

// The audit line's event: the message it carries ("Connection allowed"), or else its module and
// access ("SMBClient Denied").
std::string audit_event_name(std::string_view line);

// Records the drivers' log counts (with the file they went to, empty for the terminal; the error
// lines told apart as expected for the set-ups noted, as many as their causes allow, or not) and
// the pool blocks left, then prints the summary of every event recorded so far, one row a line,
// each row recorded as a "summary" event too, and after it the first five unexpected error lines
// themselves, each with its line number in the log file; before those, the causes in words of the
// expected lines that tell one.
void print_summary(const std::filesystem::path& driver_log, size_t pool_blocks_left);

// Forgets what was recorded and closes the events file (for tests that run more than one summary).
void reset_events();

}  // namespace nphost
