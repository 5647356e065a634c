// A run's events and its summary. See run_events.h.

#include "output/run_events.h"

#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "error_lines.h"
#include "output/run_output.h"

namespace nphost {

namespace {

// A replay's frames that reached no transport or stream layer.
struct Unplayed {
  size_t mac_layer_only = 0;   // of no tracked conversation
  // A part of mac_layer_only, so unplayed_row prints it in brackets and leaves it out of the frame
  // count.
  size_t not_readdressed = 0;  // of those, passed as captured
  size_t unparsable = 0;
  size_t cut_by_snap_length = 0;
};

// Everything the summary prints, folded from the recorded events and the counted driver lines
// under the recorder's mutex; reset_events replaces it with a fresh Counts.
struct Counts {
  std::map<std::string, size_t> verdicts;
  size_t conversations = 0;
  size_t untracked = 0;  // a replay's conversations with no opening captured, at the MAC layer only
  // Index 0 is the to_peer side and 1 the to_application side, the order of the sides in fold and
  // of the two byte rows in print_summary.
  unsigned long long delivered[2] = {0, 0};  // to the peer, to the application
  // Each conversation adds its carried bytes less its delivered ones, or nothing when delivered is
  // not below carried.
  unsigned long long withheld[2] = {0, 0};
  std::optional<Unplayed> unplayed;  // none without a replay
  std::map<std::string, size_t> audit;
  size_t audit_lines = 0;
  size_t notices = 0;
  size_t replies_awaited = 0;
  size_t answers = 0;
  size_t warnings = 0;
  ErrorLines error_lines;  // the drivers' "err" lines
  // Filled only by the note_set_up that takes words; try_emplace keeps the first words a set-up
  // was noted with, and the map's order of SetUp is the order told_causes lists them in.
  std::map<SetUp, std::string> causes;  // the set-ups noted with their cause in words
};

// The one mutex guards both the events file and the counts, and every public function below takes
// it, so folding and writing one event never interleave with another thread's.
struct Recorder {
  std::mutex mutex;
  std::ofstream file;
  Counts counts;
};

// A function-local static, built on first use (thread-safe since C++11), so every caller shares
// the one recorder.
Recorder& recorder() {
  static Recorder instance;
  return instance;
}

// Events of a kind not named here add nothing to the counts, though record_event still writes them
// to the file; an absent "event", "verdict" or "name" counts under the empty string, and absent
// numbers as 0.
void fold(Counts& counts, const Event& event) {
  const std::string kind = event.value("event", "");
  if (kind == "conversation") {
    ++counts.conversations;
    ++counts.verdicts[event.value("verdict", "")];
    const char* sides[2] = {"to_peer", "to_application"};
    for (size_t d = 0; d < 2; ++d) {
      // at throws when the side is absent, so a conversation event must carry both to_peer and
      // to_application objects.
      const Event& side = event.at(sides[d]);
      const unsigned long long delivered = side.value("delivered", 0ULL);
      const unsigned long long carried = side.value("carried", 0ULL);
      counts.delivered[d] += delivered;
      // Example: 5 delivered of 8 carried adds 3 withheld; 10 of 10 adds 0, and the unsigned
      // subtraction is never reached when delivered exceeds carried.
      counts.withheld[d] += carried > delivered ? carried - delivered : 0;
    }
  } else if (kind == "replayed") {
    // The first replayed event makes the Unplayed entry and later ones add to it, so the row sums
    // over every capture.
    Unplayed& unplayed = counts.unplayed ? *counts.unplayed : counts.unplayed.emplace();
    unplayed.mac_layer_only += event.value("mac_layer_only", size_t{0});
    unplayed.not_readdressed += event.value("not_readdressed", size_t{0});
    unplayed.unparsable += event.value("unparsable", size_t{0});
    unplayed.cut_by_snap_length += event.value("cut_by_snap_length", size_t{0});
    // Summed over replays too; a replayed event that carries only untracked still makes unplayed,
    // so its row appears with zero frames.
    counts.untracked += event.value("untracked", size_t{0});
  } else if (kind == "audit") {
    ++counts.audit_lines;
    ++counts.audit[event.value("name", "")];
  } else if (kind == "user_mode_notice") {
    ++counts.notices;
    if (event.value("reply_awaited", false)) ++counts.replies_awaited;
  } else if (kind == "user_mode_answer") {
    ++counts.answers;
  }
}

// Silent until write_events_to opens a file; the flush puts each line in the file as soon as it is
// recorded rather than when the stream closes.
void write(Recorder& r, const Event& event) {
  if (!r.file.is_open()) return;
  r.file << event.dump() << '\n';
  r.file.flush();
}

// "closed 3, refused 1"; "none" for no entry.
std::string by_name(const std::map<std::string, size_t>& entries) {
  std::string text;
  // std::map iterates by name, so the entries come sorted, e.g. closed before refused.
  for (const auto& [name, count] : entries) {
    if (!text.empty()) text += ", ";
    text += name + " " + std::to_string(count);
  }
  return text.empty() ? "none" : text;
}

// "3: closed 2, refused 1", or with a replay's untracked conversations "0 tracked of 40".
std::pair<Event, std::string> conversations_row(const Counts& c) {
  Event fields{{"row", "conversations"}, {"count", c.conversations}, {"by_verdict", c.verdicts}};
  std::string text = std::to_string(c.conversations);
  // Only a replay's untracked conversations add the field and change the text: 0 tracked and 40
  // untracked give "0 tracked of 40" and no verdicts, since the list follows only a non-zero
  // count.
  if (c.untracked != 0) {
    fields["untracked"] = c.untracked;
    text += " tracked of " + std::to_string(c.conversations + c.untracked);
  }
  if (c.conversations != 0) text += ": " + by_name(c.verdicts);
  return {fields, text};
}

// "5 frame(s): 3 at the MAC layer only (1 not re-addressed), 1 unparsable, 1 cut by the snap length".
std::pair<Event, std::string> unplayed_row(const Unplayed& u) {
  // not_readdressed is inside mac_layer_only and stays out of the sum: 6 at the MAC layer only, 1
  // unparsable and 7 cut give 14 frame(s).
  const size_t count = u.mac_layer_only + u.unparsable + u.cut_by_snap_length;
  return {{{"row", "reached no transport or stream layer"},
           {"count", count},
           {"mac_layer_only", u.mac_layer_only},
           {"not_readdressed", u.not_readdressed},
           {"unparsable", u.unparsable},
           {"cut_by_snap_length", u.cut_by_snap_length}},
          std::to_string(count) + " frame(s): " + std::to_string(u.mac_layer_only) + " at the MAC layer only (" +
              std::to_string(u.not_readdressed) + " not re-addressed), " + std::to_string(u.unparsable) +
              " unparsable, " + std::to_string(u.cut_by_snap_length) + " cut by the snap length"};
}

// The causes in words of the set-ups whose lines the run logged: those of a message only that set-up
// brings.
std::vector<std::string> told_causes(const Counts& c) {
  // Each noted cause is told at most once: the inner loop stops at the first table message whose
  // sole_set_up is that set-up and that has lines counted; a cause noted whose lines the run never
  // logged is not told.
  std::vector<std::string> told;
  for (const auto& [set_up, words] : c.causes) {
    for (size_t message = 0; message < expected_message_count(); ++message) {
      if (sole_set_up(message) == set_up && c.error_lines.lines_of(message) != 0) {
        told.push_back(words);
        break;
      }
    }
  }
  return told;
}

}  // namespace

void write_events_to(const std::filesystem::path& file) {
  Recorder& r = recorder();
  std::lock_guard lock(r.mutex);
  r.file.close();
  // Closing drops any file opened before, and clear resets the failbit a failed open left, so the
  // check below reflects only this open.
  r.file.clear();
  r.file.open(file, std::ios::out | std::ios::trunc);
  // The stream then stays closed, so later events still reach the counts but no file.
  if (!r.file) throw std::runtime_error("cannot write the events to " + file.string());
}

void record_event(const Event& event) {
  Recorder& r = recorder();
  std::lock_guard lock(r.mutex);
  // Folded and written under one lock, so the file's lines come in the order the counts took them.
  fold(r.counts, event);
  write(r, event);
}

namespace {

// "[Corbel] | 03E8.0104 | file.cpp:12 | err  | text" (a '^' in place of the blank before the second
// bar at DISPATCH_LEVEL): the level is the fourth field, the message what follows it. Nothing for a
// line of another shape.
std::optional<std::pair<std::string_view, std::string_view>> level_and_message(std::string_view line) {
  // After the loop at is just past the third bar, or npos when the line has fewer than three; "not
  // a line of the drivers' log | err" has one bar and gives nothing.
  size_t at = 0;
  for (int bar = 0; bar < 3 && at != std::string_view::npos; ++bar) {
    at = line.find('|', at);
    if (at != std::string_view::npos) ++at;
  }
  if (at == std::string_view::npos) return std::nullopt;
  // With no fourth bar level_end is npos: the level runs to the end of the line and the message is
  // empty.
  const size_t level_end = line.find('|', at);
  std::string_view level = line.substr(at, level_end - at);
  while (!level.empty() && level.front() == ' ') level.remove_prefix(1);
  while (!level.empty() && level.back() == ' ') level.remove_suffix(1);
  std::string_view message = level_end == std::string_view::npos ? "" : line.substr(level_end + 1);
  // Only the one blank after the bar is dropped; the level's padding, as in "err  ", is trimmed on
  // both sides above.
  if (message.starts_with(' ')) message.remove_prefix(1);
  return std::pair{level, message};
}

// The number in the log file (from 1) of each of the error lines, 0 where the file does not say:
// the first line from the error line's place on (among those of the log at "err") with its text.
std::vector<size_t> log_line_numbers(const std::filesystem::path& log, const std::vector<ErrorLines::Line>& lines) {
  // Every number starts at 0, which print_summary shows as no place; an empty path means the lines
  // went to the terminal.
  std::vector<size_t> numbers(lines.size(), 0);
  if (log.empty() || lines.empty()) return numbers;
  // Standard output may be writing to this very log (divert_to_log), so its buffered lines are
  // pushed out before the file is read.
  std::fflush(stdout);
  // A log that cannot be opened yields no lines, so every number stays 0.
  std::ifstream in(log);
  size_t next = 0;
  size_t number = 0;
  size_t error_index = 0;
  // The scan ends once every error line has its number; any never matched keep 0.
  for (std::string line; next < lines.size() && std::getline(in, line);) {
    ++number;
    const auto fields = level_and_message(line);
    if (!fields || fields->first != "err") continue;
    // error_index counts the file's "err" lines from 0; a recorded line matches only once as many
    // of them as its index have passed and its text is equal, and the search for the next one goes
    // on from there.
    if (error_index++ >= lines[next].index && line == lines[next].text) numbers[next++] = number;
  }
  return numbers;
}

}  // namespace

// Parsed before taking the lock; a line of another shape, or at a level other than warn or err,
// counts nowhere.
void count_driver_line(std::string_view line) {
  const auto fields = level_and_message(line);
  if (!fields) return;
  Recorder& r = recorder();
  std::lock_guard lock(r.mutex);
  if (fields->first == "warn") ++r.counts.warnings;
  if (fields->first == "err") r.counts.error_lines.count(line, fields->second);
}

void note_set_up(SetUp set_up) {
  Recorder& r = recorder();
  std::lock_guard lock(r.mutex);
  // Each call is passed on, with no check for a set-up noted before.
  r.counts.error_lines.note(set_up);
}

void note_set_up(SetUp set_up, std::string words) {
  Recorder& r = recorder();
  std::lock_guard lock(r.mutex);
  r.counts.error_lines.note(set_up);
  // try_emplace leaves the words of an earlier note in place, though the set-up is still noted
  // again above.
  r.counts.causes.try_emplace(set_up, std::move(words));
}

std::string audit_event_name(std::string_view line) {
  // "Loc=... | TDI&WFP | Obj= | Subj=... | Access=Allowed | OptNumData=0 | OptData: 'Connection allowed' | ..."
  std::vector<std::string_view> fields;
  // Splits on " | "; the loop runs while at is at most the size, so an empty line gives one empty
  // field and the text after the last separator is a field of its own.
  for (size_t at = 0; at <= line.size();) {
    const size_t end = std::min(line.find(" | ", at), line.size());
    fields.push_back(line.substr(at, end - at));
    at = end + 3;
  }
  std::string_view module;
  std::string_view access;
  for (std::string_view field : fields) {
    // "OptData: '" is 10 characters; the size check passes over an empty "OptData: ''" (11
    // characters), and the substring drops the closing quote.
    if (field.starts_with("OptData: '") && field.size() > 11) return std::string(field.substr(10, field.size() - 11));
    if (field.starts_with("Access=")) access = field.substr(7);
  }
  // With no OptData message the name is the second field and the access, e.g. "TDI&WFP Denied"; an
  // empty line gives a single blank.
  if (fields.size() > 1) module = fields[1];
  return std::string(module) + " " + std::string(access);
}

// The lock is held throughout, so no event can be recorded or line counted while the summary is
// folded and printed.
void print_summary(const std::filesystem::path& driver_log, size_t pool_blocks_left) {
  Recorder& r = recorder();
  std::lock_guard lock(r.mutex);
  const Counts& c = r.counts;
  // Taken once, so the driver_log event, the row and the unexpected lines below agree.
  const ErrorLines::Verdict errors = c.error_lines.verdict();
  const size_t expected = errors.expected;
  const size_t unexpected = errors.unexpected;
  // These two events go to the events file only, before the rows' summary events.
  write(r, Event{{"event", "driver_log"},
                 {"warnings", c.warnings},
                 {"expected_errors", expected},
                 {"unexpected_errors", unexpected},
                 {"file", driver_log.string()}});
  write(r, Event{{"event", "pool"}, {"blocks_left", pool_blocks_left}});

  // An empty path means the drivers' lines went to the terminal, above the summary.
  const std::string log_place = driver_log.empty() ? "printed above" : driver_log.string();
  std::vector<std::pair<Event, std::string>> rows = {
      conversations_row(c),
      {{{"row", "to the peer"}, {"delivered", c.delivered[0]}, {"withheld", c.withheld[0]}},
       std::to_string(c.delivered[0]) + " byte(s) delivered, " + std::to_string(c.withheld[0]) + " withheld"},
      {{{"row", "to the application"}, {"delivered", c.delivered[1]}, {"withheld", c.withheld[1]}},
       std::to_string(c.delivered[1]) + " byte(s) delivered, " + std::to_string(c.withheld[1]) + " withheld"},
      {{{"row", "audit lines"}, {"count", c.audit_lines}, {"by_event", c.audit}},
       std::to_string(c.audit_lines) + (c.audit_lines != 0 ? ": " + by_name(c.audit) : "")},
      {{{"row", "user mode"}, {"asked", c.notices}, {"replies_awaited", c.replies_awaited}, {"answered", c.answers}},
       "asked " + std::to_string(c.notices) + " (" + std::to_string(c.replies_awaited) +
           " awaiting a reply), answered " + std::to_string(c.answers)},
      {{{"row", "pool blocks left"}, {"count", pool_blocks_left}}, std::to_string(pool_blocks_left)},
      {{{"row", "driver log"},
        {"warnings", c.warnings},
        {"expected_errors", expected},
        {"unexpected_errors", unexpected}},
       log_place + ": " + std::to_string(c.warnings) + " warning(s), " + std::to_string(expected) +
           " expected error(s), " + std::to_string(unexpected) + " unexpected error(s)"},
  };
  // The replay row goes right after the conversations row, and only when a replayed event was
  // recorded.
  if (c.unplayed) rows.insert(rows.begin() + 1, unplayed_row(*c.unplayed));
  say("nphost: summary\n");
  for (const auto& [fields, text] : rows) {
    const std::string name = fields.at("row");
    // Names are padded to 20 columns; a longer one, like the replay row's, is followed by a single
    // blank.
    say("  %-20s %s\n", name.c_str(), text.c_str());
    // update appends the row's fields after "event" in their own order, since Event is
    // ordered_json.
    Event event{{"event", "summary"}};
    event.update(fields);
    write(r, event);
  }
  // Told causes come after every row and before the unexpected lines, each recorded as a cause
  // event too.
  for (const std::string& cause : told_causes(c)) {
    say("    expected, as %s\n", cause.c_str());
    write(r, Event{{"event", "cause"}, {"words", cause}});
  }
  // The first unexpected lines themselves, each with its place in the log.
  const std::vector<size_t> numbers = log_line_numbers(driver_log, errors.first_unexpected);
  for (size_t i = 0; i < numbers.size(); ++i) {
    const std::string place = numbers[i] != 0 ? "line " + std::to_string(numbers[i]) + ": " : "";
    say("    unexpected, %s%s\n", place.c_str(), errors.first_unexpected[i].text.c_str());
  }
  // The count beyond those listed: 7 unexpected with 5 listed gives "and 2 more unexpected".
  if (unexpected > errors.first_unexpected.size()) {
    say("    and %zu more unexpected\n", unexpected - errors.first_unexpected.size());
  }
}

void reset_events() {
  Recorder& r = recorder();
  std::lock_guard lock(r.mutex);
  r.file.close();
  // With the file closed, later events reach no file until write_events_to is called again.
  r.counts = Counts{};
}

}  // namespace nphost
